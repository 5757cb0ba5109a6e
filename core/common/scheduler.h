#pragma once

#include <chrono>
#include <functional>

namespace kel {
namespace util {

// Abstract executor: hands work to a thread the caller does not own. The
// futures run continuations through it (`then` with a scheduler); the event
// loop is its implementation. Implementations are held by shared pointer and
// must outlive the work posted to them; both operations may be called from
// any thread and run the function on the executor's thread, once, one
// function at a time and in the order in which they were handed over.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    // Runs f once, on the executor's thread, no earlier than `delay` after
    // the call (a delay below 1 ms counts as 1 ms).
    virtual void schedule_later(std::chrono::milliseconds delay, std::function<void()> f) = 0;

    // Runs f once, on the executor's thread, as soon as possible (at once
    // when called on that thread).
    virtual void schedule(std::function<void()> f) = 0;
};

}  // namespace util
}  // namespace kel
