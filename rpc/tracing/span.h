#pragma once

#include <string>

namespace kel {
namespace rpc {
namespace tracing {

// One traced request of a client channel, kept by its consumer from the
// request's encoding to its end. The three ids start as a one-character text
// of code 0, which a span of an inherited key keeps.
struct Span {
    std::string trace_id = std::string(1, '\0');
    std::string span_id = std::string(1, '\0');
    std::string parent_span_id = std::string(1, '\0');
    std::string tracing_key;
};

}  // namespace tracing
}  // namespace rpc
}  // namespace kel
