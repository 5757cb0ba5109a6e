#include "rpc/codec/common/verbose_log.h"

#include <utility>

#include "rpc/codec/common/codec_link.h"

namespace kel {
namespace rpc {

void post_verbose_log(std::function<void()> task) {
    const std::shared_ptr<kel::util::base::ThreadPool> pool = codec_link::verbose_pool();
    if (pool) {
        pool->insert(std::move(task));
    } else {
        task();
    }
}

}  // namespace rpc
}  // namespace kel
