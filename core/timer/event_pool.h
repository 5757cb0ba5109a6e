#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/threadpool/base_thread_pool.h"
#include "core/timer/event_loop.h"

namespace kel {
namespace util {

// A group of event loops, each on its own worker thread of a private thread
// pool. Starts them together, hands one out (`next`), stops them together
// and reports how each ended: a loop ended by an exception is logged as
// fatal and calls the exit callback. Timer callbacks and posted work never
// end a loop (their failures are logged or go to their futures), so that is
// left for a failure of the loop itself. Owned by its user; `start`, `stop`,
// `wait`, `next`, `is_started` and `is_stopped` may be called from any
// thread, `register_exit` and `set_loops` are for set-up before `start`.
//
// States: 0 not running (created or waited for) --start--> 1 started
// --stop--> 2 stopping --wait--> 0.
class EventPool {
public:
    explicit EventPool(size_t loops);
    // As `wait` when running: destroying a started pool blocks until another
    // thread stops it.
    ~EventPool();

    EventPool(const EventPool&) = delete;
    EventPool& operator=(const EventPool&) = delete;

    // Asserts n <= 1024; meant for a pool that is not running.
    void set_loops(size_t n);
    size_t size() const { return m_loop_count; }

    // Called on the worker thread of a loop that ended with an exception,
    // after the fatal line; it must not wait for or destroy this pool.
    void register_exit(std::function<void()> exit);

    // Starts the loops and returns when every loop exists.
    void start();
    // Asks every loop to end; returns at once.
    void stop();
    // Waits until every loop has ended, then releases them (posted work
    // still in a loop is destroyed unrun). Threads that wait at once all
    // return only once the loops have ended; one of them releases them.
    // Returns at once when the pool is not running.
    void wait();

    bool is_started() const { return m_state.load() == 1; }
    bool is_stopped() const { return m_state.load() == 2; }

    // The calling thread's own loop when it runs one, else the loops in
    // rotation; null unless started.
    EventLoop* next() const;

private:
    std::atomic<int32_t> m_state{0};
    std::shared_ptr<base::ThreadPool> m_pool;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::shared_ptr<EventLoop>> m_loops;
    size_t m_loop_count;
    mutable std::atomic<size_t> m_counter{0};
    std::function<void()> m_exit;
    // Held by the wait that joins and releases the loops.
    std::mutex m_wait_mutex;
};

}  // namespace util
}  // namespace kel
