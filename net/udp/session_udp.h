#pragma once

#include <asio.hpp>

#include <memory>
#include <system_error>

#include "core/log/log.h"
#include "net/udp/generic_session.h"

namespace kel {
namespace net {
namespace udp {

// The UDP session that binds its socket to the configured local address
// (nothing to bind for the unspecified address with port 0). Threads: as
// generic_session.
template <typename Packer, typename Unpacker, typename Matrix, typename Socket = asio::ip::udp::socket>
class session_udp : public generic_session<Packer, Unpacker, Matrix, Socket, asio::ip::udp> {
public:
    using base_type = generic_session<Packer, Unpacker, Matrix, Socket, asio::ip::udp>;
    using endpoint_type = typename base_type::endpoint_type;

    using base_type::base_type;

protected:
    // An already bound socket (EINVAL) counts as bound.
    bool bind(const endpoint_type& ep) override {
        if (ep.port() == 0 && ep.address().is_unspecified()) {
            return true;
        }
        std::error_code ec;
        this->m_socket.bind(ep, ec);
        if (!ec || ec == asio::error::invalid_argument) {
            return true;
        }
        kel::util::unified_out::error_out("cannot bind socket: %s", ec.message().c_str());
        return false;
    }
};

}  // namespace udp
}  // namespace net
}  // namespace kel
