#pragma once

// The text form of endpoints ("tcp://127.0.0.1:8091|http") and the small
// address tests of the RPC layer. Free functions without state apart from
// the two protocol-name tables, built once; callable from any thread.

#include <cstddef>
#include <string>

#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace kel {
namespace rpc {

// Reads a text form: scheme (tcp, udp, kcp, inproc, ipc, uds, ssl), "//",
// an address and optionally "|" and a protocol name. Never throws: bad text
// gives the default endpoint (callers test the result with
// is_valid_endpoint). Has no side effect on the file system.
Endpoint endpoint_from_string(const std::string& text);

// The protocol of a name, ASCII case ignored; unknown names and "default"
// give kProtocolDefault.
ProtocolType protocol_from_string(const std::string& name);

// Scheme, address (ip ":" port, or the path of ipc, inproc and uds), "|"
// and the protocol name ("default" included).
std::string endpoint_to_string(const Endpoint& endpoint);

// The scheme with "://"; "ssl://" also for values outside the enum.
std::string communication_type_to_string(const Endpoint& endpoint);

// The protocol's name; "default" for kProtocolDefault and unnamed values.
std::string protocol_to_string(const ProtocolType& protocol);
std::string protocol_to_string(const Endpoint& endpoint);

// Address tests, parsing as IPv6 (a "%" zone allowed) and then as a dotted
// quad. A null or unparsable text gives false.
bool is_ip_address(const char* text);
bool is_ip_v4(const char* text);
bool is_ip_v6(const char* text);
bool is_ip_multicast(const char* text);
bool is_ip_loopback(const char* text);

// True for the path types (ipc, inproc, uds), whose port means nothing.
bool is_invalid_port(const Endpoint& endpoint);

// Path types: a non-empty path; address types: a non-empty ip and a port
// above 0.
bool is_valid_endpoint(const Endpoint& endpoint);

// Equality and hash of endpoints as tables keyed by endpoint use them:
// communication type, ip, port and protocol only. The hash is the string
// hash of ip exclusive-or'd with ((port * 4) ^ (type * 2) ^ protocol) << 1.
bool endpoint_equal(const Endpoint& a, const Endpoint& b);
size_t endpoint_hash(const Endpoint& endpoint);

inline bool operator==(const Endpoint& a, const Endpoint& b) { return endpoint_equal(a, b); }
inline bool operator!=(const Endpoint& a, const Endpoint& b) { return !endpoint_equal(a, b); }
// Order of endpoints in ordered sets: address text, port, communication
// type, then protocol; two endpoints are equivalent exactly when they are
// equal as above.
bool operator<(const Endpoint& a, const Endpoint& b);

}  // namespace rpc
}  // namespace kel

namespace std {
template <>
struct hash<kel::rpc::Endpoint> {
    size_t operator()(const kel::rpc::Endpoint& endpoint) const {
        return kel::rpc::endpoint_hash(endpoint);
    }
};
}  // namespace std
