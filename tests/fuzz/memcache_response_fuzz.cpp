// libFuzzer target: Memcache binary-protocol responses as a server could
// send them, cut into reads at arbitrary points, then read back with every
// kind of pop.
//
// Input: byte 0 is the number of packets expected, byte 1 the read size,
// byte 2 seeds the order of pops; the rest is the received stream.

#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc/codec/memcache/memcache_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kel::rpc::memcache::MemcacheResponse;
    if (size < 3) {
        return 0;
    }
    const int expected = data[0] % 8 + 1;
    const size_t step = data[1] % 64 + 1;
    uint8_t pick = data[2];
    data += 3;
    size -= 3;

    MemcacheResponse response;
    response.set_pipelined_count(expected);
    kel::util::Buffer input;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        input.append(data + at, n);
        if (response.consume_data(input)) {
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
    return 0;
}
