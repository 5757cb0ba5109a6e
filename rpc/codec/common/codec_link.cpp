#include "rpc/codec/common/codec_link.h"

// The channel, server and session classes that answer these questions sit
// above the codecs and are not part of the build yet; until each one is, its
// question is answered with "nothing": no session, no context, no server
// name, no verbose pool, no unpacker to limit.

namespace kel {
namespace rpc {
namespace codec_link {

rpc_server_session* connection(ServiceChannel*) {
    return nullptr;
}

rpc_client_session* connection(ClientChannel*) {
    return nullptr;
}

std::shared_ptr<void> context(ServiceChannel*) {
    return nullptr;
}

std::string server_name() {
    return std::string();
}

std::shared_ptr<kel::util::base::ThreadPool> verbose_pool() {
    return nullptr;
}

void set_unpacker_max_length(rpc_server_session*, std::size_t) {}

}  // namespace codec_link
}  // namespace rpc
}  // namespace kel
