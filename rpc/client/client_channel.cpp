/*
 * Carries the calls of one Client over one connection, or over none for an in-process or
 * sessionless channel. Requests are encoded by a codec built for the chosen protocol, written to a
 * session the channel holds only weakly, and registered by id in m_pending; replies decoded from
 * the session's bytes are matched back to their RequestContext and completed on a reply pool or
 * inline. Pushes go to the owner when they carry a login, else to the runtime's multicast. A
 * repeating sweep on a loop of the runtime fails calls whose time-out has passed, and a SweepGuard
 * shared with that timer lets the destructor wait for a running sweep. Ping-pong codecs keep one
 * request on the wire (m_on_wire, m_busy) and hold the rest in m_held, all under m_pending_mutex,
 * which is released before promises are completed everywhere except in on_destroy.
 */
#include "rpc/client/client_channel.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <vector>

#include "core/buffer/block_cache.h"
#include "core/string/stream.h"
#include "core/threadpool/keyed_thread_pool.h"
#include "core/time/time.h"
#include "core/timer/event_loop.h"
#include "rpc/client/client.h"
#include "rpc/codec/common/codec.h"
#include "rpc/metrics/metrics.h"
#include "rpc/naming/default_ns_client.h"
#include "rpc/runtime_context.h"
#include "rpc/tracing/consumer.h"
#include "rpc/tracing/local_storage.h"
#include "util/hash.h"

