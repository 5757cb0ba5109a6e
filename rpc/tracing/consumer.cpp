/*
 * Keeps one span per request id for a client channel and hands back its tracing key. start_tracing
 * creates the span and, when the caller has no key, builds a new trace key and writes it back.
 * finish_tracing removes the span. The span map is guarded by a recursive mutex. An atomic copy of
 * the map's size lets lookups and removals return without locking when no span exists.
 */
#include "rpc/tracing/consumer.h"

#include "core/time/timestamp.h"
#include "rpc/tracing/span_id_generator.h"
#include "rpc/tracing/tracing_key.h"

namespace kel {
namespace rpc {
namespace tracing {

consumer::~consumer() = default;

void consumer::set_open_tracing(bool open, bool verbose) {
    m_open.store(open);
    m_verbose.store(verbose);
}

void consumer::set_span(unsigned long long id, std::shared_ptr<Span> span) {
    if (!span || span->trace_id.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_spans[id] = std::move(span);
    // The count is stored while the lock is still held, so it matches the map after every change.
    m_span_count.store(m_spans.size());
}

void consumer::start_tracing(std::string& key, bool open, const std::string& /*service*/,
                             const std::string& /*method*/, unsigned long long id,
                             const Endpoint& /*endpoint*/) {
    // Either the per-call flag or the consumer's flag turns tracing on; with both false no span is
    // stored and `key` is left as it came.
    if (!open && !m_open.load()) return;
    auto span = std::make_shared<Span>();
    if (key.empty()) {
        span->trace_id = std::to_string(tls_span_id_gen.next());
        span->parent_span_id.clear();
        // The new key goes back through `key`, so the caller's request carries the fresh trace;
        // its trace id is the thread generator's number as decimal text.
        key = generage_tracing_key(span->trace_id, span->span_id, span->parent_span_id);
    }
    span->tracing_key = key;
    set_span(id, std::move(span));
}

void consumer::finish_tracing(unsigned long long id, int /*code*/, const std::string& /*text*/) {
    // A count of zero means there is nothing to erase, so the lock is skipped.
    if (m_span_count.load() == 0) return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_spans.erase(id);
    m_span_count.store(m_spans.size());
}

std::string consumer::get_tracing_key(unsigned long long id) {
    if (m_span_count.load() == 0) return std::string();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto found = m_spans.find(id);
    return found == m_spans.end() ? std::string() : found->second->tracing_key;
}

uint64_t consumer::get_current_stamp_us() { return kel::util::Timestamp::utc() / 1000; }

std::shared_ptr<consumer> generate_consumer() { return std::make_shared<consumer>(); }

}  // namespace tracing
}  // namespace rpc
}  // namespace kel
