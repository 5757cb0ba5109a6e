#include "rpc/codec/dummy/dummy_codec.h"

namespace kel {
namespace rpc {

DummyClientCodec::DummyClientCodec(ClientChannel* channel) : ClientCodec(channel) {
    name = "dummy";
}

}  // namespace rpc
}  // namespace kel
