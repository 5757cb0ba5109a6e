#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "core/log/log.h"
#include "net/base/i_matrix.h"
#include "net/base/stream_packer.h"
#include "net/base/stream_unpacker.h"
#include "net/ssl/client_session.h"
#include "net/tcp/client_session.h"

namespace kel {
namespace net {
namespace email {

// Result of waiting for bytes of an SMTP session.
enum smtp_wait_result : int {
    smtp_wait_ok = 0,
    smtp_wait_closed = 1,
    smtp_wait_timeout = 3,
};

// The client session of the mail client over a plain or TLS client session
// (Base) with the pass-through packer pair and no owner. It reports the
// connect outcome once per attempt and keeps every received byte until the
// mail client takes it, so nothing that arrives between two replies is lost.
// Never reconnects, sends no heartbeat.
//
// Threads: the hooks run on the session's I/O strand; the waits run on the
// mail client's caller thread (never on the pump's thread).
template <typename Base>
class smtp_client_session_base : public Base {
public:
    template <typename... Args>
    explicit smtp_client_session_base(Args&&... args) : Base(std::forward<Args>(args)...) {
        this->set_reconnect(false);
    }

    // Waits until the connect attempt has an outcome or the time is over;
    // true when connected.
    bool wait_connect(unsigned int timeout_ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this]() { return m_connect_done; });
        return m_connect_done && m_connected;
    }

    // Waits until `complete(received)` reports a reply length above 0, then
    // moves that many bytes to the end of `out`. 0 as time-out waits without
    // limit.
    template <typename Complete>
    smtp_wait_result take(std::string& out, unsigned int timeout_ms, Complete complete) {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::size_t length = 0;
        auto ready = [&]() {
            length = complete(m_received);
            return length > 0 || m_closed;
        };
        if (timeout_ms == 0) {
            m_cond.wait(lock, ready);
        } else if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
            return smtp_wait_timeout;
        }
        if (length == 0) {
            return smtp_wait_closed;
        }
        out.append(m_received, 0, length);
        m_received.erase(0, length);
        return smtp_wait_ok;
    }

protected:
    void on_connect() override {
        this->stop_timer(3);
        Base::on_connect();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = true;
        m_connect_done = true;
        m_cond.notify_all();
    }

    void on_connect_fail(const std::error_code& ec) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connected = false;
            m_connect_done = true;
            m_cond.notify_all();
        }
        kel::util::unified_out::error_out("smtp cannot create socket: %s", ec.message().c_str());
    }

    std::size_t on_msg_sync_handle(typename Base::in_container_type& msgs) override {
        const std::size_t n = msgs.size();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& msg : msgs) {
                m_received += msg;
            }
            m_cond.notify_all();
        }
        msgs.clear();
        return n;
    }

    void on_recv_error(const std::error_code& ec) override {
        mark_closed();
        Base::on_recv_error(ec);
    }

    void on_close() override {
        mark_closed();
        Base::on_close();
    }

private:
    void mark_closed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_cond.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_connected = false;
    bool m_connect_done = false;
    bool m_closed = false;
    std::string m_received;
};

// The plain mail session.
class smtp_client_session
    : public smtp_client_session_base<kel::net::tcp::client_session<stream_packer, stream_unpacker, i_matrix>> {
public:
    using smtp_client_session_base::smtp_client_session_base;
};

// The TLS mail session (TLS from the first byte).
class smtp_client_session_ssl
    : public smtp_client_session_base<kel::net::ssl::client_session<stream_packer, stream_unpacker, i_matrix>> {
public:
    using smtp_client_session_base::smtp_client_session_base;
};

}  // namespace email
}  // namespace net
}  // namespace kel
