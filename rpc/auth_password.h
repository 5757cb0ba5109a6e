#pragma once

// The authentication password file: a YAML document mapping peers to the
// passwords their channels authenticate with,
//
//   protocol:            # names; "kel" is the default of the framework's
//     kel: <password>    # own protocols
//   node:
//     - endpoint: tcp://10.0.0.1:8091
//       password: <password>
//
// read once at server start into one map, and looked up per endpoint.
// Passwords are never logged. Free functions; callable from any thread on
// maps of their own.

#include <map>
#include <string>

#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {

// Adds the file's entries to `passwords` ("node" entries after "protocol"
// ones, replacing equal keys). True when the map is not empty afterwards. A
// missing or malformed file logs an error naming the file and the reason
// (never the text of the failing line) and returns false; entries added
// before the failure stay.
bool read_password_from_file(const std::string& path, std::map<std::string, std::string>& passwords);

// The password of the key scheme + ip + ":" + port; failing that, for the
// default, default JSON and dynamically loaded protocols, the "kel" entry;
// else empty.
std::string get_auth_password(const Endpoint& endpoint,
                              const std::map<std::string, std::string>& passwords);

// The canonical text of an IPv6 (zone kept) or IPv4 address; any other text
// unchanged.
std::string make_uniform_address(const std::string& text);

}  // namespace rpc
}  // namespace kel
