/*
 * Builds the balancer for a policy kind: each known kind gets a new instance, shared through
 * shared_ptr and constructed with the caller's inited flag. RouteSelector passes false for every
 * kind, and only its prepare or set_default_lb later marks one in use.
 */
#include "rpc/route_policy/load_balancer_factory.h"

#include "rpc/route_policy/always_consistent_load_balancer.h"
#include "rpc/route_policy/consistent_hashing_load_balancer.h"
#include "rpc/route_policy/least_active_load_balancer.h"
#include "rpc/route_policy/randomized_load_balancer.h"
#include "rpc/route_policy/round_robin_load_balancer.h"
#include "rpc/route_policy/weighted_round_robin_load_balancer.h"

namespace kel {
namespace rpc {

std::shared_ptr<LoadBalancer> create_load_balancer(LoadBalanceType type, bool inited) {
    switch (type) {
        case kLoadBalanceRoundRobin:
            return std::make_shared<RoundRobinLoadBalancer>(inited);
        case kLoadBalanceConsistentHash:
            return std::make_shared<ConsistentHashingLoadBalancer>(inited);
        case kLoadBalanceCustomAlwayCall:
            return std::make_shared<AlwaysConsistentLoadBalancer>(inited);
        case kLoadBalanceWeightedRoundRobin:
            return std::make_shared<WeightedRoundRobinLoadBalancer>(inited);
        case kLoadBalanceRandomized:
            return std::make_shared<RandomizedLoadBalancer>(inited);
        case kLoadBalanceLeastActive:
            return std::make_shared<LeastActiveLoadBalancer>(inited);
        // Any other value, 0 included, yields null; RouteSelector calls this only with fixed known
        // kinds.
        default:
            return nullptr;
    }
}

}  // namespace rpc
}  // namespace kel
