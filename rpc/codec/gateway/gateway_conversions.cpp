/*
 * Converts between gateway frames and protobuf messages. gateway_b2f_codec cuts one frame from a
 * receive buffer, decodes its data and parses its meta. It keeps a decode failure on the frame
 * instead of throwing, so gateway_f2m_codec raises it when the payload is read. On the sending
 * side, gateway_m2f_codec fills the envelope's data as a layout or as JSON. One of the three
 * writers, gateway_f2b_codec, gateway_f2b_frame or gateway_f2b_layout_frame, then encodes it; each
 * first runs frame_meta. generate_from_meta and filling_request_meta build reply and request
 * metas.
 */
#include "rpc/codec/gateway/gateway_conversions.h"

#include <chrono>
#include <limits>
#include <utility>

#include "core/buffer/block_cache.h"
#include "core/json/pbjson/pbjson.h"
#include "rpc/codec/gateway/gateway_frame.h"
#include "rpc/codec/gateway/gateway_payload.h"
#include "rpc/codec/gateway/gateway_transform.h"
#include "rpc/codec/gateway/gateway_types.h"
#include "rpc/codec/gateway/gateway_verbose_log.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {

namespace {

using gw::GatewayRpcMessage;

// The payload of a frame to decode, by its layout, into `out`; `side` names
// the meta kind in the error texts ("request" or "response").
void decode_payload(const GatewayRpcMessage& msg, google::protobuf::Message& out, const char* side) {
    const std::string prefix(side);
    // JSON data is parsed straight into out. Protobuf data must be a layout whose payload parses
    // as out. Any other protocol type fails with DecodeFail.
    switch (msg.protocol_type()) {
        case gw::kGwJson: {
            std::string error;
            if (kel::util::pbjson::json2pb(msg.serialized_data(), &out, error, true) != 0) {
                throw kel_exception(DecodeFail, prefix + " json2pb failed " + error);
            }
            return;
        }
        case gw::kGwProtobuf: {
            std::string type_name;
            std::string payload;
            // The split runs first, but the payload is used only when the whole data section is a
            // layout.
            gw::split_layout(msg.serialized_data(), type_name, payload);
            // A data section that is not a layout at all (a wrong key, a
            // broken peer) must not pass for an empty message.
            if (!gw::is_layout(msg.serialized_data()) || !out.ParseFromString(payload)) {
                throw kel_exception(DecodeFail, prefix + " ParseFromString failed");
            }
            return;
        }
        default:
            throw kel_exception(DecodeFail,
                                prefix + " not supported, protocol_type:" + std::to_string(msg.protocol_type()));
    }
}

// The type name a protobuf layout carries for `msg` in `frame`.
std::string layout_type_name(const google::protobuf::Message& msg, const GatewayRpcMessage& frame, bool is_request) {
    // Auth packets carry fixed type names whatever the message's own type is; every other packet
    // uses the message's type name.
    if (frame.packet_type() == gw::kPacketProtocolAuth) {
        return is_request ? "gateway.auth.ProtocolAuthReq" : "gateway.auth.ProtocolAuthRsp";
    }
    return msg.GetTypeName();
}

}  // namespace