namespace kel {
namespace rpc {

namespace {

// The instant `ms` shifted back by eight hours, as local calendar time
// "YYYY-MM-DD hh:mm:ss.mmm"; only the sweep's warnings use it.
std::string get_stamps(uint64_t ms) {
    const uint64_t shift = 28800000000000ULL;
    // Milliseconds become nanoseconds for Timestamp: 1500 ms gives 1500000000 ns.
    const uint64_t ns = ms * 1000000ULL;
    // An instant earlier than the shift clamps to zero instead of wrapping around in the unsigned
    // subtraction.
    const kel::util::LocalTime t(kel::util::Timestamp(ns > shift ? ns - shift : 0));
    char text[32];
    // The formatted text is 23 characters for a four-digit year, so 32 bytes leave room for the
    // terminator; snprintf truncates rather than writing past the buffer.
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year(), t.month(),
                  t.day(), t.hour(), t.minute(), t.second(), t.millisecond());
    return text;
}

// Builds the failure that fail_context, the sweep and on_destroy store in a promise, without
// throwing it first.
std::exception_ptr error_of(ErrorCode code, const std::string& text) {
    return std::make_exception_ptr(kel_exception(code, text, true));
}

// The topic of the name service's endpoint changes, bare or with a name.
bool is_endpoint_push(const std::string& topic) {
    // With the topic constant written as T, both "T" and "T.name" match; "Tx" does not, because
    // the character after the prefix must be a dot, and a topic shorter than T fails the compare.
    const std::size_t n = std::char_traits<char>::length(DefaultNsClient::kEndpointTopic);
    return topic.compare(0, n, DefaultNsClient::kEndpointTopic) == 0 && (topic.size() == n || topic[n] == '.');
}

}  // namespace

ClientChannel::RequestContext::RequestContext() = default;
ClientChannel::RequestContext::~RequestContext() = default;

// Partial replies are ignored here; complete_reply calls this hook only for contexts whose m_mode
// is 1, the others get each partial reply through their repeatable promise.
void ClientChannel::RequestContext::on_partial_reply(std::shared_ptr<CommMessage>) {}

// A channel bound to a session: the session is held weakly, so every send locks it first and fails
// once the connection is gone. A null session leaves m_endpoint at its default.
ClientChannel::ClientChannel(const std::shared_ptr<rpc_client_session>& session, Client* client) {
    init_common(client);
    m_bound_to_session = true;
    m_session = session;
    if (session) {
        m_endpoint.CopyFrom(session->get_endpoint());
    }
}

// A channel with no session, whose sends fail with "conn is lost" until one is bound.
ClientChannel::ClientChannel(Client* client) { init_common(client); }

// Shared by both constructors; a null client leaves owner, service name and service empty and
// takes the default runtime context.
void ClientChannel::init_common(Client* client) {
    m_client = client;
    // m_owner is the ChannelOwner interface through which every call count, timeout, login and
    // reply-pool question reaches the Client.
    m_owner = client;
    if (client != nullptr) {
        m_service_name = client->full_name();
        m_service = client->get_service();
    }
    m_timeout = 1;
    m_tracing = tracing::generate_consumer();
    // The timer's lambda holds the guard, never the channel itself, so a pending sweep does not
    // keep the channel alive; the destructor clears guard->channel so a later sweep does nothing.
    m_sweep_guard = std::make_shared<SweepGuard>();
    m_sweep_guard->channel = this;
    m_runtime = client != nullptr ? client->runtime() : RuntimeContext::default_context();
    // Armed at construction, so even a channel that never connects has its pending calls timed
    // out.
    arm_sweep();
}

// The old timer is cancelled first, on the old runtime's loop; arming without it would leave two
// sweeps running on the same channel. A null runtime falls back to the default context.
void ClientChannel::use_runtime(std::shared_ptr<RuntimeContext> runtime) {
    cancel_sweep();
    m_runtime = runtime ? std::move(runtime) : RuntimeContext::default_context();
    arm_sweep();
}

// Without a loop from the runtime no timer is armed, and this channel's calls are then not failed
// by any sweep.
void ClientChannel::arm_sweep() {
    kel::util::EventLoop* loop = m_runtime->next_loop();
    if (loop != nullptr) {
        // Kept weakly, so cancel_sweep does nothing once the loop itself has gone.
        m_sweep_loop = loop->weak_from_this();
        // Runs on the loop's thread. The guard is held for the whole sweep,
        // so a destructor on another thread waits for it to end, and one on
        // this thread (a continuation) leaves the sweep only its locals.
        std::shared_ptr<SweepGuard> guard = m_sweep_guard;
        auto sweep = [guard]() {
            std::lock_guard<std::recursive_mutex> lock(guard->mutex);
            if (guard->channel != nullptr) {
                guard->channel->check_pending_timeout();
            }
        };
        // m_timer_mutex orders this store against cancel_sweep swapping the timer out on another
        // thread.
        std::lock_guard<std::mutex> lock(m_timer_mutex);
        // Repeats every kSweepIntervalMs on the loop's thread until cancelled.
        m_sweep_timer = loop->schedule_after_with_repeat<-1>(
            std::chrono::milliseconds(kSweepIntervalMs), std::move(sweep));
    }
}

ClientChannel::~ClientChannel() {
    {
        // Blocks while a sweep on another thread holds the guard; the mutex is recursive so a
        // destructor reached from inside the sweep on the same thread, through a continuation,
        // does not deadlock.
        std::lock_guard<std::recursive_mutex> lock(m_sweep_guard->mutex);
        m_sweep_guard->channel = nullptr;
    }
    // Cancelled after the guard is cleared, so a sweep that already fired between the two steps
    // finds a null channel.
    cancel_sweep();
}

// Swapping the timer out under the mutex means two concurrent cancels, say from use_runtime and
// the destructor, cancel it at most once; an empty timer returns at once.
void ClientChannel::cancel_sweep() {
    kel::util::TimerId timer;
    {
        std::lock_guard<std::mutex> lock(m_timer_mutex);
        timer.swap(m_sweep_timer);
    }
    if (!timer) {
        return;
    }
    if (std::shared_ptr<kel::util::EventLoop> loop = m_sweep_loop.lock()) {
        loop->cancel(timer);
    }
}

// kProtocolDynamic resolves to kProtocolDefault before the codec is made. The codec gets
// codec_context(), which captures the session at this moment, so it is called after the session is
// bound. Stream mode is only ever switched on here, never off.
void ClientChannel::set_protocol(ProtocolType protocol, bool verbose, bool reduce,
                                 EncryptionType type) {
    const ProtocolType chosen = protocol == kProtocolDynamic ? kProtocolDefault : protocol;
    m_codec = generate_stub_codec(chosen, codec_context());
    if (m_codec->is_stream_mode()) {
        m_stream_mode = true;
    }
    // A zero m_timeout leaves the codec's own interval as it was.
    if (m_timeout != 0) {
        m_codec->set_timeout_interval(m_timeout);
    }
    m_codec->set_verbose_log(verbose, reduce);
    m_codec->set_encryption_type(type);
}

// Stored for a codec created later by set_protocol, and pushed into the current codec when there
// is one.
void ClientChannel::set_timeout(int ms) {
    m_timeout = ms;
    if (m_codec) {
        m_codec->set_timeout_interval(ms);
    }
}

void ClientChannel::set_open_tracing(bool open, bool verbose) {
    m_tracing->set_open_tracing(open, verbose);
}

ClientCodecContext ClientChannel::codec_context() {
    ClientCodecContext context;
    context.channel = this;
    // connection() returns null once the session is gone, so a codec made then has no session.
    context.session = connection();
    context.runtime = m_runtime;
    return context;
}

// The raw pointer is taken from a temporary lock and the shared_ptr is dropped on return; it is
// null when the session no longer exists.
rpc_client_session* ClientChannel::connection() const {
    std::shared_ptr<rpc_client_session> session = m_session.lock();
    return session.get();
}

size_t ClientChannel::pending_count() {
    std::lock_guard<std::recursive_mutex> lock(m_pending_mutex);
    return m_pending.size();
}

// Two modes. With id null the call is untracked: a fresh id, no metrics, no tracing, no
// registration and an empty tracing key. With id set the id is written back to the caller,
// counted, traced and possibly registered. When a frame buffer and headroom are given and the
// codec can write into it, the request lands in *frame after the headroom and an empty Buffer is
// returned, which send_request tells apart by checking the frame. With no codec an empty Buffer
// comes back, which send_bytes reports as "bytes is empty".
kel::util::Buffer ClientChannel::encode_request(const std::string& method, const Option& option,
                                               std::shared_ptr<CommMessage> request,
                                               uint64_t* id,
                                               const std::shared_ptr<RequestContext>* early,
                                               std::size_t headroom, std::string* frame) {
    if (!m_codec) {
        return kel::util::Buffer();
    }
    if (id == nullptr) {
        const uint64_t fresh = m_codec->gen_id(option.timeout_interval(), option.is_blocked());
        // The request is passed to the frame writer by copy of the shared_ptr, so the fallback to
        // generate_request below still has it when framing declines.
        if (frame != nullptr && headroom > 0 &&
            m_codec->generate_request_frame(request, m_service_name, method, std::string(), option,
                                            m_endpoint, fresh, headroom, *frame)) {
            return kel::util::Buffer();
        }
        return m_codec->generate_request(std::move(request), m_service_name, method, std::string(),
                                         option, m_endpoint, fresh);
    }
    if (const std::shared_ptr<metrics::Metrics>& registry = m_runtime->metrics(); registry) {
        registry->increment_total_num(m_service_name, method, false);
    }
    // The option's own key wins; an empty one takes the key left in the calling thread's local
    // storage.
    std::string tracing_key =
        option.tracing_key().empty() ? local_thread::tls.tracing_key : option.tracing_key();
    *id = m_codec->gen_id(option.timeout_interval(), option.is_blocked());
    m_tracing->start_tracing(tracing_key, option.open_tracing(), m_service_name, method, *id,
                             m_endpoint);
    // Early registration: the context enters m_pending before the codec writes anything, so a
    // reply handled while the codec is still writing finds its call.
    if (early != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(m_pending_mutex);
        m_pending.emplace(*id, *early);
    } else if (m_codec->is_writing_itself()) {
        // The split path: the call is registered later, by
        // message_encode_send_helper; its replies are kept until then.
        Unregistered entry;
        // The deadline the sweep uses to forget this entry if message_encode_send_helper never
        // comes for it.
        entry.timeout = detail::effective_timeout(option.timeout_interval(), m_timeout);
        std::lock_guard<std::recursive_mutex> lock(m_pending_mutex);
        m_unregistered.emplace(*id, std::move(entry));
    }
    if (frame != nullptr && headroom > 0 &&
        m_codec->generate_request_frame(request, m_service_name, method, tracing_key, option,
                                        m_endpoint, *id, headroom, *frame)) {
        return kel::util::Buffer();
    }
    return m_codec->generate_request(std::move(request), m_service_name, method, tracing_key,
                                     option, m_endpoint, *id);
}

// The overloads taking an id reference produce tracked calls; the ones without produce untracked
// calls. Protobuf requests are wrapped in a CommMessage first.
kel::util::Buffer ClientChannel::message_to_bytes_encoder(std::string&& method,
                                                          const Option& option,
                                                          std::shared_ptr<CommMessage> request,
                                                          uint64_t& id) {
    return encode_request(method, option, std::move(request), &id);
}

kel::util::Buffer ClientChannel::message_to_bytes_encoder(
    std::string&& method, const Option& option, std::shared_ptr<google::protobuf::Message> request,
    uint64_t& id) {
    return encode_request(method, option, std::make_shared<CommMessage>(std::move(request)), &id);
}

kel::util::Buffer ClientChannel::message_to_bytes_encoder(std::string&& method,
                                                          const Option& option,
                                                          std::shared_ptr<CommMessage> request) {
    return encode_request(method, option, std::move(request), nullptr);
}

kel::util::Buffer ClientChannel::message_to_bytes_encoder(
    std::string&& method, const Option& option,
    std::shared_ptr<google::protobuf::Message> request) {
    return encode_request(method, option, std::make_shared<CommMessage>(std::move(request)),
                          nullptr);
}

bool ClientChannel::send_request(const std::string& method, const Option& option,
                                 std::shared_ptr<CommMessage> request, std::string& error,
                                 std::shared_ptr<RequestContext> context) {
    // Nothing is encoded when the session is gone: no id is taken and no pending entry is made.
    std::shared_ptr<rpc_client_session> session = m_session.lock();
    if (!session) {
        error = "send_packet failed. conn is lost: method [" + method + "], service [" +
                m_service_name + "]";
        kel::util::unified_out::error_out("%s", error.c_str());
        return false;
    }
    kel::util::Buffer bytes;
    // A codec that writes the request itself may have the reply handled
    // before its bytes come back here: the call must be known by then.
    const bool early = context && m_codec && m_codec->is_writing_itself();
    // A session that frames in place gets the request written after its
    // headroom (not for calls a ping-pong channel may hold back as bytes).
    const std::size_t headroom =
        (!early && m_codec && !m_codec->is_pingpong()) ? session->frame_headroom() : 0;
    std::string frame;
    if (!context) {
        // Untracked: no context, so no id is kept and no reply is expected.
        bytes = encode_request(method, option, std::move(request), nullptr, nullptr, headroom, &frame);
    } else {
        // Tracked: the new id is written into the context, and only an early call is registered
        // during encoding.
        bytes = encode_request(method, option, std::move(request), &context->m_id,
                               early ? &context : nullptr, headroom, &frame);
    }
    // An empty frame means the framing path was not used or declined, and the request is in bytes.
    if (frame.empty()) {
        return send_bytes(session.get(), method, std::move(bytes), error, std::move(context), early);
    }
    const bool sent = send_bytes(session.get(), method, std::move(bytes), error, std::move(context),
                                 early, &frame, headroom);
    // Left here only when it was not queued.
    kel::util::BlockCache::give(std::move(frame));
    return sent;
}

bool ClientChannel::message_encode_send_helper(const std::string& method, kel::util::Buffer&& bytes,
                                               std::string& error,
                                               std::shared_ptr<RequestContext> context) {
    // The session may be null here; send_bytes then fails the send and removes the call.
    std::shared_ptr<rpc_client_session> session = m_session.lock();
    if (!context) {
        return send_bytes(session.get(), method, std::move(bytes), error, nullptr);
    }
    // A call the split encoder announced (a codec that wrote it itself):
    // registered now, after the replies that came meanwhile were handed to
    // it in their order; the rest of its bytes are sent as usual.
    const uint64_t id = context->m_id;
    bool announced = false;
    bool answered = false;
    // Repeats because replies can arrive while earlier ones are being completed outside the lock;
    // the entry is only turned into a pending call once a pass finds it without replies. Example:
    // two partial replies came meanwhile, the first pass completes both and clears the call's
    // time-out, the second finds none and registers the call.
    while (true) {
        std::vector<std::pair<std::shared_ptr<CommMessage>, bool>> replies;
        {
            std::lock_guard<std::recursive_mutex> lock(m_pending_mutex);
            auto it = m_unregistered.find(id);
            if (it == m_unregistered.end()) {
                // Not announced, or already forgotten by the sweep: announced stays false and
                // send_bytes registers the call itself.
                break;
            }
            announced = true;
            if (it->second.replies.empty()) {
                m_unregistered.erase(it);
                // When the final reply was already delivered the call is not registered, since
                // nothing more can arrive for it.
                if (!answered) {
                    m_pending.emplace(id, context);
                }
                break;
            }
            replies.swap(it->second.replies);
        }
        for (auto& reply : replies) {
            // After the final reply, any further kept reply for the id is dropped.
            if (answered) {
                continue;
            }
            context->m_is_last = reply.second;
            if (!reply.second) {
                context->m_has_timeout = false;
            }
            answered = reply.second;
            complete_reply(context, std::move(reply.first), id, reply.second);
        }
    }
    // A call fully answered with nothing left to send counts as sent.
    if (answered && bytes.empty()) {
        return true;
    }
    // announced tells send_bytes the call is already registered, so it does not register it a
    // second time.
    return send_bytes(session.get(), method, std::move(bytes), error, std::move(context), announced);
}

bool ClientChannel::send_bytes(rpc_client_session* session, const std::string& method,
                               kel::util::Buffer&& bytes, std::string& error,
                               std::shared_ptr<RequestContext> context, bool registered,
                               std::string* frame, std::size_t headroom) {
    // With a frame, one no longer than its headroom carries no request: a headroom of 16 and a
    // frame of 16 bytes is empty.
    const bool empty = frame != nullptr ? frame->size() <= headroom : bytes.empty();
    auto send = [&]() {
        return frame != nullptr ? session->send_frame(*frame, headroom) : session->send_packet(bytes);
    };
    // The owner hears of the call before any check below, for every call that reaches this point.
    if (m_owner != nullptr) {
        m_owner->on_call_sent(m_endpoint);
    }
    // Untracked calls have no pending entry to undo; on failure only the codec is told to drop its
    // front orderly entry.
    if (!context) {
        if (empty) {
            error = "send_packet failed, method [" + method + "], service [" + m_service_name +
                    "], because bytes is empty.";
            KEL_LOG_ERROR << error;
            if (m_codec) {
                m_codec->remove_front_orderly();
            }
            return false;
        }
        if (session != nullptr && send()) {
            return true;
        }
        error = "send_packet failed, method [" + method + "], service [" + m_service_name + "]";
        KEL_LOG_ERROR << error;
        if (m_codec) {
            m_codec->remove_front_orderly();
        }
        return false;
    }

    const uint64_t id = context->m_id;
    if (empty) {
        error = "send_packet failed, method [" + method + "], service [" + m_service_name +
                "], id [" + std::to_string(id) + "] because bytes is empty.";
        KEL_LOG_ERROR << error;
        m_tracing->finish_tracing(id, 4, error);
        if (m_codec) {
            m_codec->remove_front_orderly();
        }
        // registered means the entry was put in m_pending earlier (early or announced) and, since
        // no reply can come, must be taken out again.
        if (registered) {
            std::lock_guard<std::recursive_mutex> lock(m_pending_mutex);
            m_pending.erase(id);
        }
        return false;
    }
    const bool pingpong = m_codec && m_codec->is_pingpong();
    if (!registered || pingpong) {
        // One step under the pending mutex: the call is registered (an
        // early registration stays as it is: a reply handled in the
        // meantime has removed it, and registering again would leave the
        // finished call pending) and, on a ping-pong codec, either takes the
        // wire or is held back with its bytes, so that a reply freeing the
        // wire finds every held call complete.
        std::lock_guard<std::recursive_mutex> lock(m_pending_mutex);
        if (!registered) {
            m_pending.emplace(id, context);
        }
        if (pingpong) {
            // The wire is taken: the call keeps its bytes and waits in m_held, and the caller sees
            // success. send_request passes no headroom to ping-pong codecs, so held calls always
            // have their bytes in the buffer.
            if (m_busy) {
                context->m_buffer = std::move(bytes);
                m_held.push_back(context);
                return true;
            }
            // This call takes the wire; its reply, or its failure below, hands the wire on.
            m_busy = true;
            m_on_wire = id;
        }
    }
    if (session != nullptr && send()) {
        return true;
    }
    if (m_codec) {
        m_codec->remove_front_orderly();
    }
    {
        // A failed send leaves no pending entry behind, so the sweep will not also fail it.
        std::lock_guard<std::recursive_mutex> lock(m_pending_mutex);
        m_pending.erase(id);
    }
    error = "send_packet failed, method [" + method + "], service [" + m_service_name + "], id [" +
            std::to_string(id) + "]";
    kel::util::unified_out::error_out("%s", error.c_str());
    m_tracing->finish_tracing(id, 4, error);
    if (pingpong) {
        // This call held the wire: pass it on (or clear it) so that held
        // calls do not wait behind a request that never left.
        on_wire_reply(id);
    }
    return false;
}

// m_orderly_mutex is taken only for codecs that send in order, so encoding and sending of one call
// finish before another starts and the order of requests on the wire matches the codec's order.
bool ClientChannel::message_encode_send_orderly(const std::string& method, const Option& option,
                                                std::shared_ptr<google::protobuf::Message> request,
                                                std::string& error,
                                                std::shared_ptr<RequestContext> context) {
    std::unique_lock<std::recursive_mutex> lock(m_orderly_mutex, std::defer_lock);
    if (m_codec && m_codec->is_send_orderly()) {
        lock.lock();
    }
    // A stub channel takes the protobuf path, which here only reports failure.
    if (m_is_stub) {
        return message_encode_send_pb(method, option, std::move(request), error,
                                      std::move(context));
    }
    return send_request(method, option, std::make_shared<CommMessage>(std::move(request)), error,
                        std::move(context));
}

bool ClientChannel::message_encode_send_orderly(const std::string& method, const Option& option,
                                                std::shared_ptr<CommMessage> request,
                                                std::string& error,
                                                std::shared_ptr<RequestContext> context) {
    std::unique_lock<std::recursive_mutex> lock(m_orderly_mutex, std::defer_lock);
    if (m_codec && m_codec->is_send_orderly()) {
        lock.lock();
    }
    if (m_is_stub) {
        return message_encode_send_comm(method, option, std::move(request), error,
                                        std::move(context));
    }
    return send_request(method, option, std::move(request), error, std::move(context));
}

// Fails every call with an error naming the method and the service; reached only for channels with
// m_is_stub set.
bool ClientChannel::message_encode_send_pb(const std::string& method, const Option&,
                                           std::shared_ptr<google::protobuf::Message>,
                                           std::string& error, std::shared_ptr<RequestContext>) {
    error = "send_pb failed: method [" + method + "], service [" + m_service_name + "]";
    kel::util::unified_out::error_out("%s", error.c_str());
    return false;
}

bool ClientChannel::message_encode_send_comm(const std::string& method, const Option&,
                                             std::shared_ptr<CommMessage>, std::string& error,
                                             std::shared_ptr<RequestContext>) {
    error = "send_comm failed: method [" + method + "], service [" + m_service_name + "]";
    kel::util::unified_out::error_out("%s", error.c_str());
    return false;
}

// Frees the wire for the next held call, only when the reply's id is the call on the wire and only
// for ping-pong codecs.
void ClientChannel::on_wire_reply(uint64_t id) {
    if (!m_codec || !m_codec->is_pingpong()) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_pending_mutex);
        if (m_on_wire != id) {
            // Not the call on the wire (a late reply of a call that timed
            // out before): the wire stays taken.
            return;
        }
        m_on_wire = 0;
    }
    send_latest_message();
}

