#pragma once

#include <functional>

namespace kel {
namespace rpc {

// Runs the formatting and writing of one verbose line: queued on the
// server's one-thread verbose pool when it exists (the task must then own
// copies of what it reads), else at once on the calling thread. Queuing on a
// stopped pool throws that pool's std::runtime_error to the caller.
void post_verbose_log(std::function<void()> task);

}  // namespace rpc
}  // namespace kel
