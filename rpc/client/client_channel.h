#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>

#include "core/buffer/buffer.h"
#include "core/future/future.h"
#include "core/log/log.h"
#include "core/string/string_view.h"
#include "core/time/timestamp.h"
#include "core/timer/timer_manager.h"
#include "rpc/client/channel_owner.h"
#include "rpc/codec/common/client_codec.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_meta.pb.h"
#include "rpc/protocol/rpc_options.pb.h"
#include "rpc/rpc_exception.h"
#include "rpc/transports/rpc_session.h"

namespace kel {
namespace util {
class EventLoop;
}  // namespace util

namespace rpc {

class Client;
class RuntimeContext;
class ServiceBase;
namespace tracing {
class consumer;
}  // namespace tracing

// One connection of a Client to one endpoint (or, as the base of ClientStub,
// the in-process channel of a client built over a local service). Owns the
// connection's client codec and the table of pending calls keyed by request
// id; encodes and sends requests, matches replies, stream frames and pushes
// to their calls, fails calls that are due every 200 ms and fails every
// pending call when the connection goes away.
//
// Shared by its ChannelManager slot and its session's user data; holds the
// session weakly. Senders run on callers' threads; on_data, get_meta_data and
// get_latest_context on the session's I/O thread; the reply handlers where
// the client dispatches them (a pool worker or the I/O thread); the sweep on
// an event loop of the server; on_destroy on the thread reporting the
// disconnect. The pending mutex guards the pending map only; the orderly
// mutex is taken before it, never after it.
class ClientChannel : public std::enable_shared_from_this<ClientChannel> {
public:
    // One pending call that expects a reply. Held by shared pointer in the
    // pending map and by the reply path while it completes the promise.
    class RequestContext {
    public:
        RequestContext();
        virtual ~RequestContext();

        RequestContext(const RequestContext&) = delete;
        RequestContext& operator=(const RequestContext&) = delete;

        // Non-final reply frames of a context in mode 1; nothing here.
        virtual void on_partial_reply(std::shared_ptr<CommMessage> frame);

        // Completed with the reply frame, each partial frame, or a failure.
        kel::Promise<std::shared_ptr<CommMessage>> m_promise;
        // Local wall clock at creation: base of the time-out and the delay.
        kel::util::LocalTimestamp m_start;
        // 0: every non-final frame completes the promise; 1: on_partial_reply.
        int m_mode = 0;
        uint64_t m_id = 0;
        // The encoded request, kept back on a ping-pong channel while another
        // request is in flight.
        kel::util::Buffer m_buffer;
        std::string m_method_name;
        bool m_has_timeout = true;
        int m_timeout = 0;
        bool m_is_last = true;
    };

    // The context of a typed call: adds the response object that the
    // decode step fills.
    template <typename Rsp>
    class RequestContextOne : public RequestContext {
    public:
        ~RequestContextOne() override { m_response.reset(); }
        std::shared_ptr<Rsp> m_response;
    };

    // Interval of the time-out sweep in milliseconds.
    static constexpr int kSweepIntervalMs = 200;

    // A channel of `client` over `session`: bound to it, endpoint copied.
    ClientChannel(const std::shared_ptr<rpc_client_session>& session, Client* client);
    // A channel without session (the in-process stub).
    explicit ClientChannel(Client* client);
    virtual ~ClientChannel();

    ClientChannel(const ClientChannel&) = delete;
    ClientChannel& operator=(const ClientChannel&) = delete;

    // --- set-up (the client, on the session's I/O thread) ---------------------
    // Makes the codec of `protocol` (the default one for the dynamic
    // protocol), then passes it the time-out, log and encryption settings.
    // Moves the channel to another runtime (its sweep to a loop of it);
    // before the channel's first call, from the thread that owns it.
    void use_runtime(std::shared_ptr<RuntimeContext> runtime);
    const std::shared_ptr<RuntimeContext>& runtime() const { return m_runtime; }
    void set_protocol(ProtocolType protocol, bool verbose, bool reduce, EncryptionType type);
    void set_timeout(int ms);
    int timeout() const { return m_timeout; }
    void set_open_tracing(bool open, bool verbose);
    void set_stream_mode(bool on) { m_stream_mode = on; }
    bool is_stream_mode() const { return m_stream_mode; }
    void set_index_seq(int index) { m_index_seq = index; }
    int index_seq() const { return m_index_seq; }
    void set_certified(bool certified) { m_certified.store(certified); }
    bool is_certified() const { return m_certified.load(); }
    // The login of a channel to a peer that requires one: none (no login
    // needed, or no authenticator to run it), running (calls wait for its
    // end), failed (the next call starts it again). Changed by the client
    // under its channel-managers mutex; read there and by the receive path.
    enum class Login { kNone, kRunning, kFailed };
    void set_login(Login state) { m_login.store(state); }
    Login login() const { return m_login.load(); }
    void set_context(std::shared_ptr<void> context) { m_context = std::move(context); }
    const std::shared_ptr<void>& context() const { return m_context; }
    const std::shared_ptr<tracing::consumer>& tracing_consumer() const { return m_tracing; }

