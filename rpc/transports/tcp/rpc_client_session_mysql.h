#pragma once

// The MySQL-over-TLS client connection (communication type 2, protocol
// MySQL) and its manager. A MySQL server speaks plain text first and switches
// to TLS only when asked, so this session connects in plain TCP, reads the
// server greeting, answers with the MySQL SSL request, runs the TLS client
// handshake (verifying the server like every TLS client session) and only then
// reports the connection; the greeting it read is handed on to the owner
// afterwards, through the normal receive path.

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <memory>
#include <string>
#include <system_error>

#include "net/base/packer.h"
#include "net/base/unpacker.h"
#include "net/ssl/client_session.h"
#include "rpc/codec/mysql/internal/mysql_message.h"
#include "rpc/transports/tcp/client/i_client_base.h"
#include "rpc/transports/tcp/client/session_impl.h"
#include "rpc/transports/tcp/rpc_client_session.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace client {

// Owned by its manager's pool. Threads: the connect sequence (greeting read,
// SSL request, TLS handshake) and every other handler run on the session's
// I/O strand; the greeting state is touched only there, before the session
// is reported connected. A greeting that does not come counts against the
// connect time-out (timer 22), which covers the whole sequence of every
// attempt, reconnections included. A reconnecting session whose greeting
// fails (closed, refused, malformed, timed out) or whose SSL request cannot
// be written tries again after its reconnect interval; a failed TLS
// handshake ends the session's reconnection, as for every TLS client.
class session_mysqls
    : public session_impl<kel::net::ssl::client_session<kel::net::packer, kel::net::unpacker,
                                                        i_client_base<session_mysqls>>,
                          session_mysqls> {
public:
    using impl_type = session_impl<
        kel::net::ssl::client_session<kel::net::packer, kel::net::unpacker, i_client_base<session_mysqls>>,
        session_mysqls>;
    using tls_type =
        kel::net::ssl::client_session<kel::net::packer, kel::net::unpacker, i_client_base<session_mysqls>>;

    // The greeting is read in pieces of this size.
    static constexpr std::size_t kGreetingReadSize = 1024;

    session_mysqls(i_client_base<session_mysqls>& owner, asio::ssl::context& context);
    ~session_mysqls() override;

    // The name sent as SNI (when it is a host name) and checked against the
    // server's certificate.
    void set_hostname(const std::string& name) { this->set_server_name(name); }

protected:
    // The TCP connect completed (I/O strand): the greeting is read next.
    void connect_handler(const std::error_code& ec) override;
    // The TLS link is up (I/O strand): the owner hears of it, then receives
    // the greeting read before the handshake.
    void on_connect() override;
    // Unlike other TLS clients, a MySQL session told to reconnect tries a
    // failed TCP connect or greeting again after the reconnect interval
    // (500 ms unless set_reconnect_interval changed it); each attempt runs
    // the whole sequence, greeting included (I/O strand).
    int prepare_reconnect(const std::error_code&) override { return this->get_reconnect_interval(); }

private:
    void read_greeting();
    void on_greeting_read(const std::error_code& ec, std::size_t bytes);
    void send_ssl_request();
    // The connect sequence failed before the TLS handshake: the next attempt
    // when reconnecting, else the connect-failure path.
    void fail_connect(const std::error_code& ec);

    std::string m_greeting;
    std::unique_ptr<kel::rpc::mysql::MysqlHandshakeResponse> m_greeting_parser;
    char m_read_area[kGreetingReadSize];
    kel::util::Buffer m_ssl_request;
};

// The sessions of one client; picks each session's TLS context by ep.host
// (a keyed context of the pool when one exists, else the default one). The
// server's name (ep.host, else ep.ip) is checked against its certificate.
class session_mysqls_manager : public ssl_manager_base<session_mysqls> {
public:
    session_mysqls_manager(std::shared_ptr<kel::net::service_pump> pump, asio::ssl::context_base::method method);
    ~session_mysqls_manager() override;

    bool add_socket(const kel::rpc::Endpoint& ep, const std::string& ctx_id, bool is_short, int connect_timeout,
                    bool disable_log);
};

// Replaces the packer pair of a MySQL-over-TLS session (on its I/O strand,
// while its channel is made); false for any other session.
bool set_mysqls_packer_pair(kel::rpc::rpc_client_session* session, string_packer_ptr packer,
                            string_unpacker_ptr unpacker);

}  // namespace client
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
