/*
 * Implements the TCP-family client sessions and their managers. Each session constructor tags its
 * session with a communication type, and the TLS kinds also carry the TLS context they were given.
 * Each manager's add_socket checks the address, has the pool create a session, configures it and
 * admits it. The SOCKS managers store a refused-target error that the session's bind turns into a
 * connect failure on every attempt. The TLS managers take the server name and the verify switch
 * from the context the pool picked. The packer-pair helpers reach a session's packer and unpacker
 * by matching its dynamic type.
 */
#include "rpc/transports/tcp/rpc_client_session.h"

#include <openssl/ssl.h>

#include <utility>

#include "core/log/log.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace client {

namespace {

// The server name a TLS session checks (and sends as SNI when it is a host
// name): the one of the record applied to the session's context, else the
// endpoint's host or ip. And whether it verifies at all: both the pool's
// switch and the switch of that record must be on.
template <typename Session, typename Pool>
void configure_tls(Session& session, Pool& pool, const kel::rpc::Endpoint& ep) {
    // The SSL object's context is the one the pool picked for this session when it was created, so
    // both the name and the verify switch follow that context's record.
    SSL_CTX* context = ::SSL_get_SSL_CTX(session.get_socket().native_handle());
    session.set_server_name(kel::rpc::client_server_name(context, ep.host(), ep.ip()));
    session.set_verify_peer(pool.is_verify_peer() && kel::rpc::is_verify_peer(context));
}

}  // namespace

// ---- sessions --------------------------------------------------------------

session_base::session_base(i_client_base<session_base>& owner)
    : session_impl(owner, kel::rpc::kCommunicationTcp) {}
session_base::~session_base() = default;

// Only the Unix-domain kind is tagged kCommunicationUds; the proxy kinds keep the TCP type, since
// the proxy hop does not change it.
session_unix::session_unix(i_client_base<session_unix>& owner)
    : session_impl(owner, kel::rpc::kCommunicationUds) {}
session_unix::~session_unix() = default;

session_socks4::session_socks4(i_client_base<session_socks4>& owner)
    : session_impl(owner, kel::rpc::kCommunicationTcp) {}
session_socks4::~session_socks4() = default;

// Runs where every connect attempt starts: a refused target fails the attempt
// through the connect-failure path instead of reaching the proxy.
bool session_socks4::bind() {
    // The manager's add_socket sets m_target_error before the session is admitted. Copying it into
    // m_bind_error makes each attempt, reconnects included, fail with the same code, for example
    // address_family_not_supported for a target SOCKS4 cannot carry.
    if (m_target_error) {
        m_bind_error = m_target_error;
        return false;
    }
    return session_impl::bind();
}

session_socks5::session_socks5(i_client_base<session_socks5>& owner)
    : session_impl(owner, kel::rpc::kCommunicationTcp) {}
session_socks5::~session_socks5() = default;

// Same gate as session_socks4::bind; here the stored code is invalid_argument.
bool session_socks5::bind() {
    if (m_target_error) {
        m_bind_error = m_target_error;
        return false;
    }
    return session_impl::bind();
}

// The TLS context arrives from the pool's create_object, which chose it by ep.host, and is passed
// through to the TLS base.
session_ssl::session_ssl(i_client_base<session_ssl>& owner, asio::ssl::context& context)
    : session_impl(owner, kel::rpc::kCommunicationSsl, context) {}
session_ssl::~session_ssl() = default;

session_ws::session_ws(i_client_base<session_ws>& owner) : session_ws_base(owner, kel::rpc::kCommunicationTcp) {}
session_ws::~session_ws() = default;

session_ws_ssl::session_ws_ssl(i_client_base<session_ws_ssl>& owner, asio::ssl::context& context)
    : session_ws_base(owner, kel::rpc::kCommunicationSsl, context) {}
session_ws_ssl::~session_ws_ssl() = default;

// ---- managers --------------------------------------------------------------

session_manager::session_manager(std::shared_ptr<kel::net::service_pump> pump)
    : plain_manager_base<session_base>(std::move(pump)) {}
session_manager::~session_manager() = default;

