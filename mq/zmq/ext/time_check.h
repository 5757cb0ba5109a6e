#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "mq/zmq/ext/runnable.h"

namespace kel {
namespace mq {

// The bus facade's periodic check: calls m_check_fn on its own thread every
// m_interval_ms until stopped; notify() ends the current wait early.
class CTimeCheck : public kel::util::Runnable {
public:
    CTimeCheck(int interval_ms, std::function<void()> fn)
        : m_check_fn(std::move(fn)), m_interval_ms(interval_ms) {}
    ~CTimeCheck() override { shutdown(); }

    void run() override;
    // Wakes the wait, clears the running flag and joins the thread.
    void shutdown();

private:
    std::function<void()> m_check_fn;
    int m_interval_ms;
    std::condition_variable m_cond;
    std::mutex m_mutex;
    // Set by shutdown under m_mutex: run() returns at once.
    bool m_stop = false;
};

}  // namespace mq
}  // namespace kel
