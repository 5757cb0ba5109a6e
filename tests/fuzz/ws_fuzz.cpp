// WebSocket from the wire: the unpacker of a server connection (first input
// byte even) or of a client connection (odd) reads the handshake and then
// cuts frames, bytes arriving in pieces; refusals are taken as a session
// would.

#include <cstdint>
#include <cstring>
#include <list>

#include "fuzz/fuzz_support.h"
#include "http/ws/ws_unpacker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kel::fuzz::quiet_logs();
    if (size == 0) {
        return 0;
    }
    kel::http::ws_unpacker unpacker;
    unpacker.set_is_server((data[0] & 1) == 0);
    unpacker.set_packet_max_length(1 << 20);
    kel::fuzz::in_pieces(data + 1, size - 1, [&](const char* piece, size_t len) {
        std::list<kel::http::ws_message> messages;
        asio::mutable_buffer area = unpacker.prepare_next_recv();
        const size_t n = len < area.size() ? len : area.size();
        std::memcpy(area.data(), piece, n);
        const bool ok = unpacker.parse_msg(n, messages);
        if (!ok) {
            unpacker.take_refusal();
        }
        return ok;
    });
    return 0;
}
