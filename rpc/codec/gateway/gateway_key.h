#pragma once

#include <string>

namespace kel {
namespace rpc {
namespace gw {

// The symmetric key a gateway codec and a gateway authenticator start with:
// "40596173" unless the environment variable KEL_GATEWAY_KEY holds another
// value when it is first read, or set_default_key replaced it. It is a
// secret: never written to a log. Both functions may run on any thread.
std::string default_key();
// Applies to codecs and authenticators made afterwards.
void set_default_key(const std::string& key);

}  // namespace gw
}  // namespace rpc
}  // namespace kel
