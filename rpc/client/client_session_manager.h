#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace net {
class service_pump;
}  // namespace net

namespace rpc {

class Client;
struct ssl_conf;
namespace tcp {
namespace client {
class session_manager;
class session_ssl_manager;
class session_ws_manager;
class session_ws_ssl_manager;
class session_socks4_manager;
class session_socks5_manager;
class session_unix_manager;
class session_mysqls_manager;
}  // namespace client
}  // namespace tcp
namespace udp {
namespace client {
class session_udp_manager;
}  // namespace client
}  // namespace udp

// Opens the connections of one Client: owns the client's own I/O pump,
// picks the session kind an endpoint needs (TCP, SOCKS4, SOCKS5, WebSocket,
// TLS, WebSocket over TLS, Unix-domain socket, MySQL over TLS, UDP, KCP),
// makes that kind's session manager on first use with the client's TLS and
// proxy settings, wires it to the client's four connection events and adds
// sessions through it.
//
// Owned by its client. create_channels and add_channel run on the threads
// asking for connections; m_mutex serialises the making of managers, and
// m_settings_mutex guards the TLS and proxy settings against connections
// being made meanwhile. The events reach the client on the pump's I/O
// threads. Destruction stops the pump and with it every session.
class ClientSessionManager {
public:
    // The session kind of an endpoint.
    enum class SessionKind {
        kRefused,
        kTcp,
        kSocks4,
        kSocks5,
        kWs,
        kSsl,
        kWsSsl,
        kMysqlSsl,
        kUdp,
        kKcp,
        kUnix,
    };

    ClientSessionManager(Client* client, int channel_num);
    ~ClientSessionManager();

    ClientSessionManager(const ClientSessionManager&) = delete;
    ClientSessionManager& operator=(const ClientSessionManager&) = delete;

    // Opens `count` regular connections to `ep` (below 1: the endpoint's
    // slot count), adding as many I/O threads first; true when at least one
    // session was added. A TLS set-up that fails throws std::system_error.
    bool create_channels(const Endpoint& ep, int count, int connect_timeout);
    // Opens one connection with the given context id; the add_socket result.
    bool add_channel(const Endpoint& ep, const std::string& ctx_id, bool is_short,
                     int connect_timeout, bool disable_log);

    // TLS records (file names, or PEM texts for the chain, key and DH; the CA
    // is always a file): an empty key the default record, else the record of
    // contexts selected by an endpoint's host. Read when a TLS manager is
    // made, so they count only before the client's first TLS connection.
    // `verify_peer` false switches the server check off for that record;
    // `server_name` is the name its sessions send as SNI and verify (empty:
    // the endpoint's host).
    void set_ssl_conf(const std::string& key, const std::string& cert_chain,
                      const std::string& private_key, const std::string& dh, const std::string& ca,
                      bool verify_peer = true, const std::string& server_name = std::string());
    void set_ssl_conf_from_buf(const std::string& key, const std::string& cert_chain,
                               const std::string& private_key, const std::string& dh,
                               const std::string& ca, bool verify_peer = true,
                               const std::string& server_name = std::string());
    // A non-empty password switches SOCKS5 on whatever `is_socks5` says.
    // Read by every later connection.
    void set_socks_proxy(const std::string& host, uint16_t port, const std::string& user,
                         const std::string& password, bool is_socks5);

    // Make the kind's session manager once.
    void generate_tcp_manager();
    void generate_ssl_manager();
    void generate_ws_tcp_manager();
    void generate_ws_ssl_manager();
    void generate_socks4_manager();
    void generate_socks5_manager();
    void generate_unix_manager();
    void generate_udp_manager(bool kcp);
    void generate_mysqls_manager();

    SessionKind kind_of(const Endpoint& ep);
    const std::shared_ptr<kel::net::service_pump>& pump() const { return m_pump; }

private:
    void store_ssl_conf(const std::string& key, std::shared_ptr<ssl_conf> conf);
    // Adds one session of `kind` (the manager exists); the add_socket result.
    bool add_one(SessionKind kind, const Endpoint& ep, const std::string& ctx_id, bool is_short,
                 int connect_timeout, bool disable_log);
    bool make_manager(SessionKind kind);
    template <typename M>
    void finish_manager(M& manager);
    template <typename M>
    void configure_tls(M& manager);

    std::unique_ptr<tcp::client::session_manager> m_tcp_manager;
    std::unique_ptr<tcp::client::session_ssl_manager> m_ssl_manager;
    std::unique_ptr<tcp::client::session_ws_manager> m_ws_manager;
    std::unique_ptr<tcp::client::session_ws_ssl_manager> m_ws_ssl_manager;
    std::unique_ptr<tcp::client::session_socks4_manager> m_socks4_manager;
    std::unique_ptr<tcp::client::session_socks5_manager> m_socks5_manager;
    std::shared_ptr<ssl_conf> m_ssl_conf;
    std::map<std::string, std::shared_ptr<ssl_conf>> m_ssl_confs;
    std::string m_proxy_host;
    uint16_t m_proxy_port = 0;
    std::string m_proxy_user;
    std::string m_proxy_password;
    bool m_is_socks5 = false;
    std::unique_ptr<tcp::client::session_unix_manager> m_unix_manager;
    std::unique_ptr<udp::client::session_udp_manager> m_udp_manager;
    std::unique_ptr<udp::client::session_udp_manager> m_kcp_manager;
    std::unique_ptr<tcp::client::session_mysqls_manager> m_mysqls_manager;
    Client* m_client;
    std::shared_ptr<kel::net::service_pump> m_pump;
    int m_channel_num;
    std::mutex m_mutex;
    std::mutex m_settings_mutex;
};

}  // namespace rpc
}  // namespace kel
