#pragma once

// The typed call with repetition under a retry policy.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "core/common/get_exception_value.h"
#include "core/future/future.h"
#include "core/timer/event_loop.h"
#include "rpc/call_helper.h"
#include "rpc/retry_policy/retry_policy.h"

namespace kel {
namespace rpc {
namespace detail {

// One chain of attempts of a retrying call. It owns copies of the call's
// arguments and the caller's promise, and lives in the continuations and
// timers of its attempts. Attempts never overlap: each starts after the
// previous one delivered its failure, either on the thread that delivered it
// (an immediate retry), or on a server event loop after the policy's
// interval. An immediate retry of a failure that arrives at once is made by
// the loop in run() instead of a nested call, so the stack stays flat however
// often the failure repeats.
template <typename ServerT, typename Rsp, typename Req>
class RetryChain : public std::enable_shared_from_this<RetryChain<ServerT, Rsp, Req>> {
public:
    RetryChain(const util::string_view& service, const util::string_view& method,
               const std::shared_ptr<Req>& request, std::shared_ptr<RetryPolicy> policy,
               const Option& option, const Endpoint& endpoint)
        : m_service(service.to_string()),
          m_method(method.to_string()),
          m_request(request),
          m_policy(std::move(policy)),
          m_option(option),
          m_endpoint(endpoint) {}

    Future<Try<Rsp>> start() {
        Future<Try<Rsp>> result = m_promise.get_future();
        run();
        return result;
    }

private:
    enum class Next { kDone, kImmediate, kScheduled };

    // Per attempt: 0 while run() is attaching, 1 once run() returned without
    // a pending retry, 2 when an immediate retry is left to run()'s loop.
    struct Attempt {
        std::atomic<int> state{0};
        bool handled = false;
    };

    // Makes attempts until one is left pending, delivered or scheduled.
    void run() {
        auto self = this->shared_from_this();
        for (;;) {
            auto attempt = std::make_shared<Attempt>();
            Future<Try<Rsp>> outcome;
            try {
                outcome = call_via<ServerT, Rsp, Req>(m_service, m_method, m_request, m_option,
                                                      m_endpoint);
            } catch (...) {
                m_promise.set_value(Try<Rsp>(std::current_exception()));
                return;
            }
            // Runs on the thread that completes the attempt, or here at once
            // when it has completed already.
            outcome.then_impl(nullptr, [self, attempt](Try<Rsp>&& result) {
                if (attempt->handled) {
                    return;
                }
                attempt->handled = true;
                if (self->on_outcome(std::move(result)) != Next::kImmediate) {
                    return;
                }
                int expected = 0;
                if (attempt->state.compare_exchange_strong(expected, 2)) {
                    return;
                }
                self->run();
            });
            int expected = 0;
            if (attempt->state.compare_exchange_strong(expected, 1)) {
                return;
            }
        }
    }

    void deliver(Try<Rsp>&& result) { m_promise.set_value(std::move(result)); }

    Next on_outcome(Try<Rsp>&& result) {
        if (result.has_value()) {
            deliver(std::move(result));
            return Next::kDone;
        }
        const int32_t budget = m_option.retry_count();
        if (!(budget > 0 || budget == -1)) {
            deliver(std::move(result));
            return Next::kDone;
        }
        if (!m_policy) {
            ServerT* server = ServerT::get_instance();
            if (server != nullptr) {
                m_policy = server->default_retry_policy();
            }
            if (!m_policy) {
                deliver(std::move(result));
                return Next::kDone;
            }
        }
        int code = 0;
        try {
            std::string text;
            get_exception_value(result.exception(), code, text);
        } catch (...) {
            deliver(std::move(result));
            return Next::kDone;
        }
        if (!m_policy->is_retry(code)) {
            deliver(std::move(result));
            return Next::kDone;
        }
        if (budget > 0) {
            m_option.set_retry_count(budget - 1);
        }
        const int32_t interval = m_policy->retry_interval();
        if (interval < 1) {
            return Next::kImmediate;
        }
        ServerT* server = ServerT::get_instance();
        util::EventLoop* loop = server != nullptr ? server->next() : nullptr;
        if (loop == nullptr) {
            deliver(std::move(result));
            return Next::kDone;
        }
        const auto delay = std::chrono::milliseconds(interval);
        auto self = this->shared_from_this();
        // Runs once on the loop's thread at the deadline.
        loop->template schedule<1>(std::chrono::steady_clock::now() + delay, delay,
                                   [self] { self->run(); });
        return Next::kScheduled;
    }

    const std::string m_service;
    const std::string m_method;
    const std::shared_ptr<Req> m_request;
    std::shared_ptr<RetryPolicy> m_policy;
    Option m_option;
    const Endpoint m_endpoint;
    Promise<Try<Rsp>> m_promise;
};

// The retrying call against a server type (see call_via); ServerT also
// offers next() and default_retry_policy().
template <typename ServerT, typename Rsp, typename Req>
Future<Try<Rsp>> retry_call_via(const util::string_view& service, const util::string_view& method,
                                const std::shared_ptr<Req>& request,
                                std::shared_ptr<RetryPolicy> policy, const Option& option,
                                const Endpoint& endpoint) {
    auto chain = std::make_shared<RetryChain<ServerT, Rsp, Req>>(service, method, request,
                                                                 std::move(policy), option, endpoint);
    return chain->start();
}

}  // namespace detail

// The typed call, sent again while it fails with a code the policy accepts
// (an empty policy: the server's default, taken at the first failure that
// has budget) and the option's retry_count allows: a positive count is a
// budget, -1 is without limit, anything else means no retry. A retry goes
// out at once when the policy's interval is below 1 ms, else that long
// after the failure from a server event loop (without one, the failure is
// the result). The future completes with the first success or the failure
// after which the repetition stopped. The caller's objects may go once this
// returns.
template <typename Rsp, typename Req>
Future<Try<Rsp>> retry_call(const util::string_view& service, const util::string_view& method,
                            const std::shared_ptr<Req>& request, std::shared_ptr<RetryPolicy> policy,
                            const Option& option, const Endpoint& endpoint) {
    return detail::retry_call_via<Server, Rsp, Req>(service, method, request, std::move(policy),
                                                    option, endpoint);
}

}  // namespace rpc
}  // namespace kel
