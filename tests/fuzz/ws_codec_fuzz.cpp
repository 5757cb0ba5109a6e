// Fuzz target: the WebSocket codecs' decoding of one received data message
// (JSON text of a WebsocketMessage) on both sides. Every failure must be a
// kel_exception.

#include <cstddef>
#include <cstdint>
#include <system_error>

#include "rpc/codec/ws/ws_codec.h"
#include "rpc/protocol/rpc.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    kel::rpc::WsServiceCodec service{kel::rpc::ServiceCodecContext{}};
    try {
        auto frame = service.b2f(text, size);
        kel::rpc::MetaData meta;
        service.get_meta_data(std::shared_ptr<kel::rpc::CommMessage>(frame), "fuzz.Service", meta);
        kel::rpc::SubscribeReq req;
        service.f2m(frame, req);
    } catch (const std::system_error&) {
    }
    kel::rpc::WsClientCodec client{kel::rpc::ClientCodecContext{}};
    try {
        auto frame = client.b2f(text, size);
        kel::rpc::MetaData meta;
        client.get_meta_data(frame, meta);
        kel::rpc::SubscribeRsp rsp;
        client.f2m(frame, rsp);
    } catch (const std::system_error&) {
    }
    return 0;
}
