#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include <google/protobuf/message.h>

#include "core/fs/file_watcher.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/endpoint.h"
#include "net/base/packet_limit.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/transports/tcp/server/access_ip.h"

namespace kel {
namespace net {
class service_pump;
}  // namespace net
namespace util {
class DLL;
namespace base {
class ThreadPool;
}  // namespace base
}  // namespace util

namespace rpc {

class AuthProvider;
class Client;
class ServerSessionManager;
class RuntimeContext;
class ServiceBase;
class ServiceChannel;
class rpc_server_session;

// One ServiceBase offered on one listening endpoint. The service owns the
// listener (through its ServerSessionManager), keeps a ServiceChannel per
// accepted session and runs the server side of every received frame: the
// codec choice on first data, the overload gate, decoding and dispatch on
// its worker pool (or inline on the I/O thread), and the fate of the
// connection when a call fails (kept, closed 1000 ms after the error reply,
// or closed at once without a reply).
//
// Built and configured by the embedding program, then owned by the server
// (Server::add_service), which starts it on its pump. Session events run on
// the pump's I/O threads (one session's events in order); worker tasks on
// the pool; `disconnect` and `broadcast` from any thread.
class Service {
public:
    // `register_ns`: the name-service upload registers this service (read
    // only by the name-service client). `thread_num` above 0 gives the
    // service a worker pool of its own; otherwise it takes the server's.
    Service(const std::shared_ptr<ServiceBase>& service, bool register_ns,
            std::shared_ptr<AuthProvider> provider = nullptr, int thread_num = 0);
    // Releases the pool first, then removes the socket file of a
    // Unix-domain endpoint.
    ~Service();

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts the listener on the server's pump; false when it is refused.
    // A service without a pool of its own takes the runtime's.
    bool start(std::shared_ptr<kel::net::service_pump> pump);

    // Undoes start for a later one: closes the listener's acceptor (see
    // ServerSessionManager::stop_listening). On the thread that starts.
    void stop_listening();

    // The runtime its channels, codecs and service base work with; set by
    // the server that takes the service, before start. Until then
    // RuntimeContext::default_context().
    void set_runtime(std::shared_ptr<RuntimeContext> runtime);
    const std::shared_ptr<RuntimeContext>& runtime() const { return m_runtime; }

    // The listening endpoint (its address normalised) and the address and
    // port to announce instead (empty address: the listening endpoint).
    void set_endpoint(const Endpoint& endpoint, const std::string& advertise_ip = std::string(),
                      int advertise_port = 0);
    // The endpoint to announce: the listening one, with the bound port once
    // the listener got one for port 0, or the advertised address. Any thread.
    Endpoint get_endpoint();

    // TLS material (file names, or PEM texts for the chain, key and DH
    // parameters with the CA still a file name) and the peer address list;
    // handed to the session manager.
    void set_ssl_conf(const std::string& cert_chain, const std::string& private_key,
                      const std::string& dh, const std::string& ca);
    void set_ssl_conf_from_buf(const std::string& cert_chain, const std::string& private_key,
                               const std::string& dh, const std::string& ca);
    void set_access_ip_mode(AccessIPMode mode);
    void append_access_ip(const std::string& ip);

    // The frame limit given to codecs made afterwards.
    void set_packet_max_length(uint64_t length) { m_packet_max_length = length; }
    uint64_t packet_max_length() const { return m_packet_max_length; }
    // Loads the codec library of the dynamically loaded protocol; an empty
    // path does nothing.
    void set_dynamic_codec(const std::string& path);
    // Called with every new channel, on the accepting I/O thread.
    void set_on_create_channel(std::function<void(ServiceChannel*)> callback) {
        m_on_create_channel = std::move(callback);
    }

    const std::shared_ptr<ServiceBase>& get_service() const { return m_service; }
    const std::string& full_name() const { return m_full_name; }
    bool is_register_ns() const { return m_register_ns; }
    const std::shared_ptr<ServerSessionManager>& session_manager() const {
        return m_session_manager;
    }
    const std::shared_ptr<kel::util::base::ThreadPool>& pool() const { return m_pool; }

    // Runs the service base's overload gate once: counts one call and
    // returns false below the threshold; true (counting nothing) at it.
    bool is_overload();

    // Pushes the message to every channel of the service.
    void broadcast(const std::string& topic, const std::string& name,
                   std::shared_ptr<google::protobuf::Message> message);
    // Closes the session after `delay_ms` (at once below 1); unknown ids and
    // gone sessions are ignored.
    void disconnect(uint64_t session_id, int32_t delay_ms);

