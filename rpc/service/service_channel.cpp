/*
 * The per-session server state and reply path of a service. Each channel holds its session only
 * weakly, plus the session id and remote address copied at construction. It also holds one codec
 * built by set_protocol and an optional per-channel auth provider. Decoded frames reach
 * on_message, which reads the metadata, counts the call and routes it to authentication,
 * forwarding or the service. The completion callbacks encode results and send them through the
 * session if it still lives. The call id and tracing key pass between on_message and on_error
 * through thread-local state, so both must run on the same thread.
 */
#include "rpc/service/service_channel.h"

#include <chrono>
#include <stdexcept>
#include <unordered_map>
#include <system_error>
#include <utility>

#include "core/buffer/block_cache.h"
#include "core/log/log.h"
#include "rpc/authenticator/auth_provider.h"
#include "rpc/codec/common/codec.h"
#include "rpc/ext/service_base.h"
#include "rpc/metrics/method_metrics.h"
#include "rpc/metrics/metrics.h"
#include "rpc/rpc_exception.h"
#include "rpc/runtime_context.h"
#include "rpc/service/service.h"
#include "rpc/tracing/local_storage.h"
#include "rpc/tracing/provider.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/tcp/rpc_server_session.h"

namespace kel {
namespace rpc {

// The id of the call this thread is working on; on_error answers with it, since it gets no
// metadata of its own.
thread_local uint64_t s_ctx_id = 0;
thread_local bool ServiceChannel::s_count_taken = false;

using kel::util::unified_out;

namespace {

// Both the text of the overload error reply and the message its trace is finished with.
const char* const kOverloadText = "message is overload";

// The registry's service-side record of one method, cached per thread so
// that counting a call takes no lock once the record is known. Records are
// never removed from a registry, so a cached one stays valid.
std::shared_ptr<metrics::MethodMetrics> cached_record(const metrics::Metrics& registry,
                                                      const std::string& service,
                                                      const std::string& method) {
    // Which registry the cached records belong to; a different registry empties the cache before
    // any lookup, so records never cross registries.
    thread_local const metrics::Metrics* owner = nullptr;
    thread_local std::unordered_map<std::string, std::shared_ptr<metrics::MethodMetrics>> records;
    thread_local std::string key;
    if (owner != &registry) {
        records.clear();
        owner = &registry;
    }
    // The key is service, a zero byte, then method, so "ab"/"c" and "a"/"bc" stay apart; the
    // thread-local string is reused to avoid an allocation per lookup.
    key.assign(service);
    key.push_back('\0');
    key.append(method);
    auto it = records.find(key);
    if (it != records.end()) {
        return it->second;
    }
    // Only hits are cached: a method the registry has no record for is looked up again on every
    // call.
    std::shared_ptr<metrics::MethodMetrics> record = registry.find_metrics(service, method, true);
    if (record) {
        records.emplace(key, record);
    }
    return record;
}

// One call of the method, counted on the service side; the method's record
// when the registry has one (its delay is counted there later).
std::shared_ptr<metrics::MethodMetrics> count_call(metrics::Metrics& registry, const std::string& service,
                                                   const std::string& method) {
    std::shared_ptr<metrics::MethodMetrics> record = cached_record(registry, service, method);
    if (record) {
        record->increment_total_num();
    } else {
        // No record to hold on to: the registry counts by name, taking whatever path it uses for
        // that.
        registry.increment_total_num(service, method, true);
    }
    return record;
}

// One observed delay of the method, in microseconds.
void count_delay(metrics::Metrics& registry, const std::string& service, const std::string& method,
                 uint64_t micros) {
    if (std::shared_ptr<metrics::MethodMetrics> record = cached_record(registry, service, method)) {
        record->increment_delay_time(micros);
    } else {
        registry.increment_delay_time(service, method, micros, true);
    }
}

// A stopwatch for the delays: monotonic, and without the time-zone lock a
// local wall-clock reading takes.
uint64_t stopwatch_ns() {
    // Nanoseconds from an arbitrary origin; only differences are meaningful, e.g. 5,750,000 -
    // 5,000,000 = 750,000 ns, stored by callers as 750 microseconds.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

// The tracing key of the call the calling thread is working for.
std::string ServiceBase::get_tracing_span() const {
    // Meaningful only on the thread that runs a call inside on_message; it is cleared once the
    // call's synchronous part returns.
    return local_thread::tls.tracing_key;
}

// A null service falls back to the default runtime and leaves the endpoint empty, so is_ssl and
// is_dynamic read that empty endpoint.
ServiceChannel::ServiceChannel(const std::shared_ptr<rpc_server_session>& session, Service* service)
    : m_session(session),
      m_service(service),
      m_runtime(service != nullptr ? service->runtime() : RuntimeContext::default_context()),
      m_tracing(tracing::generate_provider()) {
    if (session) {
        // Copied now so that logs and replies after the session is gone can still name the
        // connection.
        m_session_id = session->wrap_id();
        int port = 0;
        session->get_endpoint(m_remote_ip, port);
        m_remote_port = port;
    }
    if (m_service != nullptr) {
        m_endpoint = m_service->get_endpoint();
    }
}

ServiceChannel::~ServiceChannel() = default;

ServiceCodecContext ServiceChannel::codec_context() {
    ServiceCodecContext context;
    context.channel = this;
    context.session = connection();
    context.library = m_context;
    context.dynamic = is_dynamic();
    if (m_service != nullptr) {
        context.service_name = m_service->full_name();
    }
    context.runtime = m_runtime;
    if (context.session != nullptr) {
        // Runs on the threads that serve the channel, while it lives.
        std::weak_ptr<rpc_server_session> weak = m_session;
        // Holds the session weakly, so the codec never keeps a closed connection alive; once it is
        // gone the call does nothing.
        context.limit_frame_length = [weak](std::size_t max_length) {
            if (std::shared_ptr<rpc_server_session> session = weak.lock()) {
                tcp::server::set_unpacker_max_length(session.get(), max_length);
            }
        };
    }
    return context;
}

rpc_server_session* ServiceChannel::connection() const {
    // The temporary shared_ptr dies at the end of this expression, so the raw pointer is not kept
    // alive by this call; it is null once the session is gone.
    return m_session.lock().get();
}

void ServiceChannel::get_remote_addr(std::string& ip, int& port) const {
    ip = m_remote_ip;
    port = m_remote_port;
}

bool ServiceChannel::is_ssl() const {
    return m_endpoint.communication_type() == kCommunicationSsl;
}

bool ServiceChannel::is_dynamic() const {
    return m_endpoint.protocol() == kProtocolDynamic;
}

void ServiceChannel::set_protocol(ProtocolType protocol, std::size_t packet_max_length,
                                  bool verbose, bool reduce, EncryptionType encryption) {
    // The codec is built at most once; later calls only reconfigure verbosity, encryption and
    // frame limit.
    if (!m_codec) {
        m_codec = generate_service_codec(protocol, codec_context());
        if (!m_codec) {
            if (protocol == kProtocolDynamic) {
                // A dynamic codec that cannot be made is left without a log line; either way
                // m_codec stays null, and on_data, on_frame and on_message dereference it, so they
                // need a successful set_protocol first.
                return;
            }
            unified_out::error_out("generate_service_codec failed, protocol.%d",
                                   static_cast<int>(protocol));
            return;
        }
        if (m_codec->is_stream_mode()) {
            m_stream_mode = true;
        }
    }
    m_codec->set_verbose_log(verbose, reduce);
    m_codec->set_encryption_type(encryption);
    m_codec->set_packet_max_length(packet_max_length);
    if (m_auth_provider) {
        // The provider gets the codec only here, so set_auth_provider has to run before
        // set_protocol for authentication to see it.
        m_auth_provider->set_codec(m_codec);
    }
}

void ServiceChannel::set_auth_provider(const std::shared_ptr<AuthProvider>& provider) {
    // A null provider keeps the current one rather than clearing it.
    if (!provider) {
        return;
    }
    // Each channel gets its own instance, so one connection's verified state never leaks to
    // another.
    m_auth_provider = provider->new_instance();
}

bool ServiceChannel::is_verified() const {
    // A channel without a provider counts as verified.
    return !m_auth_provider || m_auth_provider->is_verified();
}

std::shared_ptr<CommMessage> ServiceChannel::on_data(const char* data, std::size_t len) {
    return m_codec->b2f(data, len);
}

std::shared_ptr<CommMessage> ServiceChannel::on_frame(std::string& bytes, std::size_t offset) {
    // The codec may take the bytes out of `bytes`, leaving the string empty or moved-from.
    return m_codec->b2f_taking(bytes, offset);
}

bool ServiceChannel::on_message(std::shared_ptr<CommMessage> frame) {
    // A frame whose metadata cannot be read is answered with this thread's
    // call id: clear what the previous call left, so the reply never carries
    // another call's id or tracing key.
    s_ctx_id = 0;
    if (!local_thread::tls.tracing_key.empty()) {
        local_thread::tls.tracing_key.clear();
    }
    // Read once and then handed to the call's closure as its metadata: from
    // the routing on, this function reads nothing of it any more.
    auto shared_meta = std::make_shared<MetaData>();
    MetaData& meta = *shared_meta;
    try {
        // A copy of the pointer is passed so `frame` itself stays intact for the dispatch below.
        m_codec->get_meta_data(std::shared_ptr<CommMessage>(frame), m_service->full_name(), meta);
    } catch (...) {
        // Whatever the codec read before it failed is this frame's own.
        s_ctx_id = meta.id();
        local_thread::tls.tracing_key = meta.tracing_key();
        // The caller's handler then sends its error through on_error, which answers with the id
        // set just above.
        throw;
    }
    std::shared_ptr<rpc_server_session> session = m_session.lock();
    // A closed session gets no dispatch at all; the false return tells the caller nothing ran and
    // nothing was counted.
    if (!session) {
        unified_out::error_out("[%s %llu] on_message rpc server_session conn[%llu] is lost.",
                               m_service->full_name().c_str(),
                               static_cast<unsigned long long>(meta.id()),
                               static_cast<unsigned long long>(m_session_id));
        return false;
    }
    // Dropped before dispatch so a long call does not keep the connection object alive; the
    // completion callbacks lock it again.
    session.reset();

    s_ctx_id = meta.id();
    local_thread::tls.tracing_key = meta.tracing_key();
    m_tracing->process_tracing(meta.id(), meta.tracing_key(), meta.method_name());
    const std::shared_ptr<metrics::Metrics>& metrics = m_runtime->metrics();
    std::shared_ptr<metrics::MethodMetrics> record;
    // The method's name for a registry without a record of it.
    std::string unrecorded_method;
    if (metrics) {
        record = count_call(*metrics, m_service->full_name(), meta.method_name());
        if (!record) {
            // Copied now because shared_meta is moved into the dispatch below and may be gone when
            // the delay is counted.
            unrecorded_method = meta.method_name();
        }
    }
    const uint64_t start = stopwatch_ns();

    // Routing order: an unverified channel sends every frame to authentication, even a forward;
    // only verified channels reach forwarding or the service.
    if (m_auth_provider && !m_auth_provider->is_verified()) {
        invoke_auth(std::move(frame), std::move(shared_meta));
    } else if (meta.is_forward()) {
        invoke_forward(std::move(frame), std::move(shared_meta));
    } else {
        invoke(std::move(frame), std::move(shared_meta));
    }

    if (metrics) {
        // Measures only the synchronous part of the dispatch; an asynchronous completion is not in
        // this delay. If a dispatch throws, nothing here runs: no delay is counted and the
        // exception reaches the caller with s_ctx_id still this call's.
        const uint64_t micros = (stopwatch_ns() - start) / 1000;
        if (record) {
            record->increment_delay_time(micros);
        } else {
            metrics->increment_delay_time(m_service->full_name(), unrecorded_method, micros, true);
        }
    }
    if (!local_thread::tls.tracing_key.empty()) {
        local_thread::tls.tracing_key.clear();
    }
    return true;
}

bool ServiceChannel::on_message_overload(std::shared_ptr<CommMessage> frame) {
    // Default-constructed: if reading fails, the error reply below carries whatever id the codec
    // read before failing, or the default.
    MetaData meta;
    try {
        // Only std::exception is caught here; anything else reaches the caller.
        m_codec->get_meta_data(std::move(frame), m_service->full_name(), meta);
    } catch (const std::exception& e) {
        KEL_LOG_ERROR << "on_message_overload, get_meta_data failed: " << e.what();
    }
    std::shared_ptr<rpc_server_session> session = m_session.lock();
    if (!session) {
        unified_out::error_out("[%s %llu]on_message rpc server_session conn[%llu] is lost.",
                               m_service->full_name().c_str(),
                               static_cast<unsigned long long>(meta.id()),
                               static_cast<unsigned long long>(m_session_id));
        return false;
    }
    // Unlike on_message, the clock starts after the metadata read and session check, so only the
    // reply work is timed.
    const uint64_t start = stopwatch_ns();
    m_tracing->process_tracing(meta.id(), meta.tracing_key(), meta.method_name());
    const std::shared_ptr<metrics::Metrics>& metrics = m_runtime->metrics();
    if (metrics) {
        count_call(*metrics, m_service->full_name(), meta.method_name());
    }
    // Replies with the Limit code instead of running the method; the thread's call id and tracing
    // key are left untouched.
    kel::util::Buffer reply = m_codec->generate_error(meta, Limit, kOverloadText);
    session->safe_send_pack(reply.read_addr(), reply.readable_size());
    if (meta.is_close_connection()) {
        KEL_LOG_INFO << "disconnect connection, id: " << m_session_id;
        // The reply is handed to the session first, then the close is scheduled 1000 ms later.
        session->wrap_disconnect(1000);
    }
    m_tracing->finish_tracing(meta.id(), Limit, kOverloadText);
    if (metrics) {
        count_delay(*metrics, m_service->full_name(), meta.method_name(),
                    (stopwatch_ns() - start) / 1000);
    }
    return true;
}

void ServiceChannel::on_error(const std::exception& error, int code) {
    // Relies on on_message having set this on the same thread for the failing frame.
    const uint64_t id = s_ctx_id;
    // The trace is finished even when the session is gone and no reply can go out.
    m_tracing->finish_tracing(id, code, error.what());
    std::shared_ptr<rpc_server_session> session = m_session.lock();
    if (!session) {
        unified_out::warning_out(
            "on_error this id:%llu has losed, because the conn[%llu] is disconnected. errcode:%d",
            static_cast<unsigned long long>(id), static_cast<unsigned long long>(m_session_id),
            code);
        return;
    }
    MetaData meta;
    meta.set_id(id);
    meta.set_tracing_key(local_thread::tls.tracing_key);
    kel::util::Buffer reply = m_codec->generate_error(meta, code, error.what());
    session->safe_send_pack(reply.read_addr(), reply.readable_size());
}

void ServiceChannel::on_serv_done(std::shared_ptr<MetaData> meta, MessagePtr response,
                                  std::shared_ptr<Error> error) {
    // meta and error must be non-null: they are dereferenced without a check.
    send_done("on_serv_done", *meta, response, *error, true);
}

void ServiceChannel::on_serv_done_multi(std::shared_ptr<MetaData> meta, MessagePtr response,
                                        std::shared_ptr<Error> error,
                                        std::shared_ptr<bool> last) {
    // A null `last` counts as not last, so the trace stays open and the connection is not closed.
    send_done("on_serv_done_multi", *meta, response, *error, last && *last);
}

void ServiceChannel::send_done(const char* caller, MetaData& meta, const MessagePtr& response,
                               const Error& error, bool is_last) {
    if (is_last) {
        m_tracing->finish_tracing(meta.id(), error.code(), error.message());
    }
    std::shared_ptr<rpc_server_session> session = m_session.lock();
    if (!session) {
        unified_out::warning_out(
            "%s this id:%llu has losed, because the conn[%llu] is disconnected", caller,
            static_cast<unsigned long long>(meta.id()),
            static_cast<unsigned long long>(m_session_id));
        return;
    }
    // An error reply goes out even on a non-last part; the close flag is still honoured only on
    // the last one.
    if (error.code() != 0) {
        kel::util::Buffer reply = m_codec->generate_error(meta, error.code(), error.message());
        session->safe_send_pack(reply.read_addr(), reply.readable_size());
    } else {
        meta.set_is_last(is_last);
        send_response(*session, response, meta);
    }
    if (meta.is_close_connection() && is_last) {
        KEL_LOG_INFO << "disconnect connection, id: " << m_session_id;
        session->wrap_disconnect(1000);
    }
}

void ServiceChannel::send_response(rpc_server_session& session, const MessagePtr& response, const MetaData& meta) {
    std::size_t headroom = 0;
    // takes_frames reports how many bytes the session needs in front of the payload; the codec
    // leaves that headroom so the session can add its header in place.
    if (session.takes_frames(headroom)) {
        std::string frame;
        if (m_codec->generate_response_frame(response, meta, headroom, frame)) {
            // The session may move the string out when it queues the frame.
            session.send_frame(frame, headroom);
            // Left here only when it was not queued.
            kel::util::BlockCache::give(std::move(frame));
            return;
        }
    }
    // Fallback when the session does not take frames or the codec cannot build one: encode into a
    // buffer and copy it out.
    kel::util::Buffer reply = m_codec->generate_response(response, meta);
    session.safe_send_pack(reply.read_addr(), reply.readable_size());
}

void ServiceChannel::on_serv_done_flux(std::shared_ptr<MetaData> meta, FluxPtr flux,
                                       std::shared_ptr<Error> error) {
    std::shared_ptr<rpc_server_session> session = m_session.lock();
    if (!session) {
        unified_out::warning_out(
            "on_serv_done_flux this ctx_id:%llu has losed, because the conn[%llu] is disconnected",
            static_cast<unsigned long long>(meta->id()),
            static_cast<unsigned long long>(m_session_id));
        // With the connection gone the trace is still finished for an error or the flux's last
        // batch, so no span stays open.
        if (error->code() != 0) {
            m_tracing->finish_tracing(meta->id(), error->code(), error->message());
        } else if (flux->is_last()) {
            m_tracing->finish_tracing(meta->id(), 0, std::string());
        }
        return;
    }
    if (error->code() != 0) {
        kel::util::Buffer reply = m_codec->generate_error(*meta, error->code(), error->message());
        session->safe_send_pack(reply.read_addr(), reply.readable_size());
        m_tracing->finish_tracing(meta->id(), error->code(), error->message());
        // An error reply returns at once and does not close the connection here, whatever the
        // close flag says.
        return;
    }
    auto& queue = flux->queue();
    if (queue.empty()) {
        // Each completion must carry at least one message; an empty batch throws before anything
        // is sent.
        throw std::out_of_range("on_serv_done_flux: the flux holds no message");
    }
    const size_t count = queue.size();
    for (size_t i = 0; i < count; ++i) {
        // Only the batch's final message can be marked last, and only when the flux is finished: 3
        // queued with is_last() gives false, false, true; when not finished, all false.
        meta->set_is_last(i + 1 == count ? flux->is_last() : false);
        send_response(*session, queue[i], *meta);
    }
    // Emptied so the next completion of the same flux sends only new messages.
    queue.clear();
    if (flux->is_last()) {
        m_tracing->finish_tracing(meta->id(), 0, std::string());
        if (meta->is_close_connection()) {
            KEL_LOG_INFO << "disconnect connection, id: " << m_session_id;
            session->wrap_disconnect(1000);
        }
    }
}

bool ServiceChannel::on_serv_push(const std::string& topic, const std::string& name,
                                  MessagePtr message) {
    std::shared_ptr<rpc_server_session> session = m_session.lock();
    if (!session) {
        KEL_LOG_WARN << "on_serv_push (" << topic << ") failed, because the conn[" << m_session_id
                     << "] is disconnected.";
        return false;
    }
    if (!m_codec) {
        KEL_LOG_WARN << "on_serv_push (" << topic << ") failed, because the codec is not created.";
        return false;
    }
    kel::util::Buffer push = m_codec->generate_push(topic, name, std::move(message));
    // An empty encoded push sends nothing but still returns true; false means only that the
    // session or codec is missing.
    if (push.readable_size() > 0) {
        session->safe_send_pack(push.read_addr(), push.readable_size());
    }
    return true;
}

}  // namespace rpc
}  // namespace kel
