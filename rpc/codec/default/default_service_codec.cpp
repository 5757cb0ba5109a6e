/*
 * Turns the framework's own protocol into frames and back on the service side, and builds its
 * replies. Incoming bytes go through frame_of, which tries the lighter parse that leaves a large
 * body undecoded before falling back to a full envelope parse. get_meta_data then reads the call's
 * meta from the Request, and f2m decodes the body once the call is served. Replies start from
 * response_head, which takes serialize, compress and encryption types from the request's meta.
 * Their bodies are written by m2f and serialized by f2b, or written straight into a framed buffer
 * by generate_response_frame.
 */
#include "rpc/codec/default/default_service_codec.h"

#include <limits>
#include <utility>

#include "core/buffer/block_cache.h"
#include "core/log/log.h"
#include "rpc/runtime_context.h"
#include "rpc/codec/default/default_conversions.h"
#include "rpc/rpc_exception.h"
#include "rpc/transports/rpc_session.h"

namespace kel {
namespace rpc {

DefaultServiceCodec::DefaultServiceCodec(const ServiceCodecContext& context) : ServiceCodec(context) {
    // b2f holds an OwnB2f naming this codec, so b2f_taking can tell whether b2f has since been
    // replaced by another function.
    b2f = OwnB2f{this};
    f2b = [this](std::shared_ptr<CommMessage> frame) { return inner_defined_f2b_codec(std::move(frame)); };
    f2m = [this](std::shared_ptr<CommMessage> frame, google::protobuf::Message& out) {
        inner_defined_f2m_codec(std::move(frame), out);
    };
    m2f = defined_m2f_response_codec;
}

std::shared_ptr<CommMessage> DefaultServiceCodec::inner_defined_b2f_codec(const char* data, std::size_t len) {
    return frame_of(data, len, nullptr);
}

std::shared_ptr<CommMessage> DefaultServiceCodec::b2f_taking(std::string& bytes, std::size_t offset) {
    const OwnB2f* own = b2f.target<OwnB2f>();
    // When b2f no longer is this codec's own, the base class's b2f_taking is used, so a replaced
    // b2f is never bypassed.
    if (own == nullptr || own->codec != this) {
        return ServiceCodec::b2f_taking(bytes, offset);
    }
    // The bytes' string is passed as owner, so a frame left with its body undecoded can take that
    // string rather than copy the body.
    return frame_of(bytes.data() + offset, bytes.size() - offset, &bytes);
}

std::shared_ptr<CommMessage> DefaultServiceCodec::frame_of(const char* data, std::size_t len, std::string* owner) {
    // Frames shorter than one cache block always take the full parse: only a large body gains from
    // being left undecoded.
    if (len >= kel::util::BlockCache::kMinBlock) {
        auto frame = std::make_shared<CommMessage>();
        // parse_request_leaving_body leaves the frame untouched when it refuses, so the fallback
        // below starts from a fresh parse.
        if (parse_request_leaving_body(data, len, verbose, encryption_type, owner, *frame)) {
            return frame;
        }
    }
    // expect_request is set, so a large request body read here lands in a block-cache block that
    // release_body gives back.
    return std::make_shared<CommMessage>(defined_b2f_codec(data, len, verbose, reduced, runtime.get(), true));
}

kel::util::Buffer DefaultServiceCodec::inner_defined_f2b_codec(std::shared_ptr<CommMessage> frame) {
    return define_f2b_codec(frame ? frame->message : nullptr, reduced, runtime.get());
}

void DefaultServiceCodec::inner_defined_f2m_codec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& out) {
    defined_f2m_codec(frame, out, serialize_type, encryption_type);
}

void DefaultServiceCodec::get_meta_data(std::shared_ptr<CommMessage>&& frame, const std::string& service,
                                        MetaData& meta) {
    // A frame without a RpcMessage (including a null frame) fails with DecodeFail before any field
    // of meta is written.
    const auto* rpc = frame ? dynamic_cast<const RpcMessage*>(frame->message.get()) : nullptr;
    if (rpc == nullptr) {
        throw kel_exception(DecodeFail, "kel::rpc::default frame with protocol not ok [" + service + "]");
    }
    if (!rpc->has_request()) {
        throw kel_exception(EmptyRequest, "Service [" + service + "]");
    }
    const Request& request = rpc->request();
    meta.set_id(request.id());
    // An empty text is cleared, not set: the same value without an allocation.
    if (request.method_name().empty()) {
        meta.clear_method_name();
    } else {
        meta.set_method_name(request.method_name());
    }
    if (request.tracing_key().empty()) {
        meta.clear_tracing_key();
    } else {
        meta.set_tracing_key(request.tracing_key());
    }
    if (request.authentication_data().empty()) {
        meta.clear_authentication_data();
    } else {
        meta.set_authentication_data(request.authentication_data());
    }
    if (request.service_name().empty()) {
        meta.clear_service_name();
    } else {
        meta.set_service_name(request.service_name());
    }
    // These four types are copied even when zero or undefined; response_head later decides the
    // fallbacks.
    meta.set_compress_type(rpc->compress_type());
    meta.set_serialize_type(rpc->serialize_type());
    meta.set_disable_verbose_log(rpc->disable_verbose_log());
    meta.set_encryption_type(rpc->encryption_type());
    // The service check runs only after meta is filled, so a caller catching NoSuchService still
    // has the request's id and tracing key. An empty service name in the request is accepted for
    // any service.
    if (!request.service_name().empty() && request.service_name() != service) {
        throw kel_exception(NoSuchService, request.service_name() + " got, but expect [" + service +
                                               "] method:" + request.method_name());
    }
}

std::shared_ptr<RpcMessage> DefaultServiceCodec::new_envelope(bool is_last) const {
    auto envelope = std::make_shared<RpcMessage>();
    envelope->set_pack_time(now_microseconds());
    envelope->set_from(runtime->server_name());
    envelope->set_is_last(is_last);
    return envelope;
}

std::shared_ptr<RpcMessage> DefaultServiceCodec::response_head(const MetaData& meta) const {
    std::shared_ptr<RpcMessage> envelope = new_envelope(meta.is_last());
    // The reply is logged only if this codec is verbose and the request did not disable logging.
    envelope->set_disable_verbose_log(meta.disable_verbose_log() || !verbose);
    envelope->set_serialize_type(meta.serialize_type() != kSerializeUndefined ? meta.serialize_type()
                                                                              : serialize_type);
    // The compress type is copied unchanged, with no fallback. Under type 0 or 5, encode_body
    // snappy-compresses only texts of 10240 bytes or more.
    envelope->set_compress_type(meta.compress_type());
    envelope->set_encryption_type(meta.encryption_type() != kEncryptionUndefined ? meta.encryption_type()
                                                                                 : encryption_type);
    Response* body = envelope->mutable_response();
    body->set_id(meta.id());
    if (!meta.tracing_key().empty()) {
        body->set_tracing_key(meta.tracing_key());
    }
    return envelope;
}

std::shared_ptr<RpcMessage> DefaultServiceCodec::response_envelope(
    const std::shared_ptr<google::protobuf::Message>& response, const MetaData& meta) {
    std::shared_ptr<RpcMessage> envelope = response_head(meta);
    // m2f reports success for a null response, so a null response yields an envelope whose
    // Response has no body.
    if (!m2f(response.get(), envelope)) {
        const std::string type = response ? response->GetTypeName() : std::string();
        KEL_LOG_ERROR << "serialize response failed, type: " << type << " id: " << meta.id();
        return nullptr;
    }
    return envelope;
}

kel::util::Buffer DefaultServiceCodec::generate_response(std::shared_ptr<google::protobuf::Message> response,
                                                         const MetaData& meta) {
    std::shared_ptr<RpcMessage> envelope = response_envelope(response, meta);
    if (!envelope) {
        // The caller still gets an answer: the failure as an error reply.
        const std::string type = response ? response->GetTypeName() : std::string();
        // The caller still gets bytes to send: an EncodeFail error reply carrying the request's
        // id.
        return generate_error(meta, EncodeFail, "serialize response failed: " + type);
    }
    return f2b(std::make_shared<CommMessage>(std::move(envelope)));
}

bool DefaultServiceCodec::generate_response_frame(std::shared_ptr<google::protobuf::Message> response,
                                                  const MetaData& meta, std::size_t headroom, std::string& frame) {
    std::shared_ptr<RpcMessage> envelope = response_head(meta);
    // The direct path is taken only for a reply that will not be logged, since a logged envelope
    // needs its body as a text of its own.
    if (response && envelope->disable_verbose_log()) {
        // A body snappy compresses goes straight into the frame (the
        // envelope is not logged, so it needs no text of its own).
        DeferredBody body;
        // The type name is set here because, when deferral succeeds, the body never passes through
        // m2f.
        envelope->mutable_response()->set_type_name(response->GetDescriptor()->full_name());
        if (defer_message_body(*response, *envelope, body)) {
            write_frame_with_body(*envelope, body, headroom, frame);
            return true;
        }
    }
    if (!m2f(response.get(), envelope)) {
        const std::string type = response ? response->GetTypeName() : std::string();
        KEL_LOG_ERROR << "serialize response failed, type: " << type << " id: " << meta.id();
        kel::util::Buffer error = generate_error(meta, EncodeFail, "serialize response failed: " + type);
        // The error reply gets the same headroom of free bytes as a normal frame. For example,
        // headroom 16 gives 16 NUL bytes followed by the error envelope. True is returned so the
        // caller sends it.
        frame.assign(headroom, '\0');
        frame.append(error.read_addr(), error.readable_size());
        return true;
    }
    return define_f2b_frame(envelope, reduced, runtime.get(), headroom, frame);
}

kel::util::Buffer DefaultServiceCodec::generate_error(const MetaData& meta, int code, const std::string& text) {
    std::shared_ptr<RpcMessage> envelope = new_envelope(true);
    envelope->set_disable_verbose_log(!verbose);
    envelope->set_serialize_type(meta.serialize_type() != kSerializeUndefined ? meta.serialize_type()
                                                                              : serialize_type);
    // Error replies ignore the request's compress and encryption types; only the serialize type
    // follows the request.
    envelope->set_compress_type(kCompressUndefined);
    envelope->set_encryption_type(kEncryptionUndefined);
    Response* body = envelope->mutable_response();
    // The maximum uint64 id marks a meta with no known request id, and then the Response carries
    // no id.
    if (meta.id() != std::numeric_limits<uint64_t>::max()) {
        body->set_id(meta.id());
    }
    if (!meta.tracing_key().empty()) {
        body->set_tracing_key(meta.tracing_key());
    }
    Error* error = body->mutable_error();
    error->set_code(code);
    error->set_message(text);
    m2f(nullptr, envelope);
    return f2b(std::make_shared<CommMessage>(std::move(envelope)));
}

kel::util::Buffer DefaultServiceCodec::generate_push(const std::string& topic, const std::string& suffix,
                                                     std::shared_ptr<google::protobuf::Message> msg) {
    std::shared_ptr<RpcMessage> envelope = new_envelope(true);
    envelope->set_disable_verbose_log(!verbose);
    envelope->set_serialize_type(serialize_type);
    envelope->set_compress_type(kCompressUndefined);
    envelope->set_encryption_type(kEncryptionUndefined);
    envelope->mutable_response();
    // On failure the push yields an empty Buffer rather than an error frame, since a push has no
    // caller to answer.
    if (!m2f(msg.get(), envelope)) {
        KEL_LOG_ERROR << "serialize push failed, topic: " << topic << " type: " << msg->GetTypeName();
        return kel::util::Buffer();
    }
    // The topic name and suffix are set only after the body is encoded, so a failed push leaves
    // the envelope incomplete but unsent.
    envelope->set_push_topic_name(topic);
    envelope->set_push_topic_suffix(suffix);
    return f2b(std::make_shared<CommMessage>(std::move(envelope)));
}

void DefaultServiceCodec::release_body(CommMessage& frame) {
    release_request_body(frame);
}

void DefaultServiceCodec::set_packet_max_length(std::size_t max) {
    // The base class's limit is always updated first; the frame-length limit below is only extra.
    ServiceCodec::set_packet_max_length(max);
    if (session == nullptr) {
        return;
    }
    const int type = session->get_communication_type();
    // Only TCP, SSL and UDS sessions forward the new maximum to limit_frame_length. Other
    // communication types, and a codec with no session, keep only the base limit.
    if (type == kCommunicationTcp || type == kCommunicationSsl || type == kCommunicationUds) {
        if (limit_frame_length) {
            limit_frame_length(max);
        }
    }
}

}  // namespace rpc
}  // namespace kel
