#pragma once

// The one include of the futures library: kel::Try, kel::Promise,
// kel::Future, kel::make_ready_future, kel::make_exception_future and
// kel::when_all.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "core/common/scheduler.h"
#include "core/future/helper.h"
#include "core/future/promise.h"
#include "core/future/shared_state.h"
#include "core/future/try.h"

namespace kel {

// The consuming end of a shared state: wait for the result (`wait`, `get`) or
// attach a continuation (`then`). Move-only, one per state; used by one
// thread at a time. Every operation requires a future that has a state.
template <typename T>
class Future {
public:
    using InnerType = T;
    using TryType = typename TryWrapper<T>::Type;
    using State = internal::SharedState<T>;

    Future() = default;
    explicit Future(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    Future(Future&&) noexcept = default;
    Future& operator=(Future&&) noexcept = default;
    Future(const Future&) = delete;
    Future& operator=(const Future&) = delete;

    bool valid() const { return m_state != nullptr; }

    // True once something was delivered (Done or Retrieved).
    bool is_ready() const {
        std::lock_guard<std::mutex> lock(m_state->m_mutex);
        return m_state->m_progress == internal::FutureStatus::Done ||
               m_state->m_progress == internal::FutureStatus::Retrieved;
    }

    // Waits up to `timeout` and returns the result (value or exception, not
    // rethrown), moved out of the state. Throws std::runtime_error "Future
    // timeout" after an earlier time-out, "Future already retrieved" when the
    // result was taken, and "Future wait_for timeout, <ms>ms" when nothing
    // came in time (the state then stays timed out).
    TryType wait(const std::chrono::milliseconds& timeout) {
        std::unique_lock<std::mutex> lock(m_state->m_mutex);
        switch (m_state->m_progress) {
            case internal::FutureStatus::Done:
                m_state->m_progress = internal::FutureStatus::Retrieved;
                break;
            case internal::FutureStatus::Timeout:
                throw std::runtime_error("Future timeout");
            case internal::FutureStatus::Retrieved:
                throw std::runtime_error("Future already retrieved");
            case internal::FutureStatus::None:
                lock.unlock();
                if (m_state->wait_for(timeout) == internal::FutureStatus::Timeout) {
                    throw std::runtime_error("Future wait_for timeout, " +
                                             std::to_string(timeout.count()) + "ms");
                }
                lock.lock();
                break;
        }
        return std::move(m_state->current());
    }

    // Waits without a limit and returns the value, rethrowing a held
    // exception (UninitializedTry for an empty result). Throws "timeout"
    // after an earlier time-out and "already retrieved" when taken.
    T get() {
        std::unique_lock<std::mutex> lock(m_state->m_mutex);
        switch (m_state->m_progress) {
            case internal::FutureStatus::Done:
                m_state->m_progress = internal::FutureStatus::Retrieved;
                break;
            case internal::FutureStatus::Timeout:
                throw std::runtime_error("timeout");
            case internal::FutureStatus::Retrieved:
                throw std::runtime_error("already retrieved");
            case internal::FutureStatus::None:
                lock.unlock();
                m_state->wait();
                lock.lock();
                break;
        }
        TryType& result = m_state->current();
        result.check();
        if constexpr (std::is_void<T>::value) {
            return;
        } else if constexpr (IsTry<T>::value) {
            return std::move(result);
        } else {
            return std::move(result.value());
        }
    }

    // Attaches f, which receives the Try of T as an rvalue (or the value
    // itself, see invoke_wrap), and returns the future of its result; a
    // function that returns a future is chained to it. Without a scheduler f
    // runs on the delivering thread inside the delivery (or at once on this
    // thread when a result is already there); with one, only the posting
    // happens there and f runs on the scheduler's thread. Every later
    // delivery to the source (repeated values, a later exception) reaches f
    // again, in order. Throws "Wrong state : Timeout" on a timed-out future.
    template <typename F>
    typename internal::CallableResult<std::decay_t<F>, T>::ReturnFutureType then(F&& f) {
        return then_impl(nullptr, std::forward<F>(f));
    }

    template <typename F>
    typename internal::CallableResult<std::decay_t<F>, T>::ReturnFutureType then(
        util::Scheduler* scheduler, F&& f) {
        return then_impl(scheduler, std::forward<F>(f));
    }

    template <typename F>
    typename internal::CallableResult<std::decay_t<F>, T>::ReturnFutureType then_impl(
        util::Scheduler* scheduler, F&& f) {
        using Arg = typename internal::CallableResult<std::decay_t<F>, T>::Arg;
        return then_impl(scheduler, std::forward<F>(f), Arg());
    }

    // Plain form: F returns a value (or void).
    template <typename F, typename FF = std::decay_t<F>, typename... Args>
    std::enable_if_t<!internal::CallableResult<FF, T>::IsReturnsFuture::value,
                     typename internal::CallableResult<FF, T>::ReturnFutureType>
    then_impl(util::Scheduler* scheduler, F&& f, internal::ResultOfWrapper<FF, Args...>) {
        using R = typename internal::CallableResult<FF, T>::ReturnsType;
        Promise<R> promise;
        Future<R> downstream = promise.get_future();
        std::function<void(TryType&&)> continuation;
        if (scheduler == nullptr) {
            // Called on the delivering thread, under the source's mutex.
            continuation = [fn = FF(std::forward<F>(f)), promise](TryType&& t) mutable {
                promise.set_value_repeatable(true, invoke_wrap<FF, T>(fn, std::move(t)));
            };
        } else {
            // f and the downstream promise are shared by the tasks of all
            // deliveries; the scheduler runs them one at a time, in order.
            struct Target {
                FF fn;
                Promise<R> promise;
            };
            struct Task {
                std::shared_ptr<Target> target;
                TryType value;
            };
            auto target = std::make_shared<Target>(Target{FF(std::forward<F>(f)), promise});
            // Called on the delivering thread; the task runs on the scheduler's.
            continuation = [scheduler, target](TryType&& t) {
                auto task = std::make_shared<Task>(Task{target, std::move(t)});
                scheduler->schedule([task] {
                    Target& tg = *task->target;
                    tg.promise.set_value_repeatable(
                        true, invoke_wrap<FF, T>(tg.fn, std::move(task->value)));
                });
            };
        }
        attach(std::move(continuation));
        return downstream;
    }

    // Future-returning form: F returns Future<R>; the result is chained.
    template <typename F, typename FF = std::decay_t<F>, typename... Args>
    std::enable_if_t<internal::CallableResult<FF, T>::IsReturnsFuture::value,
                     typename internal::CallableResult<FF, T>::ReturnFutureType>
    then_impl(util::Scheduler* scheduler, F&& f, internal::ResultOfWrapper<FF, Args...>) {
        using InnerFuture = typename internal::CallableResult<FF, T>::ReturnsType;
        using R = typename InnerFuture::InnerType;
        Promise<R> promise;
        InnerFuture downstream = promise.get_future();
        // The first delivery takes f and the downstream promise; later
        // deliveries find them gone and do nothing.
        struct Target {
            std::optional<FF> fn;
            std::optional<Promise<R>> promise;
        };
        struct Task {
            FF fn;
            Promise<R> promise;
            TryType value;
        };
        auto target = std::make_shared<Target>();
        target->fn.emplace(std::forward<F>(f));
        target->promise.emplace(std::move(promise));
        // Called on the delivering thread; the task runs there too without a
        // scheduler, else on the scheduler's thread.
        auto continuation = [scheduler, target](TryType&& t) {
            if (!target->fn) {
                return;
            }
            auto task = std::make_shared<Task>(
                Task{std::move(*target->fn), std::move(*target->promise), std::move(t)});
            target->fn.reset();
            target->promise.reset();
            auto run = [task] {
                InnerFuture inner;
                try {
                    inner = internal::call_with(task->fn, std::move(task->value));
                } catch (const std::exception&) {
                    Promise<R> failed;
                    failed.set_value_repeatable(true, std::current_exception());
                    inner = failed.get_future();
                }
                inner.forward_to(task->promise, true, true);
            };
            if (scheduler == nullptr) {
                run();
            } else {
                scheduler->schedule(std::move(run));
            }
        };
        attach(std::move(continuation));
        return downstream;
    }

    // Flattens a future of a future into a future of the inner result.
    template <typename U = T>
    std::enable_if_t<IsFuture<U>::value, U> unwrap() {
        using R = typename U::InnerType;
        Promise<R> promise;
        U result = promise.get_future();
        std::unique_lock<std::mutex> lock(m_state->m_mutex);
        switch (m_state->m_progress) {
            case internal::FutureStatus::Done: {
                TryType outer = std::move(m_state->current());
                lock.unlock();
                if (outer.has_value()) {
                    return std::move(outer.value());
                }
                std::exception_ptr e = outer.has_exception()
                                           ? outer.exception()
                                           : std::make_exception_ptr(UninitializedTry());
                Promise<R> failed;
                failed.set_value_repeatable(true, std::move(e));
                return failed.get_future();
            }
            case internal::FutureStatus::Timeout:
                throw std::runtime_error("Wrong state : Timeout");
            case internal::FutureStatus::None:
            case internal::FutureStatus::Retrieved:
                break;
        }
        // Called on the delivering thread, under this state's mutex.
        m_state->m_continuation = [promise](TryType&& t) mutable {
            U inner;
            try {
                t.check();
                inner = std::move(t.value());
            } catch (...) {
                promise.set_value_repeatable(true, std::current_exception());
                return;
            }
            inner.forward_to(promise, false, false);
        };
        return result;
    }

    // Ends a chain of Future<void>: the handler gets the exception when the
    // future ends with one (at once, on this thread, outside the lock, when
    // it already has; else on the delivering thread), and nothing on success.
    template <typename U = T>
    std::enable_if_t<std::is_void<U>::value> finish_catch(
        std::function<void(const std::exception_ptr&)> handler) {
        std::unique_lock<std::mutex> lock(m_state->m_mutex);
        switch (m_state->m_progress) {
            case internal::FutureStatus::Done: {
                std::exception_ptr e = m_state->current().exception();
                lock.unlock();
                if (e) {
                    handler(e);
                }
                return;
            }
            case internal::FutureStatus::Timeout:
                throw std::runtime_error("Wrong state : Timeout");
            case internal::FutureStatus::None:
            case internal::FutureStatus::Retrieved:
                break;
        }
        // Called on the delivering thread, under this state's mutex.
        m_state->m_continuation = [handler = std::move(handler)](Try<void>&& t) {
            if (t.has_exception()) {
                handler(t.exception());
            }
        };
    }

private:
    template <typename U>
    friend class Future;

    // Installs a continuation and, when the result is already there, runs it
    // at once on this thread. A std::exception escaping that run (a scheduler
    // refusing work, say) makes the continuation run once more, outside the
    // lock, with that exception.
    void attach(std::function<void(TryType&&)>&& continuation) {
        std::unique_lock<std::mutex> lock(m_state->m_mutex);
        State& st = *m_state;
        if (st.m_progress == internal::FutureStatus::Timeout) {
            throw std::runtime_error("Wrong state : Timeout");
        }
        st.m_continuation = std::move(continuation);
        if (st.m_progress != internal::FutureStatus::Done) {
            return;
        }
        try {
            if (st.m_repeat_values.empty()) {
                st.m_continuation(std::move(st.m_value));
            } else {
                while (!st.m_repeat_values.empty()) {
                    st.m_continuation(std::move(st.m_repeat_values.front()));
                    st.m_repeat_values.pop_front();
                }
            }
        } catch (const std::exception&) {
            std::function<void(TryType&&)> again = st.m_continuation;
            lock.unlock();
            again(TryType(std::current_exception()));
        }
    }

    // Chains this (inner) future to `promise`: what is already there goes on
    // now, every later delivery goes on through a forwarder installed as the
    // continuation (with `repeat_later` as its repeat flag). A timed-out
    // inner future throws "Wrong state : Timeout", or, with
    // `timeout_to_promise`, hands that error to the promise.
    void forward_to(Promise<T>& promise, bool repeat_later, bool throw_timeout) {
        if (!m_state) {
            promise.set_value_repeatable(
                true, std::make_exception_ptr(std::runtime_error("Future without state")));
            return;
        }
        std::unique_lock<std::mutex> lock(m_state->m_mutex);
        State& st = *m_state;
        if (st.m_progress == internal::FutureStatus::Timeout) {
            if (throw_timeout) {
                throw std::runtime_error("Wrong state : Timeout");
            }
            lock.unlock();
            promise.set_value_repeatable(
                true, std::make_exception_ptr(std::runtime_error("Wrong state : Timeout")));
            return;
        }
        std::exception_ptr failure;
        try {
            if (st.m_progress == internal::FutureStatus::Done) {
                if (st.m_repeat_values.empty()) {
                    promise.set_value_repeatable(false, std::move(st.m_value));
                } else {
                    while (!st.m_repeat_values.empty()) {
                        promise.set_value_repeatable(true, std::move(st.m_repeat_values.front()));
                        st.m_repeat_values.pop_front();
                    }
                }
            }
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        // Called on the thread that delivers to the inner future.
        st.m_continuation = [promise, repeat_later](TryType&& r) mutable {
            promise.set_value_repeatable(repeat_later, std::move(r));
        };
        lock.unlock();
        if (failure) {
            promise.set_value_repeatable(true, TryType(failure));
        }
    }

    std::shared_ptr<State> m_state;
};

template <typename T>
Future<T> Promise<T>::get_future() {
    bool expected = false;
    if (!m_state->m_retrieved.compare_exchange_strong(expected, true)) {
        throw std::runtime_error("Future already retrieved");
    }
    return Future<T>(m_state);
}

}  // namespace kel

#include "core/future/ready_future.h"
#include "core/future/when_all.h"
