/*
 * Turns numeric address text and ports into asio TCP and UDP endpoints, and turns endpoints back
 * into text. One template serves both protocols.
 */
#include "net/base/address.h"

#include "core/log/log.h"

namespace kel {
namespace net {

bool parse_address(const std::string& ip, asio::ip::address& address) {
    std::error_code ec;
    auto v6 = asio::ip::make_address_v6(ip, ec);
    if (!ec) {
        address = v6;
        return true;
    }
    auto v4 = asio::ip::make_address_v4(ip, ec);
    if (!ec) {
        address = v4;
        return true;
    }
    return false;
}

namespace {

// Shared by both set_addr overloads. Endpoint needs port() and a constructor from an address and a
// port, which TCP and UDP endpoints both provide.
template <typename Endpoint>
bool fill_endpoint(Endpoint& ep, unsigned short port, const std::string& ip) {
    if (ip.empty()) {
        ep.port(port);
        return true;
    }
    asio::ip::address address;
    if (!parse_address(ip, address)) {
        kel::util::unified_out::error_out("invalid IP address %s.", ip.c_str());
        return false;
    }
    ep = Endpoint(address, port);
    return true;
}

template <typename Endpoint>
std::string ip_endpoint_text(const Endpoint& ep) {
    std::string text = ep.address().to_string();
    text += ':';
    text += std::to_string(ep.port());
    return text;
}

}  // namespace

bool set_addr(asio::ip::tcp::endpoint& ep, unsigned short port, const std::string& ip) {
    return fill_endpoint(ep, port, ip);
}

bool set_addr(asio::ip::udp::endpoint& ep, unsigned short port, const std::string& ip) {
    return fill_endpoint(ep, port, ip);
}

std::string endpoint_to_string(const asio::ip::tcp::endpoint& ep) { return ip_endpoint_text(ep); }

std::string endpoint_to_string(const asio::ip::udp::endpoint& ep) { return ip_endpoint_text(ep); }

std::string endpoint_to_string(const asio::local::stream_protocol::endpoint& ep) { return ep.path(); }

}  // namespace net
}  // namespace kel
