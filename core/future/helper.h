#pragma once

#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/future/try.h"

namespace kel {

template <typename T>
class Future;

template <typename T>
struct IsFuture : std::false_type {
    using Inner = T;
};

template <typename T>
struct IsFuture<Future<T>> : std::true_type {
    using Inner = T;
};

namespace internal {

// Tag naming the argument list with which a continuation F is called.
template <typename F, typename... Args>
struct ResultOfWrapper {
    using Type = std::invoke_result_t<F&, Args...>;
};

// How a continuation F applies to a future of T. F is called with the Try of
// T as an rvalue when it accepts one; otherwise with the value itself (or
// with nothing when the value type is void).
template <typename F, typename T>
struct CallableResult {
    using TryType = typename TryWrapper<T>::Type;
    using ValueType = typename TryType::value_type;

    static constexpr bool TakesTry = std::is_invocable<F&, TryType&&>::value;

    using Arg = std::conditional_t<
        TakesTry, ResultOfWrapper<F, TryType&&>,
        std::conditional_t<std::is_void<ValueType>::value, ResultOfWrapper<F>,
                           ResultOfWrapper<F, std::add_rvalue_reference_t<ValueType>>>>;

    using ReturnsType = typename Arg::Type;
    using IsReturnsFuture = IsFuture<ReturnsType>;
    using ReturnFutureType =
        std::conditional_t<IsReturnsFuture::value, ReturnsType, Future<ReturnsType>>;
};

// Calls f with t as CallableResult says: with the Try, or after `check` with
// the value (an exception or an empty Try then skips f and leaves here).
template <typename F, typename TryT>
decltype(auto) call_with(F& f, TryT&& t) {
    using ValueType = typename std::decay_t<TryT>::value_type;
    if constexpr (std::is_invocable<F&, TryT&&>::value) {
        return f(std::forward<TryT>(t));
    } else if constexpr (std::is_void<ValueType>::value) {
        t.check();
        return f();
    } else {
        t.check();
        return f(std::move(t.value()));
    }
}

// A callable that calls f with stored copies of the arguments (stored by
// value as std::bind stores them, passed as lvalues).
template <typename F, typename... Args>
auto bind_call(F&& f, Args&&... args) {
    return [fn = std::decay_t<F>(std::forward<F>(f)),
            arguments = std::make_tuple(std::forward<Args>(args)...)]() mutable -> decltype(auto) {
        return std::apply(fn, arguments);
    };
}

// The result type of a call made through bind_call.
template <typename F, typename... Args>
using bound_result_t = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;

}  // namespace internal

// Calls a continuation and wraps its outcome in a Try: the Try of its result
// (a Try result passes unchanged), a successful Try<void> for void, or an
// Exception Try when f (or `check` on t) throws a std::exception. Other
// exception types are not caught.
template <typename F, typename T>
typename TryWrapper<typename internal::CallableResult<F, T>::ReturnsType>::Type invoke_wrap(
    F& f, typename TryWrapper<T>::Type&& t) {
    using R = typename internal::CallableResult<F, T>::ReturnsType;
    using Result = typename TryWrapper<R>::Type;
    try {
        if constexpr (std::is_void<R>::value) {
            internal::call_with(f, std::move(t));
            return Result();
        } else {
            return Result(internal::call_with(f, std::move(t)));
        }
    } catch (const std::exception&) {
        return Result(std::current_exception());
    }
}

}  // namespace kel
