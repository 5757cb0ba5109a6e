#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rpc/tracing/span.h"

namespace kel {
namespace rpc {

class Endpoint;

namespace tracing {

// Client-side tracer of one client channel: opens a span per request id when
// the request is encoded and closes it when the request ends, so that the
// reply's continuation runs under the request's tracing key. Owned by its
// channel; called from senders, reply workers and the time-out sweep at once
// (the spans map is guarded by the consumer's mutex).
class consumer {
public:
    consumer() = default;
    virtual ~consumer();

    consumer(const consumer&) = delete;
    consumer& operator=(const consumer&) = delete;

    // Only `open` is consulted; `verbose` is kept.
    void set_open_tracing(bool open, bool verbose);
    // Records `span` under `id`, replacing an older one; a span without a
    // trace id is ignored.
    void set_span(unsigned long long id, std::shared_ptr<Span> span);

    // With tracing on (the argument or the consumer's flag): an empty `key`
    // becomes the key of a new trace; the span of `id` keeps the key.
    // Service, method and endpoint are not recorded.
    virtual void start_tracing(std::string& key, bool open, const std::string& service,
                               const std::string& method, unsigned long long id,
                               const Endpoint& endpoint);
    // Drops the span of `id`; code and text are not used.
    virtual void finish_tracing(unsigned long long id, int code, const std::string& text);
    // The key of the span of `id`; empty when there is none.
    virtual std::string get_tracing_key(unsigned long long id);

    // The UTC time in microseconds.
    static uint64_t get_current_stamp_us();

private:
    std::recursive_mutex m_mutex;
    std::atomic<bool> m_open{false};
    std::map<unsigned long long, std::shared_ptr<Span>> m_spans;
    // Size of m_spans, read without the mutex so that untraced calls never lock.
    std::atomic<size_t> m_span_count{0};
    std::atomic<bool> m_verbose{false};
};

// A new consumer with tracing off and no spans.
std::shared_ptr<consumer> generate_consumer();

}  // namespace tracing
}  // namespace rpc
}  // namespace kel
