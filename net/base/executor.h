#pragma once

#include <asio.hpp>

#include <memory>
#include <system_error>
#include <utility>

namespace kel {
namespace net {

// Binds an object to one io_context and counts its outstanding asynchronous
// handlers, so that a session knows when it may really close and a pool when
// it may free it. Every handler armed through these wrappers holds a copy of
// the async-call indicator until it has run (while the delay close is 0).
// The wrappers may be used from any thread; the counts are the shared
// pointer's atomic counts.
class executor {
public:
    explicit executor(std::shared_ptr<asio::io_context> context)
        : m_io_context(std::move(context)), m_async_call_indicator(std::make_shared<bool>(true)) {}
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
    bool is_async_calling() const { return m_async_call_indicator.use_count() > 1; }
    // True when at most one tracked handler (the caller itself) is outstanding.
    bool is_last_async_call() const { return m_async_call_indicator.use_count() <= 2; }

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
    std::shared_ptr<bool> indicator() const {
        return m_delay_close == 0 ? m_async_call_indicator : std::shared_ptr<bool>();
    }
    template <typename Handler>
    auto track(Handler&& handler) {
        return [indicator = indicator(), h = std::forward<Handler>(handler)]() mutable { h(); };
    }

    std::shared_ptr<asio::io_context> m_io_context;
    int m_delay_close = 0;
    std::shared_ptr<bool> m_async_call_indicator;
};

}  // namespace net
}  // namespace kel
