#pragma once

#include <asio.hpp>

#include <string>

#include "core/log/log.h"
#include "net/base/address.h"
#include "net/tcp/generic_server_tcp.h"

namespace kel {
namespace net {
namespace tcp {

// The TCP listener: binds port 5050 on every IPv4 address unless told
// otherwise; SO_REUSEADDR only for a fixed port. Threads: as
// generic_server_tcp.
template <typename Session, typename Pool, typename Owner>
class server_tcp : public generic_server_tcp<Session, asio::ip::tcp, Pool, Owner> {
public:
    using base_type = generic_server_tcp<Session, asio::ip::tcp, Pool, Owner>;

    template <typename... Args>
    explicit server_tcp(std::shared_ptr<service_pump> pump, Args&&... pool_args)
        : base_type(std::move(pump), std::forward<Args>(pool_args)...) {
        set_server_addr(5050, "");
    }

    // An empty text means every IPv4 address; otherwise a numeric IPv6 or
    // IPv4 address. False (address unchanged) for anything else.
    bool set_server_addr(unsigned short port, const std::string& ip) {
        if (ip.empty()) {
            this->m_server_addr = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port);
            return true;
        }
        asio::ip::address address;
        if (!parse_address(ip, address)) {
            return false;
        }
        this->m_server_addr = asio::ip::tcp::endpoint(address, port);
        return true;
    }

    bool is_reuse_address() override { return this->m_server_addr.port() != 0; }

    void on_listen_sucess() override {
        std::error_code ec;
        auto local = this->m_acceptor.local_endpoint(ec);
        KEL_PLAIN_LOG(1) << "listen success, port: " << local.port();
    }

    // The port actually bound (0 when not listening).
    unsigned short get_listen_port() {
        std::error_code ec;
        auto local = this->m_acceptor.local_endpoint(ec);
        return ec ? 0 : local.port();
    }
};

}  // namespace tcp
}  // namespace net
}  // namespace kel
