#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "net/base/address.h"
#include "net/base/service_pump.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/tcp/session_settings.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace client {

// Owns the client sessions of one kind for one RPC client (Base: the
// kel::net multi-client over the kind's pool, which is also the sessions'
// owner interface i_client_base<S>): creates them on demand (add_socket in
// the derived managers), starts and stops them with the client's pump,
// removes them on request (del_socket) and forwards their events to four
// callbacks.
//
// Threads: add_socket and del_socket on the caller's thread; the callbacks on
// the I/O thread of the session that reports the event (events of different
// sessions may run at the same time). The callbacks are set before the first
// session is added and only read afterwards.
template <typename Base, typename S>
class session_manager_base : public Base {
public:
    using base_type = Base;
    using session_type = S;
    using session_ptr = std::shared_ptr<S>;

    template <typename... Args>
    explicit session_manager_base(std::shared_ptr<kel::net::service_pump> pump, Args&&... pool_args)
        : Base(std::move(pump), std::forward<Args>(pool_args)...) {}

    ~session_manager_base() override = default;

    // Called on the session's I/O thread; empty: the event is dropped.
    std::function<void(kel::rpc::rpc_client_session*)> m_connect_callback;
    std::function<void(kel::rpc::rpc_client_session*)> m_disconnect_callback;
    std::function<void(kel::rpc::rpc_client_session*)> m_connect_fail_callback;
    std::function<void(kel::rpc::rpc_client_session*, const char*, unsigned)> m_receive_callback;

    void on_connect(S* s) override {
        if (m_connect_callback) {
            m_connect_callback(as_rpc(s));
        }
    }
    void on_disconnect(S* s) override {
        if (m_disconnect_callback) {
            m_disconnect_callback(as_rpc(s));
        }
    }
    void on_connect_fail(S* s) override {
        if (m_connect_fail_callback) {
            m_connect_fail_callback(as_rpc(s));
        }
    }
    void on_idle(S*) override {}
    void on_receive(S* s, const char* data, unsigned len) override {
        if (m_receive_callback) {
            m_receive_callback(as_rpc(s), data, len);
        }
    }

    // The length of one heartbeat unit of sessions added from now on
    // (1000 ms: the heartbeat interval is 5 s); tests shorten it.
    void set_heartbeat_unit(uint32_t ms) { m_heartbeat_unit_ms.store(ms); }
    uint32_t get_heartbeat_unit() const { return m_heartbeat_unit_ms.load(); }

protected:
    static kel::rpc::rpc_client_session* as_rpc(S* s) { return s; }

    // The numeric address of an IP endpoint; false (with the line "invalid IP
    // address %s.") for an empty text or one that is not an address literal,
    // which no session may be made for.
    static bool literal_address(const std::string& ip) {
        asio::ip::address address;
        if (!ip.empty() && kel::net::parse_address(ip, address)) {
            return true;
        }
        kel::util::unified_out::error_out("invalid IP address %s.", ip.c_str());
        return false;
    }

    // The first steps of every add_socket on a created session: the log
    // switch, the short flag, the ctx id, the endpoint and the heartbeat unit.
    void prepare(const session_ptr& session, const kel::rpc::Endpoint& ep, const std::string& ctx_id, bool is_short,
                 bool disable_log) {
        if (disable_log) {
            session->disable_log();
        }
        session->set_as_short(is_short);
        session->set_ctx_id(ctx_id);
        session->endpoint().CopyFrom(ep);
        session->set_heartbeat_unit(m_heartbeat_unit_ms.load());
    }

    // The last steps: into the pool, and started when the pump runs.
    bool admit(const session_ptr& session) {
        if (!this->add_object(session)) {
            return false;
        }
        auto pump = this->get_service_pump();
        if (pump && pump->is_started()) {
            session->start();
        }
        return true;
    }

    static unsigned short port_of(const kel::rpc::Endpoint& ep) {
        return static_cast<unsigned short>(static_cast<uint32_t>(ep.port()) & 0xFFFFu);
    }

    // add_socket of a created session that connects straight to
    // ep.ip:ep.port (no proxy); `configure` runs on it before its connect
    // time-out is set. False when the pool could not create or take it.
    template <typename Configure>
    bool add_direct(const session_ptr& session, const kel::rpc::Endpoint& ep, const std::string& ctx_id,
                    bool is_short, int connect_timeout, bool disable_log, Configure&& configure) {
        if (!session) {
            return false;
        }
        prepare(session, ep, ctx_id, is_short, disable_log);
        session->set_addr(port_of(ep), ep.ip());
        configure(*session);
        session->set_connect_timeout(connect_timeout);
        return admit(session);
    }
    bool add_direct(const session_ptr& session, const kel::rpc::Endpoint& ep, const std::string& ctx_id,
                    bool is_short, int connect_timeout, bool disable_log) {
        return add_direct(session, ep, ctx_id, is_short, connect_timeout, disable_log, [](S&) {});
    }

private:
    std::atomic<uint32_t> m_heartbeat_unit_ms{kHeartbeatUnitMs};
};

}  // namespace client
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
