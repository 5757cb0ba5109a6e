#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <utility>

#include "net/base/service_pump.h"
#include "net/base/session_pool.h"

namespace kel {
namespace net {

// Owns the client sessions of one kind: a session pool that is at the same
// time the owner interface (Owner, derived from kel::net::i_matrix) of every
// session in it. Started and stopped with the pump: init() starts every pooled
// session and the sweep. The connect, disconnect and receive callbacks of
// richer owner interfaces are the deriving manager's.
//
// Session: a client session whose constructor takes Owner& (a new session asks
// get_io_context() for its context). Pool: session_pool<Session> or a TLS pool
// (extra constructor arguments go to it). Threads: init/uninit on the thread
// that starts or stops the pump; del_socket from any thread (sessions call it
// from their I/O strand).
template <typename Session, typename Pool, typename Owner>
class multi_session_service : public Owner, public Pool {
public:
    using session_type = Session;
    using pool_type = Pool;

    template <typename... Args>
    explicit multi_session_service(std::shared_ptr<service_pump> pump, Args&&... pool_args)
        : Owner(), Pool(std::move(pump), std::forward<Args>(pool_args)...) {}

    std::shared_ptr<service_pump> get_service_pump() override { return internal_service::get_service_pump(); }
    std::shared_ptr<asio::io_context> get_io_context() override { return internal_service::get_io_context(); }

    // Closes the session with that id without reconnecting and parks it.
    bool del_socket(uint64_t id) override {
        auto session = this->find(id);
        if (!session) {
            return false;
        }
        session->force_shutdown(false, 0);
        return this->del_object(session);
    }

protected:
    // Starts every pooled session (outside the pool's lock, since a start may
    // reach back into the owner) and the sweep.
    bool init() override {
        for (auto& session : this->snapshot()) {
            session->start();
        }
        Pool::start();
        return true;
    }
};

}  // namespace net
}  // namespace kel
