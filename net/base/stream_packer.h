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
};

}  // namespace net
}  // namespace kel
