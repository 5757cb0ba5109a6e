#pragma once

// The accepted stream connections of the RPC server and their listeners:
// plain TCP, TLS, Unix-domain, WebSocket and WebSocket over TLS. A service
// listens through exactly one of the five managers.

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "http/ws/ws_packer.h"
#include "http/ws/ws_unpacker.h"
#include "net/base/i_packer.h"
#include "net/base/packer.h"
#include "net/base/session_pool.h"
#include "net/base/unpacker.h"
#include "net/ssl/server_session.h"
#include "net/ssl/session_pool.h"
#include "net/tcp/generic_server_session.h"
#include "net/tcp/server_tcp.h"
#include "net/tcp/unix_server_tcp.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/tcp/server/access_ip.h"
#include "rpc/transports/tcp/server/i_service_base.h"
#include "rpc/transports/tcp/server/session_impl.h"
#include "rpc/transports/tcp/server/session_manager_base.h"
#include "rpc/transports/tcp/server/session_ws_base.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace server {

class session_base;
class session_ssl;
class session_unix;
class session_ws;
class session_ws_ssl;

// ---- sessions --------------------------------------------------------------

// Plain TCP (communication type 0).
class session_base
    : public session_impl<kel::net::tcp::generic_server_session<kel::net::packer, kel::net::unpacker,
                                                                i_service_base<session_base>>,
                          session_base> {
public:
    explicit session_base(i_service_base<session_base>& owner);
    ~session_base() override;
};

// TLS over TCP (communication type 2): the server handshake runs first; the
// owner hears of the connection only once it succeeded.
class session_ssl
    : public session_impl<kel::net::ssl::server_session<kel::net::packer, kel::net::unpacker,
                                                        i_service_base<session_ssl>>,
                          session_ssl> {
public:
    session_ssl(i_service_base<session_ssl>& owner, asio::ssl::context& context);
    ~session_ssl() override;
};

// Unix-domain stream socket (communication type 5): no TCP_NODELAY; its peer
// has no address (get_endpoint reports none).
class session_unix
    : public session_impl<kel::net::tcp::generic_server_session<kel::net::packer, kel::net::unpacker,
                                                                i_service_base<session_unix>,
                                                                asio::local::stream_protocol::socket,
                                                                asio::local::stream_protocol>,
                          session_unix> {
public:
    explicit session_unix(i_service_base<session_unix>& owner);
    ~session_unix() override;
};

// WebSocket over TCP (communication type 0).
class session_ws
    : public session_ws_base<session_impl<kel::net::tcp::generic_server_session<kel::http::ws_packer,
                                                                                kel::http::ws_unpacker,
                                                                                i_service_base<session_ws>>,
                                          session_ws>> {
public:
    explicit session_ws(i_service_base<session_ws>& owner);
    ~session_ws() override;
};

// WebSocket over TLS (communication type 2).
class session_ws_ssl
    : public session_ws_base<session_impl<kel::net::ssl::server_session<kel::http::ws_packer, kel::http::ws_unpacker,
                                                                        i_service_base<session_ws_ssl>>,
                                          session_ws_ssl>> {
public:
    session_ws_ssl(i_service_base<session_ws_ssl>& owner, asio::ssl::context& context);
    ~session_ws_ssl() override;
};

// ---- managers --------------------------------------------------------------

template <typename S>
using tcp_manager_base =
    session_manager_base<kel::net::tcp::server_tcp<S, kel::net::session_pool<S>, i_service_base<S>>, S>;
template <typename S>
using ssl_manager_base =
    session_manager_base<kel::net::tcp::server_tcp<S, kel::net::ssl::session_pool<S>, i_service_base<S>>, S>;

// Listens on port 5050 of every IPv4 address until set_server_addr.
class session_manager : public tcp_manager_base<session_base> {
public:
    explicit session_manager(std::shared_ptr<kel::net::service_pump> pump);
    ~session_manager() override;
};

// The TLS listeners hold the one context of all their sessions
// (get_context()); it is configured with ssl_verify before the pump starts.
class session_ssl_manager : public ssl_manager_base<session_ssl> {
public:
    session_ssl_manager(std::shared_ptr<kel::net::service_pump> pump, asio::ssl::context_base::method method);
    ~session_ssl_manager() override;
};

class session_ws_manager : public tcp_manager_base<session_ws> {
public:
    explicit session_ws_manager(std::shared_ptr<kel::net::service_pump> pump);
    ~session_ws_manager() override;
};

class session_ws_ssl_manager : public ssl_manager_base<session_ws_ssl> {
public:
    session_ws_ssl_manager(std::shared_ptr<kel::net::service_pump> pump, asio::ssl::context_base::method method);
    ~session_ws_ssl_manager() override;
};

// Listens on a socket path ("./kel-unix-socket" until set_server_addr); a
// stale socket file at the path is removed before binding. Admits every
// connection.
class session_unix_manager
    : public session_manager_base<kel::net::tcp::unix_server_tcp<session_unix, kel::net::session_pool<session_unix>,
                                                                 i_service_base<session_unix>>,
                                  session_unix> {
public:
    explicit session_unix_manager(std::shared_ptr<kel::net::service_pump> pump);
    ~session_unix_manager() override;
};

// ---- access to the packer pair of a default-frame session -----------------

using string_packer_ptr = std::shared_ptr<kel::net::i_packer<std::string>>;
using string_unpacker_ptr = std::shared_ptr<kel::net::i_unpacker<std::string>>;

// The unpacker of a TCP, TLS or Unix-domain server session; null for any
// other session (WebSocket, UDP, null).
string_unpacker_ptr get_unpacker(kel::rpc::rpc_server_session* session);
// Replaces the packer pair of a TCP, TLS or Unix-domain server session (on its
// I/O strand, before further bytes are read); false for any other session.
bool set_packer_pair(kel::rpc::rpc_server_session* session, string_packer_ptr packer,
                     string_unpacker_ptr unpacker);
// Passes the longest accepted frame to the unpacker of such a session.
void set_unpacker_max_length(kel::rpc::rpc_server_session* session, std::size_t max_length);

}  // namespace server
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
