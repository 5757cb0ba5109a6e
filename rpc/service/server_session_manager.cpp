/*
 * Builds and configures the transport listener behind one Service. Service::start calls start with
 * the server's pump and the endpoint; start stores both, checks that the address can be bound,
 * then dispatches on the communication type and the WebSocket protocol to one generate_ method.
 * Each generate_ method creates its listener once and routes connect, disconnect and receive
 * events to the Service; stream listeners also receive the address, access mode and peer list.
 * Access settings and TLS material given before start are buffered in members and read when the
 * listener is made.
 */
#include "rpc/service/server_session_manager.h"

#include <exception>
#include <utility>

#include "core/log/log.h"
#include "net/base/address.h"
#include "rpc/endpoint.h"
#include "rpc/service/service.h"
#include "rpc/codec/http/v2/h2_alpn.h"
#include "rpc/transports/ssl_conf.h"
#include "rpc/transports/tcp/rpc_server_session.h"
#include "rpc/transports/udp/rpc_server_session.h"

namespace kel {
namespace rpc {

using kel::util::unified_out;

namespace {

// Binds a stream listener's three events to the service.
template <typename Manager>
void bind_events(Manager& manager, Service* service) {
    // The lambdas keep the raw Service pointer; the Service owns this manager.
    manager.m_connect_callback = [service](rpc_server_session* s) { service->on_connect(s); };
    manager.m_disconnect_callback = [service](rpc_server_session* s) { service->on_disconnect(s); };
    manager.m_receive_callback = [service](rpc_server_session* s, const char* data,
                                           unsigned int len) { service->on_receive(s, data, len); };
    // Frame events pass the session's whole buffer plus the offset where the message starts, so
    // Service::receive can move the buffer on to a pool task.
    manager.m_receive_frame_callback = [service](rpc_server_session* s, std::string& frame, std::size_t offset) {
        service->on_receive_frame(s, frame, offset);
    };
}

// Address and peer list of a TCP-based listener.
template <typename Manager>
void set_tcp_address(Manager& manager, const Endpoint& endpoint, int mode,
                     const std::set<std::string>& ips) {
    // A multi-bind endpoint passes an empty ip, which stands for binding every interface.
    const std::string ip = endpoint.is_multi_bind() ? std::string() : endpoint.ip();
    // A refused address is only logged here; start has already checked the address with
    // has_bindable_address.
    if (!manager.set_server_addr(static_cast<unsigned short>(endpoint.port()), ip)) {
        unified_out::error_out("set_server_addr failed, %s, because the address is not numeric.",
                               endpoint_to_string(endpoint).c_str());
    }
    // Both the mode and each address come from the buffered members, so settings made before start
    // take effect on the new listener.
    manager.set_access_ip_mode(mode);
    for (const std::string& address : ips) {
        manager.append_access_ip(address);
    }
}

// Whether the endpoint names an address the listener can bind: a numeric
// IPv4 or IPv6 address, or (stream listeners) every interface. A host name
// is not resolved here; the listener would otherwise fall back to every
// interface on a port of the system's choosing.
bool has_bindable_address(const Endpoint& endpoint) {
    // Unix-domain and other types pass, because for Unix-domain the ip is a file path. For TCP,
    // "localhost" fails parse_address and start refuses it, while a numeric address passes.
    const int type = endpoint.communication_type();
    const bool stream = type == kCommunicationTcp || type == kCommunicationSsl;
    if (!stream && type != kCommunicationUdp && type != kCommunicationKcp) {
        return true;
    }
    if (stream && endpoint.is_multi_bind()) {
        return true;
    }
    asio::ip::address address;
    return kel::net::parse_address(endpoint.ip(), address);
}

}  // namespace

ServerSessionManager::ServerSessionManager(Service* service) : m_service(service) {}

ServerSessionManager::~ServerSessionManager() = default;

bool ServerSessionManager::start(std::shared_ptr<kel::net::service_pump> pump,
                                 const Endpoint& endpoint) {
    // Stored before the checks because every generate_ method reads m_pump and m_endpoint.
    m_pump = std::move(pump);
    m_endpoint = endpoint;
    if (endpoint.ip().empty()) {
        unified_out::error_out("start failed, %s, because ip is empty.",
                               endpoint_to_string(endpoint).c_str());
        return false;
    }
    if (!has_bindable_address(endpoint)) {
        unified_out::error_out("start failed, %s, because the address is not numeric.",
                               endpoint_to_string(endpoint).c_str());
        return false;
    }
    // The WebSocket protocol selects the WebSocket variant of the TCP and TLS listeners only; it
    // has no effect on UDP, KCP or Unix-domain.
    const bool ws = endpoint.protocol() == kProtocolWs;
    switch (endpoint.communication_type()) {
        case kCommunicationTcp:
            if (ws) {
                generate_ws_tcp_manager();
            } else {
                generate_tcp_manager();
            }
            // Making a TCP listener has no failure path here, so start reports success.
            return true;
        case kCommunicationSsl:
            return ws ? generate_ws_ssl_manager() : generate_ssl_manager();
        case kCommunicationUdp:
        case kCommunicationKcp:
            // The dynamic protocol is refused only on UDP and KCP.
            if (endpoint.protocol() == kProtocolDynamic) {
                unified_out::error_out("start failed, %s, because protocol not support.",
                                       endpoint_to_string(endpoint).c_str());
                return false;
            }
            return generate_udp_manager(endpoint.communication_type() == kCommunicationKcp);
        case kCommunicationUds:
            generate_unix_manager();
            return true;
        // Other communication types make no listener, yet start still reports true.
        default:
            return true;
    }
}

// The first existing listener in this order answers; a Unix-domain listener alone gives 0.
// Service::get_endpoint uses this to replace a configured port of 0 with the port actually bound.
int ServerSessionManager::get_server_port() {
    if (m_tcp_manager) {
        return m_tcp_manager->get_listen_port();
    }
    if (m_ws_manager) {
        return m_ws_manager->get_listen_port();
    }
    if (m_ssl_manager) {
        return m_ssl_manager->get_listen_port();
    }
    if (m_ws_ssl_manager) {
        return m_ws_ssl_manager->get_listen_port();
    }
    if (m_udp_server) {
        return m_udp_server->get_port();
    }
    return 0;
}

// Reads the packer type the session's unpacker settled on; a session without an unpacker gives
// kProtocolDefault.
ProtocolType ServerSessionManager::get_protocol_type(rpc_server_session* session) {
    tcp::server::string_unpacker_ptr unpacker = tcp::server::get_unpacker(session);
    if (!unpacker) {
        return kProtocolDefault;
    }
    return static_cast<ProtocolType>(unpacker->get_packer_type());
}

void ServerSessionManager::set_ssl_conf(const std::string& cert_chain,
                                        const std::string& private_key, const std::string& dh,
                                        const std::string& ca) {
    // The first call creates the configuration and marks it as having no CA. Later calls keep that
    // flag and only replace the file flag and the four strings.
    if (!m_ssl_conf) {
        m_ssl_conf = std::make_shared<ssl_conf>();
        m_ssl_conf->m_without_ca = true;
    }
    m_ssl_conf->m_is_file = true;
    m_ssl_conf->m_cert_chain = cert_chain;
    m_ssl_conf->m_private_key = private_key;
    m_ssl_conf->m_dh = dh;
    m_ssl_conf->m_ca = ca;
}

void ServerSessionManager::set_ssl_conf_from_buf(const std::string& cert_chain,
                                                 const std::string& private_key,
                                                 const std::string& dh, const std::string& ca) {
    // Fills the fields as set_ssl_conf does, then marks them as contents rather than file names.
    set_ssl_conf(cert_chain, private_key, dh, ca);
    m_ssl_conf->m_is_file = false;
}

// Stream and Unix-domain listeners stop listening; the UDP server is not touched.
void ServerSessionManager::stop_listening() {
    if (m_tcp_manager) {
        m_tcp_manager->stop_listen();
    }
    if (m_ssl_manager) {
        m_ssl_manager->stop_listen();
    }
    if (m_ws_manager) {
        m_ws_manager->stop_listen();
    }
    if (m_ws_ssl_manager) {
        m_ws_ssl_manager->stop_listen();
    }
    if (m_unix_manager) {
        m_unix_manager->stop_listen();
    }
}

// Goes only to the first existing stream listener. With none, the value is stored and applied by
// set_tcp_address when a TCP-based listener is made; the Unix-domain and UDP listeners never read
// it.
void ServerSessionManager::set_access_ip_mode(AccessIPMode mode) {
    if (m_tcp_manager) {
        m_tcp_manager->set_access_ip_mode(mode);
    } else if (m_ws_manager) {
        m_ws_manager->set_access_ip_mode(mode);
    } else if (m_ssl_manager) {
        m_ssl_manager->set_access_ip_mode(mode);
    } else if (m_ws_ssl_manager) {
        m_ws_ssl_manager->set_access_ip_mode(mode);
    } else {
        m_access_ip_mode = mode;
    }
}

// Uses the same routing as set_access_ip_mode; the buffered set keeps each address once.
void ServerSessionManager::append_access_ip(const std::string& ip) {
    if (m_tcp_manager) {
        m_tcp_manager->append_access_ip(ip);
    } else if (m_ws_manager) {
        m_ws_manager->append_access_ip(ip);
    } else if (m_ssl_manager) {
        m_ssl_manager->append_access_ip(ip);
    } else if (m_ws_ssl_manager) {
        m_ws_ssl_manager->append_access_ip(ip);
    } else {
        m_access_ips.insert(ip);
    }
}

void ServerSessionManager::generate_tcp_manager() {
    if (m_tcp_manager) {
        return;
    }
    // The listener is named after the service's full name.
    m_tcp_manager = std::make_unique<tcp::server::session_manager>(m_pump);
    bind_events(*m_tcp_manager, m_service);
    m_tcp_manager->set_name(m_service->full_name());
    set_tcp_address(*m_tcp_manager, m_endpoint, m_access_ip_mode, m_access_ips);
}

void ServerSessionManager::generate_ws_tcp_manager() {
    if (m_ws_manager) {
        return;
    }
    m_ws_manager = std::make_unique<tcp::server::session_ws_manager>(m_pump);
    bind_events(*m_ws_manager, m_service);
    m_ws_manager->set_name(m_service->full_name());
    set_tcp_address(*m_ws_manager, m_endpoint, m_access_ip_mode, m_access_ips);
}

bool ServerSessionManager::generate_ssl_manager() {
    if (m_ssl_manager) {
        return true;
    }
    if (!m_ssl_conf) {
        // A TLS listener without certificate and key would accept and then
        // fail every handshake: refuse to start it.
        unified_out::error_out("please set up ssl conf.");
        return false;
    }
    // The context serves TLS 1.2 handshakes, and ssl_verify loads the stored certificate material
    // into it.
    auto manager =
        std::make_unique<tcp::server::session_ssl_manager>(m_pump, asio::ssl::context::tlsv12_server);
    ssl_verify(manager->get_context(), *m_ssl_conf);
    if (m_endpoint.protocol() == kProtocolGrpc) {
        // gRPC clients insist on "h2" chosen by ALPN.
        enable_h2_alpn(manager->get_context());
    }
    m_ssl_manager = std::move(manager);
    bind_events(*m_ssl_manager, m_service);
    set_tcp_address(*m_ssl_manager, m_endpoint, m_access_ip_mode, m_access_ips);
    return true;
}

bool ServerSessionManager::generate_ws_ssl_manager() {
    if (m_ws_ssl_manager) {
        return true;
    }
    if (!m_ssl_conf) {
        unified_out::error_out("please set up ssl conf.");
        return false;
    }
    // Unlike the plain TLS listener, no ALPN is offered here, even for a gRPC endpoint.
    auto manager = std::make_unique<tcp::server::session_ws_ssl_manager>(
        m_pump, asio::ssl::context::tlsv12_server);
    ssl_verify(manager->get_context(), *m_ssl_conf);
    m_ws_ssl_manager = std::move(manager);
    bind_events(*m_ws_ssl_manager, m_service);
    set_tcp_address(*m_ws_ssl_manager, m_endpoint, m_access_ip_mode, m_access_ips);
    return true;
}

bool ServerSessionManager::generate_udp_manager(bool kcp) {
    if (m_udp_server) {
        return true;
    }
    // The second argument selects KCP rather than plain UDP.
    auto server = std::make_shared<udp::server::single_server>(m_pump, kcp);
    Service* service = m_service;
    // The three events arrive on the server socket's I/O strand.
    server->set_on_connect([service](rpc_server_session* s) { service->on_connect(s); });
    server->set_on_disconnect([service](rpc_server_session* s) { service->on_disconnect(s); });
    // UDP has no frame event, so its data always reaches Service::receive as a pointer and a
    // length.
    server->set_on_receive([service](rpc_server_session* s, const char* data, uint32_t len) {
        service->on_receive(s, data, len);
    });
    // Only the low 16 bits of the port are used, so 70000 becomes 4464. A refused address drops
    // the server before it is stored, so a later call can try again.
    if (!server->set_local_addr(static_cast<unsigned short>(m_endpoint.port() & 0xFFFFu), m_endpoint.ip())) {
        unified_out::error_out("start failed, %s, because the address is not numeric.",
                               endpoint_to_string(m_endpoint).c_str());
        return false;
    }
    m_udp_server = std::move(server);
    return true;
}

void ServerSessionManager::generate_unix_manager() {
    if (m_unix_manager) {
        return;
    }
    m_unix_manager = std::make_unique<tcp::server::session_unix_manager>(m_pump);
    bind_events(*m_unix_manager, m_service);
    m_unix_manager->set_name(m_service->full_name());
    // The endpoint's ip is used as the socket path, and no access list is applied to this
    // listener.
    m_unix_manager->set_server_addr(m_endpoint.ip());
}

}  // namespace rpc
}  // namespace kel