    // --- state ---------------------------------------------------------------------
    // The session while it lives, else null; use at once.
    rpc_client_session* connection() const;
    // What this channel hands a codec made for it: itself, its connection
    // and its runtime.
    ClientCodecContext codec_context();
    // The session while it lives (a strong reference), else empty.
    std::shared_ptr<rpc_client_session> session() const { return m_session.lock(); }
    bool is_bound_to_session() const { return m_bound_to_session; }
    const Endpoint& endpoint() const { return m_endpoint; }
    const std::string& service_name() const { return m_service_name; }
    ServiceBase* local_service() const { return m_service; }
    Client* client() const { return m_client; }
    const std::shared_ptr<ClientCodec>& codec() const { return m_codec; }
    size_t pending_count();

    // --- typed calls ---------------------------------------------------------------
    // Refuses (code 3) a session-bound channel whose session is gone.
    template <typename Rsp, typename Req>
    kel::Future<kel::Try<Rsp>> invoke(const kel::util::string_view& method,
                                      const std::shared_ptr<Req>& request, const Option& option);
    // Registers the call's context with its time-out, encodes and sends; the
    // future of the decoded reply (Rsp void: completed once sent).
    template <typename Rsp, typename Req>
    kel::Future<kel::Try<Rsp>> inner_invoke(const kel::util::string_view& method,
                                            const std::shared_ptr<Req>& request,
                                            const Option& option);
    // Decodes one reply frame of a protobuf (or, with `relay`, RpcRelay)
    // response into `response` and moves the result out of it.
    template <typename Rsp>
    kel::Try<Rsp> inner_fut_invoke(Rsp* response, bool relay, std::shared_ptr<CommMessage>&& frame);

    // --- encoding and sending -----------------------------------------------------
    // With `id`: counts the call, takes the tracing key, a fresh id and a
    // trace; without it only a fresh id and no tracing key.
    kel::util::Buffer message_to_bytes_encoder(std::string&& method, const Option& option,
                                               std::shared_ptr<CommMessage> request, uint64_t& id);
    kel::util::Buffer message_to_bytes_encoder(std::string&& method, const Option& option,
                                               std::shared_ptr<google::protobuf::Message> request,
                                               uint64_t& id);
    kel::util::Buffer message_to_bytes_encoder(std::string&& method, const Option& option,
                                               std::shared_ptr<CommMessage> request);
    kel::util::Buffer message_to_bytes_encoder(std::string&& method, const Option& option,
                                               std::shared_ptr<google::protobuf::Message> request);

    // Encodes, registers `context` (null: nothing) under the new id, sends.
    // False with `error` filled when nothing could be handed to the session.
    template <typename T>
    bool message_encode_send(const std::string& method, const Option& option,
                             std::shared_ptr<T> request, std::string& error,
                             std::shared_ptr<RequestContext> context);
    bool message_encode_send_helper(const std::string& method, kel::util::Buffer&& bytes,
                                    std::string& error, std::shared_ptr<RequestContext> context);
    // What the typed calls use: under the orderly mutex for send-orderly
    // codecs; the stub through its virtual senders.
    bool message_encode_send_orderly(const std::string& method, const Option& option,
                                     std::shared_ptr<google::protobuf::Message> request,
                                     std::string& error, std::shared_ptr<RequestContext> context);
    bool message_encode_send_orderly(const std::string& method, const Option& option,
                                     std::shared_ptr<CommMessage> request, std::string& error,
                                     std::shared_ptr<RequestContext> context);
    // Ping-pong codecs: the wire is free (a reply came, or a send failed):
    // sends the oldest held call, or marks the wire idle when none is held.
    void send_latest_message();

    // The send step every call takes (the named senders above lead here):
    // one look at the session, one encode (counted, traced and registered
    // under a fresh id when `context` is given), then the hand-off to the
    // session. On the caller's thread, under the orderly mutex when the
    // codec is send-orderly.
    bool send_request(const std::string& method, const Option& option,
                      std::shared_ptr<CommMessage> request, std::string& error,
                      std::shared_ptr<RequestContext> context);