// Wall-clock microseconds since the epoch, used for pack times and receive times. A logged delay
// is therefore measured across two hosts' clocks.
uint64_t gateway_now_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::shared_ptr<CommMessage> gateway_b2f_codec(kel::util::Buffer& buffer, const GatewayDecodeSettings& settings) {
    // When cut_frame yields nothing, no frame is returned.
    std::shared_ptr<gw::Raw> raw = gw::cut_frame(buffer, settings.head, settings.max_length);
    if (!raw) {
        return nullptr;
    }
    auto msg = std::make_shared<GatewayRpcMessage>();
    // The four type bytes are copied first, so a frame whose data fails to decode still shows how
    // it was sent.
    msg->set_packet_type(raw->packet_type);
    msg->set_protocol_type(raw->protocol_type);
    msg->set_compress_type(raw->compress_type);
    msg->set_encryption_type(raw->encryption_type);
    auto frame = std::make_shared<GatewayFrame>(msg);
    if (!raw->data.empty()) {
        std::string plain;
        // A failed decode leaves the data empty and its reason in decode_error. The frame is still
        // returned, and f2m raises the error later.
        if (!gw::decode_data(raw->data, raw->compress_type, raw->encryption_type, raw->protocol_type,
                             settings.encryption_key, settings.authentication_data, plain, frame->decode_error)) {
            plain.clear();
        }
        msg->set_serialized_data(std::move(plain));
    }
    if (!raw->meta.empty()) {
        bool parsed = true;
        // Push packets always take a push meta. Otherwise the client side reads a response meta
        // and the service side a request meta.
        if (gw::is_push_packet(raw->packet_type)) {
            parsed = msg->mutable_push_meta()->ParseFromString(raw->meta);
        } else if (settings.is_client) {
            parsed = msg->mutable_response_meta()->ParseFromString(raw->meta);
        } else {
            parsed = msg->mutable_request_meta()->ParseFromString(raw->meta);
        }
        if (!parsed) {
            // Clearing the body leaves the frame with no meta at all, so f2m ends with DecodeFail.
            // An earlier data decode error is kept in preference to the meta error.
            msg->clear_Body();
            if (frame->decode_error.empty()) {
                frame->decode_error = "gateway meta ParseFromString failed";
            }
        }
    }
    if (!settings.is_client) {
        // Handshake packets get method names and context ids "0" and "1" on the service side,
        // filling only the fields the peer left empty.
        if (raw->packet_type == gw::kPacketProtocolConfirm) {
            filling_request_meta(*msg, settings.service_name, "ProtocolConfirm", "0");
        } else if (raw->packet_type == gw::kPacketProtocolAuth) {
            filling_request_meta(*msg, settings.service_name, "ProtocolAuth", "1");
        }
    }
    if (settings.verbose) {
        // A copy of the envelope is logged, with the time of receipt.
        gateway_verbose_log(std::make_shared<GatewayRpcMessage>(*msg), false, settings.reduced, gateway_now_us(),
                            settings.runtime);
    }
    return frame;
}

namespace {

// What both writers of a frame do before the sections are written: the
// verbose line, a push meta for a message without any; gives the meta
// section.
std::string frame_meta(GatewayRpcMessage& msg, bool reduced, const RuntimeContext* runtime) {
    // Logs a copy before the data is encoded, so the line shows the plain data.
    if (!msg.disable_verbose_log()) {
        gateway_verbose_log(std::make_shared<GatewayRpcMessage>(msg), true, reduced, 0, runtime);
    }
    // An envelope with no meta is given an empty push meta, which the default case then writes.
    // This changes msg itself.
    if (msg.Body_case() == GatewayRpcMessage::BODY_NOT_SET) {
        msg.mutable_push_meta();
    }
    std::string meta;
    switch (msg.Body_case()) {
        case GatewayRpcMessage::kRequestMeta:
            msg.request_meta().SerializeToString(&meta);
            break;
        case GatewayRpcMessage::kResponseMeta:
            msg.response_meta().SerializeToString(&meta);
            break;
        default:
            msg.push_meta().SerializeToString(&meta);
            break;
    }
    return meta;
}

}  // namespace

kel::util::Buffer gateway_f2b_codec(const std::shared_ptr<google::protobuf::Message>& message, char head,
                                    const std::string& encryption_key, const std::string& authentication_data,
                                    bool reduced, const RuntimeContext* runtime) {
    kel::util::Buffer out;
    auto* msg = dynamic_cast<GatewayRpcMessage*>(message.get());
    // An envelope that is not a gateway message gives an empty buffer.
    if (msg == nullptr) {
        return out;
    }
    const std::string meta = frame_meta(*msg, reduced, runtime);
    const std::string data = gw::encode_data(msg->serialized_data(), msg->compress_type(), msg->encryption_type(),
                                             encryption_key, authentication_data);
    gw::write_frame(out, head, static_cast<uint8_t>(msg->packet_type()), static_cast<uint8_t>(msg->protocol_type()),
                    static_cast<uint8_t>(msg->compress_type()), static_cast<uint8_t>(msg->encryption_type()), meta,
                    data);
    return out;
}

