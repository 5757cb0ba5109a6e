/*
 * Client half of the default protocol: the constructor wires the codec's b2f, f2b, f2m and m2f
 * hooks to the shared conversions, and request_envelope builds every outgoing RpcMessage. The
 * envelope's header comes from the Option, falling back to the codec's defaults. Its body is
 * written by m2f or, when a DeferredBody is supplied and the body qualifies, left as pieces for
 * write_frame_with_body. Incoming bytes first try a parse that decompresses a large snappy reply
 * into frame->decoded_body, then fall back to a full parse. frame_to_relay may move body storage
 * out of the frame, so a frame is spent after it.
 */
#include "rpc/codec/default/default_client_codec.h"

#include <utility>

#include "core/buffer/block_cache.h"
#include "core/log/log.h"
#include "rpc/runtime_context.h"
#include "rpc/codec/default/default_conversions.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {

namespace {

// Null for a null frame or a message that is not an RpcMessage, which callers treat as "not an
// envelope of this protocol".
const RpcMessage* envelope_of(const std::shared_ptr<CommMessage>& frame) {
    return frame ? dynamic_cast<const RpcMessage*>(frame->message.get()) : nullptr;
}

}  // namespace

DefaultClientCodec::DefaultClientCodec(const ClientCodecContext& context) : ClientCodec(context) {
    name = "defalut";
    // The hooks capture this, so they must not be called after the codec is destroyed.
    b2f = [this](const char* data, std::size_t len) { return inner_defined_b2f_codec(data, len); };
    f2b = [this](std::shared_ptr<CommMessage> frame) { return inner_defined_f2b_codec(std::move(frame)); };
    f2m = [this](std::shared_ptr<CommMessage> frame, google::protobuf::Message& out) {
        inner_defined_f2m_codec(std::move(frame), out);
    };
    m2f = defined_m2f_request_codec;
}

std::shared_ptr<CommMessage> DefaultClientCodec::inner_defined_b2f_codec(const char* data, std::size_t len) {
    // Shorter frames would be rejected by parse_decoded_reply anyway; checking here avoids
    // allocating a frame for them. A failed attempt drops that frame and the general parse below
    // builds a new one.
    if (len >= kel::util::BlockCache::kMinBlock) {
        auto frame = std::make_shared<CommMessage>();
        if (parse_decoded_reply(data, len, verbose, encryption_type, *frame)) {
            return frame;
        }
    }
    // General path: parses the whole envelope, posts a verbose line unless logging is off, and
    // throws DecodeFail on bytes that do not parse.
    return std::make_shared<CommMessage>(defined_b2f_codec(data, len, verbose, reduced, runtime.get()));
}

kel::util::Buffer DefaultClientCodec::inner_defined_f2b_codec(std::shared_ptr<CommMessage> frame) {
    // A null frame passes a null message, for which define_f2b_codec returns an empty buffer.
    return define_f2b_codec(frame ? frame->message : nullptr, reduced, runtime.get());
}

void DefaultClientCodec::inner_defined_f2m_codec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& out) {
    // The codec's serialize and encryption types apply only where the envelope leaves them
    // undefined; throws DecodeFail, or the reply's own error code.
    defined_f2m_codec(frame, out, serialize_type, encryption_type);
}

