#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "net/base/stream_packer.h"
#include "rpc/codec/gateway/gateway_types.h"

namespace kel {
namespace rpc {

// The packer of a gateway connection: the codec writes whole frames, so
// messages go out unchanged and nothing is stripped from received bytes;
// the heartbeat is the 13-byte header-only frame of packet type 6 under the
// packer's head byte. The packer type stays 0.
//
// Shared by the session (and, on a sniffed connection, the replaceable
// packer); the session's heartbeat timer calls pack_heartbeat on its strand
// while the codec may change the head byte from another thread, so the head
// byte is atomic.
class gw_packer : public kel::net::stream_packer {
public:
    gw_packer() = default;

    void reset() override {}
    std::string pack_heartbeat() override;
    std::size_t get_header_size() override { return 0; }

    void set_protocol_head(char head) { m_head.store(head, std::memory_order_relaxed); }
    char get_protocol_head() const { return m_head.load(std::memory_order_relaxed); }

private:
    std::atomic<char> m_head{gw::kDefaultHead};
};

}  // namespace rpc
}  // namespace kel
