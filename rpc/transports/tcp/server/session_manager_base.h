#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "core/log/log.h"
#include "net/base/service_pump.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/tcp/server/access_ip.h"
#include "rpc/transports/tcp/session_settings.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace server {

// Removes the file at `path` when it is a Unix socket nobody listens on (a
// connect is refused), so that a listener can bind there again. A socket
// someone listens on and any other kind of file are left alone. True when a
// file was removed.
bool remove_stale_unix_socket(const std::string& path);

// The listening side of one session kind (Server: the kel::net TCP or
// Unix-domain listener over the kind's pool, which is also the sessions'
// owner interface i_service_base<S>): owns the listening socket and the
// sessions, forwards their connect, disconnect and receive events to three
// callbacks, and admits or refuses each accepted TCP connection by an IP
// allow or deny list. Admission fails closed: with a mode set, a peer whose
// address cannot be read is refused, and an IPv4 client seen through a
// dual-stack listener is matched under its plain IPv4 text.
//
// Set up before the pump starts; the pump calls init (listen) and uninit.
// Threads: accept completions and the callbacks on the pump's I/O threads;
// the mode and the list may change at any time (the list under
// m_access_mutex, which the accept check holds).
template <typename Server, typename S>
class session_manager_base : public Server {
public:
    using base_type = Server;
    using session_type = S;
    using session_ptr = std::shared_ptr<S>;
    using object_ptr = typename Server::object_ptr;

    static constexpr bool kIsUnix = std::is_same<typename S::family_type, asio::local::stream_protocol>::value;

    template <typename... Args>
    explicit session_manager_base(std::shared_ptr<kel::net::service_pump> pump, Args&&... pool_args)
        : Server(std::move(pump), std::forward<Args>(pool_args)...) {}

    ~session_manager_base() override = default;

    // Called on the session's I/O thread; empty: the event is dropped.
    std::function<void(kel::rpc::rpc_server_session*)> m_connect_callback;
    std::function<void(kel::rpc::rpc_server_session*)> m_disconnect_callback;
    std::function<void(kel::rpc::rpc_server_session*, const char*, unsigned int)> m_receive_callback;
    // When set, whole frames go here instead of m_receive_callback: the
    // payload is the string from the offset on, and the callback may take
    // (move) the string.
    std::function<void(kel::rpc::rpc_server_session*, std::string&, std::size_t)> m_receive_frame_callback;
    // A kel::rpc::AccessIPMode value; read without the lock before the check
    // and again under it.
    std::atomic<int> m_access_ip_mode{kAccessIPNone};
    // Listed peer addresses (address texts); guarded by m_access_mutex.
    std::set<std::string> m_access_ips;
    std::recursive_mutex m_access_mutex;

    void set_access_ip_mode(int mode) { m_access_ip_mode.store(mode); }
    // Lists an address under its canonical text.
    void append_access_ip(const std::string& ip) {
        std::lock_guard<std::recursive_mutex> lock(m_access_mutex);
        m_access_ips.insert(canonical_access_ip(ip));
    }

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
    void on_idle(S*) override {}
    void on_receive(S* s, const char* data, unsigned int len) override {
        if (m_receive_callback) {
            m_receive_callback(as_rpc(s), data, len);
        }
    }
    void on_receive_frame(S* s, std::string& frame, std::size_t offset) override {
        if (m_receive_frame_callback) {
            m_receive_frame_callback(as_rpc(s), frame, offset);
            return;
        }
        on_receive(s, frame.data() + offset, static_cast<unsigned int>(frame.size() - offset));
    }

    // The length of one heartbeat unit of sessions created from now on
    // (1000 ms: the heartbeat interval is 5 s); tests shorten it.
    void set_heartbeat_unit(uint32_t ms) { m_heartbeat_unit_ms.store(ms); }

protected:
    static kel::rpc::rpc_server_session* as_rpc(S* s) { return s; }

    // Listening starts; a Unix socket file nobody listens on is removed
    // first.
    bool init() override {
        if constexpr (kIsUnix) {
            remove_stale_unix_socket(this->m_server_addr.path());
        }
        return Server::init();
    }

    void on_create(const object_ptr& object) override {
        object->set_heartbeat_unit(m_heartbeat_unit_ms.load());
        Server::on_create(object);
    }

    // Admission by address (acceptor's I/O thread). Unix-domain peers have no
    // address and are always admitted.
    bool on_accept(const session_ptr& session) override {
        if constexpr (kIsUnix) {
            return true;
        } else {
            std::string ip;
            int port = 0;
            const bool known = session->get_endpoint(ip, port);
            if (m_access_ip_mode.load() == kAccessIPNone) {
                return true;
            }
            std::lock_guard<std::recursive_mutex> lock(m_access_mutex);
            const int mode = m_access_ip_mode.load();
            if (mode == kAccessIPNone) {
                return true;
            }
            bool refused = true;
            if (!known) {
                kel::util::unified_out::error_out("peer address unknown, connection not permitted");
            } else {
                const std::string text = canonical_access_ip(ip);
                const bool listed = m_access_ips.count(text) > 0 || (text != ip && m_access_ips.count(ip) > 0);
                refused = mode == kAccessIPAllow ? !listed : listed;
                if (refused) {
                    kel::util::unified_out::error_out("this ip.(%s) in list, connection not permitted", text.c_str());
                }
            }
            if (refused) {
                // Never started: closing the socket here is the whole close.
                // (A close queued on the session's strand would outlive the
                // session, which the accept handler releases on return.)
                session->show_info("server link:", "been shut down.");
                std::error_code ec;
                session->lowest_layer().close(ec);
                return false;
            }
            return true;
        }
    }

private:
    std::atomic<uint32_t> m_heartbeat_unit_ms{kHeartbeatUnitMs};
};

}  // namespace server
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