std::shared_ptr<RpcMessage> DefaultClientCodec::request_envelope(const std::shared_ptr<CommMessage>& frame,
                                                                const std::string& service, const std::string& method,
                                                                const std::string& tracing_key, const Option& option,
                                                                uint64_t id, DeferredBody* deferred) {
    auto envelope = std::make_shared<RpcMessage>();
    envelope->set_pack_time(now_microseconds());
    envelope->set_from(runtime->server_name());
    envelope->set_is_last(true);
    // The JSON call protocol forces JSON bodies whatever the option says; otherwise the option's
    // type wins unless it is undefined.
    if (option.call_proto() == kCallProtocolDefaultJson) {
        envelope->set_serialize_type(kSerializeJson);
    } else {
        envelope->set_serialize_type(option.serialize_type() != kSerializeUndefined ? option.serialize_type()
                                                                                    : serialize_type);
    }
    envelope->set_compress_type(option.compress());
    envelope->set_encryption_type(option.encryption_type() != kEncryptionUndefined ? option.encryption_type()
                                                                                   : encryption_type);
    Request* request = envelope->mutable_request();
    // Logging is off when the option asks for it or when the codec is not verbose.
    envelope->set_disable_verbose_log(option.disable_verbose_log() || !verbose);
    // A body that is not logged may go straight into its frame.
    if (!envelope->disable_verbose_log()) {
        // The verbose line reads the envelope, so a logged body must be written into it rather
        // than deferred.
        deferred = nullptr;
    }

    // A null frame yields a null message, which m2f accepts without writing any body.
    const google::protobuf::Message* message = frame ? frame->message.get() : nullptr;
    if (option.relay_mode()) {
        // An already encoded request: only enciphered and compressed here.
        const auto* relay = dynamic_cast<const RpcRelayReq*>(message);
        if (relay != nullptr) {
            if (!relay->type_name().empty()) {
                request->set_type_name(relay->type_name());
            }
            // The caller's request stays as it is (a retry sends it again):
            // the envelope gets its own text, encoded from the relay's.
            if (deferred == nullptr || !defer_text_body(relay->serialized_data(), *envelope, *deferred)) {
                // Enciphers, then compresses; auto compression applies only at
                // kAutoCompressThreshold bytes or more, and an unknown compress type throws
                // std::runtime_error.
                std::string* text = request->mutable_serialized_request();
                encode_body(relay->serialized_data(), *text, *envelope);
            }
        } else {
            // The envelope still goes out, with no body and no type name.
            KEL_LOG_ERROR << "this request type is not RpcRelayReq";
        }
    } else {
        bool taken = false;
        if (deferred != nullptr && message != nullptr) {
            // Set here because the deferred path skips m2f, which is what otherwise sets the type
            // name.
            request->set_type_name(message->GetDescriptor()->full_name());
            // Taken only for a protobuf body that is not enciphered and will leave
            // snappy-compressed, and whose size is at most INT_MAX.
            taken = defer_message_body(*message, *envelope, *deferred);
        }
        if (!taken) {
            // Serializes, enciphers and compresses the body into the Request.
            m2f(message, envelope);
        }
    }

    // Empty texts are left unset: the same bytes, one allocation less each.
    if (!service.empty()) {
        request->set_service_name(service);
    }
    if (!method.empty()) {
        request->set_method_name(method);
    }
    request->set_id(id);
    if (!tracing_key.empty()) {
        request->set_tracing_key(tracing_key);
    }
    if (!option.authentication_data().empty()) {
        request->set_authentication_data(option.authentication_data());
    }
    return envelope;
}

kel::util::Buffer DefaultClientCodec::generate_request(std::shared_ptr<CommMessage> frame, const std::string& service,
                                                       const std::string& method, const std::string& tracing_key,
                                                       const Option& option, const Endpoint&, uint64_t id) {
    // No DeferredBody is passed, so the body is always inside the envelope.
    std::shared_ptr<RpcMessage> envelope = request_envelope(frame, service, method, tracing_key, option, id);
    if (!frame) {
        frame = std::make_shared<CommMessage>();
    }
    // The CommMessage is shared with the caller, so after this call its message is the envelope,
    // not the call's own message.
    frame->message = std::move(envelope);
    // Goes through inner_defined_f2b_codec, which may post a verbose line for the envelope.
    return f2b(std::move(frame));
}

bool DefaultClientCodec::generate_request_frame(std::shared_ptr<CommMessage> frame, const std::string& service,
                                                const std::string& method, const std::string& tracing_key,
                                                const Option& option, const Endpoint&, uint64_t id,
                                                std::size_t headroom, std::string& out) {
    // The envelope is spent by the writing (its body may go back to the
    // block cache), so the frame keeps the call's message.
    DeferredBody body;
    std::shared_ptr<RpcMessage> envelope = request_envelope(frame, service, method, tracing_key, option, id, &body);
    if (body.taken) {
        // Compresses the pieces straight into out; throws EncodeFail instead of returning false.
        write_frame_with_body(*envelope, body, headroom, out);
        return true;
    }
    // When the envelope is not logged, its body storage goes back to the block cache after
    // writing.
    return define_f2b_frame(envelope, reduced, runtime.get(), headroom, out);
}

