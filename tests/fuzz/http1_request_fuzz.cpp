// HTTP/1.x requests from a client: the message cutter of a server connection
// (bytes in pieces), then every message cut goes through the full parser and
// the request conversion of the HTTP codec.

#include <cstdint>
#include <cstring>
#include <list>
#include <string>

#include "fuzz/fuzz_support.h"
#include "rpc/codec/http/http_conversions.h"
#include "rpc/codec/http/http_packer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kel::fuzz::quiet_logs();
    kel::rpc::http_unpacker unpacker;
    unpacker.set_flag(true);
    unpacker.set_packet_max_length(1 << 20);
    kel::fuzz::in_pieces(data, size, [&](const char* piece, size_t len) {
        std::list<std::string> messages;
        asio::mutable_buffer area = unpacker.prepare_next_recv();
        const size_t n = len < area.size() ? len : area.size();
        std::memcpy(area.data(), piece, n);
        const bool ok = unpacker.parse_msg(n, messages);
        for (const auto& m : messages) {
            try {
                kel::rpc::http_b2f_request_codec(m.data(), m.size(), false);
            } catch (const std::system_error&) {
            }
        }
        if (!ok) {
            unpacker.take_refusal();
        }
        return ok;
    });
    return 0;
}
