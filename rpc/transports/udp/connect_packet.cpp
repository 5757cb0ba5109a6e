/*
 * Builds and recognises the UDP control datagrams as plain text: a fixed keyword, then, for all
 * but the connect request, a space and a decimal conversation id. Each recogniser checks a minimum
 * length and compares the keyword bytes. Each grabber reads the id from the byte after the keyword
 * and its space. Only the connect request carries a trailing zero byte, and its recogniser
 * requires exactly that length.
 */
#include "rpc/transports/udp/connect_packet.h"

#include <cstdio>
#include <cstring>

namespace kel {
namespace rpc {
namespace udp {

namespace {

constexpr char kConnect[] = "udp_connect_package get_conv";
constexpr std::size_t kConnectLen = sizeof(kConnect) - 1;  // 28
constexpr char kConnectBack[] = "udp_connect_back_package get_conv:";
constexpr std::size_t kConnectBackLen = sizeof(kConnectBack) - 1;  // 34
constexpr char kHeartbeat[] = "udp_heartbeat_package";
constexpr std::size_t kHeartbeatLen = sizeof(kHeartbeat) - 1;  // 21
constexpr char kDisconnect[] = "udp_disconnect_package";
constexpr std::size_t kDisconnectLen = sizeof(kDisconnect) - 1;  // 22

// The id goes after one space, e.g. keyword "udp_heartbeat_package" and conv 42 give
// "udp_heartbeat_package 42" (24 bytes, no zero byte); a failed snprintf yields an empty string.
std::string keyword_and_number(const char* keyword, unsigned int conv) {
    char text[256];
    const int n = std::snprintf(text, sizeof(text), "%s %u", keyword, conv);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

bool starts_with(const char* data, std::size_t len, const char* keyword, std::size_t keyword_len,
                 std::size_t min_len) {
    // min_len is at least keyword_len in every caller, so the memcmp never reads past len.
    return data != nullptr && len >= min_len && std::memcmp(data, keyword, keyword_len) == 0;
}

// Reads decimal digits from `from` up to the first non-digit or the end;
// the datagram need not end with a zero byte.
long number_from(const char* data, std::size_t len, std::size_t from) {
    // Unsigned accumulation with an early stop once the value passes the bound, so a long digit
    // run ends the loop instead of growing further; no digits at `from` gives 0.
    unsigned long value = 0;
    for (std::size_t i = from; i < len && data[i] >= '0' && data[i] <= '9'; ++i) {
        value = value * 10 + static_cast<unsigned long>(data[i] - '0');
        if (value > 0xFFFFFFFFFFULL) {
            break;
        }
    }
    return static_cast<long>(value);
}

}  // namespace

// Copies the keyword together with its terminating zero byte: 28 + 1 = 29 bytes.
std::string making_connect_packet() { return std::string(kConnect, kConnectLen + 1); }

bool is_connect_packet(const char* data, std::size_t len) {
    // Only the first 28 bytes are compared; the 29th byte is not checked.
    return data != nullptr && len == kConnectLen + 1 && std::memcmp(data, kConnect, kConnectLen) == 0;
}

std::string making_send_back_conv_packet(unsigned int conv) { return keyword_and_number(kConnectBack, conv); }

bool is_send_back_conv_packet(const char* data, std::size_t len) {
    // The minimum of 36 is keyword, space and at least one more byte, so the grabber has something
    // to read at byte 35.
    return starts_with(data, len, kConnectBack, kConnectBackLen, kConnectBackLen + 2);
}

long grab_conv_from_send_back_conv_packet(const char* data, std::size_t len) {
    // Skips the keyword and its space: for "udp_connect_back_package get_conv: 42" reading starts
    // at byte 35 and yields 42.
    return number_from(data, len, kConnectBackLen + 1);
}

std::string making_heartbeat_packet(unsigned int conv) { return keyword_and_number(kHeartbeat, conv); }

bool is_heartbeat_packet(const char* data, std::size_t len) {
    return starts_with(data, len, kHeartbeat, kHeartbeatLen, kHeartbeatLen + 2);
}

long grab_conv_from_heartbeat_packet(const char* data, std::size_t len) {
    return number_from(data, len, kHeartbeatLen + 1);
}

std::string making_disconnect_packet(unsigned int conv) { return keyword_and_number(kDisconnect, conv); }

bool is_disconnect_packet(const char* data, std::size_t len) {
    return starts_with(data, len, kDisconnect, kDisconnectLen, kDisconnectLen + 2);
}

long grab_conv_from_disconnect_packet(const char* data, std::size_t len) {
    return number_from(data, len, kDisconnectLen + 1);
}

}  // namespace udp
}  // namespace rpc
}  // namespace kel
