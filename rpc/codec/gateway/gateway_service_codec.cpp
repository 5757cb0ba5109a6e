/*
 * Adapts the gateway wire protocol to the service framework on the server side. Incoming chunks
 * collect in a per-connection buffer that is cut into GatewayRpcMessage frames. Frame headers
 * become MetaData for dispatch or an RpcRelayReq for forwarding, and replies, errors and pushes
 * are built as GatewayRpcMessage and encoded through the f2b hook. The receiving I/O thread and
 * the sending threads share the head byte, the push settings and the keys: the first two are
 * atomics, and the keys are read together under m_key_mutex through keys().
 */
#include "rpc/codec/gateway/gateway_service_codec.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "core/log/log.h"
#include "rpc/codec/gateway/gateway_conversions.h"
#include "rpc/codec/gateway/gateway_key.h"
#include "rpc/codec/gateway/gateway_packer.h"
#include "rpc/codec/gateway/gateway_payload.h"
#include "rpc/codec/gateway/gateway_session.h"
#include "rpc/codec/gateway/gateway_transform.h"
#include "rpc/rpc_exception.h"
#include "rpc/service/service.h"
#include "rpc/service/service_channel.h"
#include "rpc/transports/tcp/rpc_server_session.h"

namespace kel {
namespace rpc {

namespace {

// Accepts 1 to 20 ASCII digits, with no sign or spaces, so strtoull reads the whole text; a
// 20-digit text above the uint64 range still passes, and strtoull then gives ULLONG_MAX.
bool is_decimal(const std::string& text) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Null for a null frame, a frame without a message, or a message of another type; callers treat
// null as a decode failure.
const gw::GatewayRpcMessage* gateway_message(const std::shared_ptr<CommMessage>& frame) {
    return frame ? dynamic_cast<const gw::GatewayRpcMessage*>(frame->message.get()) : nullptr;
}

}  // namespace

// The hooks capture this, so the codec must outlive every caller of b2f, f2b and f2m. With a
// session, the packer pair is installed with the head byte and maximum length known now; later
// changes reach it through set_protocol_head and set_packet_max_length.
GatewayServiceCodec::GatewayServiceCodec(const ServiceCodecContext& context)
    : ServiceCodec(context), m_encryption_key(gw::default_key()) {
    b2f = [this](const char* data, std::size_t len) { return inner_defined_b2f_codec(data, len); };
    f2b = [this](std::shared_ptr<CommMessage> frame) { return inner_defined_f2b_codec(std::move(frame)); };
    f2m = [this](std::shared_ptr<CommMessage> frame, google::protobuf::Message& out) {
        inner_defined_f2m_codec(std::move(frame), out);
    };
    m_service_name = context.service_name;
    if (session != nullptr) {
        m_packer = install_gateway_packers(session, m_head.load(), packet_max_length);
        stream_mode = true;
    }
}

GatewayServiceCodec::~GatewayServiceCodec() = default;

// Both keys are copied in one locked section, so no frame is coded with a key from one login step
// and authentication data from another.
void GatewayServiceCodec::keys(std::string& encryption_key, std::string& authentication_data) const {
    std::lock_guard<std::mutex> lock(m_key_mutex);
    encryption_key = m_encryption_key;
    authentication_data = m_authentication_data;
}

void GatewayServiceCodec::set_encryption_key(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_key_mutex);
    m_encryption_key = key;
}

void GatewayServiceCodec::set_authentication_data(const std::string& data) {
    std::lock_guard<std::mutex> lock(m_key_mutex);
    m_authentication_data = data;
}

// The atomic is stored first because b2f and f2b load it on every call; the packer, when there is
// one, also gets the byte for the frames it writes.
void GatewayServiceCodec::set_protocol_head(char head) {
    m_head.store(head);
    if (m_packer) {
        m_packer->set_protocol_head(head);
    }
}

// Only generate_push reads these; replies keep the settings of the request they answer.
void GatewayServiceCodec::set_transfer_type(gw::EncryptionType encryption, gw::CompressType compress) {
    m_push_encryption.store(encryption);
    m_push_compress.store(compress);
}

// TCP and Unix-domain sessions also pass the new limit to their unpacker, which was created with
// the old one; other types keep only the base setting.
void GatewayServiceCodec::set_packet_max_length(std::size_t max) {
    ServiceCodec::set_packet_max_length(max);
    {
        if (session != nullptr) {
            const int type = session->get_communication_type();
            if (type == kCommunicationTcp || type == kCommunicationUds) {
                tcp::server::set_unpacker_max_length(session, max);
            }
        }
    }
}

// The decoder always sees the whole accumulated buffer rather than only this chunk, so a frame
// split across reads is decoded once its last bytes arrive; a null or empty chunk still runs it
// over what is buffered.
std::shared_ptr<CommMessage> GatewayServiceCodec::inner_defined_b2f_codec(const char* data, std::size_t len) {
    if (data != nullptr && len != 0) {
        m_buffer.append(data, len);
    }
    GatewayDecodeSettings settings;
    settings.runtime = runtime.get();
    settings.head = m_head.load();
    keys(settings.encryption_key, settings.authentication_data);
    settings.verbose = verbose;
    settings.reduced = reduced;
    settings.is_client = false;
    settings.service_name = m_service_name;
    settings.max_length = packet_max_length;
    std::shared_ptr<CommMessage> frame = gateway_b2f_codec(m_buffer, settings);
    if (m_buffer.empty()) {
        m_buffer.clear();
    }
    return frame;
}

// A null frame encodes a null message; the authentication data is passed in the RSA key position.
kel::util::Buffer GatewayServiceCodec::inner_defined_f2b_codec(std::shared_ptr<CommMessage> frame) {
    std::string key;
    std::string rsa;
    keys(key, rsa);
    return gateway_f2b_codec(frame ? frame->message : nullptr, m_head.load(), key, rsa, reduced,
                             runtime.get());
}

void GatewayServiceCodec::inner_defined_f2m_codec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& out) {
    gateway_f2m_codec(frame, out);
}

