// Fuzz target: the gateway frame parser and payload decoding of a service
// codec and a client codec, fed the input in two pieces, with every frame
// decoded as far as the codec goes. Every failure must be a kel_exception.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>

#include "rpc/codec/gateway/gateway_codec.h"
#include "rpc/protocol/rpc.pb.h"

namespace {

template <typename Codec>
void feed(Codec& codec, const char* data, std::size_t size) {
    const std::size_t half = size / 2;
    try {
        for (const auto& piece : {std::string(data, half), std::string(data + half, size - half)}) {
            auto frame = codec.b2f(piece.data(), piece.size());
            while (frame) {
                kel::rpc::SubscribeReq out;
                kel::rpc::MetaData meta;
                try {
                    if constexpr (std::is_same<Codec, kel::rpc::GatewayServiceCodec>::value) {
                        codec.get_meta_data(std::shared_ptr<kel::rpc::CommMessage>(frame), "fuzz.Service", meta);
                    } else {
                        codec.get_meta_data(frame, meta);
                        codec.get_push_data(frame);
                    }
                    codec.f2m(frame, out);
                } catch (const std::system_error&) {
                }
                frame = codec.b2f(nullptr, 0);
            }
        }
    } catch (const std::system_error&) {
        // A framing failure: the connection would be closed.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    kel::rpc::GatewayServiceCodec service{kel::rpc::ServiceCodecContext{}};
    service.set_encryption_key("0123456789abcdef");
    feed(service, bytes, size);
    kel::rpc::GatewayClientCodec client{kel::rpc::ClientCodecContext{}};
    feed(client, bytes, size);
    return 0;
}
