#include "rpc/tracing/open_tracer.h"

namespace kel {
namespace rpc {
namespace tracing {

bool load_open_tracer(const std::string& /*library*/, const std::string& /*config*/,
                      const std::string& /*service_name*/, std::shared_ptr<void>& /*tracer*/) {
    return false;
}

}  // namespace tracing
}  // namespace rpc
}  // namespace kel
