// libFuzzer target: Redis replies as a server could send them, cut into
// reads at arbitrary points, through the client codec (queued responses and
// unsolicited pushes) and the reply tree's printing, copying and merging.
//
// Input: byte 0 picks how many replies the first request waits for (bits
// 0-1) and a small reply limit (bit 2, else the packet limit), byte 1 the
// read size; the rest is the received stream. A refused reply ends the
// stream, as the connection would be closed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <system_error>

#include "rpc/codec/redis/redis_client_codec.h"
#include "rpc/codec/redis/redis_request.h"
#include "rpc/codec/redis/redis_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kel::rpc::redis::RedisRequest;
    using kel::rpc::redis::RedisResponse;
    if (size < 2) {
        return 0;
    }
    const int commands = (data[0] & 3) + 1;
    const bool small_limit = (data[0] & 4) != 0;
    const size_t step = data[1] % 64 + 1;
    data += 2;
    size -= 2;

    kel::rpc::RedisClientCodec codec{kel::rpc::ClientCodecContext{}};
    if (small_limit) {
        codec.set_packet_max_length(256);
    }
    auto request = std::make_shared<RedisRequest>();
    for (int i = 0; i < commands; ++i) {
        request->ping();
    }
    codec.generate_request(request, "fuzz", "m", "", kel::rpc::Option(), kel::rpc::Endpoint(), 10);

    for (size_t at = 0; at < size && !codec.refused(); at += step) {
        const size_t n = size - at < step ? size - at : step;
        std::shared_ptr<kel::rpc::CommMessage> frame =
            codec.b2f(reinterpret_cast<const char*>(data + at), n);
        while (frame) {
            kel::rpc::MetaData meta;
            codec.get_meta_data(frame, meta);
            auto response = std::dynamic_pointer_cast<RedisResponse>(frame);
            if (!response) {
                // The refusal of the call waiting for a reply.
                kel::rpc::SubscribeRsp out;
                try {
                    codec.f2m(frame, out);
                } catch (const std::system_error&) {
                }
                frame = codec.b2f(nullptr, 0);
                continue;
            }
            std::ostringstream text;
            text << *response;
            RedisResponse copy(*response);
            copy.merge_from(*response);
            RedisResponse moved(std::move(copy));
            (void)moved.reply(0)[0][1].size();
            frame = codec.b2f(nullptr, 0);
        }
    }
    return 0;
}
