#pragma once

#include <cstddef>

#include "rpc/route_policy/load_balancer.h"

namespace kel {
namespace rpc {

// Uniform random choice over the node list (kLoadBalanceRandomized). With a
// filter, up to n independent draws are made and the first passing node is
// taken, so a passing node can be missed. Every randomized balancer of the
// process draws from one shared generator (minimal standard LCG, seed 1),
// serialised by a mutex of its own. Selections hold the list mutex; any
// thread may call.
class RandomizedLoadBalancer : public LoadBalancer {
public:
    explicit RandomizedLoadBalancer(bool inited);

    using LoadBalancer::select;
    bool select(const Option& option, ServiceNode* out) override;

    // One index uniform over 0 .. n - 1 from the shared generator (n > 0).
    static size_t draw(size_t n);
};

}  // namespace rpc
}  // namespace kel
