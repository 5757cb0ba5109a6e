/*
 * Owns the client's transport session managers, at most one per SessionKind, and all of them share
 * one service pump whose I/O threads drive the sessions. kind_of maps an endpoint to a
 * SessionKind. make_manager then builds the matching manager on first use under m_mutex, wiring
 * its connect, disconnect, connect-fail and receive events back to the owning Client. add_one then
 * opens a session on that manager. TLS and SOCKS settings are stored under m_settings_mutex: TLS
 * settings reach only managers built after they are stored, while proxy settings are read again
 * for each new session.
 */
#include "rpc/client/client_session_manager.h"

#include <algorithm>
#include <utility>

#include "core/log/log.h"
#include "net/base/service_pump.h"
#include "rpc/client/client.h"
#include "rpc/transports/ssl_conf.h"
#include "rpc/transports/tcp/rpc_client_session.h"
#include "rpc/transports/udp/rpc_client_session.h"
#include "rpc/transports/tcp/rpc_client_session_mysql.h"

namespace kel {
namespace rpc {

namespace {

// is_file is true when called from set_ssl_conf and false from set_ssl_conf_from_buf, and every
// configuration made here keeps m_without_ca false.
std::shared_ptr<ssl_conf> make_conf(const std::string& cert_chain, const std::string& private_key,
                                    const std::string& dh, const std::string& ca, bool is_file,
                                    bool verify_peer, const std::string& server_name) {
    auto conf = std::make_shared<ssl_conf>();
    conf->m_ca = ca;
    conf->m_cert_chain = cert_chain;
    conf->m_private_key = private_key;
    conf->m_dh = dh;
    conf->m_is_file = is_file;
    conf->m_without_ca = false;
    conf->m_verify_peer = verify_peer;
    conf->m_server_name = server_name;
    return conf;
}

}  // namespace

// The default-constructed TLS configuration means configure_tls always has a non-null default to
// dereference, even if no setter was called.
ClientSessionManager::ClientSessionManager(Client* client, int channel_num)
    : m_ssl_conf(std::make_shared<ssl_conf>()),
      m_client(client),
      m_pump(std::make_shared<kel::net::service_pump>()),
      m_channel_num(channel_num) {}

ClientSessionManager::~ClientSessionManager() {
    // Every session goes down with the pump's threads; the managers then go
    // in the reverse order of their fields.
    std::shared_ptr<kel::net::service_pump> pump = std::move(m_pump);
    // stop comes before any reset, so sessions go down while the managers they belong to still
    // exist.
    if (pump) {
        pump->stop();
    }
    m_kcp_manager.reset();
    m_udp_manager.reset();
    m_mysqls_manager.reset();
    m_unix_manager.reset();
    m_socks5_manager.reset();
    m_socks4_manager.reset();
    m_ws_ssl_manager.reset();
    m_ws_manager.reset();
    m_ssl_manager.reset();
    m_tcp_manager.reset();
}

// The communication type is checked first and the protocol second. A plain TCP endpoint uses the
// proxy whenever a proxy host is set, and the choice between SOCKS5 and SOCKS4 follows
// m_is_socks5. WebSocket over TCP never goes through the proxy. SSL with the MySQL protocol gives
// kMysqlSsl. Any other type gives kRefused, which make_manager rejects.
ClientSessionManager::SessionKind ClientSessionManager::kind_of(const Endpoint& ep) {
    switch (static_cast<int>(ep.communication_type())) {
        case kCommunicationTcp: {
            if (ep.protocol() == kProtocolWs) {
                return SessionKind::kWs;
            }
            // The proxy fields are read under m_settings_mutex because set_socks_proxy may change
            // them from another thread; an empty host means a direct TCP connection.
            std::lock_guard<std::mutex> lock(m_settings_mutex);
            if (!m_proxy_host.empty()) {
                return m_is_socks5 ? SessionKind::kSocks5 : SessionKind::kSocks4;
            }
            return SessionKind::kTcp;
        }
        case kCommunicationSsl:
            if (ep.protocol() == kProtocolWs) {
                return SessionKind::kWsSsl;
            }
            return ep.protocol() == kProtocolMysql ? SessionKind::kMysqlSsl : SessionKind::kSsl;
        case kCommunicationUdp:
            return SessionKind::kUdp;
        case kCommunicationKcp:
            return SessionKind::kKcp;
        case kCommunicationUds:
            return SessionKind::kUnix;
        default:
            return SessionKind::kRefused;
    }
}

// A count below 1 means the larger of m_channel_num and the endpoint's stub_channel_num. For
// example, m_channel_num 2 with stub_channel_num 4 opens 4 sessions. The answer is true if at
// least one session was added.
bool ClientSessionManager::create_channels(const Endpoint& ep, int count, int connect_timeout) {
    const SessionKind kind = kind_of(ep);
    if (count < 1) {
        count = std::max(m_channel_num, static_cast<int>(ep.stub_channel_num()));
    }
    // The pump gains count I/O threads on every call, even when the kind is refused, and the
    // thread count is raised before the manager exists.
    m_pump->add_io_thread(count);
    if (!make_manager(kind)) {
        return false;
    }
    if (kind == SessionKind::kUdp || kind == SessionKind::kKcp) {
        // One datagram session per endpoint, whatever the count.
        return add_one(kind, ep, std::string(), false, connect_timeout, false);
    }
    // Reached only when both the default and the stub count were below 1; datagram kinds never get
    // here.
    if (count < 1) {
        return false;
    }
    bool any = false;
    for (int i = 0; i < count; ++i) {
        // add_one is called before the || so that every attempt runs, even after an earlier one
        // succeeded.
        any = add_one(kind, ep, std::string(), false, connect_timeout, false) || any;
    }
    return any;
}

// Opens exactly one session, carrying the caller's context id and its short and quiet flags, and
// adds one I/O thread per call.
bool ClientSessionManager::add_channel(const Endpoint& ep, const std::string& ctx_id, bool is_short,
                                       int connect_timeout, bool disable_log) {
    m_pump->add_io_thread(1);
    const SessionKind kind = kind_of(ep);
    if (!make_manager(kind)) {
        return false;
    }
    return add_one(kind, ep, ctx_id, is_short, connect_timeout, disable_log);
}

// UDP and KCP share one manager type that differs by the kcp flag but lives in separate slots.
// False is returned only for kRefused or an unknown kind, and nothing is built in that case.
bool ClientSessionManager::make_manager(SessionKind kind) {
    switch (kind) {
        case SessionKind::kTcp:
            generate_tcp_manager();
            return true;
        case SessionKind::kSocks4:
            generate_socks4_manager();
            return true;
        case SessionKind::kSocks5:
            generate_socks5_manager();
            return true;
        case SessionKind::kWs:
            generate_ws_tcp_manager();
            return true;
        case SessionKind::kSsl:
            generate_ssl_manager();
            return true;
        case SessionKind::kWsSsl:
            generate_ws_ssl_manager();
            return true;
        case SessionKind::kUnix:
            generate_unix_manager();
            return true;
        case SessionKind::kMysqlSsl:
            generate_mysqls_manager();
            return true;
        case SessionKind::kUdp:
            generate_udp_manager(false);
            return true;
        case SessionKind::kKcp:
            generate_udp_manager(true);
            return true;
        case SessionKind::kRefused:
        default:
            return false;
    }
}

// Relies on make_manager having filled the slot for this kind beforehand, because the pointer is
// used unchecked. The proxy settings are copied under the lock, so the lock is not held during
// add_socket.
bool ClientSessionManager::add_one(SessionKind kind, const Endpoint& ep, const std::string& ctx_id,
                                   bool is_short, int connect_timeout, bool disable_log) {
    switch (kind) {
        case SessionKind::kTcp:
            return m_tcp_manager->add_socket(ep, ctx_id, is_short, connect_timeout, disable_log);
        case SessionKind::kSocks4: {
            std::string host;
            uint16_t port = 0;
            {
                std::lock_guard<std::mutex> lock(m_settings_mutex);
                host = m_proxy_host;
                port = m_proxy_port;
            }
            return m_socks4_manager->add_socket(ep, host, port, ctx_id, is_short, connect_timeout,
                                                disable_log);
        }
        case SessionKind::kSocks5: {
            std::string host;
            uint16_t port = 0;
            std::string user;
            std::string password;
            {
                std::lock_guard<std::mutex> lock(m_settings_mutex);
                host = m_proxy_host;
                port = m_proxy_port;
                user = m_proxy_user;
                password = m_proxy_password;
            }
            return m_socks5_manager->add_socket(ep, host, port, user, password, ctx_id, is_short,
                                                connect_timeout, disable_log);
        }
        case SessionKind::kWs:
            return m_ws_manager->add_socket(ep, ctx_id, is_short, connect_timeout, disable_log);
        case SessionKind::kSsl:
            return m_ssl_manager->add_socket(ep, ctx_id, is_short, connect_timeout, disable_log);
        case SessionKind::kWsSsl:
            return m_ws_ssl_manager->add_socket(ep, ctx_id, is_short, connect_timeout, disable_log);
        case SessionKind::kUnix:
            // Unix-domain sessions are always given 0 as the connect timeout, whatever the caller
            // passed.
            return m_unix_manager->add_socket(ep, ctx_id, is_short, 0, disable_log);
        // UDP and KCP sessions: no short or quiet sessions.
        case SessionKind::kUdp:
            return m_udp_manager->add_socket(ep, ctx_id, connect_timeout);
        case SessionKind::kKcp:
            return m_kcp_manager->add_socket(ep, ctx_id, connect_timeout);
        case SessionKind::kMysqlSsl:
            return m_mysqls_manager->add_socket(ep, ctx_id, is_short, connect_timeout, disable_log);
        default:
            return false;
    }
}

// The default configuration and the keyed map are copied under m_settings_mutex and applied
// outside it. The default goes onto the manager's main context, and each keyed configuration goes
// onto a context created for its key.
template <typename M>
void ClientSessionManager::configure_tls(M& manager) {
    std::shared_ptr<ssl_conf> conf;
    std::map<std::string, std::shared_ptr<ssl_conf>> confs;
    {
        std::lock_guard<std::mutex> lock(m_settings_mutex);
        conf = m_ssl_conf;
        confs = m_ssl_confs;
    }
    ssl_verify(manager.get_context(), *conf);
    for (const auto& entry : confs) {
        ssl_verify(*manager.create_context(entry.first), *entry.second);
    }
}

// The callbacks capture the raw Client pointer, so the Client must outlive every session of this
// manager.
template <typename M>
void ClientSessionManager::finish_manager(M& manager) {
    Client* client = m_client;
    // The four events arrive on the session's I/O thread.
    manager.m_connect_callback = [client](rpc_client_session* s) { client->on_connect(s); };
    manager.m_disconnect_callback = [client](rpc_client_session* s) { client->on_disconnect(s); };
    manager.m_connect_fail_callback = [client](rpc_client_session* s) {
        client->on_connect_fail(s);
    };
    manager.m_receive_callback = [client](rpc_client_session* s, const char* data, unsigned len) {
        client->on_receive(s, data, len);
    };
    manager.set_name(client->full_name());
    // The manager is started here only if the pump is already running; otherwise this call leaves
    // it unstarted.
    if (m_pump->is_started()) {
        m_pump->start_service(&manager);
        KEL_LOG_INFO << client->full_name() << " client is started.";
    }
}

// The check and the creation both happen under m_mutex, so concurrent callers build the manager at
// most once, and it is stored in its slot only after it is fully wired.
void ClientSessionManager::generate_tcp_manager() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_tcp_manager) {
        return;
    }
    auto manager = std::make_unique<tcp::client::session_manager>(m_pump);
    finish_manager(*manager);
    m_tcp_manager = std::move(manager);
}

