#pragma once

#include <asio.hpp>

#include <atomic>
#include <cassert>
#include <memory>
#include <string>
#include <system_error>

#include "core/log/log.h"
#include "net/base/address.h"
#include "net/tcp/session_tcp.h"

namespace kel {
namespace net {
namespace tcp {

// A stream session that opens the connection itself: it knows its server
// address, connects, reports success or failure to its owner (Matrix, see
// kel::net::i_matrix) and may reconnect by itself after a pause.
//
// Built from a reference to the owner (the session takes its io_context from
// the owner's get_io_context(); a final connect failure ends in the owner's
// del_socket(id)) or from an io_context alone (no owner). Extra constructor
// arguments go to the socket (the TLS context of TLS sessions).
// Threads: the connect timer, the connect completion and the error hooks run
// on the session's I/O strand; force_shutdown and set_addr on any thread.
template <typename Packer, typename Unpacker, typename Matrix, typename Socket, typename Family>
class generic_client_session : public session_tcp<Socket, Family, Packer, Unpacker> {
public:
    using base_type = session_tcp<Socket, Family, Packer, Unpacker>;
    using endpoint_type = typename base_type::endpoint_type;
    using matrix_type = Matrix;

    template <typename... Args>
    explicit generic_client_session(Matrix& matrix, Args&&... socket_args)
        : base_type(matrix.get_io_context(), std::forward<Args>(socket_args)...), m_matrix(&matrix) {}

    template <typename... Args>
    explicit generic_client_session(std::shared_ptr<asio::io_context> context, Args&&... socket_args)
        : base_type(std::move(context), std::forward<Args>(socket_args)...), m_matrix(nullptr) {}

    // Fills an IP endpoint (see kel::net::set_addr); on m_server_addr a text
    // that is not a numeric address marks the target invalid, so that the
    // next connect fails instead of reaching the previous address.
    template <typename Endpoint>
    bool set_addr(Endpoint& ep, unsigned short port, const std::string& ip) {
        bool ok = kel::net::set_addr(ep, port, ip);
        if (static_cast<void*>(&ep) == static_cast<void*>(&m_server_addr)) {
            m_server_addr_invalid.store(!ok);
        }
        return ok;
    }
    // The same on the server address.
    bool set_addr(unsigned short port, const std::string& ip) { return set_addr(m_server_addr, port, ip); }
    void set_server_addr(const endpoint_type& ep) {
        m_server_addr = ep;
        m_server_addr_invalid.store(false);
    }
    const endpoint_type& get_server_addr() const { return m_server_addr; }

    void set_reconnect(bool reconnect) { m_reconnect.store(reconnect); }
    bool is_reconnect() const { return m_reconnect.load(); }
    // The pause before the next attempt after a failed connect (500 ms).
    void set_reconnect_interval(int ms) { m_reconnect_interval = ms; }
    int get_reconnect_interval() const { return m_reconnect_interval; }
    Matrix* get_matrix() const { return m_matrix; }

    // Starts one connect attempt; called from the connect timer (id 15).
    bool connect() {
        if (m_server_addr_invalid.load()) {
            // The target was given as something that is not an address: fail
            // through the connect-failure path, never try again.
            m_reconnect.store(false);
            connect_handler(asio::error::host_not_found);
            return false;
        }
        if (!this->is_disable_log()) {
            KEL_PLAIN_LOG(0) << "begin connecting... session_id: " << this->id()
                             << ", ep: " << base_type::endpoint_to_string(m_server_addr);
        }
        m_bind_error.clear();
        if (!bind()) {
            // A failed local bind is a failed connect.
            connect_handler(m_bind_error ? m_bind_error : std::make_error_code(std::errc::invalid_argument));
            return false;
        }
        this->lowest_layer().async_connect(
            m_server_addr,
            asio::bind_executor(this->m_io_strand, this->make_handler_error([this](const std::error_code& ec) {
                connect_handler(ec);
            })));
        return true;
    }

    // Closes now or after draining, and sets whether the session reconnects.
    void force_shutdown(bool reconnect, int budget_ms) {
        m_reconnect.store(reconnect);
        const int state = this->m_link_state.load();
        if (state == connect_failed && !this->m_started.load()) {
            return;
        }
        if (!this->m_started.load() && state == broken && reconnect) {
            this->start();
            return;
        }
        if (state != force_closing && state != graceful_closing) {
            this->show_info("client link:", budget_ms > 0 ? "try been shut down." : "been shut down.");
        }
        base_type::force_shutdown(budget_ms);
    }
    using base_type::force_shutdown;