    // Session events, on the session's I/O thread.
    void on_connect(rpc_server_session* session);
    void on_disconnect(rpc_server_session* session);
    void on_receive(rpc_server_session* session, const char* data, unsigned len);
    // The payload is `frame` from `offset` on; a frame handed to the worker
    // pool is taken (moved), not copied.
    void on_receive_frame(rpc_server_session* session, std::string& frame, std::size_t offset);

    // Dispatch steps, on a pool worker or inline on the I/O thread. The
    // frame's payload is `bytes` from `offset` on, handed to the frame (see
    // ServiceChannel::on_frame); once a default-protocol envelope is parsed
    // out of what the frame left, its storage goes back to the block cache.
    void on_message_deal(std::string& bytes, std::size_t offset, std::weak_ptr<rpc_server_session> session,
                         const std::shared_ptr<ServiceChannel>& channel);
    void on_message_noexcept(std::weak_ptr<rpc_server_session> session,
                             const std::shared_ptr<ServiceChannel>& channel,
                             std::shared_ptr<CommMessage> frame);

    // Number of live channels (sessions currently connected).
    size_t channel_count();

    // --- listed name services ---------------------------------------------------------
    // Announces the service once a second with a "Keepalive" to every name
    // service listed in the YAML file at `path` (sequence "ns_support" of
    // maps with "endpoint" and "service_remark"); with `watch` the file is
    // polled every 3 s and reloaded when its modification time changes.
    // Nothing is sent while no server runs behind the runtime. False when
    // the service is registered already or the runtime has no event loop.
    // Set-up thread; the tasks run on a loop of the runtime.
    bool register_with_other_name_service(const std::string& path, bool watch);
    // Polls `path` every `interval` seconds (0: every millisecond) on a
    // loop of the runtime; a changed modification time reloads the list.
    bool open_monitor_file(const std::string& path, int interval);
    // Replaces the listed name services by those of the file; a file that
    // cannot be read or parsed, or has no "ns_support" sequence, keeps them.
    void refresh_ns_endpoints(const std::string& path);
    // Reloads the list when the change is a modification (1).
    void on_inner_watch_file(kel::util::FileWatcher::ChangeType change, const std::string& path);
    // A copy of the listed name services, in set order.
    std::set<Endpoint> ns_endpoints();
    // Drops the worker pool; the last owner stops it, finishing the task in
    // hand and dropping queued ones. The server calls it on every service
    // before destroying any, so no queued frame outlives its service.
    void release_pool() { m_pool.reset(); }
    // Stops the client that calls the listed name services (its connection
    // threads call into the runtime); on the thread that stops the server,
    // once the runtime's loops have stopped.
    void release_ns_caller();

private:
    // `counted`: the frame passed the overload gate and holds one count,
    // told at the gate (a channel may turn verified during its own call).
    void on_message_noexcept(const std::weak_ptr<rpc_server_session>& session,
                             const std::shared_ptr<ServiceChannel>& channel,
                             std::shared_ptr<CommMessage> frame, bool counted);
    void release_count();
    // on_receive / on_receive_frame: `frame` (may be null) holds the payload
    // from `offset` on and may be taken.
    void receive(rpc_server_session* session, const char* data, unsigned len, std::string* frame,
                 std::size_t offset);

    std::shared_ptr<AuthProvider> m_auth_provider;
    std::shared_ptr<ServerSessionManager> m_session_manager;
    std::shared_ptr<ServiceBase> m_service;
    // Both endpoints change only under m_endpoint_mutex once started (the
    // bound port of a port-0 listener is filled in on first request).
    std::mutex m_endpoint_mutex;
    Endpoint m_endpoint;
    Endpoint m_advertise_endpoint;
    std::string m_full_name;
    uint64_t m_packet_max_length = kel::net::kDefaultPacketMaxLength;
    std::function<void(ServiceChannel*)> m_on_create_channel;
    std::unordered_map<uint64_t, std::shared_ptr<ServiceChannel>> m_channels;
    std::mutex m_channels_mutex;
    bool m_register_ns;
    std::shared_ptr<kel::util::DLL> m_dll;
    std::shared_ptr<kel::util::base::ThreadPool> m_pool;
    std::shared_ptr<RuntimeContext> m_runtime;
    // Listed name services: the list file (empty until registration) and
    // the endpoints, guarded by m_ns_mutex; the client that sends the
    // Keepalive calls (used on the registration loop's thread only); a token
    // the loop's tasks hold weakly, gone with the service.
    std::string m_ns_file;
    std::mutex m_ns_mutex;
    std::set<Endpoint> m_ns_endpoints;
    std::unique_ptr<Client> m_ns_caller;
    bool m_ns_caller_started = false;
    std::shared_ptr<int> m_ns_alive = std::make_shared<int>(0);
};

}  // namespace rpc
}  // namespace kel
