/*
 * Writes the verbose log line of a gateway frame on the runtime's logging path. The data section
 * becomes masked, readable JSON, the tracing id and latency come from the meta, and the level
 * follows the direction and error code. The line is built from a message that this code rewrites,
 * off the caller's thread.
 */
#include "rpc/codec/gateway/gateway_verbose_log.h"

#include <string>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/json/pbjson/pbjson.h"
#include "core/log/log.h"
#include "rpc/codec/common/log_mask.h"
#include "rpc/codec/common/verbose_log.h"
#include "rpc/codec/gateway/gateway_payload.h"
#include "rpc/codec/gateway/gateway_types.h"
#include "rpc/tracing/tracing_key.h"

namespace kel {
namespace rpc {

namespace {

// The payload as the line shows it.
std::string readable_data(const gw::GatewayRpcMessage& msg) {
    const std::string& data = msg.serialized_data();
    if (msg.protocol_type() != gw::kGwProtobuf) {
        return mask_secret_json(data);
    }
    std::string type_name;
    std::string payload;
    gw::split_layout(data, type_name, payload);
    // Login auth frames use a fixed type name chosen by direction, whatever name their layout
    // holds: request meta means the request.
    if (msg.packet_type() == gw::kPacketProtocolAuth) {
        type_name = msg.has_request_meta() ? "kel.rpc.gw.ProtocolAuthReq" : "kel.rpc.gw.ProtocolAuthRsp";
    }
    const google::protobuf::Descriptor* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type_name);
    const google::protobuf::Message* prototype =
        descriptor == nullptr ? nullptr : google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    // Only a type from the generated pool whose payload parses is shown as JSON, and only after
    // its secret fields are masked.
    if (prototype != nullptr) {
        std::unique_ptr<google::protobuf::Message> decoded(prototype->New());
        if (decoded->ParseFromString(payload)) {
            mask_secret_fields(decoded.get());
            std::string json;
            kel::util::pbjson::pb2json(decoded.get(), json, true, false);
            return json;
        }
    }
    // A login step's payload that cannot be read may still hold the key.
    if (msg.packet_type() == gw::kPacketProtocolAuth || msg.packet_type() == gw::kPacketLogin) {
        // An unreadable non-empty login payload is replaced whole by the mask; any other
        // unreadable payload is logged as raw bytes.
        return payload.empty() ? payload : std::string(kMaskedValue);
    }
    return payload;
}

// The tracing key is swapped out so it stays out of the JSON and only its id leads the line.
// Received at 1500 with pack time 1200, the line reads rev[id][300]:(json) len:(n); a frame
// without meta shows 0.
void write_line(const std::shared_ptr<gw::GatewayRpcMessage>& msg, bool is_send, uint64_t receive_us) {
    if (!msg->serialized_data().empty()) {
        msg->set_serialized_data(readable_data(*msg));
    }
    std::string tracing_key;
    uint64_t pack_time = 0;
    bool has_meta = true;
    if (msg->has_request_meta()) {
        tracing_key.swap(*msg->mutable_request_meta()->mutable_tracing_key());
        pack_time = msg->request_meta().pack_time();
    } else if (msg->has_response_meta()) {
        tracing_key.swap(*msg->mutable_response_meta()->mutable_tracing_key());
        pack_time = msg->response_meta().pack_time();
    } else if (msg->has_push_meta()) {
        pack_time = msg->push_meta().pack_time();
    } else {
        has_meta = false;
    }
    const bool error_line = msg->has_response_meta() && msg->response_meta().error_code() != 0;
    std::string json;
    kel::util::pbjson::pb2json(msg.get(), json, true, false);
    const std::string id = tracing_key.empty() ? std::string() : tracing::extract_tracing_id(tracing_key);
    std::string line = is_send ? "send[" : "rev[";
    line += id;
    if (!is_send) {
        line += "][";
        line += std::to_string(has_meta ? receive_us - pack_time : 0);
    }
    line += "]:(";
    line += json;
    line += ") len:(";
    line += std::to_string(json.size());
    line += ")";
    // A response with a non-zero error code is a warning in either direction; other sent lines are
    // info and received lines debug.
    if (error_line) {
        kel::util::unified_out::warning_out("%s", line.c_str());
    } else if (is_send) {
        kel::util::unified_out::info_out("%s", line.c_str());
    } else {
        kel::util::unified_out::debug_out("%s", line.c_str());
    }
}

}  // namespace

// The message moves into the posted task and write_line rewrites it, so the caller must hand over
// a message nothing else still reads; reduced is ignored.
void gateway_verbose_log(std::shared_ptr<gw::GatewayRpcMessage> copy, bool is_send, bool /*reduced*/,
                         uint64_t receive_us, const RuntimeContext* runtime) {
    post_verbose_log(runtime, [copy = std::move(copy), is_send, receive_us]() { write_line(copy, is_send, receive_us); });
}

}  // namespace rpc
}  // namespace kel
