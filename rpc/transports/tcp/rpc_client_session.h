#pragma once

// The TCP-family client connections of the RPC layer and their managers:
// plain TCP, Unix-domain, SOCKS4, SOCKS5, TLS, WebSocket and WebSocket over
// TLS. The client session manager of an RPC client makes one manager per
// kind it needs and opens every connection through the kind's add_socket.

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <memory>
#include <string>
#include <system_error>

#include "http/ws/ws_packer.h"
#include "http/ws/ws_unpacker.h"
#include "net/base/i_packer.h"
#include "net/base/packer.h"
#include "net/base/session_pool.h"
#include "net/base/unpacker.h"
#include "net/ssl/client_session.h"
#include "net/ssl/session_pool.h"
#include "net/tcp/client_session.h"
#include "net/tcp/multi_client.h"
#include "net/tcp/proxy/socks4_client_session.h"
#include "net/tcp/proxy/socks5_client_session.h"
#include "net/tcp/unix_client_session.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/tcp/client/i_client_base.h"
#include "rpc/transports/tcp/client/session_impl.h"
#include "rpc/transports/tcp/client/session_manager_base.h"
#include "rpc/transports/tcp/client/session_ws_base.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace client {

class session_base;
class session_unix;
class session_socks4;
class session_socks5;
class session_ssl;
class session_ws;
class session_ws_ssl;

// ---- sessions --------------------------------------------------------------

// Plain TCP (communication type 0).
class session_base
    : public session_impl<kel::net::tcp::client_session<kel::net::packer, kel::net::unpacker,
                                                        i_client_base<session_base>>,
                          session_base> {
public:
    explicit session_base(i_client_base<session_base>& owner);
    ~session_base() override;
};

// Unix-domain stream socket (communication type 5): no TCP_NODELAY, no local
// bind, no connect time-out; get_endpoint returns the stored endpoint.
class session_unix
    : public session_impl<kel::net::tcp::unix_client_session<kel::net::packer, kel::net::unpacker,
                                                             i_client_base<session_unix>>,
                          session_unix> {
public:
    explicit session_unix(i_client_base<session_unix>& owner);
    ~session_unix() override;
};

// TCP through a SOCKS4 proxy (communication type 0): the target address is
// the proxy; the RPC endpoint names the real peer. A peer SOCKS4 cannot
// carry (not an IPv4 address with a port) fails the connect.
class session_socks4
    : public session_impl<kel::net::tcp::proxy::socks4::client_session<kel::net::packer, kel::net::unpacker,
                                                                       i_client_base<session_socks4>>,
                          session_socks4> {
public:
    explicit session_socks4(i_client_base<session_socks4>& owner);
    ~session_socks4() override;

    // Makes every connect attempt fail with `ec` before it reaches the proxy
    // (set before the session starts).
    void refuse_target(const std::error_code& ec) { m_target_error = ec; }

protected:
    bool bind() override;

private:
    std::error_code m_target_error;
};

// TCP through a SOCKS5 proxy (communication type 0), with the user name and
// password method when credentials are set. A target the protocol cannot
// carry (no port, or a domain name over 57 characters) fails the connect.
class session_socks5
    : public session_impl<kel::net::tcp::proxy::socks5::client_session<kel::net::packer, kel::net::unpacker,
                                                                       i_client_base<session_socks5>>,
                          session_socks5> {
public:
    explicit session_socks5(i_client_base<session_socks5>& owner);
    ~session_socks5() override;

    void refuse_target(const std::error_code& ec) { m_target_error = ec; }

protected:
    bool bind() override;

private:
    std::error_code m_target_error;
};

// TLS over TCP (communication type 2). The server is verified unless the
// context's record switched that off (see add_socket); a failed connection
// attempt is never retried.
class session_ssl
    : public session_impl<kel::net::ssl::client_session<kel::net::packer, kel::net::unpacker,
                                                        i_client_base<session_ssl>>,
                          session_ssl> {
public:
    session_ssl(i_client_base<session_ssl>& owner, asio::ssl::context& context);
    ~session_ssl() override;
};

// WebSocket over TCP (communication type 0).
class session_ws
    : public session_ws_base<session_impl<kel::net::tcp::client_session<kel::http::ws_packer, kel::http::ws_unpacker,
                                                                        i_client_base<session_ws>>,
                                          session_ws>> {
public:
    explicit session_ws(i_client_base<session_ws>& owner);
    ~session_ws() override;
};

// WebSocket over TLS (communication type 2).
class session_ws_ssl
    : public session_ws_base<session_impl<kel::net::ssl::client_session<kel::http::ws_packer, kel::http::ws_unpacker,
                                                                        i_client_base<session_ws_ssl>>,
                                          session_ws_ssl>> {
public:
    session_ws_ssl(i_client_base<session_ws_ssl>& owner, asio::ssl::context& context);
    ~session_ws_ssl() override;
};

