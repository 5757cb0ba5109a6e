#pragma once

#include <chrono>

namespace kel {
namespace util {

// A span of time for waits with a limit (Process::wait_for); any
// std::chrono duration converts to it.
using Timespan = std::chrono::nanoseconds;

}  // namespace util
}  // namespace kel
