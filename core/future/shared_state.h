#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "core/future/try.h"

namespace kel {

// The error a future receives when every handle of its promise was destroyed
// before anything was delivered (for example a task dropped unrun by a
// stopping pool or loop).
class BrokenPromise : public std::runtime_error {
public:
    BrokenPromise() : std::runtime_error("broken promise") {}
};

namespace internal {

// Progress of a shared state.
enum class FutureStatus : int32_t {
    None = 0,       // nothing delivered yet
    Timeout = 1,    // a timed wait expired before anything came
    Done = 2,       // delivered, not yet taken by a wait or get
    Retrieved = 3,  // taken by a wait or get that found it Done
};

// The state shared by a promise (all its handles), its one future and the
// continuation closures that hold promise handles of it. Made once per
// promise with make_shared; every field but the atomics is guarded by
// m_mutex.
//
// Delivery. A normal delivery is accepted only while the progress is None
// and lands in m_value; a repeatable one (the `repeat` flag, or a handle that
// has become repeatable; every exception is one) is always accepted and is
// appended to m_repeat_values. Readers (wait, get, then) look at the front of
// m_repeat_values when it is not empty, else at m_value.
//
// Transitions of m_progress:
//   None      -- accepted delivery -->              Done
//   None      -- timed wait expires -->             Timeout
//   None      -- last promise handle destroyed -->  Done (BrokenPromise queued)
//   Timeout   -- repeatable delivery -->            Done (queued)
//   Timeout   -- normal delivery -->                Timeout (dropped)
//   Done      -- wait/get finding it Done -->       Retrieved
//   Done      -- repeatable delivery -->            Done (queued)
//   Done      -- normal delivery, normal handle --> Done (dropped)
//   Retrieved -- repeatable delivery -->            Done (queued)
//   Retrieved -- normal delivery, normal handle --> Retrieved (dropped)
//
// Continuations. At most one is attached (a new `then` replaces it). It is
// called inside the delivery, on the delivering thread, with m_mutex held:
// once with m_value for a normal handle, or once per queued value, oldest
// first, removing each after its call, for a repeatable one. Without a
// continuation repeatable values pile up in the queue. Chains take the
// mutexes from upstream to downstream; a continuation must never wait on,
// attach to or fulfil its own source state.
template <typename T>
struct SharedState {
    using TryType = typename TryWrapper<T>::Type;

    SharedState() = default;
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    std::mutex m_mutex;
    std::deque<TryType> m_repeat_values;
    TryType m_value;
    FutureStatus m_progress = FutureStatus::None;
    std::atomic<bool> m_retrieved{false};
    bool m_has_waiter = false;
    // Called on the delivering thread with m_mutex held.
    std::function<void(TryType&&)> m_continuation;
    std::condition_variable m_cond;
    // Live promise handles; the last one to go breaks an undelivered state.
    std::atomic<uint32_t> m_promise_count{0};

    // What readers see: the oldest queued value, else the single value.
    TryType& current() { return m_repeat_values.empty() ? m_value : m_repeat_values.front(); }

    // Waits up to `timeout` for a delivery. A state still None at the
    // deadline becomes Timeout. Returns the progress (never None).
    FutureStatus wait_for(const std::chrono::milliseconds& timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_has_waiter = true;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_progress == FutureStatus::None) {
            if (m_cond.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (m_progress == FutureStatus::None) {
                    m_progress = FutureStatus::Timeout;
                }
                break;
            }
        }
        return m_progress;
    }

    // Waits without a limit until the state is no longer None.
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_has_waiter = true;
        m_cond.wait(lock, [this] { return m_progress != FutureStatus::None; });
    }
};

}  // namespace internal
}  // namespace kel