bool gateway_f2b_frame(const std::shared_ptr<google::protobuf::Message>& message, char head,
                       const std::string& encryption_key, const std::string& authentication_data, bool reduced,
                       const RuntimeContext* runtime, std::size_t headroom, std::string& frame) {
    auto* msg = dynamic_cast<GatewayRpcMessage*>(message.get());
    if (msg == nullptr) {
        return false;
    }
    const std::string meta = frame_meta(*msg, reduced, runtime);
    const auto packet_type = static_cast<uint8_t>(msg->packet_type());
    const auto protocol_type = static_cast<uint8_t>(msg->protocol_type());
    const auto compress_type = static_cast<uint8_t>(msg->compress_type());
    const auto encryption_type = static_cast<uint8_t>(msg->encryption_type());
    std::string* plain = msg->mutable_serialized_data();
    // When compression and encryption leave the data unchanged, the plain data is written from
    // where it lies, with no copy.
    if (gw::encodes_unchanged(msg->compress_type(), msg->encryption_type())) {
        // The plain data is the data section: written from where it is.
        gw::write_frame(frame, headroom, head, packet_type, protocol_type, compress_type, encryption_type, meta,
                        *plain);
    } else {
        std::string data =
            gw::encode_data(*plain, msg->compress_type(), msg->encryption_type(), encryption_key, authentication_data);
        gw::write_frame(frame, headroom, head, packet_type, protocol_type, compress_type, encryption_type, meta,
                        data);
        // The encoded copy's storage also goes back to the block cache once it is in the frame.
        kel::util::BlockCache::give(std::move(data));
    }
    // Spent once it is in the frame: its storage is kept for the next large
    // data section.
    kel::util::BlockCache::give(std::move(*plain));
    return true;
}

