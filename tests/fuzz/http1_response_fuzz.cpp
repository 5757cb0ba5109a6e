// HTTP/1.x responses from a server: the message cutter of a client
// connection (bytes in pieces, the remainder handed over at the end as when
// the connection closes), then the full parser and the response conversion
// (with gzip bodies) of the HTTP codec. A read-to-close response past the
// limit must never be handed over.

#include <cstdint>
#include <cstring>
#include <list>
#include <string>

#include "fuzz/fuzz_support.h"
#include "rpc/codec/http/http_conversions.h"
#include "rpc/codec/http/http_packer.h"

namespace {

void convert(const std::string& m) {
    try {
        kel::rpc::http_b2f_response_codec(m.data(), m.size(), false);
    } catch (const std::system_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kel::fuzz::quiet_logs();
    kel::rpc::http_unpacker unpacker;
    unpacker.set_flag(false);
    // Bit 6 of the first byte (the piece size takes bits 0-5) picks a small
    // limit, so that over-long messages are within the fuzzer's reach.
    unpacker.set_packet_max_length(size > 0 && (data[0] & 0x40) != 0 ? 512 : 1 << 20);
    bool ok = true;
    kel::fuzz::in_pieces(data, size, [&](const char* piece, size_t len) {
        std::list<std::string> messages;
        asio::mutable_buffer area = unpacker.prepare_next_recv();
        const size_t n = len < area.size() ? len : area.size();
        std::memcpy(area.data(), piece, n);
        ok = unpacker.parse_msg(n, messages);
        for (const auto& m : messages) {
            convert(m);
        }
        return ok;
    });
    std::string rest;
    if (unpacker.get_remaining_content(rest)) {
        if (!ok) {
            __builtin_trap();  // a refused stream handed over as a response
        }
        convert(rest);
    }
    return 0;
}
