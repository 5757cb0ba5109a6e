#pragma once

#include <memory>

#include "rpc/protocol/rpc_options.pb.h"
#include "rpc/route_policy/load_balancer.h"

namespace kel {
namespace rpc {

// A new balancer of one policy, or null for a kind outside 1 to 6. The
// always-consistent one announces and asks through the process's server.
std::shared_ptr<LoadBalancer> create_load_balancer(LoadBalanceType type, bool inited);

}  // namespace rpc
}  // namespace kel
