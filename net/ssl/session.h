#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/log/log.h"
#include "net/base/link_state.h"

namespace kel {
namespace net {
namespace ssl {

// True for the client session kinds (they can reconnect); the server kinds
// have no reconnect flag.
template <typename T, typename = void>
struct is_client_kind : std::false_type {};
template <typename T>
struct is_client_kind<T, std::void_t<decltype(std::declval<T&>().set_reconnect(false))>> : std::true_type {};

// The TLS layer mixed into a stream session whose socket is an
// asio::ssl::stream over a TCP socket (Base: kel::net::tcp::client_session or
// kel::net::tcp::generic_server_session): the handshake report, the orderly
// TLS shutdown and the receive-error path that sends the close notification.
//
// The TLS shutdown sends the close notification on the I/O strand and leaves
// waiting for the peer's answer to the pending read; a peer that neither
// answers nor closes within the shutdown time-out (timer 11, 5000 ms) is
// closed by force, so stopping a pump never hangs on a silent peer.
// Threads: shutdown_ssl on any thread (a synchronous one waits only when the
// caller is not an I/O thread of the session's context); the hooks run on
// the I/O strand.
template <typename Base>
class session : public Base {
public:
    using base_type = Base;

    static constexpr unsigned short kShutdownTimer = 11;
    static constexpr uint32_t kDefaultShutdownTimeoutMs = 5000;

    using Base::Base;

    // Closes the link with a TLS close notification when it is ready, else at
    // once. sync: the caller waits until the peer answered, the link broke or
    // the shutdown time-out closed it.
    void shutdown_ssl(bool sync) {
        const int state = this->m_link_state.load();
        if (!this->is_ready()) {
            if constexpr (is_client_kind<Base>::value) {
                this->m_reconnect.store(false);
                if (state == connect_failed && !this->m_started.load()) {
                    return;
                }
            }
            if (state != force_closing && state != graceful_closing) {
                this->show_info(is_client_kind<Base>::value ? "client link:" : "server link:", "been shut down.");
            }
            Base::force_shutdown(0);
            notify_ssl_state();
            return;
        }
        this->m_link_state.store(graceful_closing);
        if (sync) {
            this->show_info("ssl link:", "been shut down.");
            start_ssl_shutdown("shutdown_ssl", "shutdown ssl link:(", true);
            wait_ssl_shutdown();
        } else {
            this->show_info("ssl link:", "been shutting down.");
            start_ssl_shutdown("operator()", "async shutdown ssl link:(", true);
        }
    }

    // The graceful close of a TLS link is its TLS shutdown.
    void graceful_shutdown(bool sync) { shutdown_ssl(sync); }

    // How long a TLS shutdown waits for the peer before the link is closed.
    void set_ssl_shutdown_timeout(uint32_t ms) { m_ssl_shutdown_timeout.store(ms); }
    uint32_t get_ssl_shutdown_timeout() const { return m_ssl_shutdown_timeout.load(); }

protected:
    // The outcome of a handshake (I/O strand).
    virtual void on_handshake(const std::error_code& ec) {
        if (ec) {
            kel::util::unified_out::error_out("ssl handshake failed: (%s) code:(%d)", ec.message().c_str(),
                                              ec.value());
        } else if (!this->is_disable_log()) {
            KEL_PLAIN_LOG(1) << "ssl handshake success. link:(" << this->id() << ")";
        }
    }

    // A failed read of a ready link answers with the close notification
    // before the stream session's receive-error path closes it (I/O strand).
    void on_recv_error(const std::error_code& ec) override {
        if (this->is_ready()) {
            this->m_link_state.store(graceful_closing);
            this->show_info("ssl link:", "been shut down.");
            start_ssl_shutdown("on_recv_error", "on_recv_error shutdown ssl link:(", false);
        }
        Base::on_recv_error(ec);
        notify_ssl_state();
    }

    void on_close() override {
        Base::on_close();
        notify_ssl_state();
    }

    // Sends the close notification on the I/O strand; the peer's answer (or
    // its close) ends the pending read. With a time-out, a link still
    // closing gracefully when it runs out is closed by force.
    void start_ssl_shutdown(const char* function, const char* text, bool with_timeout) {
        this->dispatch_strand(this->m_io_strand, [this, function, text, with_timeout]() {
            if (!this->lowest_layer().is_open()) {
                return;
            }
            SSL* handle = this->m_socket.native_handle();
            // The peer's close notification is then awaited by the session's
            // own read, not by a second read of the shutdown.
            ::SSL_set_shutdown(handle, ::SSL_get_shutdown(handle) | SSL_RECEIVED_SHUTDOWN);
            this->m_socket.async_shutdown(asio::bind_executor(
                this->m_io_strand, this->make_handler_error([this, function, text](const std::error_code& ec) {
                    if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted) {
                        kel::util::log_saver(function, __LINE__, kel::util::logger::kError).fs()
                            << text << this->id() << ") failed (maybe intentionally because of reusing)";
                    }
                })));
            if (with_timeout) {
                this->set_timer(kShutdownTimer, m_ssl_shutdown_timeout.load(),
                                [this](unsigned short) { return ssl_shutdown_timeout_handler(); });
            }
        });
    }

    // Timer 11 (I/O strand).
    bool ssl_shutdown_timeout_handler() {
        if (this->m_link_state.load() == graceful_closing) {
            KEL_PLAIN_LOG(2) << "shutdown ssl link:(" << this->id() << ") timed out after "
                             << m_ssl_shutdown_timeout.load() << " ms, closing it";
            Base::force_shutdown(0);
            notify_ssl_state();
        }
        return false;
    }

    void notify_ssl_state() {
        std::lock_guard<std::mutex> lock(m_ssl_mutex);
        m_ssl_cv.notify_all();
    }

    // Waits for the end of a TLS shutdown, never on one of the context's own
    // threads (the shutdown's handlers must run there).
    void wait_ssl_shutdown() {
        if (this->stopped() || this->context().get_executor().running_in_this_thread()) {
            return;
        }
        const auto limit = std::chrono::milliseconds(m_ssl_shutdown_timeout.load() + 1000);
        std::unique_lock<std::mutex> lock(m_ssl_mutex);
        m_ssl_cv.wait_for(lock, limit, [this]() { return this->m_link_state.load() != graceful_closing; });
    }

    std::atomic<uint32_t> m_ssl_shutdown_timeout{kDefaultShutdownTimeoutMs};
    std::mutex m_ssl_mutex;
    std::condition_variable m_ssl_cv;
};

}  // namespace ssl
}  // namespace net
}  // namespace kel
