#pragma once

#include <asio.hpp>

#include <string>

#include "net/tcp/generic_client_session.h"

namespace kel {
namespace net {
namespace tcp {

// The Unix-domain client session: connects to a socket path
// ("./kel-unix-socket" until set); binds nothing and has no connect time-out.
// Threads: as generic_client_session.
template <typename Packer, typename Unpacker, typename Matrix>
class unix_client_session : public generic_client_session<Packer, Unpacker, Matrix,
                                                          asio::local::stream_protocol::socket,
                                                          asio::local::stream_protocol> {
public:
    using base_type = generic_client_session<Packer, Unpacker, Matrix, asio::local::stream_protocol::socket,
                                             asio::local::stream_protocol>;

    static constexpr const char* kDefaultPath = "./kel-unix-socket";

    explicit unix_client_session(Matrix& matrix) : base_type(matrix) {
        this->set_server_addr(std::string(kDefaultPath));
    }
    explicit unix_client_session(std::shared_ptr<asio::io_context> context) : base_type(std::move(context)) {
        this->set_server_addr(std::string(kDefaultPath));
    }

    using base_type::set_server_addr;
    void set_server_addr(const std::string& path) {
        base_type::set_server_addr(asio::local::stream_protocol::endpoint(path));
    }
};

}  // namespace tcp
}  // namespace net
}  // namespace kel
