/*
 * Calls the check callback, then waits the interval on m_cond. Any wake before the timeout, or a
 * set m_stop, makes run return. In loop mode handle_run calls it again while the running flag is
 * still set.
 */
#include "mq/zmq/ext/time_check.h"

#include <chrono>

namespace kel {
namespace mq {

void CTimeCheck::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        if (m_check_fn) {
            m_check_fn();
        }
        if (!is_running() || m_stop) {
            return;
        }
        // An interval below 1 ms calls the callback again at once, with no wait.
        if (m_interval_ms < 1) {
            continue;
        }
        if (m_cond.wait_for(lock, std::chrono::milliseconds(m_interval_ms)) ==
            std::cv_status::no_timeout) {
            return;
        }
    }
}

void CTimeCheck::shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_stop is set under the mutex, so run sees it either before it starts waiting or when it
        // is woken.
        m_stop = true;
        m_cond.notify_all();
    }
    stop();
}

}  // namespace mq
}  // namespace kel