bool session_manager::add_socket(const kel::rpc::Endpoint& ep, const std::string& ctx_id, bool is_short,
                                 int connect_timeout, bool disable_log) {
    // The && stops before any session is created when ep.ip is not a literal address, so a host
    // name gives false at once and nothing is pooled.
    return literal_address(ep.ip()) &&
           add_direct(this->create_object(static_cast<i_client_base<session_base>&>(*this)), ep, ctx_id, is_short,
                      connect_timeout, disable_log);
}

session_unix_manager::session_unix_manager(std::shared_ptr<kel::net::service_pump> pump)
    : plain_manager_base<session_unix>(std::move(pump)) {}
session_unix_manager::~session_unix_manager() = default;

bool session_unix_manager::add_socket(const kel::rpc::Endpoint& ep, const std::string& ctx_id, bool is_short,
                                      int /*connect_timeout*/, bool disable_log) {
    // There is no literal_address check here, because ep.ip holds a socket path and is stored as
    // the server address as it stands.
    auto session = this->create_object(static_cast<i_client_base<session_unix>&>(*this));
    if (!session) {
        return false;
    }
    // connect_timeout is never passed on, so a Unix-domain session gets no connect time-out.
    prepare(session, ep, ctx_id, is_short, disable_log);
    session->set_server_addr(ep.ip());
    return admit(session);
}

session_socks4_manager::session_socks4_manager(std::shared_ptr<kel::net::service_pump> pump)
    : plain_manager_base<session_socks4>(std::move(pump)) {}
session_socks4_manager::~session_socks4_manager() = default;

bool session_socks4_manager::add_socket(const kel::rpc::Endpoint& ep, const std::string& proxy_host,
                                        unsigned short proxy_port, const std::string& ctx_id, bool is_short,
                                        int connect_timeout, bool disable_log) {
    // Only the proxy must be a literal address; the target may be any string and is judged by
    // set_target_addr below.
    if (!literal_address(proxy_host)) {
        return false;
    }
    auto session = this->create_object(static_cast<i_client_base<session_socks4>&>(*this));
    if (!session) {
        return false;
    }
    prepare(session, ep, ctx_id, is_short, disable_log);
    session->set_addr(proxy_port, proxy_host);
    // A target SOCKS4 cannot carry does not make add_socket return false. The session is still
    // admitted, and refuse_target makes its bind fail, so the caller hears of it through the
    // connect-failure callback with address_family_not_supported.
    if (!session->set_target_addr(port_of(ep), ep.ip())) {
        kel::util::unified_out::error_out("socks4 cannot carry the target %s:%u, session_id: %llu",
                                          ep.ip().c_str(), static_cast<unsigned>(port_of(ep)),
                                          static_cast<unsigned long long>(session->id()));
        session->refuse_target(std::make_error_code(std::errc::address_family_not_supported));
    }
    session->set_connect_timeout(connect_timeout);
    return admit(session);
}

session_socks5_manager::session_socks5_manager(std::shared_ptr<kel::net::service_pump> pump)
    : plain_manager_base<session_socks5>(std::move(pump)) {}
session_socks5_manager::~session_socks5_manager() = default;

bool session_socks5_manager::add_socket(const kel::rpc::Endpoint& ep, const std::string& proxy_host,
                                        unsigned short proxy_port, const std::string& user,
                                        const std::string& password, const std::string& ctx_id, bool is_short,
                                        int connect_timeout, bool disable_log) {
    if (!literal_address(proxy_host)) {
        return false;
    }
    auto session = this->create_object(static_cast<i_client_base<session_socks5>&>(*this));
    if (!session) {
        return false;
    }
    prepare(session, ep, ctx_id, is_short, disable_log);
    session->set_addr(proxy_port, proxy_host);
    // As for SOCKS4, a target that is refused is still admitted and fails at bind, here with
    // invalid_argument.
    if (!session->set_target_addr(port_of(ep), ep.ip())) {
        kel::util::unified_out::error_out("socks5 cannot carry the target %s:%u, session_id: %llu",
                                          ep.ip().c_str(), static_cast<unsigned>(port_of(ep)),
                                          static_cast<unsigned long long>(session->id()));
        session->refuse_target(std::make_error_code(std::errc::invalid_argument));
    }
    // Credentials are set when either string is non-empty. With user "" and password "", set_auth
    // is not called, and no user name and password method is set.
    if (!user.empty() || !password.empty()) {
        session->set_auth(user, password);
    }
    session->set_connect_timeout(connect_timeout);
    return admit(session);
}

