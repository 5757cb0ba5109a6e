// The server's link to a supervising daemon. Not part of this build yet: a
// process started with -k runs without the daemon client and its keep-alive.

#include "core/log/log.h"
#include "rpc/endpoint.h"
#include "rpc/server.h"

namespace kel {
namespace rpc {

void Server::link_daemon() {
    KEL_LOG_WARN << "daemon link to " << endpoint_to_string(m_daemon_endpoint)
                 << " not made: no daemon link in this build.";
}

void Server::create_timer_for_daemon() {}

}  // namespace rpc
}  // namespace kel
