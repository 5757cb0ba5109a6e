#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/future/shared_state.h"
#include "core/future/try.h"
#include "core/log/log.h"

namespace kel {

template <typename T>
class Future;

// The producing end of a shared state. A copyable handle: copies share the
// state and each keeps its own repeatable flag (copied when the copy is
// made). One handle is used by one thread at a time; different handles of
// one state may deliver from different threads (the state's mutex orders
// them). When the last handle goes without anything having been delivered,
// the future receives a BrokenPromise error, so no waiter hangs on a promise
// that nobody can fulfil any more.
template <typename T>
class Promise {
public:
    using TryType = typename TryWrapper<T>::Type;
    using State = internal::SharedState<T>;

    Promise() : m_state(std::make_shared<State>()), m_repeatable(false) {
        m_state->m_promise_count.fetch_add(1, std::memory_order_relaxed);
    }

    Promise(const Promise& other) : m_state(other.m_state), m_repeatable(other.m_repeatable) {
        if (m_state) {
            m_state->m_promise_count.fetch_add(1, std::memory_order_relaxed);
        }
    }

    Promise(Promise&& other) noexcept
        : m_state(std::move(other.m_state)), m_repeatable(other.m_repeatable) {}

    Promise& operator=(const Promise& other) {
        if (this != &other) {
            Promise copy(other);
            *this = std::move(copy);
        }
        return *this;
    }

    Promise& operator=(Promise&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
            m_repeatable = other.m_repeatable;
        }
        return *this;
    }

    ~Promise() { release(); }

    // The one future of this state; throws "Future already retrieved" on a
    // second call (for any handle of the state).
    Future<T> get_future();

    // The one delivery operation. `v` is a value (or nothing for void), the
    // Try of T or a std::exception_ptr. Accepted while nothing was
    // delivered, or when `repeat` is true, or when this handle is already
    // repeatable (a true `repeat` makes it so); otherwise dropped silently.
    // Runs the attached continuation inline, under the state's mutex; an
    // exception from it leaves this call.
    template <typename... V>
    void set_value_repeatable(bool repeat, V&&... v) {
        std::unique_lock<std::mutex> lock(m_state->m_mutex);
        deliver(repeat, std::forward<V>(v)...);
    }

    template <typename... V>
    void set_value(V&&... v) {
        set_value_repeatable(false, std::forward<V>(v)...);
    }

    // Exceptions are always delivered in repeatable mode.
    void set_exception(std::exception_ptr e) { set_value_repeatable(true, std::move(e)); }

    // Stores `v` without locking, waking or calling anybody: appended to the
    // queue by a repeatable handle, else replacing the single value.
    template <typename... V>
    void set_value_internal(V&&... v) {
        static_assert(sizeof...(V) == 1 || (sizeof...(V) == 0 && std::is_void<T>::value),
                      "a promise is fulfilled with exactly one value (none for void)");
        if (m_repeatable) {
            m_state->m_repeat_values.emplace_back(make_try(std::forward<V>(v)...));
        } else {
            m_state->m_value = make_try(std::forward<V>(v)...);
        }
    }

    bool is_repeatable() const { return m_repeatable; }
    bool valid() const { return m_state != nullptr; }

private:
    // The Try a delivery stores: a Try as it is, an exception pointer as an
    // Exception Try, anything else converted to the value type first (so
    // that, say, nullptr means an empty pointer value, not an exception).
    static TryType make_try() { return TryType(); }

    template <typename V>
    static TryType make_try(V&& v) {
        using D = std::decay_t<V>;
        if constexpr (std::is_same<D, TryType>::value ||
                      std::is_same<D, std::exception_ptr>::value) {
            return TryType(std::forward<V>(v));
        } else {
            using Value = typename TryType::value_type;
            return TryType(static_cast<Value>(std::forward<V>(v)));
        }
    }

    // Steps of a delivery after the lock is taken.
    template <typename... V>
    void deliver(bool repeat, V&&... v) {
        State& st = *m_state;
        if (st.m_progress != internal::FutureStatus::None && !repeat && !m_repeatable) {
            return;
        }
        if (repeat) {
            m_repeatable = true;
        }
        st.m_progress = internal::FutureStatus::Done;
        set_value_internal(std::forward<V>(v)...);
        if (st.m_has_waiter) {
            st.m_cond.notify_one();
        }
        if (st.m_continuation) {
            if (!m_repeatable) {
                st.m_continuation(std::move(st.m_value));
            } else {
                while (!st.m_repeat_values.empty()) {
                    st.m_continuation(std::move(st.m_repeat_values.front()));
                    st.m_repeat_values.pop_front();
                }
            }
        }
    }

    // Drops this handle; the last handle of a state that never received
    // anything delivers BrokenPromise on the destroying thread.
    void release() noexcept {
        if (!m_state) {
            return;
        }
        if (m_state->m_promise_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            try {
                std::unique_lock<std::mutex> lock(m_state->m_mutex);
                if (m_state->m_progress == internal::FutureStatus::None) {
                    deliver(true, std::make_exception_ptr(BrokenPromise()));
                }
            } catch (const std::exception& e) {
                KEL_LOG_ERROR << "continuation of a broken promise failed: " << e.what();
            } catch (...) {
                KEL_LOG_ERROR << "continuation of a broken promise failed";
            }
        }
        m_state.reset();
    }

    std::shared_ptr<State> m_state;
    bool m_repeatable;
};

namespace internal {

// Runs `call` and fulfils `promise` with its result (normal delivery) or
// with its exception (repeatable delivery). Nothing leaves this function: an
// exception from fulfilling is delivered as well, and one from that is
// dropped.
template <typename R, typename Call>
void fulfil_with(Promise<R>& promise, Call& call) noexcept {
    try {
        if constexpr (std::is_void<R>::value) {
            call();
            promise.set_value_repeatable(false);
        } else {
            promise.set_value_repeatable(false, call());
        }
    } catch (...) {
        try {
            promise.set_value_repeatable(true, std::current_exception());
        } catch (...) {
        }
    }
}

}  // namespace internal
}  // namespace kel

// The one include for users is core/future/future.h; including this header
// alone brings the consuming end along.
#include "core/future/future.h"
