#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "core/future/future.h"

namespace kel {

// A future that already holds `value` (in its single value slot). A Try
// argument is stored unchanged, so an exception inside it is the result.
template <typename T>
Future<std::decay_t<T>> make_ready_future(T&& value) {
    Promise<std::decay_t<T>> promise;
    promise.set_value_repeatable(false, std::forward<T>(value));
    return promise.get_future();
}

// A successful Future<void>.
inline Future<void> make_ready_future() {
    Promise<void> promise;
    promise.set_value_repeatable(false);
    return promise.get_future();
}

// A future that already holds the exception (queued: the delivery is
// repeatable, as for every exception).
template <typename T>
Future<T> make_exception_future(std::exception_ptr e) {
    Promise<T> promise;
    promise.set_value_repeatable(true, std::move(e));
    return promise.get_future();
}

// The same from an exception object (a std::system_error, say).
template <typename T, typename E,
          typename = std::enable_if_t<!std::is_same<std::decay_t<E>, std::exception_ptr>::value>>
Future<T> make_exception_future(E&& error) {
    return make_exception_future<T>(std::make_exception_ptr(std::forward<E>(error)));
}

}  // namespace kel