// A push frame yields no id, only the method name, flags, packet type and transfer types. A
// request frame needs a decimal context id. A frame with neither meta throws EmptyRequest.
void GatewayServiceCodec::get_meta_data(std::shared_ptr<CommMessage>&& frame, const std::string& service,
                                        MetaData& meta) {
    const gw::GatewayRpcMessage* msg = gateway_message(frame);
    if (msg == nullptr) {
        throw kel_exception(DecodeFail, "GatewayRpcMessage frame with protocol not ok [" + service + "]");
    }
    // Only the low byte of each header number counts: a protocol_type of 0x101 becomes 1,
    // protobuf, and an encryption byte of 7 becomes DesBase64.
    auto common = [&]() {
        meta.set_serialize_type(transform_serialize_type(static_cast<gw::ProtocolType>(msg->protocol_type() & 0xFF)));
        meta.set_compress_type(transform_compress_type(static_cast<gw::CompressType>(msg->compress_type() & 0xFF)));
        meta.set_encryption_type(
            transform_encryption_type(static_cast<gw::EncryptionType>(msg->encryption_type() & 0xFF)));
    };
    if (msg->has_push_meta()) {
        meta.set_method_name(msg->push_meta().method_name());
        meta.set_disable_verbose_log(msg->disable_verbose_log());
        meta.set_is_push(true);
        meta.set_packet_type(msg->packet_type());
        common();
        return;
    }
    if (!msg->has_request_meta()) {
        throw kel_exception(EmptyRequest, "Service [" + service + "]");
    }
    const RequestMeta& request = msg->request_meta();
    if (!is_decimal(request.context_id())) {
        throw kel_exception(EmptyRequest, "Service [" + service + "] id is not numeric.");
    }
    meta.set_id(std::strtoull(request.context_id().c_str(), nullptr, 10));
    meta.set_method_name(request.method_name());
    meta.set_tracing_key(request.tracing_key());
    meta.set_service_name(request.service_name());
    meta.set_method_type(request.method_type());
    meta.set_channel_key(request.channel_key());
    meta.set_service_type(request.service_type());
    meta.set_disable_verbose_log(msg->disable_verbose_log());
    meta.set_packet_type(msg->packet_type());
    common();
    // An empty service name means this service; a channel serving "a" that receives a request
    // naming "b" marks it forward, so write_response then expects an RpcRelay.
    if (!meta.service_name().empty() && meta.service_name() != service) {
        meta.set_is_forward(true);
    }
}

