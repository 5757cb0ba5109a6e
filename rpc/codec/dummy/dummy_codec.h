#pragma once

#include "rpc/codec/common/client_codec.h"

namespace kel {
namespace rpc {

// A client codec that converts nothing: requests produce no bytes, replies no
// metadata, and its function members stay empty (calling one throws
// std::bad_function_call). Named "dummy". Made for endpoints of the dummy
// protocol and for in-process channels; threads as ClientCodec.
class DummyClientCodec : public ClientCodec {
public:
    explicit DummyClientCodec(const ClientCodecContext& context);
};

}  // namespace rpc
}  // namespace kel
