#pragma once

#include <string>
#include <unordered_map>

namespace kel {
namespace rpc {
namespace tracing {

// A tracing key is the text of B3 pairs "name:value" joined by ",", with the
// names "x-b3-traceid", "x-b3-spanid", "x-b3-parentspanid", "x-b3-sampled"
// and "x-b3-flags". Readers look pairs up by name, so order carries no
// meaning; when a name repeats, its first pair counts. Pure functions,
// callable from any thread.

using SpanContext = std::unordered_map<std::string, std::string>;

extern const char kTraceId[];       // "x-b3-traceid"
extern const char kSpanId[];        // "x-b3-spanid"
extern const char kParentSpanId[];  // "x-b3-parentspanid"
extern const char kSampled[];       // "x-b3-sampled"
extern const char kFlags[];         // "x-b3-flags"

// The key of all five pairs, sampled "1" and flags "0".
std::string generage_tracing_key(const std::string& trace_id, const std::string& span_id,
                                 const std::string& parent_span_id);

// The map as key text, pairs in the map's iteration order.
std::string read_span_context(const SpanContext& context);
// Adds the key's pairs to `context`; names already present keep their value.
// A piece without ":" is both name and value.
void write_span_context(SpanContext& context, const std::string& key);

// The three ids of a key (empty for a missing pair); an empty key leaves the
// outputs untouched.
void extract_tracing_key(const std::string& key, std::string& trace_id, std::string& span_id,
                         std::string& parent_span_id);
// The trace id of a key; empty for an empty key or a key without one.
std::string extract_tracing_id(const std::string& key);

}  // namespace tracing
}  // namespace rpc
}  // namespace kel