void ClientChannel::send_latest_message() {
    if (!m_codec || !m_codec->is_pingpong()) {
        return;
    }
    // Each pass picks one held call to send; a failed send fails that call and the loop tries the
    // next, so a dead connection empties m_held one call at a time.
    while (true) {
        std::shared_ptr<RequestContext> context;
        // Held calls that ended before their turn: their bytes never go out.
        std::vector<uint64_t> unsent;
        {
            std::lock_guard<std::recursive_mutex> lock(m_pending_mutex);
            if (m_on_wire != 0) {
                // A request is on the wire: its reply sends the next one.
                return;
            }
            // Held calls that timed out meanwhile are no longer pending.
            while (!m_held.empty()) {
                std::shared_ptr<RequestContext> next = std::move(m_held.front());
                m_held.pop_front();
                auto it = m_pending.find(next->m_id);
                // Both the id and the very context must match: a held call whose id is pending
                // under another context, or no longer pending, is skipped. Example: held A timed
                // out and B still pending, then A is listed unsent and B takes the wire.
                if (it != m_pending.end() && it->second == next) {
                    context = std::move(next);
                    break;
                }
                unsent.push_back(next->m_id);
            }
            if (!context) {
                // Nothing left to send: the wire is released, so the next send_bytes takes it
                // directly.
                m_busy = false;
            } else {
                m_on_wire = context->m_id;
            }
        }
        for (uint64_t id : unsent) {
            // Outside the lock, the codec forgets the skipped calls so their response holders do
            // not take another call's reply.
            m_codec->remove_orderly(id);
        }
        if (!context) {
            return;
        }
        const std::string where = "method [" + context->m_method_name + "], service [" +
                                  m_service_name + "], id [" + std::to_string(context->m_id) + "]";
        if (context->m_buffer.empty()) {
            KEL_LOG_ERROR << "send_latest_message failed, buf is empty, " << where;
        } else {
            std::shared_ptr<rpc_client_session> session = m_session.lock();
            // Sent: the channel now waits for this call's reply, which calls on_wire_reply.
            if (session && session->send_packet(context->m_buffer)) {
                return;
            }
        }
        {
            std::lock_guard<std::recursive_mutex> lock(m_pending_mutex);
            m_pending.erase(context->m_id);
            if (m_on_wire == context->m_id) {
                m_on_wire = 0;
            }
        }
        // Its response holder goes with it, before the next held call is
        // sent: left in the codec, it would take that call's reply.
        m_codec->remove_orderly(context->m_id);
        const std::string error = "send_latest_message failed, " + where;
        kel::util::unified_out::error_out("%s", error.c_str());
        m_tracing->finish_tracing(context->m_id, 4, error);
        // The held call will never get a reply: its caller learns it now,
        // and the next held call is tried.
        fail_context(context, ConnectionReset, error);
    }
}

