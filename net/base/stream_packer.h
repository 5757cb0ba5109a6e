#pragma once

#include <string>

#include "net/base/i_packer.h"

namespace kel {
namespace net {

// Pass-through packer: the bytes go out unchanged, no header, no heartbeat.
class stream_packer : public i_packer<std::string> {
public:
    std::string pack_msg(const char* data, std::size_t len) override {
        return (data == nullptr || len == 0) ? std::string() : std::string(data, len);
    }
    // A message its sender built whole is the wire message: nothing to
    // write, no headroom.
    bool frames_in_place() override { return true; }
    bool frame_in_place(std::string& /*msg*/, std::size_t headroom) override { return headroom == 0; }
};

}  // namespace net
}  // namespace kel
