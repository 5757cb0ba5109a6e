/*
 * Puts the gateway packer pair on stream sessions and returns the gw_packer that outgoing frames
 * leave through, with its head byte set.
 */
#include "rpc/codec/gateway/gateway_session.h"

#include "net/base/stream_unpacker.h"
#include "rpc/codec/common/replaceable_packer.h"
#include "rpc/codec/gateway/gateway_packer.h"
#include "rpc/transports/tcp/rpc_client_session.h"
#include "rpc/transports/tcp/rpc_server_session.h"

namespace kel {
namespace rpc {

std::shared_ptr<gw_packer> install_gateway_packers(rpc_server_session* session, char head,
                                                   std::size_t max_length) {
    if (session == nullptr) {
        return nullptr;
    }
    tcp::server::string_unpacker_ptr current = tcp::server::get_unpacker(session);
    // A sniffing unpacker already installed its own pair, so only the head byte of its inner
    // packer is updated. When that inner packer is not a gw_packer, null is returned and no new
    // pair is installed.
    if (auto sniffed = std::dynamic_pointer_cast<replaceable_unpacker>(current)) {
        auto inner = sniffed->packer() ? std::dynamic_pointer_cast<gw_packer>(sniffed->packer()->inner_packer())
                                       : nullptr;
        if (inner) {
            inner->set_protocol_head(head);
        }
        return inner;
    }
    auto packer = std::make_shared<gw_packer>();
    packer->set_protocol_head(head);
    // The server unpacker is capped at max_length; if set_packer_pair refuses the session type,
    // the result is null.
    auto unpacker = std::make_shared<kel::net::stream_unpacker>(max_length);
    if (!tcp::server::set_packer_pair(session, packer, unpacker)) {
        return nullptr;
    }
    return packer;
}

std::shared_ptr<gw_packer> install_gateway_packers(rpc_client_session* session, char head) {
    if (session == nullptr) {
        return nullptr;
    }
    auto packer = std::make_shared<gw_packer>();
    packer->set_protocol_head(head);
    // The client unpacker is created without a length limit.
    if (!tcp::client::set_packer_pair(session, packer, std::make_shared<kel::net::stream_unpacker>())) {
        return nullptr;
    }
    return packer;
}

}  // namespace rpc
}  // namespace kel
