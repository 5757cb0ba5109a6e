#pragma once

#include <memory>

namespace kel {
namespace util {
namespace special {
class ThreadPool;
}  // namespace special
}  // namespace util

namespace rpc {

class ClientChannel;
class CommMessage;
class Endpoint;

// What a client channel tells, and asks of, the client that owns it: the
// least-active counting of its endpoint (sent, settled and timed-out calls),
// the pool its replies and pushes run on, and the authentication replies it
// receives. Implemented by Client; a channel without owner skips all of it
// and completes replies on the I/O thread.
//
// Called on the threads that send (callers), receive (the session's I/O
// thread), complete (reply workers) and sweep (an event loop); every
// implementation is thread-safe.
class ChannelOwner {
public:
    virtual ~ChannelOwner() = default;

    // One call put on the wire to `ep`.
    virtual void on_call_sent(const Endpoint& ep) = 0;
    // `n` calls to `ep` answered or dropped.
    virtual void on_calls_settled(const Endpoint& ep, int n) = 0;
    // `n` calls to `ep` timed out while the connection still lived.
    virtual void on_calls_timed_out(const Endpoint& ep, int n) = 0;
    // The pool of non-blocked replies and of pushes; empty: the I/O thread.
    virtual std::shared_ptr<kel::util::special::ThreadPool> reply_pool() const = 0;
    // An authentication message received on `channel` (slot `index`).
    virtual bool on_notify_auth_message(std::shared_ptr<CommMessage> message, const Endpoint& ep,
                                        int index, const std::shared_ptr<ClientChannel>& channel) = 0;
    // Whether connection events are logged.
    virtual bool session_log_enabled() const = 0;
};

}  // namespace rpc
}  // namespace kel
