#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/future/future.h"
#include "core/log/log_rate_limiter.h"

namespace kel {
namespace util {

// A timer's handle: its current due time (written by the owning loop at
// every tick) and its serial number. Shared by the timer and whoever
// scheduled it; `cancel` finds the timer by both.
using TimerId = std::shared_ptr<std::pair<std::chrono::steady_clock::time_point, unsigned int>>;

namespace internal {

// Source of timer serial numbers, shared by all managers; wraps at 2^32.
extern std::atomic<uint32_t> s_timer_id_gen;

// The timers of one event loop, ordered by due time. Each timer calls its
// function N times (or for ever) on a fixed grid of its interval: a late
// call moves the next due time to the first grid point not before the
// call's start, and the skipped ticks are reported, not run. Not
// synchronised: only the owning loop's thread uses it (other threads go
// through the loop); `generate_timer_id` alone may run anywhere.
class TimerManager {
public:
    using clock = std::chrono::steady_clock;

    // One scheduled function with its id, interval and remaining count.
    class Timer {
    public:
        explicit Timer(const clock::time_point& due);
        explicit Timer(const TimerId& id);
        Timer(Timer&& other) noexcept;
        Timer& operator=(Timer&& other) noexcept;
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;

        // Stores the callable; a std::function is copied as it is, so its
        // target type stays the same.
        template <typename F>
        void set_callback(F&& f) {
            m_callback = std::function<void()>(std::forward<F>(f));
        }

        // One tick: counts, calls the function, moves the due time along the
        // grid and logs the late-call warnings. An exception of the function
        // is logged (at most one line a second per timer) and the tick ends
        // as if the call had returned: the timer keeps its grid and its
        // remaining count, and its loop goes on.
        void on_timer();

        // The first grid point due + k*interval not earlier than `start`
        // (k >= 1) and the k - 1 ticks skipped on the way.
        static std::pair<clock::time_point, int32_t> next_due(const clock::time_point& due,
                                                              int64_t interval_ms,
                                                              const clock::time_point& start);

        TimerId id() const { return m_id; }
        unsigned int unique_id() const { return m_id->second; }
        int64_t interval() const { return m_interval; }
        int32_t repeat() const { return m_repeat; }

    private:
        friend class TimerManager;

        // Calls the function; its exception is logged, not passed on.
        void call_guarded();
        void report_failure(const char* what);
        // The name of the function's type, as the warnings give it.
        const char* callback_name() const;

        TimerId m_id;
        std::function<void()> m_callback;
        int64_t m_interval = 1;  // milliseconds, at least 1
        int32_t m_repeat = -1;   // calls left; -1 for ever; 0 finished or cancelled
        // Made at the first failure: a function that keeps failing logs one
        // line a second with the count of the lines held back.
        std::unique_ptr<log_rate_limiter> m_failure_log;
    };

    TimerManager() = default;
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    // A new id with the due time and the next serial number.
    static TimerId generate_timer_id(const clock::time_point& due);

    // Adds a timer first due at the id's due time, then every interval
    // (truncated to whole milliseconds, at least 1), N times (-1: for ever).
    template <int N, typename Duration, typename F>
    TimerId schedule_at_with_repeat(const TimerId& id, const Duration& interval, F&& f) {
        Timer timer(id);
        timer.m_interval = to_interval(interval);
        timer.m_repeat = N;
        timer.set_callback(std::forward<F>(f));
        m_timers.emplace(id->first, std::move(timer));
        return id;
    }

    // As schedule_at_with_repeat, with a timer that fulfils the returned
    // future with the callable's result or exception.
    template <int N, typename Duration, typename F>
    Future<std::invoke_result_t<std::decay_t<F>&>> schedule(const TimerId& id,
                                                            const Duration& interval, F&& f) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        Promise<R> promise;
        Future<R> future = promise.get_future();
        schedule_at_with_repeat<N>(id, interval,
                                   fulfilling(std::move(promise), std::forward<F>(f)));
        return future;
    }

    // A function that calls f and fulfils `promise` with the outcome.
    template <typename R, typename F>
    static auto fulfilling(Promise<R>&& promise, F&& f) {
        return [promise = std::move(promise), fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
            kel::internal::fulfil_with(promise, fn);
        };
    }

    // Runs every timer due now, in due-time order (ties in insertion order).
    void update();

    // Marks the timer finished; its entry goes at its due time. False when
    // no timer matches the id's current due time and serial.
    bool cancel(const TimerId& id);

    // Milliseconds to the earliest due time: INT64_MAX when empty, INT64_MIN
    // when it is already past.
    int64_t nearest_timer() const;

    // Entries, cancelled ones included until they are dropped.
    uint32_t size() const { return static_cast<uint32_t>(m_timers.size()); }

    // Drops every timer without calling it.
    void clear() { m_timers.clear(); }

    template <typename Duration>
    static int64_t to_interval(const Duration& interval) {
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
        return std::max<int64_t>(ms, 1);
    }

private:
    std::multimap<clock::time_point, Timer> m_timers;
};

}  // namespace internal
}  // namespace util
}  // namespace kel
