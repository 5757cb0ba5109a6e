#pragma once

#include <memory>
#include <string>

namespace kel {
namespace rpc {
namespace tracing {

// Server-side tracer of a service channel. This system records no server
// spans, so every operation does nothing; a tracing plug-in would override
// them. Owned by its channel; called on the threads that dispatch calls.
class provider {
public:
    provider() = default;
    virtual ~provider();

    virtual void process_tracing(unsigned long long id, const std::string& key,
                                 const std::string& method);
    virtual void finish_tracing(unsigned long long id, int code, const std::string& text);
};

std::shared_ptr<provider> generate_provider();

}  // namespace tracing
}  // namespace rpc
}  // namespace kel
