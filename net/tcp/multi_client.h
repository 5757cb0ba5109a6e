#pragma once

#include <memory>
#include <utility>

#include "net/base/multi_session_service.h"

namespace kel {
namespace net {
namespace tcp {

// The stream-client flavour of multi_session_service: stopping it ends the
// sweep and closes every session without reconnecting. TLS flavours replace
// uninit() with their TLS shutdown. Threads: as multi_session_service.
template <typename Session, typename Pool, typename Owner>
class multi_client : public multi_session_service<Session, Pool, Owner> {
public:
    using base_type = multi_session_service<Session, Pool, Owner>;

    template <typename... Args>
    explicit multi_client(std::shared_ptr<service_pump> pump, Args&&... pool_args)
        : base_type(std::move(pump), std::forward<Args>(pool_args)...) {}

    // Closes every session at once; with reconnect, a never-started broken
    // session is started instead. Runs outside the pool's lock: a close may
    // complete at once (pump stopped) and call back into the owner.
    void force_shutdown(bool reconnect) {
        for (auto& session : this->snapshot()) {
            session->force_shutdown(reconnect, 0);
        }
    }

protected:
    void uninit() override {
        this->stop_all_timer();
        force_shutdown(false);
    }
};

}  // namespace tcp
}  // namespace net
}  // namespace kel
