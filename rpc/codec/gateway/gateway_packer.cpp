#include "rpc/codec/gateway/gateway_packer.h"

#include "rpc/codec/gateway/gateway_frame.h"

namespace kel {
namespace rpc {

std::string gw_packer::pack_heartbeat() {
    // Built from this packer's current head byte every time: a connection
    // whose head byte differs from another's still sends heartbeats its peer
    // accepts.
    return gw::heartbeat_frame(get_protocol_head());
}

}  // namespace rpc
}  // namespace kel
