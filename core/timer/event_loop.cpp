/*
 * Runs an event loop bound to one thread. The constructor records the loop in a thread-local slot,
 * and run repeats passes until the owning pool reports it has stopped. Each pass waits on the
 * condition, takes the posted functions under the mutex, then runs due timers and the functions
 * with no lock held.
 */
#include "core/timer/event_loop.h"

#include <algorithm>
#include <cassert>
#include <exception>

#include "core/log/log.h"
#include "core/timer/event_pool.h"

namespace kel {
namespace util {

thread_local EventLoop* g_this_loop = nullptr;

EventLoop::EventLoop(EventPool* pool) : m_pool(pool) {
    assert(g_this_loop == nullptr && "There must be only one EventLoop per thread");
    g_this_loop = this;
    m_loop_status.store(false);
}

EventLoop::~EventLoop() {
    // Dropped in this order while every member still exists: a dropped
    // function's broken promise may run a continuation that posts again.
    std::vector<std::function<void()>> functors;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        functors.swap(m_functors);
    }
    // Cleared after the lock is released: a continuation that posts takes m_mutex again, which
    // would deadlock on this non-recursive mutex.
    functors.clear();
    m_timer_manager.clear();
}

EventLoop* EventLoop::self() {
    return g_this_loop;
}

bool EventLoop::in_this_loop() const {
    return g_this_loop == this;
}

bool EventLoop::pool_stopped() const {
    return m_pool != nullptr && m_pool->is_stopped();
}

void EventLoop::run() {
    if (pool_stopped()) {
        return;
    }
    for (;;) {
        loop(pass_wait(m_timer_manager.nearest_timer()));
        if (pool_stopped()) {
            return;
        }
    }
}

// Examples: nearest 5000 gives 1000 ms, 37 gives 37 ms, and 1, 0 or a negative value gives 1 ms.
std::chrono::milliseconds EventLoop::pass_wait(int64_t nearest_timer_ms) {
    int64_t wait = std::min<int64_t>(nearest_timer_ms, 1000);
    return std::chrono::milliseconds(wait < 2 ? 1 : wait);
}

void EventLoop::loop(std::chrono::milliseconds wait) {
    std::vector<std::function<void()>> functors;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A wait below 1 ms skips the wait, and the pass takes the posted functions at once.
        if (wait.count() >= 1) {
            m_cond.wait_for(lock, wait);
        }
        // When the pool has stopped, the pass returns without taking the functions; they stay
        // queued until the destructor drops them.
        if (pool_stopped()) {
            return;
        }
        functors.swap(m_functors);
    }
    m_timer_manager.update();
    for (auto& f : functors) {
        f();
    }
}

void EventLoop::notify_stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cond.notify_one();
}

void EventLoop::post(std::function<void()>&& f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_functors.emplace_back(std::move(f));
    m_cond.notify_one();
}

void EventLoop::schedule(std::function<void()> f) {
    execute(std::move(f));
}

void EventLoop::schedule_later(std::chrono::milliseconds delay, std::function<void()> f) {
    schedule_after_with_repeat<1>(delay, std::move(f));
}

// Once the loop has ended nothing would run the cancel, so it reports success at once. Otherwise
// any exception from the wait or from reading the answer is logged and turned into false.
bool EventLoop::cancel(const TimerId& id) {
    if (m_loop_status.load()) {
        KEL_PLAIN_LOG(2) << "cancel timer success, id: " << id->second
                         << ", because event_loop is exited";
        return true;
    }
    try {
        Future<bool> answer = execute([this, id] { return m_timer_manager.cancel(id); });
        return answer.wait(m_cancel_timeout).value();
    } catch (const std::exception& e) {
        KEL_LOG_ERROR << "cancel failed, id: " << id->second << ", " << e.what();
        return false;
    }
}

}  // namespace util
}  // namespace kel
