#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/common/scheduler.h"
#include "core/future/future.h"
#include "core/timer/timer_manager.h"

namespace kel {
namespace util {

class EventPool;
class EventLoop;

// The loop run by the calling thread, or null.
extern thread_local EventLoop* g_this_loop;

// Single-threaded executor: one thread runs it and, on that thread, runs the
// functions posted from any thread and the loop's timers. Created, run and
// ended by its EventPool on one of the pool's worker threads; always held by
// shared pointer. `execute`, the `schedule*` family, `cancel` and
// `notify_stop` may be called from any thread; posted functions and timer
// callbacks run on the loop's thread, one at a time, without any lock held.
//
// Every pass begins with one timed wait of min(time to the next timer,
// 1000 ms), at least 1 ms, taken even when work is queued: a function posted
// from another thread while the loop is busy runs after the next wait, at
// most about 1000 ms later. Then the due timers run, then the functions
// posted before the pass took them, in posting order. Neither ends the loop
// by throwing: posted work delivers its exception through its future, a
// timer callback's exception is logged and its timer goes on.
class EventLoop : public Scheduler, public std::enable_shared_from_this<EventLoop> {
public:
    using clock = std::chrono::steady_clock;

    // Must run on the thread that will run the loop; asserts that the thread
    // has no loop yet and makes this loop the thread's loop. `pool` tells the
    // loop when to end (null: a loop that only ends by its owner's choice).
    explicit EventLoop(EventPool* pool);
    // Destroys posted functions unrun and timers uncalled (their futures get
    // BrokenPromise).
    ~EventLoop() override;

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The calling thread's loop, or null.
    static EventLoop* self();
    bool in_this_loop() const;

    // Runs passes until the pool is stopping. A timer callback's exception
    // does not end it (the timer logs it and goes on); only a failure of the
    // loop's own machinery (out of memory) leaves here.
    void run();
    // One pass with the given wait.
    void loop(std::chrono::milliseconds wait);
    // The wait of a pass for the time to the next timer: min(nearest, 1000)
    // ms, 1 ms when that is below 2.
    static std::chrono::milliseconds pass_wait(int64_t nearest_timer_ms);
    // Wakes the current wait so that the loop sees the pool's stop.
    void notify_stop();

    void set_loop_status(bool ended) { m_loop_status.store(ended); }
    bool loop_status() const { return m_loop_status.load(); }

    // Runs f(args...) on the loop's thread and returns the future of its
    // result. On the loop's thread it runs at once (its exception leaves
    // here); from another thread it is posted and its exception goes to the
    // future.
    template <typename F, typename... Args>
    Future<kel::internal::bound_result_t<F, Args...>> execute(F&& f, Args&&... args) {
        using R = kel::internal::bound_result_t<F, Args...>;
        Promise<R> promise;
        Future<R> future = promise.get_future();
        auto call = kel::internal::bind_call(std::forward<F>(f), std::forward<Args>(args)...);
        if (in_this_loop()) {
            if constexpr (std::is_void<R>::value) {
                call();
                promise.set_value_repeatable(false);
            } else {
                promise.set_value_repeatable(false, call());
            }
        } else {
            post([promise = std::move(promise), call = std::move(call)]() mutable {
                kel::internal::fulfil_with(promise, call);
            });
        }
        return future;
    }

    // `execute` of f, the future dropped.
    void schedule(std::function<void()> f) override;
    // f once, `delay` from now (below 1 ms counts as 1 ms).
    void schedule_later(std::chrono::milliseconds delay, std::function<void()> f) override;

    // A timer first due one interval from now (read on the calling thread),
    // then every interval, N times (-1: for ever). Registered at once on the
    // loop's thread, else when the loop next runs its posted work.
    template <int N, typename Duration, typename F>
    TimerId schedule_after_with_repeat(const Duration& interval, F&& f) {
        return schedule_at_with_repeat<N>(
            clock::now() + std::chrono::duration_cast<clock::duration>(interval), interval,
            std::forward<F>(f));
    }

    // The same with the first due time given.
    template <int N, typename Duration, typename F>
    TimerId schedule_at_with_repeat(const clock::time_point& due, const Duration& interval, F&& f) {
        TimerId id = internal::TimerManager::generate_timer_id(due);
        execute([this, id, interval, fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
            m_timer_manager.schedule_at_with_repeat<N>(id, interval, std::move(fn));
        });
        return id;
    }

    // f once, `delay` from now.
    template <typename Duration, typename F>
    TimerId schedule_after(const Duration& delay, F&& f) {
        return schedule_after_with_repeat<1>(delay, std::forward<F>(f));
    }

    // A timer first due at `deadline`, then every interval, N times, whose
    // first call fulfils the returned future with f's result or exception.
    template <int N, typename Duration, typename F>
    Future<std::invoke_result_t<std::decay_t<F>&>> schedule(const clock::time_point& deadline,
                                                            const Duration& interval, F&& f) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        Promise<R> promise;
        Future<R> future = promise.get_future();
        schedule_at_with_repeat<N>(
            deadline, interval,
            internal::TimerManager::fulfilling(std::move(promise), std::forward<F>(f)));
        return future;
    }

    // Cancels the timer on the loop's thread and waits up to 3000 ms for the
    // answer. True on a loop that has ended (with a warning); false, with an
    // error line, when the answer does not come.
    bool cancel(const TimerId& id);

    // How long `cancel` waits for the loop's answer (3000 ms by default).
    void set_cancel_timeout(std::chrono::milliseconds timeout) { m_cancel_timeout = timeout; }
    std::chrono::milliseconds cancel_timeout() const { return m_cancel_timeout; }

    // Timers of this loop; for the loop's own thread only.
    internal::TimerManager& timer_manager() { return m_timer_manager; }

private:
    void post(std::function<void()>&& f);
    bool pool_stopped() const;

    EventPool* m_pool;
    internal::TimerManager m_timer_manager;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_functors;
    std::condition_variable m_cond;
    std::atomic<bool> m_loop_status{false};
    std::chrono::milliseconds m_cancel_timeout{3000};
};

}  // namespace util
}  // namespace kel