void ClientSessionManager::generate_socks4_manager() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_socks4_manager) {
        return;
    }
    auto manager = std::make_unique<tcp::client::session_socks4_manager>(m_pump);
    finish_manager(*manager);
    m_socks4_manager = std::move(manager);
}

void ClientSessionManager::generate_socks5_manager() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_socks5_manager) {
        return;
    }
    auto manager = std::make_unique<tcp::client::session_socks5_manager>(m_pump);
    finish_manager(*manager);
    m_socks5_manager = std::move(manager);
}

void ClientSessionManager::generate_ws_tcp_manager() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ws_manager) {
        return;
    }
    auto manager = std::make_unique<tcp::client::session_ws_manager>(m_pump);
    finish_manager(*manager);
    m_ws_manager = std::move(manager);
}

void ClientSessionManager::generate_ssl_manager() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ssl_manager) {
        return;
    }
    // Each TLS-based manager is created with a TLS 1.2 client context before its configurations
    // are applied.
    auto manager = std::make_unique<tcp::client::session_ssl_manager>(
        m_pump, asio::ssl::context_base::tlsv12_client);
    // A configuration that does not load leaves no half-made manager.
    configure_tls(*manager);
    finish_manager(*manager);
    m_ssl_manager = std::move(manager);
}

void ClientSessionManager::generate_ws_ssl_manager() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ws_ssl_manager) {
        return;
    }
    auto manager = std::make_unique<tcp::client::session_ws_ssl_manager>(
        m_pump, asio::ssl::context_base::tlsv12_client);
    configure_tls(*manager);
    finish_manager(*manager);
    m_ws_ssl_manager = std::move(manager);
}

