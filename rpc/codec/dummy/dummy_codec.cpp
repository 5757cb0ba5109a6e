/*
 * Sets only the name; every conversion member stays empty.
 */
#include "rpc/codec/dummy/dummy_codec.h"

namespace kel {
namespace rpc {

DummyClientCodec::DummyClientCodec(const ClientCodecContext& context) : ClientCodec(context) {
    name = "dummy";
}

}  // namespace rpc
}  // namespace kel
