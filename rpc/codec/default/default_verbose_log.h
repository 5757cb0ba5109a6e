#pragma once

#include <cstdint>
#include <memory>

#include "rpc/protocol/kel.pb.h"

namespace kel {
namespace rpc {

// Writes one verbose line for an envelope of the framework's own protocol:
// "send[" or "rev[", the trace id, for received messages "][" and the delay
// since the pack time in microseconds, then "]:(", the envelope as JSON with
// its body decoded where the type is known, ") len:(", the JSON's length,
// ")". Sent lines at info, received ones at debug, error replies at warning.
// Credentials and keys are masked. Works on (and changes) `msg`, which must
// be the caller's own copy; never throws.
void verbose_log(std::shared_ptr<RpcMessage> msg, bool is_send, bool reduced, uint64_t receive_us);

}  // namespace rpc
}  // namespace kel
