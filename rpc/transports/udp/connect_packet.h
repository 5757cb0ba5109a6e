#pragma once

// The four control datagrams of the UDP transports (plain ASCII, sent beside
// the payload datagrams on the same socket, never through KCP): the
// client's connect request, the server's connect reply carrying the
// conversation id, the heartbeat of either side and the server's
// disconnect. Free functions, callable on any thread.

#include <cstddef>
#include <string>

namespace kel {
namespace rpc {
namespace udp {

// "udp_connect_package get_conv" and one zero byte: 29 bytes.
std::string making_connect_packet();
// Exactly 29 bytes starting with the 28-character keyword.
bool is_connect_packet(const char* data, std::size_t len);

// "udp_connect_back_package get_conv: <conv>".
std::string making_send_back_conv_packet(unsigned int conv);
// At least 36 bytes starting with the 34-character keyword.
bool is_send_back_conv_packet(const char* data, std::size_t len);
// The decimal number from byte 35, read up to the first non-digit or the
// end of the datagram.
long grab_conv_from_send_back_conv_packet(const char* data, std::size_t len);

// "udp_heartbeat_package <conv>".
std::string making_heartbeat_packet(unsigned int conv);
// At least 23 bytes starting with the 21-character keyword.
bool is_heartbeat_packet(const char* data, std::size_t len);
// The decimal number from byte 22.
long grab_conv_from_heartbeat_packet(const char* data, std::size_t len);

// "udp_disconnect_package <conv>".
std::string making_disconnect_packet(unsigned int conv);
// At least 24 bytes starting with the 22-character keyword.
bool is_disconnect_packet(const char* data, std::size_t len);
// The decimal number from byte 23.
long grab_conv_from_disconnect_packet(const char* data, std::size_t len);

}  // namespace udp
}  // namespace rpc
}  // namespace kel
