/*
 * Supplies the ServiceCodec base's constructor and setters and the default bodies of the hooks a
 * protocol codec may leave alone.
 */
#include "rpc/codec/common/service_codec.h"

#include "rpc/rpc_exception.h"
#include "rpc/runtime_context.h"

namespace kel {
namespace rpc {

ServiceCodec::ServiceCodec(const ServiceCodecContext& context)
    : channel(context.channel),
      session(context.session),
      limit_frame_length(context.limit_frame_length),
      runtime(context.runtime ? context.runtime : RuntimeContext::default_context()) {}

void ServiceCodec::set_context(const ServiceCodecContext& context) {
    channel = context.channel;
    session = context.session;
    limit_frame_length = context.limit_frame_length;
    runtime = context.runtime ? context.runtime : RuntimeContext::default_context();
}

void ServiceCodec::frame_to_relay(std::shared_ptr<CommMessage>, RpcRelayReq*) {
    // A codec without relay support throws with code 9.
    throw kel_exception(static_cast<ErrorCode>(9), "frame_to_relay failed");
}

void ServiceCodec::release_body(CommMessage&) {}

std::shared_ptr<CommMessage> ServiceCodec::b2f_taking(std::string& bytes, std::size_t offset) {
    // b2f reads the bytes after `offset`; the caller keeps `bytes` unchanged.
    return b2f(bytes.data() + offset, bytes.size() - offset);
}

bool ServiceCodec::generate_response_frame(std::shared_ptr<google::protobuf::Message>, const MetaData&,
                                           std::size_t, std::string&) {
    // Returning false leaves `frame` untouched.
    return false;
}

kel::util::Buffer ServiceCodec::generate_push(const std::string&, const std::string&,
                                              std::shared_ptr<google::protobuf::Message>) {
    return kel::util::Buffer();
}

void ServiceCodec::set_custom_behavior(const std::shared_ptr<google::protobuf::Message>&) {}

void ServiceCodec::set_packet_max_length(std::size_t max) {
    // The limit is only stored; the base does not call limit_frame_length.
    packet_max_length = max;
}

}  // namespace rpc
}  // namespace kel
