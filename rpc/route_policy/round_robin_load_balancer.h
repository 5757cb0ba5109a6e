#pragma once

#include <cstdint>

#include "rpc/route_policy/load_balancer.h"

namespace kel {
namespace rpc {

// Round robin over the node list (kLoadBalanceRoundRobin). Without a filter
// each call takes the node at the cursor and moves the cursor on; with one,
// the nodes after the cursor are tried in order and the cursor stops on the
// node taken. Selections hold the list mutex; any thread may call.
class RoundRobinLoadBalancer : public LoadBalancer {
public:
    explicit RoundRobinLoadBalancer(bool inited);

    bool select(const Option& option, ServiceNode* out) override;
    // The same choice, copying only the node's endpoint.
    bool select(const Option& option, Endpoint* out) override;

private:
    // The node the cursor chooses (the cursor moves on), or null; the
    // caller holds m_mutex and copies what it needs before releasing it.
    const ServiceNode* pick_locked(const Option& option);

    int32_t m_cursor = 0;
};

}  // namespace rpc
}  // namespace kel
