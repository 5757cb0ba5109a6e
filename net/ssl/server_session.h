#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/log/log.h"
#include "net/ssl/session.h"
#include "net/tcp/generic_server_session.h"

namespace kel {
namespace net {
namespace ssl {

// The TLS server session: an accepted connection that runs the server
// handshake when it starts and counts as connected only once it succeeded.
// The handshake has a time-out (timer 22, 10000 ms by default): a client that
// connects and never finishes the handshake is closed and removed.
//
// Built from the listener (Server, the owner interface) and the
// asio::ssl::context. Threads: the handshake completion and the time-out run
// on the I/O strand.
template <typename Packer, typename Unpacker, typename Server,
          typename Socket = asio::ssl::stream<asio::ip::tcp::socket>>
class server_session
    : public session<kel::net::tcp::generic_server_session<Packer, Unpacker, Server, Socket, asio::ip::tcp>> {
public:
    using base_type = session<kel::net::tcp::generic_server_session<Packer, Unpacker, Server, Socket, asio::ip::tcp>>;
    using stream_type = kel::net::tcp::session_tcp<Socket, asio::ip::tcp, Packer, Unpacker>;

    static constexpr unsigned short kHandshakeTimer = 22;
    static constexpr uint32_t kDefaultHandshakeTimeoutMs = 10000;

    server_session(Server& server, asio::ssl::context& context) : base_type(server, context) {}

    // Milliseconds the server handshake may take; 0: no limit.
    void set_handshake_timeout(uint32_t ms) { m_handshake_timeout.store(ms); }
    uint32_t get_handshake_timeout() const { return m_handshake_timeout.load(); }

    // The close a listener applies (del_socket, stop): an asynchronous TLS
    // shutdown.
    void force_shutdown() { this->shutdown_ssl(false); }
    using base_type::force_shutdown;

protected:
    bool do_start() override {
        this->m_link_state.store(negotiating);
        const uint32_t timeout = m_handshake_timeout.load();
        if (timeout > 0) {
            this->set_timer(kHandshakeTimer, timeout, [this](unsigned short) { return handshake_timeout_handler(); });
        }
        this->m_socket.async_handshake(
            asio::ssl::stream_base::server,
            asio::bind_executor(this->m_io_strand, this->make_handler_error([this](const std::error_code& ec) {
                handle_handshake(ec);
            })));
        return true;
    }

    // The server handshake completed (I/O strand).
    void handle_handshake(const std::error_code& ec) {
        this->stop_timer(kHandshakeTimer);
        this->on_handshake(ec);
        if (ec) {
            this->m_server.del_socket(this->id());
            return;
        }
        stream_type::do_start();
    }

    // Timer 22: the client did not finish the handshake in time; closing the
    // socket ends the handshake with an error (I/O strand).
    bool handshake_timeout_handler() {
        if (this->m_link_state.load() == negotiating) {
            KEL_PLAIN_LOG(2) << "ssl handshake timeout, link:(" << this->id() << ") ms: " << m_handshake_timeout.load();
            auto& lowest = this->lowest_layer();
            std::error_code ignored;
            lowest.close(ignored);
        }
        return false;
    }

    // A refusal the unpacker has for the peer (an HTTP error reply, a refused
    // WebSocket upgrade) is sent first, as on a plain link; the TLS shutdown
    // follows once it is written, at the latest after kRefusalDrainMs
    // (I/O strand).
    void on_unpack_error() override {
        if (this->m_refused) {
            return;
        }
        KEL_PLAIN_LOG(2) << "can not unpack msg. link:(" << this->id() << ")";
        auto unpacker = this->m_unpacker;
        const std::string reply = unpacker ? unpacker->take_refusal() : std::string();
        if (!reply.empty() && this->send_msg(reply.data(), reply.size(), true)) {
            this->m_refused = true;
            this->set_timer(kRefusalTimer, kRefusalPollMs, [this](unsigned short) {
                return refusal_drain_handler(this->kRefusalDrainMs);
            });
            return;
        }
        this->shutdown_ssl(false);
    }

    // Timer 13 (I/O strand): the refusal written, the TLS shutdown starts;
    // a peer that does not read it within the budget is closed by force.
    bool refusal_drain_handler(int remaining_ms) {
        const bool drained = this->m_send_queue.empty() && this->m_sending_msgs.empty();
        if (!drained && remaining_ms > static_cast<int>(kRefusalPollMs)) {
            const int left = remaining_ms - static_cast<int>(kRefusalPollMs);
            this->change_timer_call_back(kRefusalTimer,
                                         [this, left](unsigned short) { return refusal_drain_handler(left); });
            return true;
        }
        if (drained) {
            this->shutdown_ssl(false);
        } else {
            stream_type::force_shutdown(0);
        }
        return false;
    }

    static constexpr unsigned short kRefusalTimer = 13;
    static constexpr uint32_t kRefusalPollMs = 10;

    std::atomic<uint32_t> m_handshake_timeout{kDefaultHandshakeTimeoutMs};
};

}  // namespace ssl
}  // namespace net
}  // namespace kel
