#pragma once

#include <memory>

#include "rpc/protocol/rpc_options.pb.h"
#include "rpc/route_policy/load_balancer.h"

namespace kel {
namespace rpc {

// A new balancer of one policy, or null for a kind outside 1 to 6. Until the
// always-consistent policy has a balancer of its own, its kind gets a
// consistent-hashing balancer: calls that carry a channel key keep landing
// on one endpoint, only without assignments shared between processes.
std::shared_ptr<LoadBalancer> create_load_balancer(LoadBalanceType type, bool inited);

}  // namespace rpc
}  // namespace kel
