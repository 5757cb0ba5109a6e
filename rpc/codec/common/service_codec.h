#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "core/buffer/buffer.h"
#include "rpc/codec/common/codec_context.h"
#include "net/base/packet_limit.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_meta.pb.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace kel {
namespace rpc {

class ServiceChannel;

// Base of the service-side codecs: one per accepted connection, owned by its
// ServiceChannel through a shared pointer. A concrete codec binds the four
// function members to its conversions in its constructor; the channel and the
// codec call them directly (an empty one throws std::bad_function_call).
// Called by the threads that serve the channel (its I/O thread and workers),
// without a lock; the settings are made before the codec is used.
class ServiceCodec {
public:
    // `context.runtime` null takes RuntimeContext::default_context().
    explicit ServiceCodec(const ServiceCodecContext& context);
    // A codec made by a codec library's "generate_codec", which knows no
    // channel: the factory hands it the channel's context afterwards.
    ServiceCodec() : ServiceCodec(ServiceCodecContext()) {}
    virtual ~ServiceCodec() = default;

    ServiceCodec(const ServiceCodec&) = delete;
    ServiceCodec& operator=(const ServiceCodec&) = delete;

    // Fills `meta` from a received request frame; `service` is the full name
    // of the channel's service. Throws kel_exception for a frame that is not a
    // request of this service.
    virtual void get_meta_data(std::shared_ptr<CommMessage>&& frame, const std::string& service,
                               MetaData& meta) = 0;
    // Base: throws kel_exception 9 "frame_to_relay failed".
    virtual void frame_to_relay(std::shared_ptr<CommMessage> frame, RpcRelayReq* relay);
    // The body bytes of the reply to the request `meta` describes.
    virtual kel::util::Buffer generate_response(std::shared_ptr<google::protobuf::Message> response,
                                                const MetaData& meta) = 0;
    virtual kel::util::Buffer generate_error(const MetaData& meta, int code, const std::string& text) = 0;
    // generate_response's bytes written into `frame` after `headroom` free
    // bytes (for a session that frames them in place, without a copy).
    // Base: false, nothing written (the caller uses generate_response).
    virtual bool generate_response_frame(std::shared_ptr<google::protobuf::Message> response, const MetaData& meta,
                                         std::size_t headroom, std::string& frame);
    // Base: an empty buffer (a protocol without pushes).
    virtual kel::util::Buffer generate_push(const std::string& topic, const std::string& suffix,
                                            std::shared_ptr<google::protobuf::Message> msg);
    // The frame's body was decoded (f2m) and is read no more; a codec may
    // keep its storage for reuse. Base: nothing.
    virtual void release_body(CommMessage& frame);
    // b2f of a received frame body that the caller hands over: `bytes` from
    // `offset` on. A codec whose frame can keep its body in those bytes may
    // take them (`bytes` is left empty, the frame owns them). Base: b2f,
    // `bytes` untouched.
    virtual std::shared_ptr<CommMessage> b2f_taking(std::string& bytes, std::size_t offset);
    // Base: nothing.
    virtual void set_custom_behavior(const std::shared_ptr<google::protobuf::Message>& behavior);
    // Base: stores the limit.
    virtual void set_packet_max_length(std::size_t max);

    // Takes the channel, connection, frame limit and runtime of `context`.
    void set_context(const ServiceCodecContext& context);

    // See `stream_mode`; the channel takes it over when it makes the codec.
    bool is_stream_mode() const { return stream_mode; }
    void set_verbose_log(bool verbose_on, bool reduced_on) {
        verbose = verbose_on;
        reduced = reduced_on;
    }
    void set_encryption_type(EncryptionType type) { encryption_type = type; }

    // One received frame body to a frame, which refers to none of the bytes
    // once b2f returned.
    std::function<std::shared_ptr<CommMessage>(const char* data, std::size_t len)> b2f;
    // A frame to the caller's message (the method's request).
    std::function<void(std::shared_ptr<CommMessage> frame, google::protobuf::Message& out)> f2m;
    // A frame to the body bytes to send.
    std::function<kel::util::Buffer(std::shared_ptr<CommMessage> frame)> f2b;
    // Writes `msg` into the envelope of a frame under construction; false
    // when `msg` cannot be serialised.
    std::function<bool(const google::protobuf::Message* msg, std::shared_ptr<google::protobuf::Message> envelope)>
        m2f;

protected:
    // Log every message sent and received.
    bool verbose = false;
    // Shortened verbose lines.
    bool reduced = false;
    // Default body encryption of this connection.
    EncryptionType encryption_type = kEncryptionUndefined;
    // The owning channel; not owned.
    ServiceChannel* channel;
    // The channel's connection; null without one.
    rpc_server_session* session;
    // Sets the frame limit of the connection's unpacker; may be empty.
    std::function<void(std::size_t)> limit_frame_length;
    // Server name and verbose pool; never null.
    std::shared_ptr<RuntimeContext> runtime;
    // Longest frame this connection accepts.
    std::size_t packet_max_length = kel::net::kDefaultPacketMaxLength;
    // The codec cuts its own frames from the byte stream (HTTP/2): the
    // channel hands it every byte and keeps what is left.
    bool stream_mode = false;
};

}  // namespace rpc
}  // namespace kel