void ClientSessionManager::generate_unix_manager() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_unix_manager) {
        return;
    }
    auto manager = std::make_unique<tcp::client::session_unix_manager>(m_pump);
    finish_manager(*manager);
    m_unix_manager = std::move(manager);
}

void ClientSessionManager::generate_udp_manager(bool kcp) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // slot refers to m_kcp_manager or m_udp_manager, so one body fills whichever slot the flag
    // selects.
    std::unique_ptr<udp::client::session_udp_manager>& slot = kcp ? m_kcp_manager : m_udp_manager;
    if (slot) {
        return;
    }
    // The datagram manager is wired through setters instead of finish_manager, and its receive
    // length is uint32_t.
    auto manager = std::make_unique<udp::client::session_udp_manager>(m_pump, kcp);
    Client* client = m_client;
    // The four events arrive on the session's I/O strand.
    manager->set_on_connect([client](rpc_client_session* s) { client->on_connect(s); });
    manager->set_on_disconnect([client](rpc_client_session* s) { client->on_disconnect(s); });
    manager->set_on_connect_fail([client](rpc_client_session* s) { client->on_connect_fail(s); });
    manager->set_on_receive([client](rpc_client_session* s, const char* data, uint32_t len) {
        client->on_receive(s, data, len);
    });
    manager->set_name(client->full_name());
    if (m_pump->is_started()) {
        m_pump->start_service(manager.get());
        KEL_LOG_INFO << client->full_name() << " client is started.";
    }
    slot = std::move(manager);
}
void ClientSessionManager::generate_mysqls_manager() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_mysqls_manager) {
        return;
    }
    auto manager = std::make_unique<tcp::client::session_mysqls_manager>(
        m_pump, asio::ssl::context_base::tlsv12_client);
    configure_tls(*manager);
    finish_manager(*manager);
    m_mysqls_manager = std::move(manager);
}