void ClientChannel::fail_context(const std::shared_ptr<RequestContext>& context, ErrorCode code,
                                 const std::string& text) {
    context->m_promise.set_value_repeatable(true, error_of(code, text));
}

void ClientChannel::on_receive(rpc_client_session* session, const char* data, size_t length) {
    // Set by handle_frame when a frame ends a call; only read below for short sessions.
    bool finished = false;
    // A reply of a short connection's login does not end it: the call it
    // was opened for goes out after the login.
    const bool logging_in = m_login.load() == Login::kRunning;
    try {
        std::shared_ptr<CommMessage> frame = on_data(data, length);
        if (!m_stream_mode) {
            if (frame) {
                handle_frame(std::move(frame), finished);
            }
        } else {
            while (frame) {
                handle_frame(std::move(frame), finished);
                // In stream mode the codec may hold further whole frames from the same bytes;
                // calling with length 0 drains them until none is left.
                frame = on_data(data, 0);
            }
        }
        if (finished && session->is_short() && !logging_in) {
            if (m_owner == nullptr || m_owner->session_log_enabled()) {
                KEL_LOG_INFO << "disconnect connection, ctx_id: " << session->get_ctx_id();
            }
            // A short connection is closed after the reply that finishes its call.
            session->wrap_disconnect(1000, false);
        }
    } catch (const std::exception& e) {
        // Any failure from the codec, including the bad_function_call thrown when there is no
        // codec, closes the connection.
        kel::util::unified_out::error_out("some exception on_data: %s", e.what());
        session->wrap_disconnect(1000, false);
    }
}

