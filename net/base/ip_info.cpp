/*
 * Answers questions about local addresses. A multicast loopback probe finds the source address the
 * host uses toward a group, and falls back to the interface list and then to loopback. Bit-mask
 * tests sort IPv4 and IPv6 addresses into private or reserved, and a blocking resolver lists TCP
 * endpoints. The probe builds its own io_context with two sockets and two timers and runs it on
 * the calling thread, so it blocks for about timeout_ms at most and shares nothing with any pump.
 * The classifiers work on integers in host byte order; the text overloads parse first and then
 * hand off to them.
 */
#include "net/base/ip_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>

#include "core/log/log.h"

namespace kel {
namespace net {

namespace {

constexpr char kProbeText[] = "get_local_ip";
// sizeof counts the terminating null, so the probe carries only the 12 text bytes and the received
// size must equal that.
constexpr std::size_t kProbeSize = sizeof(kProbeText) - 1;

// The address the probe came from: only a datagram with the probe's text sent
// from the probe's own sender socket counts.
std::string probe_group(const std::string& group, unsigned int timeout_ms) {
    asio::io_context context;
    asio::steady_timer send_timer(context);
    asio::steady_timer deadline(context);
    asio::ip::udp::socket sender(context);
    asio::ip::udp::socket receiver(context);

    const asio::ip::address group_address = asio::ip::make_address(group);

    sender.open(asio::ip::udp::v4());
    // An ephemeral port on the sender gives a fixed port that the echoed datagram must come from,
    // which tells our probe apart from other traffic to the group.
    sender.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));

    receiver.open(asio::ip::udp::v4());
    receiver.set_option(asio::socket_base::reuse_address(true));
    receiver.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    // Joining the group on the receiver lets multicast loopback deliver our own probe back to this
    // host.
    receiver.set_option(asio::ip::multicast::join_group(group_address));

    std::error_code ec;
    const unsigned short port = receiver.local_endpoint(ec).port();
    const unsigned short sender_port = sender.local_endpoint(ec).port();
    // The probe goes to the receiver's own ephemeral port on the group address; if local_endpoint
    // reported an error, port 0 is used instead.
    const asio::ip::udp::endpoint destination(group_address, ec ? 0 : port);

    send_timer.expires_after(std::chrono::milliseconds(1));
    // The send waits on a timer so that it happens inside context.run(), after the first receive
    // has been posted.
    send_timer.async_wait([&](const std::error_code& wait_ec) {
        if (!wait_ec) {
            sender.async_send_to(asio::buffer(kProbeText, kProbeSize), destination,
                                 [](const std::error_code&, std::size_t) {});
        }
    });

    std::array<char, 1024> buffer{};
    asio::ip::udp::endpoint from;
    // Starts as timed_out, so if the deadline expires and no receive error was seen, the exception
    // reports a timeout.
    std::error_code recv_ec = asio::error::timed_out;
    bool found = false;
    std::function<void()> receive = [&]() {
        receiver.async_receive_from(asio::buffer(buffer), from, [&](const std::error_code& e, std::size_t bytes) {
            // operation_aborted only comes from the deadline cancelling the receive. Any other
            // error is kept and the deadline is cancelled, so run() returns at once.
            if (e) {
                if (e != asio::error::operation_aborted) {
                    recv_ec = e;
                    deadline.cancel();
                }
                return;
            }
            // Only an exact probe payload from the sender's port ends the wait. Any other datagram
            // to the group posts the receive again.
            if (bytes == kProbeSize && std::memcmp(buffer.data(), kProbeText, kProbeSize) == 0 &&
                from.port() == sender_port) {
                found = true;
                deadline.cancel();
                return;
            }
            // Re-arms through the std::function captured by reference, which stays valid because
            // it lives until run() returns.
            receive();
        });
    };
    receive();

    deadline.expires_after(std::chrono::milliseconds(timeout_ms));
    // On expiry, cancels the pending receive and the pending send. When found or an error cancels
    // this timer, the handler sees an error and does nothing.
    deadline.async_wait([&](const std::error_code& wait_ec) {
        if (!wait_ec) {
            std::error_code ignored;
            receiver.cancel(ignored);
            send_timer.cancel();
        }
    });

    // Returns once no handler is left: after a match, a receive error, or the deadline.
    context.run();
    if (!found) {
        throw std::system_error(recv_ec, "receive_from");
    }
    // The source address of the matching datagram is the local interface address the kernel picked
    // for the group.
    return from.address().to_string();
}

}  // namespace

std::string get_local_ip(const std::string& group, unsigned int timeout_ms) {
    try {
        // Any exception from the probe, such as a group text that does not parse, a socket error
        // or a timeout, is logged and leads to the fallbacks.
        return probe_group(group, timeout_ms);
    } catch (const std::exception& e) {
        KEL_PLAIN_LOG(2) << "get_local_ip() failed:" << e.what();
    }
    std::vector<std::string> ips;
    // When the interface lookup yields no address, the loopback text is returned.
    if (get_local_ip(ips, "*") > 0) {
        return ips.front();
    }
    return "127.0.0.1";
}

int get_local_ip(std::vector<std::string>& ips, const std::string& interface) {
    std::vector<std::string> macs;
    // The MAC list is gathered into a local vector and thrown away.
    return get_local_ip_mac(ips, macs, interface);
}