    // Arranges the next attempt after a failure, or gives up and closes.
    bool prepare_next_reconnect(const std::error_code& ec) {
        if (m_reconnect.load() && this->m_started.load() && !this->stopped()) {
            std::error_code ignored;
            this->close_lowest(ignored);
            int delay = prepare_reconnect(ec);
            if (delay < 0) {
                m_reconnect.store(false);
            } else if (this->set_timer(15, static_cast<uint32_t>(delay), [this](unsigned short) {
                           connect();
                           return false;
                       })) {
                on_reconnect_fail(ec);
                return true;
            }
        }
        kel::util::unified_out::info_out("%llu reconnectiong abandon.", static_cast<unsigned long long>(this->id()));
        base_type::force_shutdown(0);
        return false;
    }

protected:
    bool do_start() override {
        assert(!this->is_connected());
        if (!this->is_disable_log()) {
            KEL_PLAIN_LOG(0) << "do_start session_id: " << this->id()
                             << ", ep: " << base_type::endpoint_to_string(m_server_addr);
        }
        return this->set_timer(15, 5, [this](unsigned short) {
            connect();
            return false;
        });
    }

    void on_recv_error(const std::error_code& ec) override {
        this->show_info("client link:", "broken/been shut down", ec);
        this->m_link_state.store(broken);
        if (!m_reconnect.load() && m_matrix != nullptr) {
            m_matrix->del_socket(this->id());
            return;
        }
        force_shutdown(m_reconnect.load(), 0);
    }

    bool on_heartbeat_error() override {
        this->show_info("client link:", "broke unexpectedly.");
        this->m_stat.recv_queue_size = this->m_recv_queue.size();
        this->m_stat.send_queue_size = this->m_send_queue.size();
        this->show_info("client link:", this->m_stat.to_string().c_str());
        force_shutdown(m_reconnect.load(), 0);
        return false;
    }

    void after_close() override {
        if (m_reconnect.load()) {
            this->start();
        }
    }

    void on_connect() override {
        if (!this->is_disable_log()) {
            KEL_PLAIN_LOG(1) << "connecting success...";
        }
    }

    void on_unpack_error() override {
        kel::util::unified_out::warning_out("client link: on_unpack_error can not unpack msg.");
        m_reconnect.store(false);
        force_shutdown(false, 0);
    }

    void on_async_shutdown_error() override { force_shutdown(m_reconnect.load(), 0); }

    // Runs first in every connect completion (I/O strand).
    virtual void pre_connect_handler() {}

    // The connect completion (I/O strand).
    virtual void connect_handler(const std::error_code& ec) {
        if (!ec) {
            pre_connect_handler();
            base_type::do_start();
            return;
        }
        if (m_reconnect.load()) {
            prepare_next_reconnect(ec);
            return;
        }
        pre_connect_handler();
        if (!this->m_started.load()) {
            return;
        }
        this->m_started.store(false);
        on_connect_fail(ec);
        if (m_matrix != nullptr) {
            this->m_link_state.store(connect_failed);
            m_matrix->del_socket(this->id());
        }
    }

    // Milliseconds until the next attempt; negative: never (I/O strand).
    virtual int prepare_reconnect(const std::error_code&) { return m_reconnect_interval; }

    // An attempt of a session that reconnects by itself failed and the next
    // one is armed (I/O strand).
    virtual void on_reconnect_fail(const std::error_code&) {}

    // A connect given up for good (I/O strand).
    virtual void on_connect_fail(const std::error_code& ec) {
        kel::util::unified_out::warning_out("on_connect_fail cannot create socket: %s, %d", ec.message().c_str(),
                                            ec.value());
    }

    // Binds a local address before connecting (I/O strand); false, with
    // m_bind_error set, when that fails.
    virtual bool bind() { return true; }

    std::atomic<bool> m_reconnect{true};
    endpoint_type m_server_addr;
    Matrix* m_matrix;
    std::atomic<bool> m_server_addr_invalid{false};
    std::error_code m_bind_error;
    int m_reconnect_interval = 500;
};

}  // namespace tcp
}  // namespace net
}  // namespace kel