// A frame whose decoding recorded an error is refused with that text and never relayed. The
// protobuf layout is split into type name and bytes, while JSON goes on whole with no type name.
void GatewayServiceCodec::frame_to_relay(std::shared_ptr<CommMessage> frame, RpcRelayReq* relay) {
    const gw::GatewayRpcMessage* msg = gateway_message(frame);
    if (msg == nullptr) {
        throw kel_exception(DecodeFail, "frame_to_relay comm_msg is not GatewayRpcMessage.");
    }
    if (!msg->has_request_meta()) {
        throw kel_exception(DecodeFail, "frame_to_relay failed.");
    }
    const auto* received = dynamic_cast<const GatewayFrame*>(frame.get());
    if (received != nullptr && !received->decode_error.empty()) {
        throw kel_exception(DecodeFail, received->decode_error);
    }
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

// For a forwarded call, any response type other than RpcRelay only logs an error, and the reply
// keeps the data section generate_from_meta gave.
void GatewayServiceCodec::write_response(const std::shared_ptr<google::protobuf::Message>& response,
                                         const MetaData& meta, const std::shared_ptr<gw::GatewayRpcMessage>& msg) const {
    if (!meta.is_forward()) {
        gateway_m2f_codec(response.get(), msg, false);
    } else if (const auto* relay = dynamic_cast<const RpcRelay*>(response.get())) {
        msg->set_serialized_data(gw::build_layout(relay->type_name(), relay->serialized_data()));
    } else {
        KEL_LOG_ERROR << "this response type is not RpcRelay";
    }
}

kel::util::Buffer GatewayServiceCodec::generate_response(std::shared_ptr<google::protobuf::Message> response,
                                                         const MetaData& meta) {
    std::shared_ptr<gw::GatewayRpcMessage> msg = generate_from_meta(meta, verbose);
    write_response(response, meta, msg);
    return f2b(std::make_shared<CommMessage>(msg));
}

// The direct path handles local, non-null replies only. Forwarded calls and cases that path
// refuses fall back to the generate_response route, written into the same frame after headroom.
bool GatewayServiceCodec::generate_response_frame(std::shared_ptr<google::protobuf::Message> response,
                                                  const MetaData& meta, std::size_t headroom, std::string& frame) {
    std::shared_ptr<gw::GatewayRpcMessage> msg = generate_from_meta(meta, verbose);
    // A plain layout: the response is serialized straight into the frame
    // (a message refused there is left as it was).
    if (response && !meta.is_forward() && gateway_f2b_layout_frame(*response, *msg, m_head.load(), headroom, frame)) {
        return true;
    }
    write_response(response, meta, msg);
    std::string key;
    std::string rsa;
    keys(key, rsa);
    return gateway_f2b_frame(msg, m_head.load(), key, rsa, reduced, runtime.get(), headroom, frame);
}

// Only response meta with is_last set is written, with no data section, so the caller receives
// nothing more for this call.
kel::util::Buffer GatewayServiceCodec::generate_error(const MetaData& meta, int code, const std::string& text) {
    std::shared_ptr<gw::GatewayRpcMessage> msg = generate_from_meta(meta, verbose);
    ResponseMeta* rsp = msg->mutable_response_meta();
    rsp->set_is_last(true);
    rsp->set_error_code(code);
    rsp->set_error_text(text);
    return f2b(std::make_shared<CommMessage>(msg));
}

// A push has no request to mirror, so it always uses the protobuf layout and packet type 9. It is
// stamped with the current microseconds and uses the set_transfer_type settings, which are Base64
// without compression until that is called.
kel::util::Buffer GatewayServiceCodec::generate_push(const std::string& topic, const std::string& suffix,
                                                     std::shared_ptr<google::protobuf::Message> push) {
    auto msg = std::make_shared<gw::GatewayRpcMessage>();
    PushMeta* meta = msg->mutable_push_meta();
    meta->set_method_name(topic);
    meta->set_method_suffix(suffix);
    meta->set_pack_time(gateway_now_us());
    msg->set_disable_verbose_log(!verbose);
    msg->set_protocol_type(gw::kGwProtobuf);
    msg->set_packet_type(gw::kPacketPush);
    msg->set_compress_type(static_cast<uint32_t>(m_push_compress.load()));
    msg->set_encryption_type(static_cast<uint32_t>(m_push_encryption.load()));
    gateway_m2f_codec(push.get(), msg, false);
    return f2b(std::make_shared<CommMessage>(msg));
}

}  // namespace rpc
}  // namespace kel