int get_local_ip_mac(std::vector<std::string>& ips, std::vector<std::string>&, const std::string&) {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return 0;
    }
    ::freeifaddrs(list);
    return static_cast<int>(ips.size());
}

int get_local_mac(std::vector<std::string>& macs, const std::string& interface) {
    std::vector<std::string> ips;
    get_local_ip_mac(ips, macs, interface);
    return 0;
}

bool is_lan_ip(unsigned long address) {
    const unsigned long a = address & 0xFFFFFFFFUL;
    return (a & 0xFF000000UL) == 0x0A000000UL ||   // 10.0.0.0/8
           (a & 0xFFF00000UL) == 0xAC100000UL ||   // 172.16.0.0/12
           (a & 0xFFFF0000UL) == 0xC0A80000UL ||   // 192.168.0.0/16
           (a & 0xFF000000UL) == 0x7F000000UL;     // 127.0.0.0/8
}

bool is_lan_ip(const asio::ip::address_v4& address) { return is_lan_ip(static_cast<unsigned long>(address.to_uint())); }

bool is_lan_ip(const asio::ip::address_v6& address) {
    const auto b = address.to_bytes();
    // A second byte of 0x80 or more covers fe80 through feff, so this one test takes in both
    // fe80::/10 and fec0::/10.
    if (b[0] == 0xFE) {
        return b[1] >= 0x80;
    }
    if (b[0] != 0 || b[1] != 0) {
        return false;
    }
    bool zero_2_9 = true;
    for (int i = 2; i <= 9; ++i) {
        zero_2_9 = zero_2_9 && b[i] == 0;
    }
    if (zero_2_9 && b[10] == 0xFF && b[11] == 0xFF) {
        const unsigned long v4 = (static_cast<unsigned long>(b[12]) << 24) | (static_cast<unsigned long>(b[13]) << 16) |
                                 (static_cast<unsigned long>(b[14]) << 8) | static_cast<unsigned long>(b[15]);
        return is_lan_ip(v4);
    }
    // Every other address whose first two bytes are zero counts only if it is ::1. The unspecified
    // address :: and IPv4-compatible forms give false.
    for (int i = 2; i <= 14; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return b[15] == 1;
}

bool is_lan_ip(const std::string& text) {
    std::error_code ec;
    // Dotted IPv4 text fails the IPv6 parse and reaches the IPv4 branch.
    auto v6 = asio::ip::make_address_v6(text, ec);
    if (!ec) {
        return is_lan_ip(v6);
    }
    auto v4 = asio::ip::make_address_v4(text, ec);
    if (!ec) {
        return is_lan_ip(v4);
    }
    return false;
}

bool is_reserved_ip(unsigned long address) {
    struct block {
        unsigned long base;
        unsigned long mask;
    };
    static const block blocks[] = {
        {0x00000000UL, 0xFF000000UL},  // 0.0.0.0/8
        {0x0A000000UL, 0xFF000000UL},  // 10.0.0.0/8
        {0x64400000UL, 0xFFC00000UL},  // 100.64.0.0/10
        {0x7F000000UL, 0xFF000000UL},  // 127.0.0.0/8
        {0xA9FE0000UL, 0xFFFF0000UL},  // 169.254.0.0/16
        {0xAC100000UL, 0xFFF00000UL},  // 172.16.0.0/12
        {0xC0000000UL, 0xFFFFFF00UL},  // 192.0.0.0/24
        {0xC0000200UL, 0xFFFFFF00UL},  // 192.0.2.0/24
        {0xC01FC400UL, 0xFFFFFF00UL},  // 192.31.196.0/24
        {0xC034C100UL, 0xFFFFFF00UL},  // 192.52.193.0/24
        {0xC0586300UL, 0xFFFFFF00UL},  // 192.88.99.0/24
        {0xC0A80000UL, 0xFFFF0000UL},  // 192.168.0.0/16
        {0xC0AF3000UL, 0xFFFFFF00UL},  // 192.175.48.0/24
        {0xC6120000UL, 0xFFFE0000UL},  // 198.18.0.0/15
        {0xC6336400UL, 0xFFFFFF00UL},  // 198.51.100.0/24
        {0xCB007100UL, 0xFFFFFF00UL},  // 203.0.113.0/24
        {0xF0000000UL, 0xF0000000UL},  // 240.0.0.0/4 up to 255.255.255.255
    };
    const unsigned long a = address & 0xFFFFFFFFUL;
    for (const auto& b : blocks) {
        if ((a & b.mask) == b.base) {
            return true;
        }
    }
    return false;
}

bool is_reserved_ip(const std::string& text) {
    const in_addr_t network = ::inet_addr(text.c_str());
    return is_reserved_ip(static_cast<unsigned long>(ntohl(network)));
}

std::vector<asio::ip::basic_endpoint<asio::ip::tcp>> get_endpoints(const std::string& host, const std::string& port) {
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    const std::string name = host.empty() ? asio::ip::host_name() : host;
    // passive marks the endpoints as fit for binding; address_configured keeps only the address
    // families this host has configured.
    auto results = resolver.resolve(name, port,
                                    asio::ip::resolver_base::passive | asio::ip::resolver_base::address_configured);
    std::vector<asio::ip::basic_endpoint<asio::ip::tcp>> endpoints;
    endpoints.reserve(results.size());
    for (const auto& entry : results) {
        endpoints.push_back(entry.endpoint());
    }
    return endpoints;
}

}  // namespace net
}  // namespace kel
