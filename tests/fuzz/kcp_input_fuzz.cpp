// Received datagrams fed to a KCP control block: ikcp_input, then every
// whole message taken out, then a flush. Nothing may crash or leak.

#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc/transports/udp/kcp/ikcp.h"

namespace {

int drop_output(const char*, int, kel::rpc::kcp::ikcpcb*, void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kel::rpc::kcp;
    ikcpcb* kcp = ikcp_create(ikcp_getconv("\x01\x00\x00\x00"), nullptr);
    ikcp_setoutput(kcp, &drop_output);
    ikcp_nodelay(kcp, 1, 10, 1, 1);
    ikcp_update(kcp, 1000);
    // The input may hold several datagrams, each led by a 2-byte length.
    uint32_t clock = 1000;
    std::size_t at = 0;
    while (at < size) {
        std::size_t n = size - at;
        if (size - at >= 2) {
            n = static_cast<std::size_t>(data[at]) | (static_cast<std::size_t>(data[at + 1]) << 8);
            at += 2;
            if (n > size - at) {
                n = size - at;
            }
        }
        ikcp_input(kcp, reinterpret_cast<const char*>(data + at), static_cast<long>(n));
        at += n;
        for (;;) {
            const int peek = ikcp_peeksize(kcp);
            if (peek < 0) {
                break;
            }
            std::string out(static_cast<std::size_t>(peek) + 1, '\0');
            if (ikcp_recv(kcp, &out[0], peek) < 0) {
                break;
            }
        }
        clock += 10;
        ikcp_update(kcp, clock);
    }
    ikcp_release(kcp);
    return 0;
}