// Picks where a reply is completed from its id: an id not divisible by 10 goes to the runtime's
// blocked pool, the others to the owner's reply pool, with id / 10 as the key. Example: id 37 goes
// to the blocked pool with key 3, id 40 to the reply pool with key 4. Without a pool the task runs
// inline on the receiving thread.
template <typename Task>
void ClientChannel::dispatch_reply(uint64_t id, Task&& task) {
    std::shared_ptr<kel::util::special::ThreadPool> target;
    if (id % 10 != 0) {
        target = m_runtime->blocked_pool();
    } else if (m_owner != nullptr) {
        target = m_owner->reply_pool();
    }
    if (!target) {
        task();
        return;
    }
    // Runs on a worker; an escaping exception would end it.
    target->insert(static_cast<size_t>(id / 10), [task = std::forward<Task>(task)]() mutable {
        try {
            task();
        } catch (const std::exception& e) {
            KEL_LOG_ERROR << "reply completion failed: " << e.what();
        }
    });
}

void ClientChannel::handle_frame(std::shared_ptr<CommMessage>&& frame, bool& finished) {
    MetaData meta;
    if (!get_meta_data(frame, meta)) {
        // A protocol without ids: the reply belongs to the oldest call.
        finished = true;
        const bool completed = !m_codec || m_codec->is_completed(frame);
        // The matching is done on the receiving thread before dispatch: a complete frame removes
        // the call so the next frame matches the next one, a partial frame leaves it in place.
        std::shared_ptr<RequestContext> context = get_latest_context(completed);
        if (!context) {
            return;
        }
        const uint64_t id = context->m_id;
        dispatch_reply(id, [self = shared_from_this(), frame = std::move(frame),
                            context = std::move(context)]() mutable {
            self->on_stream_message(std::move(frame), std::move(context));
        });
        return;
    }
    if (!meta.is_push()) {
        // A short connection ends only with the last reply of its call; partial replies keep it
        // open.
        finished = meta.is_last();
        const uint64_t id = meta.id();
        const bool is_last = meta.is_last();
        dispatch_reply(id, [self = shared_from_this(), frame = std::move(frame), id,
                            is_last]() mutable {
            self->on_customized_message(std::move(frame), id, is_last);
        });
        return;
    }
    std::shared_ptr<kel::util::special::ThreadPool> workers =
        m_owner != nullptr ? m_owner->reply_pool() : nullptr;
    if (!workers) {
        on_push_message(std::move(frame), meta);
        return;
    }
    // Pushes are keyed by a hash of their topic, so pushes of one topic share a key in the reply
    // pool.
    const size_t key = kel::util::hash_str_32(meta.method_name(), 42);
    workers->insert(key, [self = shared_from_this(), frame = std::move(frame), meta]() mutable {
        try {
            self->on_push_message(std::move(frame), meta);
        } catch (const std::exception& e) {
            KEL_LOG_ERROR << "push handling failed: " << e.what();
        }
    });
}

