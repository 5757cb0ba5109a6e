#pragma once

#include <asio/ssl.hpp>

#include <string>

namespace kel {
namespace net {
namespace ssl {

// Sets up a client context to check servers: the CA file when one is given,
// else the system's default trust paths, and peer verification on.
// Host-name checks are made per connection by the client sessions. Throws
// std::system_error when the CA file cannot be loaded.
void use_peer_verification(asio::ssl::context& context, const std::string& ca_file);

}  // namespace ssl
}  // namespace net
}  // namespace kel
