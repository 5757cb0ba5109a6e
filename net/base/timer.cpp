/*
 * Keeps a list of timer entries, each with its own asio steady_timer, callback, interval and
 * status. start_timer arms an entry's wait and bumps its sequence number; when the wait fires, the
 * handler checks the shared life record, counts itself as running, and passes control to on_wait.
 * on_wait drops stale expiries, runs a copy of the callback and re-arms the entry if the callback
 * returns true. stop_and_wait_callbacks clears the life record's alive flag and waits until the
 * running count has drained.
 */
#include "net/base/timer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include "core/log/log.h"

namespace kel {
namespace net {

using kel::util::unified_out;

timer::timer(std::shared_ptr<asio::io_context> context) : executor(std::move(context)) {}

namespace {
// The lives whose callbacks the calling thread is inside, innermost last.
thread_local std::vector<const void*> t_inside;
}  // namespace

timer::~timer() { stop_and_wait_callbacks(); }

void timer::stop_and_wait_callbacks() {
    stop_all_timer();
    // own counts how many of this object's callbacks the current thread is nested inside. When an
    // object is destroyed from within its own callback, own is 1, so the wait ends when running
    // drops to 1 instead of waiting on itself forever.
    const int own = static_cast<int>(std::count(t_inside.begin(), t_inside.end(), m_life.get()));
    std::unique_lock<std::mutex> lock(m_life->mutex);
    // Once alive is false, any handler that fires later returns before incrementing running, so
    // the count can only fall from here.
    m_life->alive = false;
    // A callback running on this very thread (it destroys its own object)
    // cannot be waited for.
    m_life->idle.wait(lock, [&] { return m_life->running <= own; });
}

bool timer::set_timer(unsigned short id, uint32_t interval, timer_callback callback) {
    return create_or_update_timer(id, interval, std::move(callback), true);
}

// The caller must hold m_list_mutex. Because std::list keeps element addresses stable on
// emplace_back, the returned pointer stays usable after that lock is released.
timer::timer_data* timer::find_timer_locked(unsigned short id) {
    for (auto& td : m_timers) {
        if (td.id == id) {
            return &td;
        }
    }
    return nullptr;
}

bool timer::create_or_update_timer(unsigned short id, uint32_t interval, timer_callback callback, bool start) {
    timer_data* td = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_list_mutex);
        td = find_timer_locked(id);
        if (td == nullptr) {
            try {
                // The entry is built in place because it holds a mutex and atomics and therefore
                // cannot be moved.
                m_timers.emplace_back(id, context());
                td = &m_timers.back();
            } catch (const std::exception& e) {
                unified_out::error_out("cannot create timer: %d (%s)", id, e.what());
                return false;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(td->mutex);
        td->interval_ms.store(interval);
        td->call_back.swap(callback);
    }
    if (start) {
        start_timer(*td, interval);
    }
    // The replaced callback (now in `callback`) dies here, outside every lock.
    return true;
}

bool timer::start_timer(unsigned short id) {
    timer_data* td = find_timer(id);
    return td != nullptr && start_timer(*td);
}

bool timer::start_timer(timer_data& td) { return start_timer(td, td.interval_ms.load()); }

// seq starts at 255, so the first arm yields 0 and each restart yields the next value (wrapping
// after 256 restarts). A wait that expired before a restart carries the old value and is dropped
// by on_wait.
bool timer::start_timer(timer_data& td, unsigned int interval) {
    std::lock_guard<std::mutex> lock(td.mutex);
    // Without a callback the entry is not armed and its status is left unchanged.
    if (!td.call_back) {
        return false;
    }
    td.status.store(timer_data::TIMER_STARTED);
    td.steady_timer.expires_after(std::chrono::milliseconds(interval));
    uint8_t seq = static_cast<uint8_t>(td.seq.fetch_add(1) + 1);

    std::weak_ptr<life> weak_life = m_life;
    unsigned short id = td.id;
    auto handler = make_handler_error([this, &td, seq, weak_life, id](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            unified_out::error_out("async_wait is error. [%u](%d %s)", id, ec.value(), ec.message().c_str());
            return;
        }
        // The lock fails once the timer's life record has been freed, so a late handler never
        // touches td or this.
        std::shared_ptr<life> state = weak_life.lock();
        if (!state) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (!state->alive) {
                return;
            }
            ++state->running;
        }
        // Leaves the count also when the callback throws.
        struct leave {
            life& state;
            ~leave() {
                t_inside.pop_back();
                std::lock_guard<std::mutex> lock(state.mutex);
                --state.running;
                state.idle.notify_all();
            }
        };
        // The push comes before the guard is built so that the guard's pop_back always matches it.
        t_inside.push_back(state.get());
        leave guard{*state};
        on_wait(td, seq, ec);
    });
    if (m_strand != nullptr) {
        td.steady_timer.async_wait(asio::bind_executor(*m_strand, std::move(handler)));
    } else {
        td.steady_timer.async_wait(std::move(handler));
    }
    return true;
}

