#pragma once

namespace kel {
namespace net {

// The link status of every stream session.
enum link_state : int {
    negotiating = 0,       // a TLS client handshake or a SOCKS negotiation runs
    connected = 1,         // the only state in which the session is ready
    force_closing = 2,
    graceful_closing = 3,
    broken = 4,            // the initial value
    connect_failed = 5,
};

}  // namespace net
}  // namespace kel
