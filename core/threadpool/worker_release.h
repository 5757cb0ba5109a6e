#pragma once

#include <thread>
#include <vector>

namespace kel {
namespace util {
namespace detail {

// Set on a worker that stopped its own pool from inside one of its tasks
// (by stopping it, or by dropping the pool's last owner). Nobody joins that
// worker, and the pool may be freed before the task returns, so the worker
// leaves its loop once the task is done without reading the pool again.
inline thread_local bool t_released_worker = false;

// Whether the calling worker's pool was stopped from inside its own task.
inline bool worker_released() { return t_released_worker; }

// Joins a stopping pool's workers. The calling thread, when it is one of
// them, cannot join itself: it is detached and marked released instead.
inline void join_workers(std::vector<std::thread>& workers) {
    for (auto& worker : workers) {
        if (!worker.joinable()) {
            continue;
        }
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
            t_released_worker = true;
        } else {
            worker.join();
        }
    }
}

}  // namespace detail
}  // namespace util
}  // namespace kel
