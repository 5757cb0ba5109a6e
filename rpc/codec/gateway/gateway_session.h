#pragma once

// Puts the gateway packer pair (a gw_packer and a pass-through unpacker) on
// the stream session of a new gateway channel. Called on the session's I/O
// strand while the channel is made, before further bytes are read.

#include <cstddef>
#include <memory>

namespace kel {
namespace rpc {

class gw_packer;
class rpc_client_session;
class rpc_server_session;

// A TCP, TLS or Unix-domain server session gets a new pair; on a session
// whose sniffing unpacker recognised the gateway protocol, the pair it made
// is kept. Returns the gw_packer in use (its head byte set to `head`), null
// for any other session (WebSocket, UDP, none).
std::shared_ptr<gw_packer> install_gateway_packers(rpc_server_session* session, char head,
                                                   std::size_t max_length);
// A TCP, Unix-domain, SOCKS or TLS client session gets a new pair; null for
// any other session.
std::shared_ptr<gw_packer> install_gateway_packers(rpc_client_session* session, char head);

}  // namespace rpc
}  // namespace kel
