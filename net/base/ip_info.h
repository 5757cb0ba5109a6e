#pragma once

#include <asio.hpp>

#include <string>
#include <vector>

namespace kel {
namespace net {

// Address questions about the local host, answered without a session or a
// pump. Every function is safe on any thread: the ones that need I/O objects
// make a private io_context and release it before returning.

// The probe's receive deadline, in milliseconds.
constexpr unsigned int kLocalIpProbeTimeoutMs = 1000;

// The local address the host uses toward the multicast group `group`, learned
// by sending one datagram to the group over multicast loopback; "127.0.0.1"
// (after a warning line "get_local_ip() failed:...") on any failure, including
// a probe that does not come back within `timeout_ms`.
std::string get_local_ip(const std::string& group, unsigned int timeout_ms = kLocalIpProbeTimeoutMs);

// Reads and releases the interface list; adds nothing. Returns ips.size(), or
// 0 when the list cannot be read.
int get_local_ip(std::vector<std::string>& ips, const std::string& interface);
int get_local_ip_mac(std::vector<std::string>& ips, std::vector<std::string>& macs, const std::string& interface);
int get_local_mac(std::vector<std::string>& macs, const std::string& interface);

// Private (10/8, 172.16/12, 192.168/16) or loopback (127/8); host byte order.
bool is_lan_ip(unsigned long address);
bool is_lan_ip(const asio::ip::address_v4& address);
// Link-local and site-local (fe80::/10, fec0::/10), IPv4-mapped private, ::1.
bool is_lan_ip(const asio::ip::address_v6& address);
// IPv6 text first, then dotted IPv4; false for anything else.
bool is_lan_ip(const std::string& text);

// Special-purpose IPv4 blocks (host byte order); multicast is not among them.
bool is_reserved_ip(unsigned long address);
// inet_addr of the text (an unparsable text gives the all-ones address).
bool is_reserved_ip(const std::string& text);

// The TCP endpoints of host and port (empty host: this host's name), in the
// resolver's order; resolver errors are thrown as std::system_error.
std::vector<asio::ip::basic_endpoint<asio::ip::tcp>> get_endpoints(const std::string& host, const std::string& port);

}  // namespace net
}  // namespace kel
