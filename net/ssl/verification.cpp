/*
 * Makes a TLS context verify its peers, trusting either the given CA file or the system's default
 * trust paths.
 */
#include "net/ssl/verification.h"

namespace kel {
namespace net {
namespace ssl {

void use_peer_verification(asio::ssl::context& context, const std::string& ca_file) {
    // An empty path selects the system trust store instead of a file.
    if (ca_file.empty()) {
        context.set_default_verify_paths();
    } else {
        context.load_verify_file(ca_file);
    }
    context.set_verify_mode(asio::ssl::verify_peer);
}

}  // namespace ssl
}  // namespace net
}  // namespace kel
