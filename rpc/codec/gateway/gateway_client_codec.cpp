/*
 * Client codec for a gateway connection. The constructor installs b2f, which appends incoming
 * bytes to m_buffer and cuts at most one frame per call with gateway_b2f_codec. It also installs
 * f2m, which decodes that frame's payload. generate_request builds a GatewayRpcMessage from the
 * call's options and encodes it with the current head and keys. get_meta_data, frame_to_relay,
 * is_last_response and get_push_data read the received envelope. m_last_request_id links a reply
 * without a context id to the last request sent.
 */
#include "rpc/codec/gateway/gateway_client_codec.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/log/log.h"
#include "rpc/client/client_channel.h"
#include "rpc/codec/gateway/gateway_conversions.h"
#include "rpc/codec/gateway/gateway_key.h"
#include "rpc/codec/gateway/gateway_packer.h"
#include "rpc/codec/gateway/gateway_payload.h"
#include "rpc/codec/gateway/gateway_session.h"
#include "rpc/codec/gateway/gateway_transform.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {

namespace {

// Null for an empty frame, and for a frame whose message is not a gateway envelope.
const gw::GatewayRpcMessage* gateway_message(const std::shared_ptr<CommMessage>& frame) {
    return frame ? dynamic_cast<const gw::GatewayRpcMessage*>(frame->message.get()) : nullptr;
}

}  // namespace

GatewayClientCodec::GatewayClientCodec(const ClientCodecContext& context)
    : ClientCodec(context), m_encryption_key(gw::default_key()) {
    b2f = [this](const char* data, std::size_t len) { return inner_defined_b2f_codec(data, len); };
    f2m = [](std::shared_ptr<CommMessage> frame, google::protobuf::Message& out) { gateway_f2m_codec(frame, out); };
    name = "gateway";
    if (session != nullptr) {
        // Only with a session are the packers installed and stream mode set, so the channel hands
        // raw bytes to b2f.
        m_packer = install_gateway_packers(session, m_head.load());
        stream_mode = true;
    }
}

GatewayClientCodec::~GatewayClientCodec() = default;

void GatewayClientCodec::keys(std::string& encryption_key, std::string& authentication_data) const {
    std::lock_guard<std::mutex> lock(m_key_mutex);
    encryption_key = m_encryption_key;
    authentication_data = m_authentication_data;
}

void GatewayClientCodec::set_encryption_key(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_key_mutex);
    m_encryption_key = key;
}

void GatewayClientCodec::set_authentication_data(const std::string& data) {
    std::lock_guard<std::mutex> lock(m_key_mutex);
    m_authentication_data = data;
}

void GatewayClientCodec::set_protocol_head(char head) {
    // The packer gets the new head too, so later outgoing frames use it. b2f reads m_head on each
    // call, so incoming frames are cut with it from the next call on.
    m_head.store(head);
    if (m_packer) {
        m_packer->set_protocol_head(head);
    }
}

std::shared_ptr<CommMessage> GatewayClientCodec::inner_defined_b2f_codec(const char* data, std::size_t len) {
    // Once framing has failed, every later call returns null without buffering.
    if (m_refused) {
        return nullptr;
    }
    if (data != nullptr && len != 0) {
        // Null or empty input still tries a cut over what is already buffered.
        m_buffer.append(data, len);
    }
    GatewayDecodeSettings settings;
    // Settings are rebuilt on every call, so a new head, new keys or a new limit apply from the
    // next frame.
    settings.runtime = runtime.get();
    settings.head = m_head.load();
    keys(settings.encryption_key, settings.authentication_data);
    settings.verbose = verbose;
    settings.reduced = reduced;
    settings.is_client = true;
    settings.max_length = m_packet_max_length;
    std::shared_ptr<CommMessage> frame;
    try {
        frame = gateway_b2f_codec(m_buffer, settings);
    } catch (const std::system_error&) {
        // Framing failed: the connection ends (the channel closes it on
        // the exception) and nothing more of it is buffered.
        m_refused = true;
        m_buffer.clear();
        throw;
    }
    if (m_buffer.empty()) {
        m_buffer.clear();
    }
    return frame;
}

