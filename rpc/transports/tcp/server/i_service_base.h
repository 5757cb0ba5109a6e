#pragma once

#include <cstddef>
#include <string>

#include "net/tcp/i_server.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace server {

// The owner of the accepted RPC sessions of kind S: a server session
// manager. Every session calls it back on its own I/O strand: on_connect once
// the link is up, any number of on_receive / on_idle, and on_disconnect when a
// connection that saw on_connect has closed.
template <typename S>
class i_service_base : public kel::net::tcp::i_server {
public:
    ~i_service_base() override = default;

    virtual void on_connect(S* session) = 0;
    virtual void on_disconnect(S* session) = 0;
    // A frame without payload (the peer's heartbeat) arrived.
    virtual void on_idle(S*) {}
    // One received payload without its frame header; `data` is valid only
    // during the call.
    virtual void on_receive(S* session, const char* data, unsigned int len) = 0;
    // One received frame that the session drops after the call: the payload
    // is `frame` from `offset` on, and the owner may take the string (move
    // it) instead of copying the payload. Here: on_receive.
    virtual void on_receive_frame(S* session, std::string& frame, std::size_t offset) {
        on_receive(session, frame.data() + offset, static_cast<unsigned int>(frame.size() - offset));
    }
};

}  // namespace server
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
