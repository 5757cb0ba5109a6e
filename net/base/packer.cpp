/*
 * Writes the 4-byte little-endian length header of the default frame, either in front of a copied
 * payload or into headroom the caller already reserved at the front of the message.
 */
#include "net/base/packer.h"

#include <cstdint>
#include <limits>

namespace kel {
namespace net {

namespace {

void write_header(char* out, uint32_t value) {
    // Least significant byte first: a total of 0x00000105 is written as 05 01 00 00.
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>((value >> 8) & 0xFF);
    out[2] = static_cast<char>((value >> 16) & 0xFF);
    out[3] = static_cast<char>((value >> 24) & 0xFF);
}

}  // namespace

bool packer::frame_in_place(std::string& msg, std::size_t headroom) {
    // msg already includes the 4 reserved bytes, so msg.size() is the whole frame length and is
    // written as it stands.
    if (headroom != m_header_size || msg.size() < m_header_size ||
        msg.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        return false;
    }
    write_header(&msg[0], static_cast<uint32_t>(msg.size()));
    return true;
}

std::string packer::packet_encode(const char* data, std::size_t len) {
    if (data == nullptr) {
        len = 0;
    }
    const std::size_t total = len + m_header_size;
    // Checked before total is used, so len plus the header can never go past INT32_MAX. Null data
    // gives a header-only frame whose value is 4, the heartbeat.
    if (len > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) - m_header_size) {
        return std::string();
    }
    std::string msg;
    msg.reserve(total);
    char header[4];
    write_header(header, static_cast<uint32_t>(total));
    msg.append(header, sizeof(header));
    if (len > 0) {
        msg.append(data, len);
    }
    return msg;
}

}  // namespace net
}  // namespace kel