bool DefaultClientCodec::get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) {
    const RpcMessage* rpc = envelope_of(frame);
    if (rpc == nullptr) {
        return false;
    }
    // Id and tracing key come only from a Response; a push without one leaves meta's values as
    // they were.
    if (rpc->has_response()) {
        meta.set_id(rpc->response().id());
        // Cleared rather than skipped, so a MetaData reused across frames keeps no earlier key.
        if (rpc->response().tracing_key().empty()) {
            meta.clear_tracing_key();
        } else {
            meta.set_tracing_key(rpc->response().tracing_key());
        }
    }
    if (!rpc->push_topic_name().empty()) {
        meta.set_method_name(rpc->push_topic_name());
        meta.set_method_suffix(rpc->push_topic_suffix());
        meta.set_is_push(true);
    }
    meta.set_is_last(rpc->is_last());
    meta.set_disable_verbose_log(rpc->disable_verbose_log());
    return true;
}

bool DefaultClientCodec::is_last_response(std::shared_ptr<CommMessage> frame) {
    const RpcMessage* rpc = envelope_of(frame);
    // Frames without an envelope get the base class's answer.
    return rpc == nullptr ? ClientCodec::is_last_response(std::move(frame)) : rpc->is_last();
}

void DefaultClientCodec::frame_to_relay(std::shared_ptr<CommMessage> frame, RpcRelay* relay) {
    auto* rpc = frame ? dynamic_cast<RpcMessage*>(frame->message.get()) : nullptr;
    if (rpc == nullptr || !rpc->has_response()) {
        throw kel_exception(DecodeFail, "FrameToRelay failed.");
    }
    Response& response = *rpc->mutable_response();
    // Set by parse_decoded_reply; the cache block's contents move into the relay and the frame is
    // marked undecoded.
    if (frame->body_decoded) {
        // Decompressed while the envelope was parsed: the text moves over.
        relay->set_is_last(rpc->is_last());
        relay->mutable_serialized_data()->swap(frame->decoded_body);
        frame->decoded_body.clear();
        frame->body_decoded = false;
        if (response.type_name().empty()) {
            relay->clear_type_name();
        } else {
            relay->set_type_name(response.type_name());
        }
        return;
    }
    // An error reply becomes an exception carrying its own code.
    if (!response.has_serialized_response()) {
        if (response.has_error()) {
            throw kel_exception(static_cast<ErrorCode>(response.error().code()), response.error().message(), false);
        }
        throw kel_exception(DecodeFail, "EmptyResponse");
    }
    relay->set_is_last(rpc->is_last());
    // For example, compress undefined with encryption normal needs nothing, so the text is swapped
    // out rather than copied.
    if (needs_decoding(rpc->compress_type(), rpc->encryption_type())) {
        relay->set_serialized_data(decode_body(response.serialized_response(), rpc->compress_type(),
                                               rpc->encryption_type()));
    } else {
        // Nothing to undo: the reply's text moves over instead of a copy
        // (the frame is spent on its relay).
        relay->mutable_serialized_data()->swap(*response.mutable_serialized_response());
        // Marks the field unset, not just empty, so the spent frame no longer reports a body.
        response.clear_serialized_response();
    }
    if (response.type_name().empty()) {
        relay->clear_type_name();
    } else {
        relay->set_type_name(response.type_name());
    }
}

kel::util::Buffer DefaultClientCodec::get_push_data(std::shared_ptr<CommMessage> frame) {
    kel::util::Buffer out;
    const RpcMessage* rpc = envelope_of(frame);
    if (rpc == nullptr || rpc->push_topic_name().empty() || !rpc->has_response() ||
        !rpc->response().has_serialized_response()) {
        return out;
    }
    const Response& response = rpc->response();
    // A push without a type name yields an empty buffer.
    if (response.type_name().empty()) {
        return out;
    }
    // A plain body is appended from the frame itself, without a copy.
    const bool decode = needs_decoding(rpc->compress_type(), rpc->encryption_type());
    std::string decoded;
    if (decode) {
        decoded = decode_body(response.serialized_response(), rpc->compress_type(), rpc->encryption_type());
    }
    const std::string& body = decode ? decoded : response.serialized_response();
    // n counts the terminating NUL that c_str provides; for example, a 3-character name gives n =
    // 4, and the output is 4 + 4 + body size bytes.
    const int32_t n = static_cast<int32_t>(response.type_name().size() + 1);
    // Reserved once so the three appends do not reallocate.
    out.assure_space(sizeof(n) + static_cast<std::size_t>(n) + body.size());
    // The int32 is copied as raw bytes in host order.
    out.append(&n, sizeof(n));
    out.append(response.type_name().c_str(), static_cast<std::size_t>(n));
    out.append(body);
    return out;
}

}  // namespace rpc
}  // namespace kel
