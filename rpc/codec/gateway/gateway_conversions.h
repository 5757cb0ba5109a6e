#pragma once

// The conversions of the gateway codecs between received bytes, frames,
// messages and bytes to send, shared by the service and the client codec.
// Plain functions over their arguments: any thread (a receive buffer belongs
// to one connection's receiving thread).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "core/buffer/buffer.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/protocol/gateway.pb.h"
#include "rpc/protocol/rpc_meta.pb.h"

namespace kel {
namespace rpc {

class RuntimeContext;

// A received gateway frame: the message, and why its data section could not
// be deciphered or uncompressed (empty when it could). The meta of such a
// frame is intact, so the call it belongs to can be answered; decoding its
// payload fails with DecodeFail.
class GatewayFrame : public CommMessage {
public:
    explicit GatewayFrame(std::shared_ptr<gw::GatewayRpcMessage> msg) : CommMessage(std::move(msg)) {}

    std::string decode_error;
};

// What a codec's receiving side needs to decode a frame.
struct GatewayDecodeSettings {
    char head = 0x0D;
    std::string encryption_key;
    std::string authentication_data;  // PEM text of the RSA private key
    bool verbose = false;
    bool reduced = false;
    bool is_client = false;
    // Full name of the service (service codec only).
    std::string service_name;
    std::size_t max_length = 0xFFFFFFFFu;
    // Where verbose lines are queued; null writes them at once.
    const RuntimeContext* runtime = nullptr;
};

// Cuts the next frame out of `buffer` (heartbeats are skipped) and decodes
// it: null while no frame is complete. Framing errors throw DecodeFail (see
// gw::cut_frame).
std::shared_ptr<CommMessage> gateway_b2f_codec(kel::util::Buffer& buffer, const GatewayDecodeSettings& settings);

// The frame bytes of a GatewayRpcMessage (empty for any other message).
// Throws EncodeFail when the data cannot be enciphered.
kel::util::Buffer gateway_f2b_codec(const std::shared_ptr<google::protobuf::Message>& message, char head,
                                    const std::string& encryption_key, const std::string& authentication_data,
                                    bool reduced, const RuntimeContext* runtime = nullptr);

// The bytes of gateway_f2b_codec written into `frame` after `headroom` free
// bytes (storage from the block cache when large), for a session that
// queues the frame as it is. The message's data section is spent (left
// empty). False, nothing written, for a message of another type; throws as
// gateway_f2b_codec.
bool gateway_f2b_frame(const std::shared_ptr<google::protobuf::Message>& message, char head,
                       const std::string& encryption_key, const std::string& authentication_data, bool reduced,
                       const RuntimeContext* runtime, std::size_t headroom, std::string& frame);

// The reply frame of `msg` (a reply without data yet) whose data section is
// the protobuf layout of `payload`, the payload serialized straight into
// the frame (after `headroom` free bytes). Only for the plain protobuf
// layout (no compression, no cipher) without a verbose line: false, nothing
// written and `msg` unchanged, otherwise, and for a payload that cannot be
// serialized.
bool gateway_f2b_layout_frame(const google::protobuf::Message& payload, gw::GatewayRpcMessage& msg, char head,
                              std::size_t headroom, std::string& frame);

// Decodes the payload of a request or response frame into `out`; a response
// carrying an error code throws that error.
void gateway_f2m_codec(const std::shared_ptr<CommMessage>& frame, google::protobuf::Message& out);

// Writes `msg` into the frame message's serialized_data by its layout.
void gateway_m2f_codec(const google::protobuf::Message* msg, const std::shared_ptr<google::protobuf::Message>& frame,
                       bool is_request);

// The reply message to the request `meta` describes, mirroring its packet
// type (7 becomes 8), layout, compression and encryption (RSA, which only
// the requester's peer could open, becomes Base64).
std::shared_ptr<gw::GatewayRpcMessage> generate_from_meta(const MetaData& meta, bool verbose);

// Sets each empty one of service_name, method_name and context_id of the
// request meta (made when absent).
void filling_request_meta(gw::GatewayRpcMessage& message, const std::string& service, const std::string& method,
                          const std::string& context_id);

// The type name and payload of a protobuf-layout data section (both empty
// when it holds none).
void read_layout(const gw::GatewayRpcMessage& message, std::string& type_name, std::string& payload);

// Microseconds since the Unix epoch.
uint64_t gateway_now_us();

}  // namespace rpc
}  // namespace kel
