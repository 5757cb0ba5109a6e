#include "net/base/packer.h"

#include <cstdint>
#include <limits>

namespace kel {
namespace net {

std::string packer::packet_encode(const char* data, std::size_t len) {
    if (data == nullptr) {
        len = 0;
    }
    const std::size_t total = len + m_header_size;
    if (len > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) - m_header_size) {
        return std::string();
    }
    std::string msg;
    msg.reserve(total);
    const auto value = static_cast<uint32_t>(total);
    const char header[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                            static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
    msg.append(header, sizeof(header));
    if (len > 0) {
        msg.append(data, len);
    }
    return msg;
}

}  // namespace net
}  // namespace kel
