#pragma once

#include <string>

namespace kel {
namespace rpc {

// How a listener admits peers by address.
enum AccessIPMode : int {
    kAccessIPNone = 0,   // no check
    kAccessIPAllow = 1,  // only listed addresses are admitted
    kAccessIPDeny = 2,   // listed addresses are refused (also any other non-zero value)
};

namespace tcp {
namespace server {

// The text an address is listed and matched under: the standard text of a
// numeric address, with an IPv4-mapped IPv6 address written as plain IPv4
// (an IPv4 client seen through a dual-stack listener). A text that is not an
// address is returned unchanged.
std::string canonical_access_ip(const std::string& ip);

}  // namespace server
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
