#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "rpc/route_policy/load_balancer.h"

namespace kel {
namespace rpc {

// Weighted round robin without per-node counters (kLoadBalanceWeightedRoundRobin).
// Each selection walks the list with a fixed stride of weight units: every
// node absorbs as many units as its weight, and the node on which the
// stride ends serves the call, keeping the rest of its weight as a quota for
// the following calls. The stride is a prime from a fixed table near the
// average weight and coprime with the total weight, so successive walks
// visit every weight unit. The walk starts at a random position drawn once
// per balancer from a process-wide generator of this policy.
//
// List changes and selections all run under the base list mutex; any thread
// may call.
class WeightedRoundRobinLoadBalancer : public LoadBalancer {
public:
    using EndpointSet = std::unordered_set<Endpoint, std::hash<Endpoint>>;

    // The state one walk carries: where it stands, the units it places and
    // the node being served across calls (`remain.weight` is its quota).
    struct WalkState {
        uint64_t position = 0;
        uint64_t stride = 0;
        ServiceNode remain = ServiceNode{Endpoint(), 0, 0, 0, std::string(), std::string()};
    };

    explicit WeightedRoundRobinLoadBalancer(bool inited);
    ~WeightedRoundRobinLoadBalancer() override;

    // Both keep the total weight; neither looks at the inited flag.
    bool add(const ServiceNode& node) override;
    using LoadBalancer::remove;
    bool remove(const ServiceNode& node) override;

    using LoadBalancer::select;
    bool select(const Option& option, ServiceNode* out) override;

    // The stride for a total weight over `count` nodes.
    static uint64_t get_stride(uint64_t total_weight, uint64_t count);

    // One walk over `nodes`, skipping the excluded endpoints. False when the
    // walk ends without a node: it placed nothing, or every node it may visit
    // has weight 0. The node handed out is the list node itself.
    static bool get_server_in_next_stride(const std::vector<ServiceNode>& nodes,
                                          const EndpointSet& excluded, WalkState* state,
                                          ServiceNode* out);

    // The node filter for one node.
    static bool is_available(const Endpoint& endpoint, CallProtocolType call_proto,
                             ProtocolType required, int option_service_type,
                             int node_service_type);

    // Fixes the position the first walk starts from instead of drawing it.
    void set_start_position(uint64_t position);

    uint64_t total_weight() const;
    uint64_t stride() const;

    static const std::vector<uint64_t>& prime_strides();

private:
    // The next node after the current position, not excluded and passing the
    // filter, when no walk can place its units (only weight-0 nodes left).
    bool select_unweighted(const Option& option, const EndpointSet& excluded, ServiceNode* out);

    uint64_t m_total_weight = 0;
    uint64_t m_position = 0;
    uint64_t m_stride = 0;
    ServiceNode m_remain;
    uint64_t m_last_total = 0;
    uint64_t m_last_count = 0;
    bool m_start_pinned = false;
};

}  // namespace rpc
}  // namespace kel
