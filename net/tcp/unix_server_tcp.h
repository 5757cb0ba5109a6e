#pragma once

#include <asio.hpp>

#include <string>

#include "net/tcp/generic_server_tcp.h"

namespace kel {
namespace net {
namespace tcp {

// The Unix-domain listener on a socket path ("./kel-unix-socket" until set).
// It does not remove an existing file at the path (its bind then fails).
// Threads: as generic_server_tcp.
template <typename Session, typename Pool, typename Owner>
class unix_server_tcp : public generic_server_tcp<Session, asio::local::stream_protocol, Pool, Owner> {
public:
    using base_type = generic_server_tcp<Session, asio::local::stream_protocol, Pool, Owner>;

    static constexpr const char* kDefaultPath = "./kel-unix-socket";

    template <typename... Args>
    explicit unix_server_tcp(std::shared_ptr<service_pump> pump, Args&&... pool_args)
        : base_type(std::move(pump), std::forward<Args>(pool_args)...) {
        set_server_addr(std::string(kDefaultPath));
    }

    void set_server_addr(const std::string& path) {
        this->m_server_addr = asio::local::stream_protocol::endpoint(path);
    }
};

}  // namespace tcp
}  // namespace net
}  // namespace kel