// ---- managers --------------------------------------------------------------

template <typename S>
using plain_manager_base =
    session_manager_base<kel::net::tcp::multi_client<S, kel::net::session_pool<S>, i_client_base<S>>, S>;
template <typename S>
using ssl_manager_base =
    session_manager_base<kel::net::tcp::multi_client<S, kel::net::ssl::session_pool<S>, i_client_base<S>>, S>;

// add_socket of every manager: false when no session may be made for the
// endpoint (an address that is not a literal) or the pool cannot create or
// take one; true once the session was added. The connection comes up later on
// an I/O thread and is reported through the callbacks. Runs on the caller's
// thread.

class session_manager : public plain_manager_base<session_base> {
public:
    explicit session_manager(std::shared_ptr<kel::net::service_pump> pump);
    ~session_manager() override;

    bool add_socket(const kel::rpc::Endpoint& ep, const std::string& ctx_id, bool is_short, int connect_timeout,
                    bool disable_log);
};

class session_unix_manager : public plain_manager_base<session_unix> {
public:
    explicit session_unix_manager(std::shared_ptr<kel::net::service_pump> pump);
    ~session_unix_manager() override;

    // ep.ip is the socket path; connect_timeout is ignored.
    bool add_socket(const kel::rpc::Endpoint& ep, const std::string& ctx_id, bool is_short, int connect_timeout,
                    bool disable_log);
};

class session_socks4_manager : public plain_manager_base<session_socks4> {
public:
    explicit session_socks4_manager(std::shared_ptr<kel::net::service_pump> pump);
    ~session_socks4_manager() override;

    bool add_socket(const kel::rpc::Endpoint& ep, const std::string& proxy_host, unsigned short proxy_port,
                    const std::string& ctx_id, bool is_short, int connect_timeout, bool disable_log);
};

class session_socks5_manager : public plain_manager_base<session_socks5> {
public:
    explicit session_socks5_manager(std::shared_ptr<kel::net::service_pump> pump);
    ~session_socks5_manager() override;

    // The password is handed to the session only; it is never logged.
    bool add_socket(const kel::rpc::Endpoint& ep, const std::string& proxy_host, unsigned short proxy_port,
                    const std::string& user, const std::string& password, const std::string& ctx_id, bool is_short,
                    int connect_timeout, bool disable_log);
};

// The TLS managers pick each session's context by ep.host (a keyed context
// of the pool when one exists, else the default one). The server's name is
// checked against ep.host, else ep.ip, and sent as SNI when it is a host name.
class session_ssl_manager : public ssl_manager_base<session_ssl> {
public:
    session_ssl_manager(std::shared_ptr<kel::net::service_pump> pump, asio::ssl::context_base::method method);
    ~session_ssl_manager() override;

    bool add_socket(const kel::rpc::Endpoint& ep, const std::string& ctx_id, bool is_short, int connect_timeout,
                    bool disable_log);
};

class session_ws_manager : public plain_manager_base<session_ws> {
public:
    explicit session_ws_manager(std::shared_ptr<kel::net::service_pump> pump);
    ~session_ws_manager() override;

    bool add_socket(const kel::rpc::Endpoint& ep, const std::string& ctx_id, bool is_short, int connect_timeout,
                    bool disable_log);
};

class session_ws_ssl_manager : public ssl_manager_base<session_ws_ssl> {
public:
    session_ws_ssl_manager(std::shared_ptr<kel::net::service_pump> pump, asio::ssl::context_base::method method);
    ~session_ws_ssl_manager() override;

    bool add_socket(const kel::rpc::Endpoint& ep, const std::string& ctx_id, bool is_short, int connect_timeout,
                    bool disable_log);
};

// ---- access to the packer pair of a default-frame session -----------------

using string_packer_ptr = std::shared_ptr<kel::net::i_packer<std::string>>;
using string_unpacker_ptr = std::shared_ptr<kel::net::i_unpacker<std::string>>;

// The unpacker of a TCP, Unix-domain, SOCKS or TLS client session; null for
// any other session (WebSocket, UDP, null).
string_unpacker_ptr get_unpacker(kel::rpc::rpc_client_session* session);
// Replaces the packer pair of such a session (on its I/O strand, before
// further bytes are read: a codec does it while its channel is made); false
// for any other session.
bool set_packer_pair(kel::rpc::rpc_client_session* session, string_packer_ptr packer,
                     string_unpacker_ptr unpacker);

}  // namespace client
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
