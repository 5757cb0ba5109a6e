#pragma once

#include <asio.hpp>

#include <atomic>
#include <memory>

#include "net/base/service_pump.h"

namespace kel {
namespace net {

// Base of every object a service_pump starts and stops: session services,
// pools, listeners, client managers. Registers with its pump on construction
// and unregisters on destruction; keeps the pump alive meanwhile. The pump
// calls start_service()/stop_service() on the thread that starts or stops it.
class internal_service {
public:
    explicit internal_service(std::shared_ptr<service_pump> pump);
    virtual ~internal_service();

    internal_service(const internal_service&) = delete;
    internal_service& operator=(const internal_service&) = delete;

    // Does nothing when started; else records the result of init().
    void start_service();
    // uninit() when started; always leaves the service stopped.
    void stop_service();

    bool is_started() const { return m_started.load(std::memory_order_acquire); }
    std::shared_ptr<service_pump> get_service_pump() const { return m_service_pump; }
    // The pump's next context (round robin).
    std::shared_ptr<asio::io_context> get_io_context() { return m_service_pump->get_io_context(); }

protected:
    // True when the service is running.
    virtual bool init() = 0;
    virtual void uninit() = 0;

private:
    std::shared_ptr<service_pump> m_service_pump;
    std::atomic<bool> m_started{false};
};

}  // namespace net
}  // namespace kel