kel::util::Buffer GatewayClientCodec::generate_request(std::shared_ptr<CommMessage> frame, const std::string& service,
                                                       const std::string& method, const std::string& tracing_key,
                                                       const Option& option, const Endpoint&, uint64_t id) {
    // Kept for replies whose context id is empty. After request 42, such a reply gets id 42 in
    // get_meta_data.
    m_last_request_id.store(id);
    auto msg = std::make_shared<gw::GatewayRpcMessage>();
    // A packet type of 0 in the option means a plain request.
    msg->set_packet_type(option.packet_type() != 0 ? static_cast<uint32_t>(option.packet_type())
                                                   : static_cast<uint32_t>(gw::kPacketRequest));
    const bool protobuf =
        option.serialize_type() == kSerializeUndefined || option.serialize_type() == kSerializeProtobuf;
    // Any serialize type other than undefined or protobuf goes out as JSON.
    msg->set_protocol_type(protobuf ? gw::kGwProtobuf : gw::kGwJson);
    msg->set_encryption_type(transform_encryption_type(option.encryption_type()));
    msg->set_compress_type(transform_compress_type(option.compress()));
    msg->set_disable_verbose_log(option.disable_verbose_log() || !verbose);
    const google::protobuf::Message* request = frame ? frame->message.get() : nullptr;
    if (!option.relay_mode()) {
        gateway_m2f_codec(request, msg, true);
    } else if (const auto* relay = dynamic_cast<const RpcRelayReq*>(request)) {
        // Serialize types numbered above protobuf pass the relayed bytes through as they are.
        // Protobuf relays are wrapped in a layout carrying the type name.
        if (option.serialize_type() > kSerializeProtobuf) {
            msg->set_serialized_data(relay->serialized_data());
        } else {
            msg->set_serialized_data(gw::build_layout(relay->type_name(), relay->serialized_data()));
        }
    } else {
        KEL_LOG_ERROR << "this request type is not RpcRelayReq";
    }
    RequestMeta* meta = msg->mutable_request_meta();
    // A non-empty forward service name replaces the called service.
    meta->set_service_name(option.forward_service_name().empty() ? service : option.forward_service_name());
    meta->set_method_name(method);
    meta->set_tracing_key(tracing_key);
    // The id travels as decimal text, and the reply's context id is parsed back at get_meta_data.
    meta->set_context_id(std::to_string(id));
    meta->set_channel_key(option.channel_key());
    meta->set_service_type(option.service_type());
    meta->set_pack_time(gateway_now_us());
    // The caller's frame now holds the gateway envelope instead of the request message.
    if (frame) {
        frame->message = msg;
    }
    std::string key;
    std::string rsa;
    // The keys are copied under the mutex, so encoding runs without holding the lock.
    keys(key, rsa);
    return gateway_f2b_codec(msg, m_head.load(), key, rsa, reduced, runtime.get());
}

bool GatewayClientCodec::get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) {
    const gw::GatewayRpcMessage* msg = gateway_message(frame);
    if (msg == nullptr) {
        return false;
    }
    if (msg->has_push_meta()) {
        meta.set_method_name(msg->push_meta().method_name());
        meta.set_method_suffix(msg->push_meta().method_suffix());
        meta.set_is_push(true);
    } else if (msg->has_response_meta()) {
        const ResponseMeta& rsp = msg->response_meta();
        if (rsp.context_id().empty()) {
            meta.set_id(m_last_request_id.load());
        } else {
            // strtoull reads the leading decimal digits, so "17" gives 17 and text without leading
            // digits gives 0.
            meta.set_id(std::strtoull(rsp.context_id().c_str(), nullptr, 10));
        }
        meta.set_is_last(rsp.is_last());
        meta.set_disable_verbose_log(msg->disable_verbose_log());
        meta.set_tracing_key(rsp.tracing_key());
    }
    // A gateway frame with neither push nor response meta still returns true, with meta left
    // untouched.
    return true;
}

void GatewayClientCodec::frame_to_relay(std::shared_ptr<CommMessage> frame, RpcRelay* relay) {
    const gw::GatewayRpcMessage* msg = gateway_message(frame);
    // Checks run in order: missing meta, then the peer's error code, then a local decode error.
    // The peer's error therefore wins over a decode failure.
    if (msg == nullptr || !msg->has_response_meta()) {
        throw kel_exception(DecodeFail, "FrameToRelay failed.");
    }
    const ResponseMeta& rsp = msg->response_meta();
    if (rsp.error_code() != 0) {
        throw kel_exception(static_cast<ErrorCode>(rsp.error_code()), rsp.error_text(), false);
    }
    const auto* received = dynamic_cast<const GatewayFrame*>(frame.get());
    if (received != nullptr && !received->decode_error.empty()) {
        throw kel_exception(DecodeFail, received->decode_error);
    }
    relay->set_is_last(rsp.is_last());
    // For protobuf, the layout is split into type name and payload. JSON data is passed whole,
    // with no type name.
    if (msg->protocol_type() == gw::kGwProtobuf) {
        std::string type_name;
        std::string payload;
        read_layout(*msg, type_name, payload);
        relay->set_type_name(type_name);
        relay->set_serialized_data(payload);
    } else {
        relay->set_serialized_data(msg->serialized_data());
    }
}

bool GatewayClientCodec::is_last_response(std::shared_ptr<CommMessage> frame) {
    const gw::GatewayRpcMessage* msg = gateway_message(frame);
    if (msg == nullptr || !msg->has_response_meta()) {
        // A frame that is not a gateway reply counts as the last one.
        return true;
    }
    return msg->response_meta().is_last();
}

kel::util::Buffer GatewayClientCodec::get_push_data(std::shared_ptr<CommMessage> frame) {
    kel::util::Buffer out;
    const gw::GatewayRpcMessage* msg = gateway_message(frame);
    // Frames that are not pushes give an empty buffer.
    if (msg != nullptr && msg->has_push_meta()) {
        out.append(msg->serialized_data());
    }
    return out;
}

}  // namespace rpc
}  // namespace kel
