#pragma once

#include <cstddef>
#include <string>

#include "net/base/stream_packer.h"

namespace kel {
namespace rpc {

// Pass-through packer of HTTP/2 connections. The codec writes whole frames
// itself, so bytes go out unchanged; a message the codec built in a string
// of its own (frame_in_place with no headroom) is taken as it is, so the
// connection queues it without a copy. Called on the sending thread.
class h2_packer : public kel::net::stream_packer {
public:
    bool frame_in_place(std::string& msg, std::size_t headroom) override { return headroom == 0 && !msg.empty(); }
};

}  // namespace rpc
}  // namespace kel
