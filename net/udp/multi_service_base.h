#pragma once

#include <memory>
#include <utility>

#include "net/base/multi_session_service.h"

namespace kel {
namespace net {
namespace udp {

// The multi-session service of UDP sessions: stopping it ends the pool's
// timers and closes every session on its own strand. Threads: init/uninit on
// the thread that starts or stops the pump.
template <typename Session, typename Pool, typename Owner>
class multi_service_base : public multi_session_service<Session, Pool, Owner> {
public:
    using base_type = multi_session_service<Session, Pool, Owner>;

    template <typename... Args>
    explicit multi_service_base(std::shared_ptr<service_pump> pump, Args&&... pool_args)
        : base_type(std::move(pump), std::forward<Args>(pool_args)...) {}

protected:
    void uninit() override {
        this->stop_all_timer();
        this->for_each_all([](const std::shared_ptr<Session>& session) { session->force_shutdown(); });
    }
};

}  // namespace udp
}  // namespace net
}  // namespace kel
