/*
 * Runs the timers of one event loop. `update` walks the multimap from its earliest key and runs
 * each due timer's `on_timer`, which counts the call down, calls the function inside a catch that
 * sends failures to a per-timer rate limiter, and moves the due time along the interval grid with
 * `next_due`. Timers with calls left are then put back under their new due time. A timer's id is a
 * shared pair of due time and serial that the tick updates, so `cancel` looks under the id's
 * current due time and matches the serial.
 */
#include "core/timer/timer_manager.h"

#include <cxxabi.h>

#include <exception>
#include <limits>
#include <typeinfo>

#include "core/log/log.h"

namespace kel {
namespace util {
namespace internal {

std::atomic<uint32_t> s_timer_id_gen{0};

TimerManager::Timer::Timer(const clock::time_point& due) : m_id(generate_timer_id(due)) {}

TimerManager::Timer::Timer(const TimerId& id) : m_id(id) {}

TimerManager::Timer::Timer(Timer&& other) noexcept
    : m_id(std::move(other.m_id)),
      m_callback(std::move(other.m_callback)),
      m_interval(other.m_interval),
      m_repeat(other.m_repeat),
      m_failure_log(std::move(other.m_failure_log)) {}

TimerManager::Timer& TimerManager::Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        m_id = std::move(other.m_id);
        m_callback = std::move(other.m_callback);
        m_interval = other.m_interval;
        m_repeat = other.m_repeat;
        m_failure_log = std::move(other.m_failure_log);
    }
    return *this;
}

void TimerManager::Timer::on_timer() {
    if (!m_callback) {
        // Nothing to call: the timer is finished, so `update` drops it.
        m_repeat = 0;
        return;
    }
    if (m_repeat == 0) {
        return;
    }
    if (m_repeat != -1) {
        // Post-decrement: `before` is the count before this tick, so a count of 1 still runs this
        // call and leaves 0, and `update` then drops the timer. With repeat 3 the calls run with
        // before = 3, 2 and 1. Any other negative value is set to 0 without a call.
        const int32_t before = m_repeat--;
        if (before < 1) {
            m_repeat = 0;
            return;
        }
    }

    const clock::time_point start = clock::now();
    call_guarded();
    const clock::time_point end = clock::now();

    // The grid is computed from the old due time and the call's start, not its end, so a slow
    // function does not shift the grid by its own run time. Writing `m_id->first` also updates the
    // handle the scheduler holds, which `update` and `cancel` key on.
    const auto next = next_due(m_id->first, m_interval, start);
    const int32_t missed = next.second;
    m_id->first = next.first;

    // With a 1 ms interval neither late-call warning is logged.
    if (m_interval < 2) {
        return;
    }
    const int64_t delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    const char* name = callback_name();
    if (delay > m_interval) {
        KEL_PLAIN_LOG(2) << "timer_function (" << name
                         << ") execution time exceeds the interval:" << m_interval
                         << "ms, call_delay:" << delay << "ms";
    }
    if (missed != 0) {
        KEL_PLAIN_LOG(2) << "timer_function (" << name << ") is executed (" << missed
                         << ") times less, the interval is " << m_interval << "ms, call_delay is "
                         << delay << "ms";
    }
}

void TimerManager::Timer::call_guarded() {
    try {
        m_callback();
    } catch (abi::__forced_unwind&) {
        // A cancelled thread unwinds through here: never swallowed.
        throw;
    } catch (const std::exception& e) {
        report_failure(e.what());
    } catch (...) {
        report_failure("unknown exception");
    }
}

void TimerManager::Timer::report_failure(const char* what) {
    // The limiter is made at the first failure, so a timer that never fails has none.
    if (!m_failure_log) {
        m_failure_log = std::make_unique<log_rate_limiter>();
    }
    uint64_t held_back = 0;
    if (!m_failure_log->allow(held_back)) {
        return;
    }
    kel::util::log_saver line(3);
    line.fs() << "timer_function (" << callback_name() << ") exception: (" << what
              << "), the timer goes on";
    if (held_back != 0) {
        line.fs() << " (" << held_back << " failures not logged before this one)";
    }
}

const char* TimerManager::Timer::callback_name() const {
    return m_callback ? m_callback.target_type().name() : typeid(void).name();
}

std::pair<TimerManager::clock::time_point, int32_t> TimerManager::Timer::next_due(
    const clock::time_point& due, int64_t interval_ms, const clock::time_point& start) {
    const std::chrono::nanoseconds step(interval_ms * 1000000);
    int64_t k = 1;
    // Example: interval 100 ms, due at 1000 ms, start at 1350 ms. 1350 > 1100, so late = 350 ms
    // and k = ceil(350 / 100) = 4. The next due time is 1400 ms, with 3 ticks missed. A start at
    // 1050 ms keeps k = 1: next due 1100 ms, none missed.
    if (start > due + step) {
        const int64_t late =
            std::chrono::duration_cast<std::chrono::nanoseconds>(start - due).count();
        // Integer ceiling division, so due + k*step is never earlier than `start`.
        k = (late + step.count() - 1) / step.count();
    }
    return {due + std::chrono::duration_cast<clock::duration>(step * k),
            static_cast<int32_t>(k - 1)};
}

TimerId TimerManager::generate_timer_id(const clock::time_point& due) {
    return std::make_shared<std::pair<clock::time_point, unsigned int>>(
        due, s_timer_id_gen.fetch_add(1));
}

void TimerManager::update() {
    if (m_timers.empty()) {
        return;
    }
    const clock::time_point now = clock::now();
    auto it = m_timers.begin();
    while (it != m_timers.end() && it->first <= now) {
        it->second.on_timer();
        // The function has already run while the timer was still in the map, under its old key and
        // with the id's old due time. A `cancel` from inside the callback therefore finds it and
        // sets repeat to 0, and the timer is dropped here.
        Timer timer = std::move(it->second);
        it = m_timers.erase(it);
        if (timer.m_repeat != 0) {
            const clock::time_point due = timer.m_id->first;
            // multimap places it after the entries with an equal key.
            auto inserted = m_timers.emplace(due, std::move(timer));
            // After the erase, `it` is the next entry. If the reinserted timer sorts before that
            // entry, the walk continues from the timer, so entries are still visited in key order.
            if (it == m_timers.end() || due < it->first) {
                it = inserted;
            }
        }
    }
}

bool TimerManager::cancel(const TimerId& id) {
    // This only works while the map key and `id->first` agree, which holds because the tick
    // updates both. A cancelled entry stays until its due time: `on_timer` then returns without
    // calling, and `update` erases it.
    auto range = m_timers.equal_range(id->first);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.m_id->second == id->second) {
            it->second.m_repeat = 0;
            return true;
        }
    }
    return false;
}

int64_t TimerManager::nearest_timer() const {
    if (m_timers.empty()) {
        return std::numeric_limits<int64_t>::max();
    }
    const clock::time_point due = m_timers.begin()->second.m_id->first;
    const clock::time_point now = clock::now();
    // The milliseconds are truncated, so 0.9 ms left gives 0, while an overdue timer gives
    // INT64_MIN.
    if (due < now) {
        return std::numeric_limits<int64_t>::min();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
}

}  // namespace internal
}  // namespace util
}  // namespace kel
