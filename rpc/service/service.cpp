/*
 * Connects one ServiceBase to its listener and to its connections. Listener events arrive in
 * on_connect, on_receive, on_receive_frame and on_disconnect. on_connect makes a ServiceChannel
 * and keeps it both as the session's user data and in m_channels, keyed by session id. receive
 * picks the channel's codec, decodes messages and dispatches them inline or on the thread pool;
 * on_message_noexcept hands each one to the channel and turns errors into log lines and
 * disconnects. m_endpoint is shared under m_endpoint_mutex and m_channels under m_channels_mutex,
 * and each counted message's overload count is given back exactly once.
 */
#include "rpc/service/service.h"

#include <exception>
#include <system_error>
#include <utility>

#include "core/buffer/block_cache.h"
#include "core/fs/path.h"
#include "core/log/log.h"
#include "core/system/dll.h"
#include "core/threadpool/base_thread_pool.h"
#include "rpc/auth_password.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/authenticator/auth_provider.h"
#include "rpc/client/client.h"
#include "rpc/ext/service_base.h"
#include "rpc/rpc_exception.h"
#include "rpc/runtime_context.h"
#include "rpc/service/server_session_manager.h"
#include "rpc/service/service_channel.h"
#include "rpc/tracing/local_storage.h"
#include "rpc/transports/rpc_session.h"

