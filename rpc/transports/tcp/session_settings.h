#pragma once

#include <cstddef>
#include <cstdint>

namespace kel {
namespace rpc {
namespace tcp {

// The fixed settings of every RPC stream session, client and server.

// Heartbeat: one interval of 5 units (seconds unless a test shortens the
// unit); the link counts as lost after 3 silent intervals.
constexpr int kHeartbeatInterval = 5;
constexpr int kHeartbeatMaxAbsence = 3;
// The length of one heartbeat unit in milliseconds.
constexpr uint32_t kHeartbeatUnitMs = 1000;
// The limit of the send queue and of the dispatch queue, in messages.
constexpr std::size_t kMaxMsgNum = 4096;
// Pause between two attempts of a send that found the queue full; the
// message is forced in at the 100th attempt.
constexpr int kSendRetryMs = 5;
// The same for the server's safe_send_pack.
constexpr int kSafeSendRetryMs = 10;
// How long a WebSocket session waits for its close frame to leave before the
// link closes.
constexpr int kCloseDrainMs = 1000;

// Session timers used by the RPC sessions.
constexpr unsigned short kHeartbeatTimer = 3;

}  // namespace tcp
}  // namespace rpc
}  // namespace kel
