#pragma once

#include <memory>
#include <string>

namespace kel {
namespace rpc {
namespace tracing {

// Loads a tracing plug-in from `library` with its configuration and the
// service name, storing its tracer in `tracer`. This system ships no
// plug-in support: it answers false and leaves `tracer` untouched.
bool load_open_tracer(const std::string& library, const std::string& config,
                      const std::string& service_name, std::shared_ptr<void>& tracer);

}  // namespace tracing
}  // namespace rpc
}  // namespace kel
