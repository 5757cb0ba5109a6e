#pragma once

#include <mutex>

#include "core/threadpool/idle_spin.h"

namespace kel {
namespace util {
namespace detail {

// Locks a worker pool's queue mutex. The sections it guards are a few
// instructions long (push or pop one task), so under contention a short
// spin usually gets the mutex sooner than a futex sleep and the wake-up that
// follows. After the spin it blocks like `lock`. Any thread may call it.
inline std::unique_lock<std::mutex> lock_queue(std::mutex& mutex) {
    for (int i = 0; i < 64; ++i) {
        if (mutex.try_lock()) {
            return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
        }
        cpu_relax();
    }
    return std::unique_lock<std::mutex>(mutex);
}

}  // namespace detail
}  // namespace util
}  // namespace kel
