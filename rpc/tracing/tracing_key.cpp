/*
 * Builds, splits and reads B3 tracing key texts. append_pair writes each "name:value" piece and
 * for_each_pair cuts a key back into pieces. The extract and context functions are built on those
 * two, so one parser decides how every malformed piece is treated.
 */
#include "rpc/tracing/tracing_key.h"

#include <utility>

namespace kel {
namespace rpc {
namespace tracing {

const char kTraceId[] = "x-b3-traceid";
const char kSpanId[] = "x-b3-spanid";
const char kParentSpanId[] = "x-b3-parentspanid";
const char kSampled[] = "x-b3-sampled";
const char kFlags[] = "x-b3-flags";

namespace {

void append_pair(std::string& out, const char* name, const std::string& value) {
    // The comma goes only between pairs, so the first pair has no leading separator.
    if (!out.empty()) out += ',';
    out += name;
    out += ':';
    out += value;
}

// Calls f(name, value) for every non-empty piece of the key, in order; a
// piece without ':' is both name and value. Stops when f returns false.
template <typename F>
void for_each_pair(const std::string& key, F&& f) {
    size_t begin = 0;
    // The `<=` lets a trailing piece run. An empty key or a trailing ',' yields an empty piece,
    // which is skipped; for "" the loop runs once and ends with begin 1.
    while (begin <= key.size()) {
        size_t end = key.find(',', begin);
        if (end == std::string::npos) end = key.size();
        if (end > begin) {
            size_t colon = key.find(':', begin);
            std::string name, value;
            // The colon is searched from `begin` and may lie in a later piece. When it is at or
            // past `end`, the piece counts as colon-less, so "a,b:c" gives ("a","a") then
            // ("b","c").
            if (colon == std::string::npos || colon >= end) {
                name = key.substr(begin, end - begin);
                value = name;
            } else {
                name = key.substr(begin, colon - begin);
                // Only the first colon splits, so the value may itself contain colons.
                value = key.substr(colon + 1, end - colon - 1);
            }
            if (!f(name, value)) return;
        }
        begin = end + 1;
    }
}

}  // namespace

std::string generage_tracing_key(const std::string& trace_id, const std::string& span_id,
                                 const std::string& parent_span_id) {
    std::string key;
    // The five names, four commas, five colons and the values "1" and "0" take 73 characters,
    // which fits in the 80 reserved.
    key.reserve(80 + trace_id.size() + span_id.size() + parent_span_id.size());
    append_pair(key, kTraceId, trace_id);
    append_pair(key, kSpanId, span_id);
    append_pair(key, kParentSpanId, parent_span_id);
    append_pair(key, kSampled, "1");
    append_pair(key, kFlags, "0");
    return key;
}

std::string read_span_context(const SpanContext& context) {
    std::string key;
    for (const auto& pair : context) append_pair(key, pair.first.c_str(), pair.second);
    return key;
}

void write_span_context(SpanContext& context, const std::string& key) {
    for_each_pair(key, [&context](std::string& name, std::string& value) {
        // emplace leaves an existing name alone, which is why the first pair of a repeated name
        // wins.
        context.emplace(std::move(name), std::move(value));
        return true;
    });
}

void extract_tracing_key(const std::string& key, std::string& trace_id, std::string& span_id,
                         std::string& parent_span_id) {
    // Returning here leaves the outputs with whatever the caller had in them.
    if (key.empty()) return;
    SpanContext context;
    write_span_context(context, key);
    auto value = [&context](const char* name) {
        auto found = context.find(name);
        return found == context.end() ? std::string() : found->second;
    };
    trace_id = value(kTraceId);
    span_id = value(kSpanId);
    parent_span_id = value(kParentSpanId);
}

std::string extract_tracing_id(const std::string& key) {
    std::string trace_id;
    for_each_pair(key, [&trace_id](std::string& name, std::string& value) {
        if (name != kTraceId) return true;
        trace_id = std::move(value);
        // Returning false stops the scan at the first trace id pair, without building a map.
        return false;
    });
    return trace_id;
}

}  // namespace tracing
}  // namespace rpc
}  // namespace kel
