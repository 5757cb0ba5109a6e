/*
 * Runs a verbose-log task on the runtime's verbose pool when the runtime exists and has one,
 * otherwise synchronously on the calling thread.
 */
#include "rpc/codec/common/verbose_log.h"

#include <utility>

#include "core/threadpool/base_thread_pool.h"
#include "rpc/runtime_context.h"

namespace kel {
namespace rpc {

void post_verbose_log(const RuntimeContext* runtime, std::function<void()> task) {
    std::shared_ptr<kel::util::base::ThreadPool> pool =
        runtime != nullptr ? runtime->verbose_pool() : nullptr;
    if (pool) {
        pool->insert(std::move(task));
    } else {
        task();
    }
}

}  // namespace rpc
}  // namespace kel
