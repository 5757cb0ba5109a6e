/*
 * Thin bodies that forward to the channels, the process-wide Server and the TCP server helpers,
 * turning a missing channel or server into a null or empty answer.
 */
#include "rpc/codec/common/codec_link.h"

#include "rpc/client/client_channel.h"
#include "rpc/server.h"
#include "rpc/service/service_channel.h"
#include "rpc/transports/tcp/rpc_server_session.h"

namespace kel {
namespace rpc {
namespace codec_link {

rpc_server_session* connection(ServiceChannel* channel) {
    return channel == nullptr ? nullptr : channel->connection();
}

rpc_client_session* connection(ClientChannel* channel) {
    return channel == nullptr ? nullptr : channel->connection();
}

std::shared_ptr<void> context(ServiceChannel* channel) {
    return channel == nullptr ? nullptr : channel->get_context();
}

std::string server_name() {
    // The instance is fetched on every call, so the answer follows whichever server exists at that
    // moment.
    Server* server = Server::get_instance();
    return server == nullptr ? std::string() : server->name();
}

std::shared_ptr<kel::util::base::ThreadPool> verbose_pool() {
    Server* server = Server::get_instance();
    return server == nullptr ? nullptr : server->verbose_pool();
}

void set_unpacker_max_length(rpc_server_session* session, std::size_t max_length) {
    tcp::server::set_unpacker_max_length(session, max_length);
}

}  // namespace codec_link
}  // namespace rpc
}  // namespace kel
