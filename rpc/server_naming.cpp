// The server's name-service glue. No name-service client is part of this
// build yet: set_name_server leaves the server without one, so start neither
// registers services nor fetches endpoint lists.

#include <string>

#include "core/log/log.h"
#include "rpc/naming/ns_client.h"
#include "rpc/server.h"

namespace kel {
namespace rpc {

void Server::set_name_server(const std::string& address, int type, int /*subscribe_type*/,
                             int /*send_inval*/, int /*get_inval*/) {
    KEL_LOG_WARN << "set_name_server (" << address << ", type " << type
                 << ") ignored: no name-service client in this build.";
}

bool Server::is_ns_open_sub() {
    return m_ns_client ? m_ns_client->is_ns_open_sub() : false;
}

void Server::async_get_endpoints_all() {
    if (m_ns_client) {
        m_ns_client->async_get_endpoints_all();
    }
}

void Server::register_consul(const std::string& /*metrics_host*/) {}

}  // namespace rpc
}  // namespace kel
