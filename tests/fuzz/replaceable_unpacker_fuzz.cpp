// Fuzz target: the sniffing unpacker of dynamic endpoints, fed the input in
// reads of varying sizes (the first byte picks the size) as a session would,
// through the protocol decision and the inner unpacker it makes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "rpc/codec/common/replaceable_packer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t step = 1 + data[0] % 64;
    auto packer = std::make_shared<kel::rpc::replaceable_packer>();
    kel::rpc::replaceable_unpacker unpacker(packer);
    unpacker.set_packet_max_length(1 << 20);
    std::list<std::string> messages;
    for (std::size_t at = 1; at < size;) {
        asio::mutable_buffer area = unpacker.prepare_next_recv();
        const std::size_t n = std::min({step, size - at, area.size()});
        std::memcpy(area.data(), data + at, n);
        at += n;
        if (!unpacker.parse_msg(n, messages)) {
            break;
        }
        messages.clear();
    }
    packer->pack_heartbeat();
    packer->get_header_size();
    return 0;
}
