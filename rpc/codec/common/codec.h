#pragma once

// The codec model in one include: frames, the two codec bases and the two
// factories, the one table that knows which codec class serves which
// protocol.

#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "rpc/codec/common/client_codec.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/codec/common/service_codec.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace kel {
namespace rpc {

// The name of the function a codec library exports; it takes no arguments
// and returns std::shared_ptr<ServiceCodec>.
constexpr const char* kGenerateCodecSymbol = "generate_codec";
using GenerateCodecFunction = std::shared_ptr<ServiceCodec> (*)();

// A new codec for an accepted connection of a service endpoint of `protocol`,
// made with what the channel hands it. Empty for protocol 100 (the codec is
// chosen once the first bytes told the protocol), for protocol 99 when
// `context.library` holds no codec library
// or the library lacks "generate_codec", and for a protocol whose codec is not
// part of this build. Unknown numbers get the default codec.
std::shared_ptr<ServiceCodec> generate_service_codec(ProtocolType protocol,
                                                     const ServiceCodecContext& context);

// A new codec for an outgoing connection of `protocol`; never empty. Unknown
// numbers, 99 and 100 get the default codec.
std::shared_ptr<ClientCodec> generate_stub_codec(ProtocolType protocol,
                                                 const ClientCodecContext& context);

// Whether `msg` has `field` set; for a member of a oneof, whether it is the
// member set (whatever its value). False for a name the message lacks.
bool proto_has_field(const google::protobuf::Message& msg, const std::string& field);

}  // namespace rpc
}  // namespace kel
