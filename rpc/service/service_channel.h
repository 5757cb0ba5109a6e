#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "rpc/codec/common/comm_message.h"
#include "rpc/codec/common/service_codec.h"
#include "rpc/ext/flux.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_meta.pb.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace kel {
namespace rpc {

class AuthProvider;
class Closure;
class RuntimeContext;
class Service;
class rpc_server_session;
namespace tracing {
class provider;
}  // namespace tracing

// The id of the call a service channel is routing on the calling thread; 0
// while the thread routes none. Set before a call is dispatched, read by the
// error reply of a failed call.
extern thread_local uint64_t s_ctx_id;

// The server side of one accepted connection of a Service: its codec, the
// reading of each frame's metadata, the routing of the frame to a call of
// the service (or of its authentication provider) and every reply the
// connection sends: completions, pushes, error replies and overload refusals.
//
// Owned jointly by the service's channel map and by the session's user data
// (and by the closures of calls in progress), always through a shared
// pointer; it refers to the session weakly and to the service by a raw
// pointer (the service outlives its channels' use of it). Frames are routed
// on the session's I/O thread or on a worker of the service's pool; replies
// run on whichever thread completes a call. The channel takes no lock of its
// own: the session's send is thread-safe and the codec is set up before the
// first frame.
class ServiceChannel : public std::enable_shared_from_this<ServiceChannel> {
public:
    using MessagePtr = std::shared_ptr<google::protobuf::Message>;
    using FluxPtr = std::shared_ptr<Flux<MessagePtr>>;

    ServiceChannel(const std::shared_ptr<rpc_server_session>& session, Service* service);
    ~ServiceChannel();

    ServiceChannel(const ServiceChannel&) = delete;
    ServiceChannel& operator=(const ServiceChannel&) = delete;

    // The context the service hands every channel (its codec library).
    void set_context(std::shared_ptr<void> context) { m_context = std::move(context); }
    const std::shared_ptr<void>& get_context() const { return m_context; }
    std::shared_ptr<ServiceCodec>& get_codec() { return m_codec; }
    Service* service() const { return m_service; }
    // The session while it lives, else null.
    rpc_server_session* connection() const;
    // What this channel hands a codec made for it (by set_protocol, or by
    // whoever replaces the codec later): itself, its connection, its
    // context object, the unpacker's frame limit and the service's runtime.
    ServiceCodecContext codec_context();
    const std::shared_ptr<RuntimeContext>& runtime() const { return m_runtime; }
    // The peer address recorded when the channel was made.
    void get_remote_addr(std::string& ip, int& port) const;
    uint64_t session_id() const { return m_session_id; }
    // The service's endpoint as it was when the channel was made.
    const Endpoint& endpoint() const { return m_endpoint; }

    // In stream mode the codec keeps partial data and may yield several
    // frames per read (set by the HTTP/2 and gateway codecs).
    bool is_stream_mode() const { return m_stream_mode; }
    void set_stream_mode(bool stream_mode) { m_stream_mode = stream_mode; }
    bool is_ssl() const;
    bool is_dynamic() const;

    // Makes the codec once (none yet for the dynamic protocol) and applies
    // the settings to it; a codec once made is never replaced.
    void set_protocol(ProtocolType protocol, std::size_t packet_max_length, bool verbose,
                      bool reduce, EncryptionType encryption);

    // Gives the channel its own instance of the provider; an empty one does
    // nothing.
    void set_auth_provider(const std::shared_ptr<AuthProvider>& provider);
    // True without a provider, else once the provider is verified.
    bool is_verified() const;

    // The next complete frame of the bytes (empty when none is complete).
    std::shared_ptr<CommMessage> on_data(const char* data, std::size_t len);
    // The frame of a received frame body that the caller hands over:
    // `bytes` from `offset` on. The frame may take them (see
    // ServiceCodec::b2f_taking).
    std::shared_ptr<CommMessage> on_frame(std::string& bytes, std::size_t offset);

    // Reads the frame's metadata and routes it to a call; false when the
    // session is already gone. Errors of the metadata and of the call are
    // thrown to the caller (Service::on_message_noexcept).
    bool on_message(std::shared_ptr<CommMessage> frame);
    // Answers a frame refused by the overload gate with 204 "message is
    // overload"; false when the session is gone.
    bool on_message_overload(std::shared_ptr<CommMessage> frame);

    // The error reply of a failed call routed on this thread.
    void on_error(const std::exception& error, int code);

    // Completion functions bound into the calls' closures; each runs on the
    // thread that runs the closure.
    void on_serv_done(std::shared_ptr<MetaData> meta, MessagePtr response,
                      std::shared_ptr<Error> error);
    void on_serv_done_multi(std::shared_ptr<MetaData> meta, MessagePtr response,
                            std::shared_ptr<Error> error, std::shared_ptr<bool> last);
    void on_serv_done_flux(std::shared_ptr<MetaData> meta, FluxPtr flux,
                           std::shared_ptr<Error> error);
    // A message pushed to this connection; runs on the pushing thread.
    bool on_serv_push(const std::string& topic, const std::string& name, MessagePtr message);

    // Turn a frame into a call of the service's registry, of its relay
    // method or of the authentication provider (see service_invoke.cpp).
    // The frame's metadata is handed over too: it becomes the metadata the
    // call's closure keeps, so the caller reads it no more.
    bool invoke(std::shared_ptr<CommMessage> frame, std::shared_ptr<MetaData> meta);
    bool invoke_forward(std::shared_ptr<CommMessage> frame, std::shared_ptr<MetaData> meta);
    bool invoke_auth(std::shared_ptr<CommMessage> frame, std::shared_ptr<MetaData> meta);

    // Per thread: whether the call routed last on this thread has taken
    // over its frame's overload count (a closure with a release function
    // exists, or a one-way handler returned and gave the count back). The
    // service gives the count back itself only while this is false.
    static bool count_taken() { return s_count_taken; }
    static void reset_count_taken() { s_count_taken = false; }

private:
    // Finishes the call's tracing (on its last reply) and sends the reply or
    // the error; `caller` names the completion function in the warning.
    // Encodes one response and queues it on `session`: written in place
    // after the session's frame headroom when the session and the codec
    // can, else as generate_response's bytes.
    void send_response(rpc_server_session& session, const MessagePtr& response, const MetaData& meta);
    void send_done(const char* caller, MetaData& meta, const MessagePtr& response,
                   const Error& error, bool is_last);
    // Fills the closure's caller data and its disconnect function.
    void setup_closure(Closure& closure, const MetaData& meta) const;
    // Gives the frame's overload count to the closure's release function.
    void hand_count_to(Closure& closure) const;
    // Sends the bytes on the session; false when it is gone.
    bool send(const kel::util::Buffer& buffer) const;
    // Closes the connection 1000 ms later when the reply asks for it.
    void close_if_asked(const MetaData& meta) const;
    void record_delay(const std::string& method, uint64_t start_ns) const;

    static thread_local bool s_count_taken;

    std::shared_ptr<AuthProvider> m_auth_provider;
    std::weak_ptr<rpc_server_session> m_session;
    uint64_t m_session_id = 0;
    std::string m_remote_ip;
    int32_t m_remote_port = 0;
    Service* m_service;
    // The service's runtime (metrics, verbose settings, codec context).
    std::shared_ptr<RuntimeContext> m_runtime;
    std::shared_ptr<void> m_context;
    std::shared_ptr<ServiceCodec> m_codec;
    std::shared_ptr<tracing::provider> m_tracing;
    Endpoint m_endpoint;
    bool m_stream_mode = false;
};

}  // namespace rpc
}  // namespace kel
