#pragma once

#include <asio.hpp>

#include <atomic>
#include <string>
#include <system_error>

#include "core/log/log.h"
#include "net/tcp/generic_client_session.h"

namespace kel {
namespace net {
namespace tcp {

// The TCP client session: a generic client session that may bind a local
// address before connecting and bounds every connect attempt by a time-out
// (timer 22; it covers the steps a kind adds before the link counts as up: a
// proxy negotiation, a TLS handshake, a MySQL greeting). Without automatic
// reconnection the time-out gives the connect up; with it, it ends the
// attempt and the kind's failure path decides whether another follows. Its
// server address starts as 127.0.0.1:5050. Socket is a TCP socket or a TLS
// stream over one.
// Threads: as generic_client_session.
template <typename Packer, typename Unpacker, typename Matrix, typename Socket = asio::ip::tcp::socket>
class client_session : public generic_client_session<Packer, Unpacker, Matrix, Socket, asio::ip::tcp> {
public:
    using base_type = generic_client_session<Packer, Unpacker, Matrix, Socket, asio::ip::tcp>;

    template <typename... Args>
    explicit client_session(Matrix& matrix, Args&&... socket_args)
        : base_type(matrix, std::forward<Args>(socket_args)...) {
        init_addresses();
    }

    template <typename... Args>
    explicit client_session(std::shared_ptr<asio::io_context> context, Args&&... socket_args)
        : base_type(std::move(context), std::forward<Args>(socket_args)...) {
        init_addresses();
    }

    // The local address to bind; 0.0.0.0 port 0 binds nothing.
    bool set_local_addr(unsigned short port, const std::string& ip) {
        return kel::net::set_addr(m_local_addr, port, ip);
    }
    const asio::ip::tcp::endpoint& get_local_addr() const { return m_local_addr; }

    // Milliseconds; 0 or less: none.
    void set_connect_timeout(int ms) { m_connect_timeout.store(ms); }
    int get_connect_timeout() const { return m_connect_timeout.load(); }

protected:
    bool bind() override {
        if (!(m_local_addr.port() == 0 && m_local_addr.address().is_unspecified())) {
            auto& lowest = this->lowest_layer();
            std::error_code ec;
            if (!lowest.is_open()) {
                lowest.open(m_local_addr.protocol(), ec);
                if (ec) {
                    kel::util::unified_out::error_out("bind cannot create socket: (%s) code:(%d)",
                                                      ec.message().c_str(), ec.value());
                    this->m_bind_error = ec;
                    return false;
                }
            }
            lowest.bind(m_local_addr, ec);
            if (ec) {
                kel::util::unified_out::error_out("cannot bind socket: %s", ec.message().c_str());
                this->m_bind_error = ec;
                return false;
            }
        }
        const int timeout = m_connect_timeout.load();
        if (timeout > 0) {
            this->set_timer(22, static_cast<uint32_t>(timeout),
                            [this](unsigned short id) { return connect_timeout_handler(id); });
        }
        return true;
    }

    void pre_connect_handler() override {
        if (m_connect_timeout.load() >= 1) {
            this->stop_timer(22);
        }
    }

    // A failed attempt of a reconnecting session ends its time-out here (the
    // other outcomes pass pre_connect_handler); the next attempt arms its own.
    void connect_handler(const std::error_code& ec) override {
        if (ec && this->m_reconnect.load() && m_connect_timeout.load() >= 1) {
            this->stop_timer(22);
        }
        base_type::connect_handler(ec);
    }

    // Timer 22: the connect took too long (I/O strand).
    bool connect_timeout_handler(unsigned short timer_id) {
        std::error_code ignored;
        if (this->m_reconnect.load()) {
            // Only this attempt ends: the step in progress fails with the
            // closed socket and its failure path arranges the next attempt.
            KEL_PLAIN_LOG(2) << "connect timeout, timer_id: " << timer_id << " session_id: " << this->id()
                             << " ms: " << m_connect_timeout.load() << ", the attempt is ended";
            this->close_lowest(ignored);
            return false;
        }
        this->m_started.store(false);
        this->close_lowest(ignored);
        KEL_PLAIN_LOG(2) << "connect timeout, timer_id: " << timer_id << " session_id: " << this->id()
                         << " ms: " << m_connect_timeout.load();
        this->on_connect_fail(std::error_code(110, std::system_category()));
        if (this->m_matrix != nullptr) {
            this->m_link_state.store(connect_failed);
            this->m_matrix->del_socket(this->id());
        }
        return false;
    }

    asio::ip::tcp::endpoint m_local_addr;
    std::atomic<int> m_connect_timeout{0};

private:
    void init_addresses() {
        m_local_addr = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0);
        this->set_addr(5050, "127.0.0.1");
    }
};

}  // namespace tcp
}  // namespace net
}  // namespace kel
