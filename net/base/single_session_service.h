#pragma once

#include <memory>
#include <utility>

#include "net/base/internal_service.h"
#include "net/base/link_state.h"

namespace kel {
namespace net {

// A pump service that is itself exactly one (client) session, built on the
// pump's next context with id 0. Started with the pump; stopping it closes
// the session gracefully (half-close, then wait up to 5 s for the peer).
// Extra constructor arguments go to the session (the TLS context of TLS
// sessions, which replace uninit with their TLS shutdown).
// Threads: init/uninit on the thread that starts or stops the pump.
template <typename Session>
class single_session_service : public internal_service, public Session {
public:
    template <typename... Args>
    explicit single_session_service(std::shared_ptr<service_pump> pump, Args&&... session_args)
        : internal_service(pump), Session(pump->get_io_context(), std::forward<Args>(session_args)...) {
        this->id(0);
    }

protected:
    bool init() override {
        Session::start();
        return Session::started();
    }

    void uninit() override {
        this->set_reconnect(false);
        const int state = this->get_link_state();
        if (state != broken) {
            if (state != force_closing && state != graceful_closing) {
                this->show_info("client link:", "being shut down gracefully.");
            }
            this->graceful_shutdown(true);
        } else {
            this->force_shutdown(false, 0);
        }
    }
};

}  // namespace net
}  // namespace kel