session_ssl_manager::session_ssl_manager(std::shared_ptr<kel::net::service_pump> pump,
                                         asio::ssl::context_base::method method)
    : ssl_manager_base<session_ssl>(std::move(pump), method) {}
session_ssl_manager::~session_ssl_manager() = default;

bool session_ssl_manager::add_socket(const kel::rpc::Endpoint& ep, const std::string& ctx_id, bool is_short,
                                     int connect_timeout, bool disable_log) {
    // create_object gets ep.host so the pool can pick a keyed TLS context; the lambda given to
    // add_direct sets the server name and verify switch from that context.
    return literal_address(ep.ip()) &&
           add_direct(this->create_object(ep.host(), static_cast<i_client_base<session_ssl>&>(*this)), ep, ctx_id,
                      is_short, connect_timeout, disable_log,
                      [&](session_ssl& session) { configure_tls(session, *this, ep); });
}

session_ws_manager::session_ws_manager(std::shared_ptr<kel::net::service_pump> pump)
    : plain_manager_base<session_ws>(std::move(pump)) {}
session_ws_manager::~session_ws_manager() = default;

bool session_ws_manager::add_socket(const kel::rpc::Endpoint& ep, const std::string& ctx_id, bool is_short,
                                    int connect_timeout, bool disable_log) {
    return literal_address(ep.ip()) &&
           add_direct(this->create_object(static_cast<i_client_base<session_ws>&>(*this)), ep, ctx_id, is_short,
                      connect_timeout, disable_log);
}

session_ws_ssl_manager::session_ws_ssl_manager(std::shared_ptr<kel::net::service_pump> pump,
                                               asio::ssl::context_base::method method)
    : ssl_manager_base<session_ws_ssl>(std::move(pump), method) {}
session_ws_ssl_manager::~session_ws_ssl_manager() = default;

bool session_ws_ssl_manager::add_socket(const kel::rpc::Endpoint& ep, const std::string& ctx_id, bool is_short,
                                        int connect_timeout, bool disable_log) {
    // Same sequence as session_ssl_manager::add_socket, for WebSocket sessions over TLS.
    return literal_address(ep.ip()) &&
           add_direct(this->create_object(ep.host(), static_cast<i_client_base<session_ws_ssl>&>(*this)), ep, ctx_id,
                      is_short, connect_timeout, disable_log,
                      [&](session_ws_ssl& session) { configure_tls(session, *this, ep); });
}

// ---- packer pair -----------------------------------------------------------

namespace {

// Calls f with the session cast to the first of the five default-frame kinds it matches.
// WebSocket, MySQL-over-TLS and any other kind, or null, give false, and f is not called.
template <typename F>
bool with_default_frame_session(kel::rpc::rpc_client_session* session, F&& f) {
    if (session == nullptr) {
        return false;
    }
    if (auto* s = dynamic_cast<session_base*>(session)) {
        f(*s);
        return true;
    }
    if (auto* s = dynamic_cast<session_unix*>(session)) {
        f(*s);
        return true;
    }
    if (auto* s = dynamic_cast<session_ssl*>(session)) {
        f(*s);
        return true;
    }
    if (auto* s = dynamic_cast<session_socks5*>(session)) {
        f(*s);
        return true;
    }
    if (auto* s = dynamic_cast<session_socks4*>(session)) {
        f(*s);
        return true;
    }
    return false;
}

}  // namespace

string_unpacker_ptr get_unpacker(kel::rpc::rpc_client_session* session) {
    string_unpacker_ptr unpacker;
    // unpacker stays a null shared_ptr when no kind matches.
    with_default_frame_session(session, [&](auto& s) { unpacker = s.get_unpacker(); });
    return unpacker;
}

bool set_packer_pair(kel::rpc::rpc_client_session* session, string_packer_ptr packer,
                     string_unpacker_ptr unpacker) {
    // The packer is set first, then the unpacker. A session of another kind keeps its pair, and
    // false is returned.
    return with_default_frame_session(session, [&](auto& s) {
        s.set_packer(std::move(packer));
        s.set_unpacker(std::move(unpacker));
    });
}

}  // namespace client
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
