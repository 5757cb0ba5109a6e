#include "rpc/tracing/provider.h"

namespace kel {
namespace rpc {
namespace tracing {

provider::~provider() = default;

void provider::process_tracing(unsigned long long /*id*/, const std::string& /*key*/,
                               const std::string& /*method*/) {}

void provider::finish_tracing(unsigned long long /*id*/, int /*code*/, const std::string& /*text*/) {}

std::shared_ptr<provider> generate_provider() { return std::make_shared<provider>(); }

}  // namespace tracing
}  // namespace rpc
}  // namespace kel
