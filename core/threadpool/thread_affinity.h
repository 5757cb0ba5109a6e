#pragma once

#include <thread>

namespace kel {
namespace util {

// Asks that `thread` run only on the CPU with index `cpu_index` and reports
// success. Pinning is not offered on this platform: it changes nothing and
// returns false.
bool set_thread_affinity_mask(std::thread& thread, int cpu_index);

}  // namespace util
}  // namespace kel