std::shared_ptr<CommMessage> ClientChannel::on_data(const char* data, size_t length) {
    if (!m_codec) {
        // Caught by on_receive, which then closes the connection.
        throw std::bad_function_call();
    }
    return m_codec->b2f(data, length);
}

bool ClientChannel::get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) {
    return m_codec && m_codec->get_meta_data(std::move(frame), meta);
}

// m_pending is ordered by id, so the call chosen is the one with the smallest id. With erase false
// the call stays pending for the next frame; an empty map yields null and the frame is dropped.
std::shared_ptr<ClientChannel::RequestContext> ClientChannel::get_latest_context(bool erase) {
    // Only a warning: the call is still matched by position even when the codec does not send in
    // order.
    if (!m_codec || !m_codec->is_send_orderly()) {
        KEL_LOG_WARN << "Don't panic, may be a text message";
    }
    std::lock_guard<std::recursive_mutex> lock(m_pending_mutex);
    if (m_pending.empty()) {
        KEL_LOG_WARN << "should not enter here, there are exceptions. or all calls maybe timeout";
        return nullptr;
    }
    auto it = m_pending.begin();
    std::shared_ptr<RequestContext> context = it->second;
    if (erase) {
        m_pending.erase(it);
    }
    return context;
}

bool ClientChannel::on_customized_message(std::shared_ptr<CommMessage>&& frame,
                                          unsigned long long id, bool is_last) {
    std::shared_ptr<RequestContext> context;
    {
        std::unique_lock<std::recursive_mutex> lock(m_pending_mutex);
        auto it = m_pending.find(id);
        if (it == m_pending.end()) {
            auto kept = m_unregistered.find(id);
            if (kept != m_unregistered.end()) {
                // Its call is still on the split path's way to registration.
                kept->second.replies.emplace_back(std::move(frame), is_last);
                return true;
            }
            // The lock is released before logging and before on_wire_reply, which takes it again.
            lock.unlock();
            std::string name;
            if (frame && frame->message) {
                name = frame->message->GetTypeName();
            } else if (frame) {
                name = frame->type_name;
            }
            kel::util::unified_out::error_out(
                "[%p]ClientChannel::on_customized_message can not find %lld, message_name(%s), "
                "service_name(%s) maybe timeout already.",
                static_cast<void*>(this), static_cast<long long>(id), name.c_str(),
                m_service_name.c_str());
            m_tracing->finish_tracing(id, 7, "maybe timeout already");
            // Frees the wire when the unknown id was still the call on the wire, so held calls do
            // not wait forever behind a call that timed out.
            on_wire_reply(id);
            return false;
        }
        context = it->second;
        context->m_is_last = is_last;
        if (!is_last) {
            // A stream that has started is never timed out.
            context->m_has_timeout = false;
        } else {
            // Only the final reply removes the call; partial ones leave it pending for more.
            m_pending.erase(it);
        }
    }
    // Completed outside the lock, so a continuation may start new calls on this channel.
    complete_reply(context, std::move(frame), id, is_last);
    return true;
}

