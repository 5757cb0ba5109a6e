// libFuzzer target: Memcache binary-protocol responses as a server could
// send them, cut into reads at arbitrary points, then read back with every
// kind of pop; and the same stream through the client codec, whose request
// waits for the packets of its own opaque.
//
// Input: byte 0 is the number of packets expected (bits 0-2) and whether a
// small body limit and an opaque of 1 apply (bit 3), byte 1 the read size,
// byte 2 seeds the order of pops; the rest is the received stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rpc/codec/memcache/memcache_client_codec.h"
#include "rpc/codec/memcache/memcache_request.h"
#include "rpc/codec/memcache/memcache_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kel::rpc::memcache::MemcacheResponse;
    if (size < 3) {
        return 0;
    }
    const int expected = (data[0] & 7) + 1;
    const bool strict = (data[0] & 8) != 0;
    const size_t step = data[1] % 64 + 1;
    uint8_t pick = data[2];
    data += 3;
    size -= 3;

    MemcacheResponse response;
    response.set_pipelined_count(expected);
    if (strict) {
        response.set_opaque(1);
        response.set_max_length(4096);
    }
    kel::util::Buffer input;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        input.append(data + at, n);
        if (response.consume_data(input) || response.refused()) {
            break;
        }
    }
    for (int i = 0; i < expected * 2; ++i) {
        std::string text;
        uint32_t flags = 0;
        uint64_t cas = 0;
        uint64_t value = 0;
        switch ((pick + i) % 6) {
            case 0: response.pop_get(&text, &flags, &cas); break;
            case 1: response.pop_set(&cas); break;
            case 2: response.pop_increment(&value, &cas); break;
            case 3: response.pop_decrement(&value, nullptr); break;
            case 4: response.pop_version(&text); break;
            default: response.pop_delete(); break;
        }
        pick = static_cast<uint8_t>(pick * 31 + 7);
    }
    (void)response.take_dropped();

    // The client codec: one request of `expected` gets, then the stream.
    kel::rpc::MemcacheClientCodec codec{kel::rpc::ClientCodecContext{}};
    if (strict) {
        codec.set_packet_max_length(4096);
    }
    auto request = std::make_shared<kel::rpc::memcache::MemcacheRequest>();
    for (int i = 0; i < expected; ++i) {
        request->get("k");
    }
    codec.generate_request(request, "fuzz", "m", "", kel::rpc::Option(), kel::rpc::Endpoint(), 10);
    for (size_t at = 0; at < size && !codec.refused(); at += step) {
        const size_t n = size - at < step ? size - at : step;
        auto frame = codec.b2f(reinterpret_cast<const char*>(data + at), n);
        while (frame) {
            kel::rpc::MetaData meta;
            codec.get_meta_data(frame, meta);
            frame = codec.b2f(nullptr, 0);
        }
    }
    return 0;
}