    // Senders of the in-process stub; here they only fail.
    virtual bool message_encode_send_pb(const std::string& method, const Option& option,
                                        std::shared_ptr<google::protobuf::Message> request,
                                        std::string& error,
                                        std::shared_ptr<RequestContext> context);
    virtual bool message_encode_send_comm(const std::string& method, const Option& option,
                                          std::shared_ptr<CommMessage> request, std::string& error,
                                          std::shared_ptr<RequestContext> context);

    // --- receiving (the client's receive path) -----------------------------------
    // The codec's b2f on the bytes; null while no frame is complete.
    // The reply path, on the session's I/O thread: cuts and decodes the
    // frames of `data`, matches each to its pending call and completes it by
    // the reply rule (blocked calls on the runtime's blocked pool, others and
    // pushes on the owner's reply pool, else inline); a frame that cannot be
    // decoded closes the session after 1000 ms.
    void on_receive(rpc_client_session* session, const char* data, size_t length);
    std::shared_ptr<CommMessage> on_data(const char* data, size_t length);
    bool get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta);
    // The pending call with the smallest id (removed with `erase`); null
    // when none is pending.
    std::shared_ptr<RequestContext> get_latest_context(bool erase);
    // A reply by id: partial frames complete the promise repeatedly, the
    // last one once and removes the call. False for an unknown id.
    bool on_customized_message(std::shared_ptr<CommMessage>&& frame, unsigned long long id,
                               bool is_last);
    bool on_customized_message(std::shared_ptr<google::protobuf::Message> message,
                               unsigned long long id, bool is_last);
    // A reply without id, to `context` or to the oldest pending call.
    bool on_stream_message(std::shared_ptr<CommMessage>&& frame,
                           std::shared_ptr<RequestContext> context);
    // A server push: authentication frames to the client, topics to the
    // server's topic routing.
    bool on_push_message(std::shared_ptr<CommMessage>&& frame, const MetaData& meta);

    // --- life cycle ------------------------------------------------------------------
    // Fails the due calls with code 7 (run by the sweep every 200 ms).
    void check_pending_timeout();
    // Stops the sweep and fails every pending call with code 3. Idempotent.
    void on_destroy();

protected:
    // The sweep's road back to its channel: cleared when the channel goes,
    // so a sweep never runs on a destroyed channel.
    struct SweepGuard {
        std::recursive_mutex mutex;
        ClientChannel* channel = nullptr;
    };

    void init_common(Client* client);
    // The one encode step: a fresh id from the codec and its request
    // bytes; with `id`, the call is also counted, traced and its id stored.
    // With `early`, that call is registered under its id before the codec
    // runs (for codecs that write the request themselves). With `frame`
    // (and a headroom above 0) the codec may write the bytes there instead,
    // after `headroom` free bytes, for the session to frame in place: then
    // the returned buffer is empty and `frame` is longer than the headroom.
    kel::util::Buffer encode_request(const std::string& method, const Option& option,
                                     std::shared_ptr<CommMessage> request, uint64_t* id,
                                     const std::shared_ptr<RequestContext>* early = nullptr,
                                     std::size_t headroom = 0, std::string* frame = nullptr);
    // Registers `context` (null: nothing; `registered`: done already) and
    // hands `bytes` to `session` (null: gone); false with `error` filled
    // when nothing was sent. With `frame` (as encode_request made it) the
    // frame goes instead of `bytes`.
    bool send_bytes(rpc_client_session* session, const std::string& method,
                    kel::util::Buffer&& bytes, std::string& error,
                    std::shared_ptr<RequestContext> context, bool registered = false,
                    std::string* frame = nullptr, std::size_t headroom = 0);
    // One decoded frame: a reply to its pending call, or a push.
    void handle_frame(std::shared_ptr<CommMessage>&& frame, bool& finished);
    // Runs `task` by the reply rule for request id `id`.
    template <typename Task>
    void dispatch_reply(uint64_t id, Task&& task);
    // Schedules the time-out sweep on a loop of the runtime.
    void arm_sweep();
    void cancel_sweep();
    void count_failed(const std::string& method);
    // Fails a queued ping-pong call whose bytes could not be sent.
    void fail_context(const std::shared_ptr<RequestContext>& context, ErrorCode code,
                      const std::string& text);
    // Ping-pong codecs: a reply for `id` came (known or not); the next held
    // call goes out only when `id` is the call on the wire.
    void on_wire_reply(uint64_t id);
    // The final steps of a reply by id to its (already looked up) call.
    void complete_reply(const std::shared_ptr<RequestContext>& context,
                        std::shared_ptr<CommMessage>&& frame, uint64_t id, bool is_last);

