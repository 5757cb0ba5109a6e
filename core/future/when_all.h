#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "core/future/future.h"
#include "core/future/ready_future.h"

namespace kel {
namespace internal {

// The context shared by the per-input continuations of one when_all.
template <typename T>
struct AllContext {
    using TryType = typename TryWrapper<T>::Type;

    explicit AllContext(int n) : results(n) {}

    Promise<std::vector<TryType>> promise;
    std::vector<TryType> results;
    // Deliveries seen; a delivery beyond the number of slots is dropped, so
    // nothing touches the results once they are handed out.
    std::atomic<uint64_t> count{0};
    // Deliveries whose slot is written; the one that completes the set hands
    // the vector out.
    std::atomic<uint64_t> written{0};
};

}  // namespace internal

// One future of the results of all futures in [first, last), in input order,
// complete after as many deliveries as there are inputs (a failed input
// leaves an Exception slot). It is fulfilled on the thread of the last
// delivery, or here when every input is complete already. Attaches a
// continuation to each input (replacing any); a timed-out input throws
// "Wrong state : Timeout".
template <typename Iterator>
Future<std::vector<
    typename TryWrapper<typename std::iterator_traits<Iterator>::value_type::InnerType>::Type>>
when_all(Iterator first, Iterator last) {
    using T = typename std::iterator_traits<Iterator>::value_type::InnerType;
    using TryType = typename TryWrapper<T>::Type;
    if (first == last) {
        return make_ready_future(std::vector<TryType>());
    }
    const auto n = std::distance(first, last);
    auto context = std::make_shared<internal::AllContext<T>>(static_cast<int>(n));
    uint64_t slots = static_cast<uint64_t>(n);
    for (size_t i = 0; first != last; ++first, ++i) {
        // Called on the thread that delivers input i, under its mutex.
        first->then_impl(nullptr, [context, i, slots](TryType&& t) {
            if (context->count.fetch_add(1) >= slots) {
                return;
            }
            context->results[i] = std::move(t);
            if (context->written.fetch_add(1) + 1 == slots) {
                context->promise.set_value_repeatable(false, std::move(context->results));
            }
        });
    }
    return context->promise.get_future();
}

}  // namespace kel
