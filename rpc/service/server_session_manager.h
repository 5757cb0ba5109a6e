#pragma once

#include <memory>
#include <set>
#include <string>

#include "rpc/protocol/rpc.pb.h"
#include "rpc/transports/tcp/server/access_ip.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace kel {
namespace net {
class service_pump;
}  // namespace net

namespace rpc {

class Service;
class rpc_server_session;
struct ssl_conf;
namespace tcp {
namespace server {
class session_manager;
class session_ssl_manager;
class session_ws_manager;
class session_ws_ssl_manager;
class session_unix_manager;
}  // namespace server
}  // namespace tcp
namespace udp {
namespace server {
class single_server;
}  // namespace server
}  // namespace udp

// The listener of one Service: at start it makes the one transport listener
// the service's endpoint asks for (TCP, WebSocket, TLS, WebSocket over TLS,
// Unix-domain, UDP, KCP) on the server's pump, binds its events to the service and
// hands it the address, the TLS material and the peer address list. The
// listener starts and stops with the pump.
//
// Owned by its Service. `start` and the setters run on the thread that sets
// the server up; `get_server_port` and `get_protocol_type` on any thread
// once started; the listener's callbacks on the pump's I/O threads.
class ServerSessionManager {
public:
    explicit ServerSessionManager(Service* service);
    ~ServerSessionManager();

    ServerSessionManager(const ServerSessionManager&) = delete;
    ServerSessionManager& operator=(const ServerSessionManager&) = delete;

    // Makes the listener of the endpoint; false (with an error line naming
    // the endpoint) for an empty ip, an ip of a TCP, TLS, UDP or KCP
    // listener that is not a numeric address (unless a stream listener binds
    // every interface), a protocol the transport cannot serve, or TLS
    // without configuration.
    bool start(std::shared_ptr<kel::net::service_pump> pump, const Endpoint& endpoint);

    // The port the first stream listener (TCP, WebSocket, TLS, WebSocket over
    // TLS) or the UDP server is bound to; 0 without one.
    int get_server_port();
    // The protocol the session's sniffing unpacker found in its first bytes.
    ProtocolType get_protocol_type(rpc_server_session* session);

    // TLS material as file names (chain, key, DH parameters, CA) or, with
    // the second form, chain, key and DH parameters as PEM texts. The last
    // call before start counts.
    void set_ssl_conf(const std::string& cert_chain, const std::string& private_key,
                      const std::string& dh, const std::string& ca);
    void set_ssl_conf_from_buf(const std::string& cert_chain, const std::string& private_key,
                               const std::string& dh, const std::string& ca);
    // Access mode (0 none, 1 allow list, other deny list) and list, handed
    // to the stream listener (at once when it exists, else when it is made).
    void set_access_ip_mode(AccessIPMode mode);
    // Closes the acceptor of the stream listener, also one left open by a
    // failed bind, so that the next start of the pump listens anew. The
    // listener itself stays registered with the pump.
    void stop_listening();
    void append_access_ip(const std::string& ip);

    // Each makes its listener once.
    void generate_tcp_manager();
    void generate_ws_tcp_manager();
    bool generate_ssl_manager();
    bool generate_ws_ssl_manager();
    bool generate_udp_manager(bool kcp);
    void generate_unix_manager();

private:
    int m_access_ip_mode = 0;
    std::set<std::string> m_access_ips;
    std::unique_ptr<tcp::server::session_manager> m_tcp_manager;
    std::unique_ptr<tcp::server::session_ssl_manager> m_ssl_manager;
    std::unique_ptr<tcp::server::session_ws_manager> m_ws_manager;
    std::unique_ptr<tcp::server::session_ws_ssl_manager> m_ws_ssl_manager;
    std::shared_ptr<ssl_conf> m_ssl_conf;
    std::unique_ptr<tcp::server::session_unix_manager> m_unix_manager;
    std::shared_ptr<udp::server::single_server> m_udp_server;
    Service* m_service;
    std::shared_ptr<kel::net::service_pump> m_pump;
    Endpoint m_endpoint;
};

}  // namespace rpc
}  // namespace kel
