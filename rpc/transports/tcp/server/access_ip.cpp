#include "rpc/transports/tcp/server/access_ip.h"

#include <asio.hpp>

#include "net/base/address.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace server {

std::string canonical_access_ip(const std::string& ip) {
    asio::ip::address address;
    if (!kel::net::parse_address(ip, address)) {
        return ip;
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

}  // namespace server
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
