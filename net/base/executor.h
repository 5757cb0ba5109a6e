#pragma once

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <system_error>
#include <utility>

namespace kel {
namespace net {

// Binds an object to one io_context and counts its outstanding asynchronous
// handlers, so that a session knows when it may really close and a pool when
// it may free it. Every handler armed through these wrappers holds a call
// token until it has run and been destroyed (while the delay close is 0).
// A token is released with release ordering and the queries read the count
// with acquire ordering: whoever sees no handler outstanding also sees every
// effect of the handlers that ran, and may destroy the object.
// The wrappers may be used from any thread.
class executor {
    // The count lives apart from the object: a handler destroyed unrun after
    // its object (with its context) still has a count to release.
    struct async_calls {
        std::atomic<long> count{0};
    };

    // Held by every tracked handler; copies count, moves do not.
    class call_token {
    public:
        explicit call_token(std::shared_ptr<async_calls> calls) : m_calls(std::move(calls)) { acquire(); }
        call_token(const call_token& other) : m_calls(other.m_calls) { acquire(); }
        call_token(call_token&& other) noexcept = default;
        call_token& operator=(const call_token&) = delete;
        call_token& operator=(call_token&&) = delete;
        ~call_token() {
            if (m_calls) {
                m_calls->count.fetch_sub(1, std::memory_order_release);
            }
        }

    private:
        void acquire() {
            if (m_calls) {
                m_calls->count.fetch_add(1, std::memory_order_relaxed);
            }
        }
        std::shared_ptr<async_calls> m_calls;
    };

public:
    explicit executor(std::shared_ptr<asio::io_context> context)
        : m_io_context(std::move(context)), m_async_calls(std::make_shared<async_calls>()) {}
    virtual ~executor() = default;

    executor(const executor&) = delete;
    executor& operator=(const executor&) = delete;

    // Seconds a close waits instead of tracking handlers; 0 tracks them.
    void set_delay_close(int seconds) { m_delay_close = seconds; }
    int get_delay_close() const { return m_delay_close; }

    asio::io_context& context() const { return *m_io_context; }
    const std::shared_ptr<asio::io_context>& context_ptr() const { return m_io_context; }
    bool stopped() const { return m_io_context->stopped(); }

    // True while any tracked handler is outstanding.
    bool is_async_calling() const { return m_async_calls->count.load(std::memory_order_acquire) > 0; }
    // True when at most one tracked handler (the caller itself) is outstanding.
    bool is_last_async_call() const { return m_async_calls->count.load(std::memory_order_acquire) <= 1; }

    // Runs the handler on the strand (inline when already on it).
    template <typename Handler>
    void dispatch_strand(asio::io_context::strand& strand, Handler&& handler) {
        strand.dispatch(track(std::forward<Handler>(handler)));
    }
    // Queues the handler on the strand.
    template <typename Handler>
    void post_strand(asio::io_context::strand& strand, Handler&& handler) {
        strand.post(track(std::forward<Handler>(handler)));
    }

    // Wraps a completion handler taking (const std::error_code&).
    template <typename Handler>
    auto make_handler_error(Handler&& handler) {
        return [indicator = indicator(), h = std::forward<Handler>(handler)](
                   const std::error_code& ec) mutable { h(ec); };
    }
    // Wraps a completion handler taking (const std::error_code&, std::size_t).
    template <typename Handler>
    auto make_handler_error_size(Handler&& handler) {
        return [indicator = indicator(), h = std::forward<Handler>(handler)](
                   const std::error_code& ec, std::size_t bytes) mutable { h(ec, bytes); };
    }

private:
    call_token indicator() const {
        return call_token(m_delay_close == 0 ? m_async_calls : std::shared_ptr<async_calls>());
    }
    template <typename Handler>
    auto track(Handler&& handler) {
        return [indicator = indicator(), h = std::forward<Handler>(handler)]() mutable { h(); };
    }

    std::shared_ptr<asio::io_context> m_io_context;
    int m_delay_close = 0;
    std::shared_ptr<async_calls> m_async_calls;
};

}  // namespace net
}  // namespace kel
