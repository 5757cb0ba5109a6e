#pragma once

#include <memory>

namespace kel {
namespace rpc {

class ClientChannel;

// Marks the calls an authenticator makes to log a new channel in (a
// password check, a Redis AUTH, the MySQL login): while one is alive on a
// thread, the calls that thread starts travel on the channel being logged
// in even though it has not proved its credentials yet; every other call
// waits for that proof (Client::make_channel). A call marked so never opens
// a connection of its own: its channel is the one being logged in, and when
// that is gone the call fails.
//
// The channel is the one the scope names. The client names it around
// `verify_credential` and `notify_verify_credential`; an authenticator
// takes it from there (`channel()`) when an attempt starts, makes every
// call of the attempt in a scope naming it, and hands it back in the
// attempt's result, so that the verdict applies to that channel only.
// A scope that names none leaves the channel to the call's channel_index
// (the slot), as for an authenticator driven by hand.
//
// Made on the stack around the calls it covers; covers only what runs on
// that thread before it is destroyed.
class LoginCallScope {
public:
    // Keeps the channel named by the enclosing scope, if any.
    LoginCallScope() : m_previous_active(t_active), m_previous_channel(t_channel) {
        t_active = true;
    }
    // Names `channel` (an empty pointer names none).
    explicit LoginCallScope(std::weak_ptr<ClientChannel> channel)
        : m_previous_active(t_active), m_previous_channel(t_channel) {
        t_active = true;
        t_channel = std::move(channel);
    }
    ~LoginCallScope() {
        t_active = m_previous_active;
        t_channel = std::move(m_previous_channel);
        t_held.swap(m_previous_held);
    }

    LoginCallScope(const LoginCallScope&) = delete;
    LoginCallScope& operator=(const LoginCallScope&) = delete;

    // True on a thread inside a scope.
    static bool active() { return t_active; }
    // The channel the innermost scope names (empty: none, or outside any).
    static const std::weak_ptr<ClientChannel>& channel() { return t_channel; }
    // Whether `channel` was ever set, even if it has expired since.
    static bool names(const std::weak_ptr<ClientChannel>& channel) {
        const std::weak_ptr<ClientChannel> none;
        return channel.owner_before(none) || none.owner_before(channel);
    }
    // Keeps the named channel alive until the innermost scope ends, so that
    // the call handed its plain pointer can still use it.
    static void hold(std::shared_ptr<ClientChannel> channel) { t_held = std::move(channel); }

private:
    static inline thread_local bool t_active = false;
    static inline thread_local std::weak_ptr<ClientChannel> t_channel;
    static inline thread_local std::shared_ptr<ClientChannel> t_held;
    bool m_previous_active;
    std::weak_ptr<ClientChannel> m_previous_channel;
    std::shared_ptr<ClientChannel> m_previous_held = t_held;
};

}  // namespace rpc
}  // namespace kel
