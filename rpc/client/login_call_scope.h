#pragma once

namespace kel {
namespace rpc {

// Marks the calls an authenticator makes to log a new channel in (a
// password check, a Redis AUTH, the MySQL login): while one is alive on a
// thread, the calls that thread starts travel on the channel their
// channel_index names even though it has not proved its credentials yet;
// every other call waits for that proof (Client::make_channel). A call
// marked so never opens a connection of its own: its channel is the one
// being logged in, and when that is gone the call fails.
//
// Made on the stack by the authenticator around the call it starts; covers
// only what runs on that thread before it is destroyed.
class LoginCallScope {
public:
    LoginCallScope() : m_previous(t_active) { t_active = true; }
    ~LoginCallScope() { t_active = m_previous; }

    LoginCallScope(const LoginCallScope&) = delete;
    LoginCallScope& operator=(const LoginCallScope&) = delete;

    // True on a thread inside a scope.
    static bool active() { return t_active; }

private:
    static inline thread_local bool t_active = false;
    bool m_previous;
};

}  // namespace rpc
}  // namespace kel