    bool m_bound_to_session = false;
    Endpoint m_endpoint;
    int m_index_seq = 0;
    std::weak_ptr<rpc_client_session> m_session;
    Client* m_client = nullptr;
    // The client as the channel sees it; null for a channel without one.
    ChannelOwner* m_owner = nullptr;
    std::string m_service_name;
    ServiceBase* m_service = nullptr;
    std::shared_ptr<void> m_context;
    std::recursive_mutex m_pending_mutex;
    std::map<uint64_t, std::shared_ptr<RequestContext>> m_pending;
    std::mutex m_timer_mutex;
    kel::util::TimerId m_sweep_timer;
    std::shared_ptr<ClientCodec> m_codec;
    bool m_is_stub = false;
    int m_timeout = 1;
    // The loop that runs the sweep; weak, since the server's event pool may
    // go before the channel does.
    std::weak_ptr<kel::util::EventLoop> m_sweep_loop;
    bool m_stream_mode = false;
    std::atomic<bool> m_certified{false};
    std::atomic<Login> m_login{Login::kNone};
    std::recursive_mutex m_orderly_mutex;
    std::shared_ptr<tracing::consumer> m_tracing;
    // Ping-pong codecs, all under the pending mutex: whether a request is
    // on the wire and the id of its call (0 once that call was answered,
    // timed out or failed), and the calls held back meanwhile, oldest first
    // (the order they were made in, which is the order the codec expects
    // their replies in). A held call leaves the queue when it is sent.
    bool m_busy = false;
    uint64_t m_on_wire = 0;
    std::deque<std::shared_ptr<RequestContext>> m_held;
    // Calls encoded through the split path (message_to_bytes_encoder with an
    // id) by a codec that writes the request itself, not yet registered by
    // message_encode_send_helper: replies that arrive for them meanwhile are
    // kept here, by id, and handed to the call when it is registered.
    // Under the pending mutex; entries of calls never registered go when
    // their time-out has passed (the sweep).
    struct Unregistered {
        kel::util::LocalTimestamp start;
        int timeout = 0;
        std::vector<std::pair<std::shared_ptr<CommMessage>, bool>> replies;
    };
    std::map<uint64_t, Unregistered> m_unregistered;
    std::shared_ptr<SweepGuard> m_sweep_guard;
    // Metrics, loops and server hooks; never null.
    std::shared_ptr<RuntimeContext> m_runtime;
};

namespace detail {

// The three response kinds of a typed call.
template <typename Rsp>
constexpr bool is_frame_response_v = std::is_base_of<CommMessage, Rsp>::value;
template <typename Rsp>
constexpr bool is_relay_response_v = std::is_same<Rsp, RpcRelay>::value;

// The call's time-out: -1 never expires (3000 kept), 0 the channel's, below
// 100 counts as 3000.
inline int effective_timeout(int requested, int channel_default) {
    int t = requested == 0 ? channel_default : requested;
    return t < 100 ? 3000 : t;
}

}  // namespace detail

template <typename Rsp, typename Req>
kel::Future<kel::Try<Rsp>> ClientChannel::invoke(const kel::util::string_view& method,
                                                 const std::shared_ptr<Req>& request,
                                                 const Option& option) {
    if (m_bound_to_session) {
        std::shared_ptr<rpc_client_session> session = m_session.lock();
        if (!session) {
            return kel::make_exception_future<kel::Try<Rsp>>(
                kel_exception(ConnectionLost,
                              "connection lost: method [" + method.to_string() + "], service [" +
                                  m_service_name + "]",
                              true));
        }
    }
    return inner_invoke<Rsp, Req>(method, request, option);
}

template <typename Rsp, typename Req>
kel::Future<kel::Try<Rsp>> ClientChannel::inner_invoke(const kel::util::string_view& method,
                                                       const std::shared_ptr<Req>& request,
                                                       const Option& option) {
    static_assert(std::is_base_of<google::protobuf::Message, Req>::value ||
                      std::is_base_of<CommMessage, Req>::value,
                  "a request is a protobuf message or a frame");
    using RequestBase = std::conditional_t<std::is_base_of<CommMessage, Req>::value, CommMessage,
                                           google::protobuf::Message>;
    std::string error;
    auto send_failure = [&]() {
        if (m_service != nullptr) {
            return kel::make_exception_future<kel::Try<Rsp>>(kel_exception(
                NoSuchMethod,
                "method [" + method.to_string() + "], service [" + m_service_name + "]", true));
        }
        return kel::make_exception_future<kel::Try<Rsp>>(
            kel_exception(ConnectionReset, error, true));
    };

    if constexpr (std::is_void<Rsp>::value) {
        if (message_encode_send_orderly(method.to_string(), option,
                                        std::static_pointer_cast<RequestBase>(request), error,
                                        nullptr)) {
            return kel::make_ready_future(kel::Try<void>());
        }
        return send_failure();
    } else {
        auto context = std::make_shared<RequestContextOne<Rsp>>();
        kel::Future<std::shared_ptr<CommMessage>> frames = context->m_promise.get_future();
        context->m_response = std::make_shared<Rsp>();
        context->m_method_name.assign(method.data(), method.size());
        const int requested = option.timeout_interval();
        context->m_has_timeout = requested != -1;
        context->m_timeout = detail::effective_timeout(requested, m_timeout);

        std::shared_ptr<Rsp> response = context->m_response;
        constexpr bool relay = detail::is_relay_response_v<Rsp>;
        // Runs where the channel completes the call (a reply worker, the
        // sweep's loop, the disconnecting thread or the stub's pool).
        kel::Future<kel::Try<Rsp>> typed = frames.then(
            [this, response](kel::Try<std::shared_ptr<CommMessage>>&& result) -> kel::Try<Rsp> {
                try {
                    result.check();
                    std::shared_ptr<CommMessage> frame = std::move(result.value());
                    if constexpr (detail::is_frame_response_v<Rsp>) {
                        std::shared_ptr<Rsp> typed_frame = std::dynamic_pointer_cast<Rsp>(frame);
                        if (!typed_frame) {
                            throw kel_exception(DecodeFail,
                                                "reply frame is not of the response type", true);
                        }
                        *response = std::move(*typed_frame);
                        return kel::Try<Rsp>(std::move(*response));
                    } else {
                        return inner_fut_invoke<Rsp>(response.get(), relay, std::move(frame));
                    }
                } catch (...) {
                    return kel::Try<Rsp>(std::current_exception());
                }
            });

        // The context outlives the send: its method name serves both.
        const std::string& method_name = context->m_method_name;
        if (message_encode_send_orderly(method_name, option,
                                        std::static_pointer_cast<RequestBase>(request), error,
                                        context)) {
            return typed;
        }
        return send_failure();
    }
}

template <typename Rsp>
kel::Try<Rsp> ClientChannel::inner_fut_invoke(Rsp* response, bool relay,
                                              std::shared_ptr<CommMessage>&& frame) {
    if constexpr (detail::is_relay_response_v<Rsp>) {
        if (relay) {
            m_codec->frame_to_relay(frame, response);
            return kel::Try<Rsp>(std::move(*response));
        }
    }
    if (m_codec && m_codec->f2m) {
        m_codec->f2m(frame, *response);
        return kel::Try<Rsp>(std::move(*response));
    }
    google::protobuf::Message* payload = frame ? frame->message.get() : nullptr;
    if (payload == nullptr) {
        throw kel_exception(DecodeFail, "reply carries no message", true);
    }
    if (const auto* remote = dynamic_cast<const Error*>(payload)) {
        return kel::Try<Rsp>(std::make_exception_ptr(
            kel_exception(static_cast<ErrorCode>(remote->code()), remote->message(), true)));
    }
    if (payload != response) {
        // A payload of another type would be a type-mismatched copy.
        if (payload->GetDescriptor() != Rsp::descriptor()) {
            throw kel_exception(DecodeFail,
                                "reply type " + payload->GetTypeName() + " is not " +
                                    Rsp::descriptor()->full_name(),
                                true);
        }
        auto* typed_payload = static_cast<Rsp*>(payload);
        if (typed_payload->GetArena() == response->GetArena()) {
            response->Swap(typed_payload);
        } else {
            response->CopyFrom(*typed_payload);
        }
    }
    return kel::Try<Rsp>(std::move(*response));
}

template <typename T>
bool ClientChannel::message_encode_send(const std::string& method, const Option& option,
                                        std::shared_ptr<T> request, std::string& error,
                                        std::shared_ptr<RequestContext> context) {
    if constexpr (std::is_base_of<CommMessage, T>::value) {
        return send_request(method, option, std::move(request), error, std::move(context));
    } else {
        return send_request(method, option, std::make_shared<CommMessage>(std::move(request)),
                            error, std::move(context));
    }
}

}  // namespace rpc
}  // namespace kel
