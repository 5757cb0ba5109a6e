#pragma once

#include <functional>

namespace kel {
namespace rpc {

class RuntimeContext;

// Runs the formatting and writing of one verbose line: queued on the
// runtime's one-thread verbose pool when it has one (the task must then own
// copies of what it reads), else at once on the calling thread. Queuing on a
// stopped pool throws that pool's std::runtime_error to the caller.
void post_verbose_log(const RuntimeContext* runtime, std::function<void()> task);

}  // namespace rpc
}  // namespace kel