void ClientChannel::complete_reply(const std::shared_ptr<RequestContext>& context,
                                   std::shared_ptr<CommMessage>&& frame, uint64_t id,
                                   bool is_last) {
    // Partial replies neither free the wire nor settle the call.
    if (!is_last) {
        if (context->m_mode == 1) {
            context->on_partial_reply(std::move(frame));
        } else {
            context->m_promise.set_value_repeatable(true, std::move(frame));
        }
        return;
    }

    // The wire is freed before the continuation runs, so the next held call goes out first.
    on_wire_reply(id);
    // The call's tracing key sits in thread-local storage only while its promise runs, so
    // continuations that start calls inherit it; it is cleared right after.
    local_thread::tls.tracing_key = m_tracing->get_tracing_key(id);
    context->m_promise.set_value_repeatable(false, std::move(frame));
    local_thread::tls.tracing_key.clear();
    if (m_owner != nullptr) {
        m_owner->on_calls_settled(m_endpoint, 1);
    }
    if (const std::shared_ptr<metrics::Metrics>& registry = m_runtime->metrics(); registry) {
        // Both times are taken in microseconds; a start later than now, after a clock change,
        // counts as zero delay.
        const uint64_t now_us = kel::util::Timestamp::local() / 1000;
        const uint64_t start_us = context->m_start.total() / 1000;
        registry->increment_delay_time(m_service_name, context->m_method_name,
                                       now_us > start_us ? now_us - start_us : 0, false);
    }
    m_tracing->finish_tracing(id, 0, std::string());
}

bool ClientChannel::on_customized_message(std::shared_ptr<google::protobuf::Message> message,
                                          unsigned long long id, bool is_last) {
    return on_customized_message(std::make_shared<CommMessage>(std::move(message)), id, is_last);
}

// Called with a context from handle_frame, which already matched the frame; without one it matches
// the frame itself, by the same rule as handle_frame.
bool ClientChannel::on_stream_message(std::shared_ptr<CommMessage>&& frame,
                                      std::shared_ptr<RequestContext> context) {
    bool completed = true;
    if (!context) {
        completed = !m_codec || m_codec->is_completed(frame);
        context = get_latest_context(completed);
    }
    if (!context) {
        return false;
    }
    if (m_owner != nullptr) {
        m_owner->on_calls_settled(m_endpoint, 1);
    }
    if (!completed) {
        context->m_promise.set_value_repeatable(true, std::move(frame));
        return true;
    }
    const uint64_t id = context->m_id;
    context->m_promise.set_value_repeatable(false, std::move(frame));
    m_tracing->finish_tracing(id, 0, std::string());
    on_wire_reply(id);
    return true;
}

bool ClientChannel::on_push_message(std::shared_ptr<CommMessage>&& frame, const MetaData& meta) {
    if (meta.is_auth()) {
        if (m_owner != nullptr) {
            // Slots are numbered from 1, so the channel reports its m_index_seq plus one to the
            // owner's login handling; the push counts as handled even without an owner.
            m_owner->on_notify_auth_message(std::move(frame), m_endpoint, m_index_seq + 1,
                                            shared_from_this());
        }
        return true;
    }
    const std::string& topic = meta.method_name();
    // Topic pushes are only passed on when the runtime has a server.
    if (!m_runtime->has_server()) {
        return false;
    }
    if (topic.empty()) {
        KEL_LOG_WARN << "on_push_message failed, because topic is empty, service_name: "
                     << m_service_name;
        return false;
    }
    if (is_endpoint_push(topic) && m_service_name != DefaultNsClient::kNameService) {
        // Endpoint changes redirect the server's clients: only the name
        // service's own channels may push them.
        KEL_LOG_WARN << "endpoint push refused: topic " << topic << " came on a channel of ["
                     << m_service_name << "], not of the name service";
        return false;
    }
    int result = 0;
    if (!frame || !frame->message) {
        // A frame without a decoded message goes to the runtime as a whole frame; one with a
        // message is turned back into bytes by the codec and multicast as raw data.
        result = m_runtime->on_multicast_comm(topic, std::move(frame));
    } else {
        kel::util::Buffer bytes = m_codec ? m_codec->get_push_data(frame) : kel::util::Buffer();
        if (bytes.empty()) {
            KEL_LOG_WARN << "on_push_message failed, because bytes is empty, topic: " << topic;
            return false;
        }
        result = m_runtime->on_multicast_data(topic, meta.method_suffix(), std::string(),
                                                bytes.read_addr(), bytes.readable_size(), false);
    }
    // A multicast failure is only logged; the push still counts as handled.
    if (result == -1) {
        kel::util::unified_out::warning_out("on_push_message failed, topic_name: %s",
                                            topic.c_str());
    }
    return true;
}

