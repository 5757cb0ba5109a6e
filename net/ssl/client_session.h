#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "core/log/log.h"
#include "net/base/address.h"
#include "net/ssl/session.h"
#include "net/tcp/client_session.h"

namespace kel {
namespace net {
namespace ssl {

// The TLS client session: a TCP client session whose socket is a TLS stream.
// After the TCP connect it runs the client handshake and only then counts the
// link as connected; a failed handshake is never retried (a new connection
// needs a new session object).
//
// The peer is verified by default: the certificate chain against the
// context's trust store (its CA, or the system paths) and the certificate's
// name against the server name (set_server_name; else the server address).
// set_verify_peer(false) switches verification off, for peers with
// self-signed certificates. The server name is sent as SNI when it is a host
// name (an address literal is never sent as SNI).
//
// Built from the owner and the asio::ssl::context, or from an io_context and
// the context (sessions without an owner). Threads: the connect and handshake
// completions run on the I/O strand; the setters before the session starts.
template <typename Packer, typename Unpacker, typename Matrix,
          typename Socket = asio::ssl::stream<asio::ip::tcp::socket>>
class client_session : public session<kel::net::tcp::client_session<Packer, Unpacker, Matrix, Socket>> {
public:
    using base_type = session<kel::net::tcp::client_session<Packer, Unpacker, Matrix, Socket>>;
    using tcp_client_type = kel::net::tcp::client_session<Packer, Unpacker, Matrix, Socket>;

    client_session(Matrix& matrix, asio::ssl::context& context) : base_type(matrix, context) {}
    client_session(std::shared_ptr<asio::io_context> io_context, asio::ssl::context& context)
        : base_type(std::move(io_context), context) {}

    // The name sent as SNI and checked against the certificate; empty: the
    // certificate is checked against the server address.
    void set_server_name(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_settings_mutex);
        m_server_name = name;
    }
    std::string get_server_name() const {
        std::lock_guard<std::mutex> lock(m_settings_mutex);
        return m_server_name;
    }
    // On by default.
    void set_verify_peer(bool verify) { m_verify_peer.store(verify); }
    bool is_verify_peer() const { return m_verify_peer.load(); }

    // The closes a manager applies (del_socket, stop) are TLS shutdowns; a TLS
    // client never reconnects, so the arguments do not matter.
    void force_shutdown(bool, int) { this->shutdown_ssl(true); }
    using base_type::force_shutdown;

protected:
    // The TCP connect completed (I/O strand): the handshake follows.
    void connect_handler(const std::error_code& ec) override {
        if (ec) {
            tcp_client_type::connect_handler(ec);
            return;
        }
        SSL* handle = this->m_socket.native_handle();
        if (m_handshaken) {
            ::SSL_clear(handle);
        }
        m_handshaken = true;
        const std::string name = get_server_name();
        const bool name_is_address = is_address(name);
        if (!name.empty() && !name_is_address) {
            if (::SSL_set_tlsext_host_name(handle, name.c_str()) != 1) {
                kel::util::unified_out::fatal_out("SSL_set_tlsext_host_name failed");
            }
        }
        if (m_verify_peer.load()) {
            std::error_code ignored;
            this->m_socket.set_verify_mode(asio::ssl::verify_peer, ignored);
            const std::string expected = name.empty() ? this->m_server_addr.address().to_string() : name;
            X509_VERIFY_PARAM* param = ::SSL_get0_param(handle);
            if (name.empty() || name_is_address) {
                ::X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
                ::X509_VERIFY_PARAM_set1_ip_asc(param, expected.c_str());
            } else {
                ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                ::X509_VERIFY_PARAM_set1_host(param, expected.c_str(), 0);
            }
        } else {
            std::error_code ignored;
            this->m_socket.set_verify_mode(asio::ssl::verify_none, ignored);
        }
        this->m_link_state.store(negotiating);
        this->m_socket.async_handshake(
            asio::ssl::stream_base::client,
            asio::bind_executor(this->m_io_strand, this->make_handler_error([this](const std::error_code& result) {
                handle_handshake(result);
            })));
    }

    // The handshake completed (I/O strand).
    void handle_handshake(const std::error_code& ec) {
        this->on_handshake(ec);
        this->m_reconnect.store(false);
        if (!ec) {
            tcp_client_type::connect_handler(ec);
            return;
        }
        if (this->m_connect_timeout.load() >= 1) {
            this->stop_timer(22);
        }
        if (!this->m_started.load()) {
            return;
        }
        this->m_started.store(false);
        this->on_connect_fail(ec);
        auto& lowest = this->lowest_layer();
        if (lowest.is_open()) {
            std::error_code ignored;
            lowest.close(ignored);
        }
        // A failed connect, not a broken link: the owner's close that
        // follows finds nothing left to shut down.
        this->m_link_state.store(connect_failed);
        if (this->m_matrix != nullptr) {
            this->m_matrix->del_socket(this->id());
        }
    }

    // A TLS client gives up at the first failure.
    int prepare_reconnect(const std::error_code&) override { return -1; }

    void on_unpack_error() override {
        KEL_PLAIN_LOG(2) << "can not unpack msg. link:(" << this->id() << ")";
        this->shutdown_ssl(true);
    }

private:
    static bool is_address(const std::string& text) {
        asio::ip::address address;
        return !text.empty() && kel::net::parse_address(text, address);
    }

    mutable std::mutex m_settings_mutex;
    std::string m_server_name;
    std::atomic<bool> m_verify_peer{true};
    // Set once a handshake ran on the stream: a restart clears the TLS state.
    bool m_handshaken = false;
};

}  // namespace ssl
}  // namespace net
}  // namespace kel
