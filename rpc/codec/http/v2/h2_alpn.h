#pragma once

#include <asio/ssl/context.hpp>

namespace kel {
namespace rpc {

// Makes a TLS server context select "h2" when the client offers it in ALPN
// (RFC 7301), as gRPC clients require of a TLS gRPC endpoint; a client that
// offers no "h2" gets no protocol selected. Call before the first handshake.
void enable_h2_alpn(asio::ssl::context& context);

}  // namespace rpc
}  // namespace kel
