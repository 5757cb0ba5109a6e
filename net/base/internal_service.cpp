/*
 * Ties a service's lifetime to its pump's registry and runs init() or uninit() only when an atomic
 * started flag says it is needed, so a repeated start or stop acts once.
 */
#include "net/base/internal_service.h"

namespace kel {
namespace net {

internal_service::internal_service(std::shared_ptr<service_pump> pump) : m_service_pump(std::move(pump)) {
    m_service_pump->add(this);
}

internal_service::~internal_service() {
    m_service_pump->remove(this);
    m_service_pump.reset();
}

void internal_service::start_service() {
    if (is_started()) {
        return;
    }
    m_started.store(init(), std::memory_order_release);
}

void internal_service::stop_service() {
    if (is_started()) {
        uninit();
    }
    m_started.store(false, std::memory_order_release);
}

}  // namespace net
}  // namespace kel