// Runs on the sweep's loop under the SweepGuard. Due calls are collected under the lock and failed
// after it, each with a Timeout error.
void ClientChannel::check_pending_timeout() {
    const uint64_t now = kel::util::Timestamp::local();
    std::vector<std::shared_ptr<RequestContext>> due;
    {
        std::lock_guard<std::recursive_mutex> lock(m_pending_mutex);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            const std::shared_ptr<RequestContext>& context = it->second;
            // Calls without a time-out, such as started streams, are skipped without stopping the
            // scan.
            if (!context->m_has_timeout) {
                ++it;
                continue;
            }
            // Start and now are nanoseconds and the time-out milliseconds: a call started at
            // 5000000000 with a time-out of 3000 is due from 8000000000.
            const uint64_t deadline =
                context->m_start.total() + static_cast<uint64_t>(context->m_timeout) * 1000000ULL;
            // The scan runs in id order and stops at the first call not yet due, so a later call
            // is examined only once every earlier call with a time-out is due.
            if (deadline > now) {
                break;
            }
            // A due call has never seen a reply: a partial reply clears its
            // time-out, the final one removes it.
            kel::util::unified_out::warning_out(
                "timeout, checkout for pending call id: %lld, %s, %s, method_name.(%s)",
                static_cast<long long>(it->first), get_stamps(now / 1000000).c_str(),
                get_stamps(context->m_start.total() / 1000000).c_str(),
                context->m_method_name.c_str());
            due.push_back(context);
            it = m_pending.erase(it);
        }
        // Split-path calls never registered (their bytes were never handed
        // back) are forgotten once their time-out has passed.
        for (auto it = m_unregistered.begin(); it != m_unregistered.end();) {
            const uint64_t deadline =
                it->second.start.total() + static_cast<uint64_t>(it->second.timeout) * 1000000ULL;
            // Their replies, if any, are dropped with them; a late message_encode_send_helper then
            // finds no entry and registers the call as new.
            it = deadline <= now ? m_unregistered.erase(it) : std::next(it);
        }
    }
    if (due.empty()) {
        return;
    }
    std::shared_ptr<rpc_client_session> session = m_session.lock();
    // The owner is told only while the connection exists.
    if (session && m_owner != nullptr) {
        m_owner->on_calls_timed_out(m_endpoint, static_cast<int>(due.size()));
    }
    // Completing a call runs its continuation, which may even release this
    // channel: from here on only locals are used.
    const bool orderly = m_codec && m_codec->is_send_orderly();
    const std::string service_name = m_service_name;
    std::shared_ptr<tracing::consumer> tracer = m_tracing;
    std::shared_ptr<metrics::Metrics> registry = m_runtime->metrics();
    for (const auto& context : due) {
        char text[128];
        std::snprintf(text, sizeof(text), "method_name:(%s) id:(%llu)",
                      context->m_method_name.c_str(),
                      static_cast<unsigned long long>(context->m_id));
        // The first argument true, as on every failure in this file, while only a final reply
        // passes false.
        context->m_promise.set_value_repeatable(true, error_of(Timeout, text));
        if (registry) {
            registry->increment_timeout_num(service_name, context->m_method_name, false);
        }
        tracer->finish_tracing(context->m_id, 7, "maybe timeout already");
    }
    if (session && orderly) {
        // Replies of this protocol can no longer be matched in order.
        session->wrap_disconnect(0, false);
    }
}

// Counts a failed call of `method` when the runtime keeps metrics.
void ClientChannel::count_failed(const std::string& method) {
    if (const std::shared_ptr<metrics::Metrics>& registry = m_runtime->metrics(); registry) {
        registry->increment_failed_num(m_service_name, method, false);
    }
}

// Ends the channel: the sweep is stopped, every pending call fails with ConnectionLost, and held,
// unregistered and wire state are cleared so no held bytes are ever sent.
void ClientChannel::on_destroy() {
    cancel_sweep();
    size_t n = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_pending_mutex);
        // Taken out first: a continuation may start a new call on this
        // channel while the old ones are failed.
        std::map<uint64_t, std::shared_ptr<RequestContext>> pending;
        pending.swap(m_pending);
        m_held.clear();
        m_on_wire = 0;
        m_busy = false;
        m_unregistered.clear();
        n = pending.size();
        // Promises are completed while m_pending_mutex is held; it is recursive, so a continuation
        // starting a call on this channel from the same thread re-enters it and lands in the fresh
        // empty map.
        for (auto& entry : pending) {
            const std::shared_ptr<RequestContext>& context = entry.second;
            kel::util::stream text;
            text << "pending call dropped as the channel is destroyed, id:" << entry.first << " "
                 << m_service_name << ":" << context->m_method_name;
            count_failed(context->m_method_name);
            context->m_promise.set_value_repeatable(true,
                                                    error_of(ConnectionLost, text.to_string()));
            m_tracing->finish_tracing(entry.first, 3, text.to_string());
        }
    }
    // The owner settles all dropped calls in one step, after the lock is released.
    if (n > 0 && m_owner != nullptr) {
        m_owner->on_calls_settled(m_endpoint, static_cast<int>(n));
    }
}

}  // namespace rpc
}  // namespace kel
