#include "core/threadpool/thread_affinity.h"

namespace kel {
namespace util {

bool set_thread_affinity_mask(std::thread& /*thread*/, int /*cpu_index*/) {
    return false;
}

}  // namespace util
}  // namespace kel