namespace kel {
namespace rpc {

using kel::util::unified_out;

namespace {

// The channel a session carries as its user data.
inline ServiceChannel* channel_of(rpc_server_session* session) {
    // Gives null before on_connect has set the user data; the cast assumes the user data is the
    // ServiceChannel that on_connect stored.
    return static_cast<ServiceChannel*>(session->get_user_data().get());
}

// Shared form of the same cast, for callers that keep the channel alive past this call, such as
// pool tasks.
inline std::shared_ptr<ServiceChannel> shared_channel_of(rpc_server_session* session) {
    return std::static_pointer_cast<ServiceChannel>(session->get_user_data());
}

// How a failed call's code decides the log line and the connection's fate.
enum class ErrorGroup { kRecoverable, kFatal, kAuth, kUnknown };

// Recoverable codes are logged as warnings and keep the connection; every other group closes it
// (see on_message_noexcept). Codes not listed fall into kUnknown.
ErrorGroup group_of(int code) {
    switch (code) {
        case NoSuchService:
        case NoSuchMethod:
        case EmptyRequest:
        case ThrowInMethod:
        case ThrowInMethodClosure:
            return ErrorGroup::kRecoverable;
        case DecodeFail:
        case 9:
        case MethodUndetermined:
            return ErrorGroup::kFatal;
        case AuthFail:
        case Unverified:
            return ErrorGroup::kAuth;
        default:
            return ErrorGroup::kUnknown;
    }
}

}  // namespace

// The session manager gets this pointer while the object is still being built; its constructor
// only stores it.
Service::Service(const std::shared_ptr<ServiceBase>& service, bool register_ns,
                 std::shared_ptr<AuthProvider> provider, int thread_num)
    : m_auth_provider(std::move(provider)),
      m_session_manager(std::make_shared<ServerSessionManager>(this)),
      m_service(service),
      m_full_name(service ? service->full_name() : std::string()),
      m_register_ns(register_ns),
      m_runtime(RuntimeContext::default_context()) {
    if (m_service) {
        // Pushes the ServiceBase publishes are broadcast to every connected channel of this
        // Service; the lambda keeps this pointer.
        m_service->register_push_client(
            [this](const std::string& topic, const std::string& name,
                   std::shared_ptr<google::protobuf::Message> message) {
                broadcast(topic, name, std::move(message));
            });
    }
    // A positive thread_num gives the Service its own pool; otherwise start takes the runtime
    // context's pool.
    if (thread_num > 0) {
        m_pool = std::make_shared<kel::util::base::ThreadPool>(static_cast<size_t>(thread_num), false);
    }
}

// Releases the pool first, then, for a Unix-domain endpoint, removes the socket file named by its
// ip. A failed removal is logged rather than thrown, since a destructor must not throw.
Service::~Service() {
    m_pool.reset();
    if (m_endpoint.communication_type() == kCommunicationUds && !m_endpoint.ip().empty()) {
        try {
            kel::util::Path::remove(kel::util::Path(m_endpoint.ip()));
        } catch (const std::exception& e) {
            KEL_LOG_ERROR << e.what();
        }
    }
}

// The endpoint is copied under its lock, and the listener is made from the copy.
bool Service::start(std::shared_ptr<kel::net::service_pump> pump) {
    if (!m_pool) {
        m_pool = m_runtime->pool();
    }
    Endpoint endpoint;
    {
        std::lock_guard<std::mutex> lock(m_endpoint_mutex);
        endpoint = m_endpoint;
    }
    if (endpoint.required_auth() && !m_auth_provider) {
        // Without a provider every channel would count as verified and the
        // endpoint's authentication would never be checked.
        unified_out::error_out(
            "start failed, %s requires authentication, but service %s has no auth provider.",
            endpoint_to_string(endpoint).c_str(), m_full_name.c_str());
        return false;
    }
    return m_session_manager->start(std::move(pump), endpoint);
}

void Service::stop_listening() { m_session_manager->stop_listening(); }

// A null runtime falls back to the default context, and the ServiceBase is given the same context.
void Service::set_runtime(std::shared_ptr<RuntimeContext> runtime) {
    m_runtime = runtime ? std::move(runtime) : RuntimeContext::default_context();
    if (m_service) {
        m_service->set_runtime(m_runtime);
    }
}

// The listen ip is normalized by make_uniform_address. The advertised endpoint copies the listen
// endpoint, then takes advertise_ip and advertise_port; an empty ip or a port of 0 mean unset (see
// get_endpoint).
void Service::set_endpoint(const Endpoint& endpoint, const std::string& advertise_ip,
                           int advertise_port) {
    std::lock_guard<std::mutex> lock(m_endpoint_mutex);
    m_endpoint = endpoint;
    m_endpoint.set_ip(make_uniform_address(endpoint.ip()));
    m_advertise_endpoint = m_endpoint;
    m_advertise_endpoint.set_ip(advertise_ip);
    m_advertise_endpoint.set_port(advertise_port);
}

// Returns the address others should use. A listen port of 0 is replaced by the port the listener
// bound. Without an advertised ip, the listen endpoint is returned; with one and advertised port
// 0, the advertised ip comes with the listen port (a listener bound to 40001 is advertised on
// 40001).
Endpoint Service::get_endpoint() {
    std::lock_guard<std::mutex> lock(m_endpoint_mutex);
    if (m_endpoint.port() == 0) {
        m_endpoint.set_port(m_session_manager->get_server_port());
    }
    if (m_advertise_endpoint.ip().empty()) {
        return m_endpoint;
    }
    if (m_advertise_endpoint.port() == 0) {
        m_advertise_endpoint.set_port(m_endpoint.port());
    }
    return m_advertise_endpoint;
}

void Service::set_ssl_conf(const std::string& cert_chain, const std::string& private_key,
                           const std::string& dh, const std::string& ca) {
    m_session_manager->set_ssl_conf(cert_chain, private_key, dh, ca);
}

void Service::set_ssl_conf_from_buf(const std::string& cert_chain, const std::string& private_key,
                                    const std::string& dh, const std::string& ca) {
    m_session_manager->set_ssl_conf_from_buf(cert_chain, private_key, dh, ca);
}

void Service::set_access_ip_mode(AccessIPMode mode) {
    m_session_manager->set_access_ip_mode(mode);
}

void Service::append_access_ip(const std::string& ip) {
    m_session_manager->append_access_ip(ip);
}

// An empty path keeps any library already loaded. A loaded library is handed only to channels that
// connect afterwards.
void Service::set_dynamic_codec(const std::string& path) {
    if (path.empty()) {
        return;
    }
    m_dll = std::make_shared<kel::util::DLL>(kel::util::Path(path), true);
}

// Asks the ServiceBase directly; receive makes the same call before dispatching each verified
// message.
bool Service::is_overload() {
    return m_service->increment_overload();
}

// The channel lock is held across every on_serv_push, so on_connect and on_disconnect wait until
// the broadcast ends.
void Service::broadcast(const std::string& topic, const std::string& name,
                        std::shared_ptr<google::protobuf::Message> message) {
    std::lock_guard<std::mutex> lock(m_channels_mutex);
    for (auto& entry : m_channels) {
        entry.second->on_serv_push(topic, name, message);
    }
}

// An unknown session id is ignored, and so is a channel whose connection is gone.
void Service::disconnect(uint64_t session_id, int32_t delay_ms) {
    std::lock_guard<std::mutex> lock(m_channels_mutex);
    auto it = m_channels.find(session_id);
    if (it == m_channels.end()) {
        return;
    }
    if (rpc_server_session* session = it->second->connection()) {
        session->wrap_disconnect(delay_ms);
    }
}

size_t Service::channel_count() {
    std::lock_guard<std::mutex> lock(m_channels_mutex);
    return m_channels.size();
}

// Runs for each accepted connection. The user data is set before the channel is registered and
// before m_on_create_channel runs, so receive can find the channel through the session.
void Service::on_connect(rpc_server_session* session) {
    std::shared_ptr<rpc_server_session> shared = session->get_shared_ptr();
    auto channel = std::make_shared<ServiceChannel>(shared, this);
    if (m_dll) {
        channel->set_context(m_dll);
    }
    session->set_user_data(channel);
    Endpoint endpoint;
    {
        std::lock_guard<std::mutex> lock(m_endpoint_mutex);
        endpoint = m_endpoint;
    }
    // The provider is given only when the endpoint requires authentication.
    if (endpoint.required_auth() && m_auth_provider) {
        channel->set_auth_provider(m_auth_provider);
    }
    const bool verbose = m_runtime->used_verbose_log();
    const bool reduce = m_runtime->used_reduce_log();
    // The endpoint's protocol may give no codec yet; in that case receive picks one from the
    // protocol sniffed in the first bytes.
    channel->set_protocol(endpoint.protocol(), m_packet_max_length, verbose, reduce,
                          kEncryptionUndefined);

    std::string ip;
    int port = 0;
    session->get_endpoint(ip, port);
    KEL_LOG_INFO << "on_connect:(" << session->wrap_id() << ") channel use_count:("
                 << channel.use_count() << ") required_auth:"
                 << (endpoint.required_auth() ? "true" : "false") << ", remote: " << ip << ":"
                 << port;
    {
        std::lock_guard<std::mutex> lock(m_channels_mutex);
        m_channels.emplace(session->wrap_id(), channel);
    }
    if (m_on_create_channel) {
        m_on_create_channel(channel.get());
    }
}

// The channel is moved out and erased under the lock, but the ServiceBase is told outside it, so
// its handler can call back into this Service without blocking on m_channels_mutex.
void Service::on_disconnect(rpc_server_session* session) {
    const uint64_t id = session->wrap_id();
    std::shared_ptr<ServiceChannel> channel;
    {
        std::lock_guard<std::mutex> lock(m_channels_mutex);
        auto it = m_channels.find(id);
        // A session never registered, or already removed, is only logged.
        if (it == m_channels.end()) {
            KEL_LOG_WARN << "service:(" << m_full_name << ") session id: (" << id << ") is lost.";
            return;
        }
        channel = std::move(it->second);
        std::string ip;
        int port = 0;
        channel->get_remote_addr(ip, port);
        KEL_LOG_INFO << "on_disconnect:(" << id << ") channel use_count:(" << channel.use_count()
                     << ") remote: " << ip << ":" << port;
        m_channels.erase(it);
    }
    std::string ip;
    int port = 0;
    channel->get_remote_addr(ip, port);
    Endpoint endpoint;
    {
        std::lock_guard<std::mutex> lock(m_endpoint_mutex);
        endpoint = m_endpoint;
    }
    m_service->on_pre_disconnect(id, m_full_name, endpoint, ip, port);
}

void Service::on_receive(rpc_server_session* session, const char* data, unsigned len) {
    receive(session, data, len, nullptr, 0);
}

void Service::on_receive_frame(rpc_server_session* session, std::string& frame, std::size_t offset) {
    // Points at the message within the frame; the frame itself goes along so a pool task can move
    // it instead of copying it.
    receive(session, frame.data() + offset, static_cast<unsigned>(frame.size() - offset), &frame, offset);
}

void Service::receive(rpc_server_session* session, const char* data, unsigned len, std::string* frame,
                      std::size_t offset) {
    ServiceChannel* channel = channel_of(session);
    if (channel == nullptr) {
        return;
    }
    // On the first data for a channel without a codec, the codec is chosen from the protocol the
    // listener's unpacker detected; if none fits, the connection is closed at once.
    if (!channel->get_codec()) {
        const ProtocolType protocol = m_session_manager->get_protocol_type(session);
        channel->set_protocol(protocol, m_packet_max_length, m_runtime->used_verbose_log(),
                              m_runtime->used_reduce_log(), kEncryptionUndefined);
        KEL_LOG_INFO << "session: " << session->wrap_id() << ", codec changed to "
                     << protocol_to_string(protocol);
        if (!channel->get_codec()) {
            // No codec for what the peer speaks: nothing can be answered.
            KEL_LOG_ERROR << "session: " << session->wrap_id() << " has no codec, closed";
            session->wrap_disconnect(0);
            return;
        }
    }

    // Outside stream mode, each call decodes at most one message.
    if (!channel->is_stream_mode()) {
        // Set while this thread holds the frame's overload count.
        bool holds_count = false;
        try {
            std::weak_ptr<rpc_server_session> weak = session->get_shared_ptr();
            const bool verified = channel->is_verified();
            // The frame may take the session's bytes when it is handed them.
            const auto decode = [&] {
                return frame != nullptr ? channel->on_frame(*frame, offset) : channel->on_data(data, len);
            };
            // Only messages on verified channels are counted and may go to the pool; messages on
            // unverified channels are decoded and handled inline on this thread.
            if (verified) {
                // A true result means overloaded: the message is decoded and passed to
                // on_message_overload instead of being dispatched.
                if (m_service->increment_overload()) {
                    channel->on_message_overload(decode());
                    return;
                }
                // From here the count belongs to this message until it is released or taken over.
                holds_count = true;
                if (m_pool) {
                    // The frame moves (data points into it no more).
                    std::string bytes = frame != nullptr ? std::move(*frame) : std::string(data, len);
                    // Decoding happens on the pool thread in on_message_deal. Copied bytes start
                    // at offset 0. The weak session pointer lets the task detect a closed
                    // connection, while the shared channel keeps the channel alive.
                    m_pool->insert(&Service::on_message_deal, this, std::move(bytes), frame != nullptr ? offset : 0,
                                   std::move(weak), shared_channel_of(session));
                    return;
                }
            }
            std::shared_ptr<CommMessage> message = decode();
            // Once decoded, the count passes to on_message_noexcept, so the catch below must not
            // release it again.
            holds_count = false;
            on_message_noexcept(weak, shared_channel_of(session), std::move(message), verified);
        } catch (const std::exception& e) {
            if (holds_count) {
                release_count();
            }
            unified_out::error_out("on_receive exception: on_data:%s", e.what());
            // Any decode error closes the connection without delay.
            session->wrap_disconnect(0);
        }
        return;
    }

    // Stream mode: one read may complete several messages, so the codec is drained in a loop.
    bool holds_count = false;
    try {
        std::weak_ptr<rpc_server_session> weak = session->get_shared_ptr();
        std::shared_ptr<ServiceChannel> shared = shared_channel_of(session);
        std::shared_ptr<CommMessage> frame = channel->on_data(data, len);
        // on_data(data, 0) adds no bytes; the loop ends when it returns null.
        while (frame) {
            const bool verified = channel->is_verified();
            if (verified && m_service->increment_overload()) {
                channel->on_message_overload(std::move(frame));
            } else if (verified && m_pool) {
                holds_count = true;
                // holds_count is set only around insert: if queuing throws, the catch gives the
                // count back; once queued, the task's call to on_message_noexcept owns it.
                m_pool->insert([this, weak, shared, message = std::move(frame)]() mutable {
                    on_message_noexcept(weak, shared, std::move(message), true);
                });
                holds_count = false;
            } else {
                // Messages on unverified channels, and verified ones when there is no pool, run
                // inline in arrival order.
                on_message_noexcept(weak, shared, std::move(frame), verified);
            }
            frame = channel->on_data(data, 0);
        }
    } catch (const std::exception& e) {
        if (holds_count) {
            release_count();
        }
        unified_out::error_out("on_receive stream_mode, exception: on_data:%s", e.what());
        session->wrap_disconnect(0);
    }
}

// Pool-side half of receive for non-stream messages: decodes from bytes at offset and dispatches
// with the count marked as held.
void Service::on_message_deal(std::string& bytes, std::size_t offset, std::weak_ptr<rpc_server_session> session,
                              const std::shared_ptr<ServiceChannel>& channel) {
    try {
        // A frame that keeps its body undecoded takes the bytes, and gives
        // them back once the body is decoded, or with the frame.
        std::shared_ptr<CommMessage> frame = channel->on_frame(bytes, offset);
        if (frame && bytes.capacity() >= kel::util::BlockCache::kMinBlock &&
            dynamic_cast<const RpcMessage*>(frame->message.get()) != nullptr) {
            // The envelope holds its own copy of everything: the frame's
            // storage serves the next large frame (the reply, say).
            kel::util::BlockCache::give(std::move(bytes));
        }
        on_message_noexcept(session, channel, std::move(frame), true);
    } catch (const std::exception& e) {
        // A decode failure here gives the count back, since on_message_noexcept never received it.
        release_count();
        if (std::shared_ptr<rpc_server_session> live = session.lock()) {
            unified_out::error_out("on_receive exception: on_data:%s", e.what());
            live->wrap_disconnect(0);
        } else {
            unified_out::error_out("on_receive error rpc server_session conn is lost.");
        }
    }
}

// Counts the message as held exactly when the channel is verified.
void Service::on_message_noexcept(std::weak_ptr<rpc_server_session> session,
                                  const std::shared_ptr<ServiceChannel>& channel,
                                  std::shared_ptr<CommMessage> frame) {
    on_message_noexcept(session, channel, std::move(frame), channel->is_verified());
}

void Service::release_count() {
    m_service->decrement_overload();
}

void Service::on_message_noexcept(const std::weak_ptr<rpc_server_session>& session,
                                  const std::shared_ptr<ServiceChannel>& channel,
                                  std::shared_ptr<CommMessage> frame, bool counted) {
    // The count of a counted frame is given back exactly once: by the call
    // once it took it over (a closure exists, or a one-way handler
    // returned), else here.
    ServiceChannel::reset_count_taken();
    // The thread-local taken flag was cleared just before, so one left by the previous message on
    // this thread cannot suppress this release.
    try {
        // True means the call took the count over; false means it is done, and the count is given
        // back here.
        if (channel->on_message(std::move(frame))) {
            return;
        }
        if (counted) {
            release_count();
        }
    } catch (const std::system_error& e) {
        // A throw after the call took the count over must not release it a second time.
        if (counted && !ServiceChannel::count_taken()) {
            release_count();
        }
        const int code = e.code().value();
        std::shared_ptr<rpc_server_session> live = session.lock();
        if (!live) {
            KEL_LOG_ERROR << "on_message error rpc server_session conn is lost.";
            return;
        }
        // The channel is told about the error first; the code then picks the group.
        channel->on_error(e, code);
        // The tracing key is thread-local; clearing it keeps the next message on this thread from
        // inheriting this call's trace.
        if (!local_thread::tls.tracing_key.empty()) {
            local_thread::tls.tracing_key.clear();
        }
        switch (group_of(code)) {
            case ErrorGroup::kRecoverable:
                KEL_LOG_WARN << "on_message recovable_exception: " << e.what()
                             << ", session: " << live->wrap_id();
                break;
            case ErrorGroup::kFatal:
                KEL_LOG_ERROR << "on_message fatal_exception: " << e.what()
                              << ", session: " << live->wrap_id();
                // Fatal, auth and unknown codes close the connection after a delay of 1000 ms.
                live->wrap_disconnect(1000);
                break;
            case ErrorGroup::kAuth:
                KEL_LOG_ERROR << "on_message auth_exception: " << e.what()
                              << ", session: " << live->wrap_id();
                live->wrap_disconnect(1000);
                break;
            case ErrorGroup::kUnknown:
                KEL_LOG_ERROR << "on_message unknown exception: " << e.what()
                              << ", session: " << live->wrap_id();
                live->wrap_disconnect(1000);
                break;
        }
    } catch (const std::exception& e) {
        if (counted && !ServiceChannel::count_taken()) {
            release_count();
        }
        if (!local_thread::tls.tracing_key.empty()) {
            local_thread::tls.tracing_key.clear();
        }
        std::shared_ptr<rpc_server_session> live = session.lock();
        if (!live) {
            KEL_LOG_ERROR << "on_message error, rpc server_session conn is lost.";
            return;
        }
        KEL_LOG_ERROR << "on_message unknown error: " << e.what()
                      << ", session: " << live->wrap_id();
        // Exceptions that are not system errors close the connection at once.
        live->wrap_disconnect(0);
    }
}

}  // namespace rpc
}  // namespace kel
