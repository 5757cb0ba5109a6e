#pragma once

#include <asio.hpp>

#include <string>

namespace kel {
namespace net {

// Fills an IP endpoint from a port and a numeric address text (IPv6 first, then
// IPv4; no name is resolved). An empty text changes only the port. A text that
// is neither logs "invalid IP address %s." and leaves the endpoint unchanged.
bool set_addr(asio::ip::tcp::endpoint& ep, unsigned short port, const std::string& ip);
bool set_addr(asio::ip::udp::endpoint& ep, unsigned short port, const std::string& ip);

// Parses a numeric IPv6 or IPv4 address text; false when it is neither.
bool parse_address(const std::string& ip, asio::ip::address& address);

// "address:port"; IPv6 addresses are not bracketed (::1:8080).
std::string endpoint_to_string(const asio::ip::tcp::endpoint& ep);
std::string endpoint_to_string(const asio::ip::udp::endpoint& ep);
// The socket path (empty for an unnamed socket).
std::string endpoint_to_string(const asio::local::stream_protocol::endpoint& ep);

}  // namespace net
}  // namespace kel
