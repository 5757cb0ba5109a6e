#pragma once

#include <memory>
#include <string>

#include "rpc/authenticator/authenticator.h"
#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {

// A new authenticator for the endpoint's protocol with the given password,
// or null when the protocol has none. Gateway authenticators are never made
// here: their owner creates them and hands them to the client.
// The framework's own protocols (default, default JSON, dynamic) get a
// password authenticator, Redis and MySQL endpoints their store's login.
std::shared_ptr<Authenticator> generate_authenticator(const Endpoint& endpoint,
                                                      const std::string& password);

}  // namespace rpc
}  // namespace kel
