// libFuzzer target of the inner HTTP codec's decode path: the input is taken
// as one HTTP/1.x request (as the HTTP unpacker cuts it) and as one response;
// whatever parses is read the way the service and the client read it
// (metadata, the request message from the body or the query, the
// {code, message} reply into a response message and into a relay).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "rpc/codec/common/comm_message.h"
#include "rpc/codec/http/http_conversions.h"
#include "rpc/codec/http/inner_http_codec.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_meta.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    try {
        auto frame = std::make_shared<kel::rpc::CommMessage>(kel::rpc::http_b2f_request_codec(text, size, false));
        kel::rpc::InnerHttpServiceCodec codec{kel::rpc::ServiceCodecContext{}};
        kel::rpc::MetaData meta;
        codec.get_meta_data(std::shared_ptr<kel::rpc::CommMessage>(frame), "fuzz.Svc", meta);
        kel::rpc::MetaData request;
        kel::rpc::HttpFrameRequest2MCodec(frame, request);
        codec.generate_response(std::make_shared<kel::rpc::MetaData>(request), meta);
    } catch (const std::exception&) {
    }
    try {
        auto frame = std::make_shared<kel::rpc::CommMessage>(kel::rpc::http_b2f_response_codec(text, size, false));
        kel::rpc::InnerHttpClientCodec codec{kel::rpc::ClientCodecContext{}};
        kel::rpc::MetaData meta;
        codec.get_meta_data(frame, meta);
        kel::rpc::RpcRelay relay;
        try {
            codec.frame_to_relay(frame, &relay);
        } catch (const std::exception&) {
        }
        kel::rpc::MetaData response;
        kel::rpc::HttpFrameResponse2MCodec(frame, response);
    } catch (const std::exception&) {
    }
    return 0;
}