bool gateway_f2b_layout_frame(const google::protobuf::Message& payload, GatewayRpcMessage& msg, char head,
                              std::size_t headroom, std::string& frame) {
    // Every false return comes before anything is written to frame. This path requires protobuf,
    // untransformed data, verbose logging off, no data already set, and an initialized payload.
    if (msg.protocol_type() != gw::kGwProtobuf || !gw::encodes_unchanged(msg.compress_type(), msg.encryption_type()) ||
        !msg.disable_verbose_log() || !msg.serialized_data().empty() || !payload.IsInitialized()) {
        return false;
    }
    const std::string type_name = layout_type_name(payload, msg, false);
    // ByteSizeLong also fills the cached sizes that SerializeWithCachedSizesToArray relies on, so
    // it must run first. Sizes above INT_MAX are refused.
    const std::size_t size = payload.ByteSizeLong();
    if (type_name.empty() || size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    // Verbose logging is off here, as checked above, so frame_meta only adds a missing push meta
    // and serializes the meta.
    const std::string meta = frame_meta(msg, false, nullptr);
    const std::size_t layout_head = gw::layout_head_size(type_name);
    // The data section is reserved at layout_head + size bytes. The layout head fills the first
    // layout_head bytes and the serialized payload the rest.
    char* data = gw::start_frame(frame, headroom, head, static_cast<uint8_t>(msg.packet_type()),
                                 static_cast<uint8_t>(msg.protocol_type()), static_cast<uint8_t>(msg.compress_type()),
                                 static_cast<uint8_t>(msg.encryption_type()), meta, layout_head + size);
    gw::write_layout_head(type_name, data);
    auto* body = reinterpret_cast<google::protobuf::uint8*>(data + layout_head);
    // A serialized length different from the reserved size clears the frame before throwing
    // EncodeFail.
    if (payload.SerializeWithCachedSizesToArray(body) != body + size) {
        frame.clear();
        throw kel_exception(EncodeFail, "gateway reply serialization failed");
    }
    return true;
}

void gateway_f2m_codec(const std::shared_ptr<CommMessage>& frame, google::protobuf::Message& out) {
    const auto* msg = frame ? dynamic_cast<const GatewayRpcMessage*>(frame->message.get()) : nullptr;
    if (msg == nullptr) {
        throw kel_exception(DecodeFail, "gateway_f2m_codec comm_msg is not GatewayRpcMessage.");
    }
    const auto* received = dynamic_cast<const GatewayFrame*>(frame.get());
    // On a response, the peer's error code is raised before any local decode error or payload
    // parsing.
    if (msg->has_response_meta()) {
        const ResponseMeta& meta = msg->response_meta();
        if (meta.error_code() != 0) {
            throw kel_exception(static_cast<ErrorCode>(meta.error_code()), meta.error_text(), false);
        }
        if (received != nullptr && !received->decode_error.empty()) {
            throw kel_exception(DecodeFail, received->decode_error);
        }
        decode_payload(*msg, out, "response");
        return;
    }
    // Requests have no error code, so only a decode error stops them.
    if (msg->has_request_meta()) {
        if (received != nullptr && !received->decode_error.empty()) {
            throw kel_exception(DecodeFail, received->decode_error);
        }
        decode_payload(*msg, out, "request");
        return;
    }
    // Push frames, and frames whose meta failed to parse, end here.
    throw kel_exception(DecodeFail, "gateway_f2m_codec failed.");
}

void gateway_m2f_codec(const google::protobuf::Message* msg, const std::shared_ptr<google::protobuf::Message>& frame,
                       bool is_request) {
    auto* message = dynamic_cast<GatewayRpcMessage*>(frame.get());
    // Does nothing when either the message or the envelope is missing.
    if (msg == nullptr || message == nullptr) {
        return;
    }
    if (message->protocol_type() == gw::kGwProtobuf) {
        // Protobuf envelopes get the message as a layout with its type name. Any other protocol
        // type gets the message as JSON, replacing the data.
        gw::write_layout(layout_type_name(*msg, *message, is_request), *msg, *message->mutable_serialized_data());
        return;
    }
    std::string json;
    kel::util::pbjson::pb2json(msg, json, true, false);
    message->set_serialized_data(std::move(json));
}

std::shared_ptr<GatewayRpcMessage> generate_from_meta(const MetaData& meta, bool verbose) {
    auto msg = std::make_shared<GatewayRpcMessage>();
    ResponseMeta* rsp = msg->mutable_response_meta();
    rsp->set_service_name(meta.service_name());
    rsp->set_method_name(meta.method_name());
    // The context id echoes the request id as decimal text: id 7 becomes "7".
    rsp->set_context_id(std::to_string(meta.id()));
    rsp->set_tracing_key(meta.tracing_key());
    rsp->set_is_last(meta.is_last());
    rsp->set_pack_time(gateway_now_us());
    msg->set_disable_verbose_log(meta.disable_verbose_log() || !verbose);
    // A request is answered with a response packet. Any other packet type, such as an auth packet,
    // is answered with its own type.
    msg->set_packet_type(meta.packet_type() == gw::kPacketRequest ? static_cast<uint32_t>(gw::kPacketResponse) : meta.packet_type());
    msg->set_protocol_type(
        (meta.serialize_type() == kSerializeUndefined || meta.serialize_type() == kSerializeProtobuf) ? gw::kGwProtobuf
                                                                                                       : gw::kGwJson);
    msg->set_compress_type(transform_compress_type(meta.compress_type()));
    // Only the peer holds the private key of an RSA request: a reply
    // enciphered with RSA could never be read, so it goes out Base64 only.
    const gw::EncryptionType encryption = transform_encryption_type(meta.encryption_type());
    msg->set_encryption_type(encryption == gw::kGwRsaBase64 ? gw::kGwBase64 : encryption);
    return msg;
}

void filling_request_meta(GatewayRpcMessage& message, const std::string& service, const std::string& method,
                          const std::string& context_id) {
    RequestMeta* meta = message.mutable_request_meta();
    // Only empty fields are filled, so values sent by the peer are kept.
    if (meta->service_name().empty()) {
        meta->set_service_name(service);
    }
    if (meta->method_name().empty()) {
        meta->set_method_name(method);
    }
    if (meta->context_id().empty()) {
        meta->set_context_id(context_id);
    }
}

void read_layout(const GatewayRpcMessage& message, std::string& type_name, std::string& payload) {
    // Splits the envelope's data section into its type name and payload.
    gw::split_layout(message.serialized_data(), type_name, payload);
}

}  // namespace rpc
}  // namespace kel