void timer::on_wait(timer_data& td, uint8_t seq, const std::error_code&) {
    // A wait that expired before a stop or a restart reached it must not fire.
    if (td.seq.load() != seq || td.status.load() != timer_data::TIMER_STARTED) {
        return;
    }
    // Run a copy: the callback may replace itself (change_timer_call_back).
    timer_callback callback;
    {
        std::lock_guard<std::mutex> lock(td.mutex);
        callback = td.call_back;
    }
    if (!callback) {
        return;
    }

    using clock = std::chrono::system_clock;
    const bool aligned = m_aligned.load();
    const auto begin = aligned ? clock::now() : clock::time_point();
    bool again = callback(td.id);

    // Rechecking the status lets a callback stop its own timer even while returning true.
    if (again && td.status.load() == timer_data::TIMER_STARTED) {
        uint32_t interval = td.interval_ms.load();
        // Example with an interval of 1000: a callback that took 300 ms re-arms for 700; one that
        // took 2300 ms re-arms for 1000 - 300 = 700, keeping the original phase; one that took
        // exactly 1000 re-arms for 0.
        if (aligned && interval > 0) {
            auto elapsed = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - begin).count());
            interval = elapsed <= interval ? static_cast<uint32_t>(interval - elapsed)
                                           : static_cast<uint32_t>(interval - elapsed % interval);
        }
        start_timer(td, interval);
    } else if (td.seq.load() == seq) {
        td.status.store(timer_data::TIMER_CANCELED);
    }
}

void timer::stop_timer(unsigned short id) {
    timer_data* td = find_timer(id);
    if (td != nullptr) {
        stop_timer(*td);
    }
}

// Cancelling makes a pending wait finish with operation_aborted. The status is set to canceled in
// every case, so an expiry that is already queued is also dropped by on_wait.
void timer::stop_timer(timer_data& td) {
    std::lock_guard<std::mutex> lock(td.mutex);
    if (td.status.load() == timer_data::TIMER_STARTED) {
        try {
            td.steady_timer.cancel();
        } catch (const std::system_error& e) {
            unified_out::error_out("cannot stop timer %d (%d %s)", td.id, e.code().value(), e.what());
        }
    }
    td.status.store(timer_data::TIMER_CANCELED);
}

void timer::stop_all_timer() {
    size_t total = 0;
    size_t stopped = 0;
    {
        // Each stop_timer call locks the entry's mutex while the list mutex is held, so the lock
        // order is always list first, then entry.
        std::lock_guard<std::mutex> lock(m_list_mutex);
        total = m_timers.size();
        for (auto& td : m_timers) {
            if (td.status.load() == timer_data::TIMER_STARTED) {
                ++stopped;
                stop_timer(td);
            }
        }
    }
    if (m_log.load()) {
        KEL_PLAIN_LOG(1) << "stop_all_timer: (" << total << ") timers in total, " << stopped
                         << " of them have been cancelled this time";
    }
}

void timer::stop_all_timer(unsigned short excepted_id) {
    if (m_log.load()) {
        KEL_PLAIN_LOG(1) << "timer stop_all_timer, excepted: " << excepted_id;
    }
    std::lock_guard<std::mutex> lock(m_list_mutex);
    for (auto& td : m_timers) {
        if (td.id != excepted_id) {
            stop_timer(td);
        }
    }
}

bool timer::is_timer(unsigned short id) {
    timer_data* td = find_timer(id);
    return td != nullptr && td->status.load() == timer_data::TIMER_STARTED;
}

timer::timer_data* timer::find_timer(unsigned short id) {
    std::lock_guard<std::mutex> lock(m_list_mutex);
    return find_timer_locked(id);
}

// Only the flag changes: the asio wait is neither cancelled nor armed. Storing TIMER_CANCELED
// makes the next expiry do nothing.
bool timer::change_timer_status(unsigned short id, timer_data::timer_status status) {
    timer_data* td = find_timer(id);
    if (td == nullptr) {
        return false;
    }
    td->status.store(status);
    return true;
}

bool timer::change_timer_interval(unsigned short id, unsigned long interval) {
    timer_data* td = find_timer(id);
    if (td == nullptr) {
        return false;
    }
    // The new interval is truncated to 32 bits and applies only at the next re-arm; the wait
    // already pending keeps its expiry.
    td->interval_ms.store(static_cast<uint32_t>(interval));
    return true;
}

bool timer::change_timer_call_back(unsigned short id, timer_callback callback) {
    timer_data* td = find_timer(id);
    if (td == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(td->mutex);
        // The old callback leaves through the parameter and is destroyed on return, outside the
        // lock. An on_wait that is already running keeps its own copy.
        td->call_back.swap(callback);
    }
    return true;
}

}  // namespace net
}  // namespace kel