void ClientSessionManager::set_ssl_conf(const std::string& key, const std::string& cert_chain,
                                        const std::string& private_key, const std::string& dh,
                                        const std::string& ca, bool verify_peer,
                                        const std::string& server_name) {
    // An empty key replaces the default configuration, and any other key adds or replaces that
    // key's entry. Managers already built keep the contexts they were given.
    store_ssl_conf(key, make_conf(cert_chain, private_key, dh, ca, true, verify_peer, server_name));
}

void ClientSessionManager::set_ssl_conf_from_buf(const std::string& key,
                                                 const std::string& cert_chain,
                                                 const std::string& private_key,
                                                 const std::string& dh, const std::string& ca,
                                                 bool verify_peer,
                                                 const std::string& server_name) {
    store_ssl_conf(key, make_conf(cert_chain, private_key, dh, ca, false, verify_peer, server_name));
}

void ClientSessionManager::store_ssl_conf(const std::string& key, std::shared_ptr<ssl_conf> conf) {
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    if (key.empty()) {
        m_ssl_conf = std::move(conf);
    } else {
        m_ssl_confs[key] = std::move(conf);
    }
}

void ClientSessionManager::set_socks_proxy(const std::string& host, uint16_t port,
                                           const std::string& user, const std::string& password,
                                           bool is_socks5) {
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    m_proxy_host = host;
    m_proxy_port = port;
    m_proxy_user = user;
    m_proxy_password = password;
    // A non-empty password forces SOCKS5 even when is_socks5 is false, and setting an empty host
    // turns the proxy off in kind_of.
    m_is_socks5 = is_socks5 || !password.empty();
}

}  // namespace rpc
}  // namespace kel
