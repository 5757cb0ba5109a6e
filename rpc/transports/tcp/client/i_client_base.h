#pragma once

#include "net/base/i_matrix.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace client {

// The owner of the TCP-family client sessions of kind S: a client session
// manager. Each session keeps a reference to it from construction on and
// reports its events through it; every event of one session arrives on that
// session's I/O strand, in the order on_connect, any number of on_receive /
// on_idle, on_disconnect (or only on_connect_fail for a connection that never
// came up).
template <typename S>
class i_client_base : public kel::net::i_matrix {
public:
    ~i_client_base() override = default;

    // The connection is usable (after the proxy and TLS steps; for WebSocket
    // right after the upgrade request was queued).
    virtual void on_connect(S* session) = 0;
    // A connection that was reported by on_connect has closed.
    virtual void on_disconnect(S* session) = 0;
    // A connection attempt was given up.
    virtual void on_connect_fail(S* session) = 0;
    // A frame without payload arrived.
    virtual void on_idle(S*) {}
    // One received message without its frame header; `data` is valid only
    // during the call.
    virtual void on_receive(S* session, const char* data, unsigned len) = 0;
};

}  // namespace client
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
