#pragma once

#include <cstdint>
#include <memory>

#include "rpc/protocol/gateway.pb.h"

namespace kel {
namespace rpc {

class RuntimeContext;

// Writes the verbose line of one gateway frame from `copy` (the caller's own
// copy, changed here): "send[" id "]:(" JSON ") len:(" n ")" for a sent
// frame, "rev[" id "][" delay "]:(" ... for a received one, the payload
// shown as the JSON of its message when its type is known. Credentials
// (content_pwd and every other secret-named field, a login step's payload
// that cannot be read) are masked. Queued on the server's verbose pool when
// it exists, else written at once.
void gateway_verbose_log(std::shared_ptr<gw::GatewayRpcMessage> copy, bool is_send, bool reduced,
                         uint64_t receive_us, const RuntimeContext* runtime = nullptr);

}  // namespace rpc
}  // namespace kel
