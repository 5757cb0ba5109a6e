#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>

#include "net/base/service_pump.h"

namespace kel {
namespace net {

// The owner interface of client sessions (the RPC owner interfaces derive
// from it). A session takes its io_context from get_io_context() at
// construction and asks its owner to forget it through del_socket(id), from
// the session's own I/O thread.
class i_matrix {
public:
    virtual ~i_matrix() = default;

    virtual std::shared_ptr<service_pump> get_service_pump() = 0;
    // The context a new session is bound to (the pump's next one).
    virtual std::shared_ptr<asio::io_context> get_io_context() = 0;
    // Closes the session with that id and removes it from its pool.
    virtual bool del_socket(uint64_t id) = 0;
};

}  // namespace net
}  // namespace kel
