#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "rpc/route_policy/load_balancer.h"

namespace kel {
namespace rpc {

// Picks the node with the fewest unfinished calls (kLoadBalanceLeastActive),
// from per-endpoint counts of calls sent, finished and timed out that the
// client reports through the route selector. Counts of a node start at 0
// when it is added and go with it when it is removed.
//
// The node list is guarded by the base mutex, the counters by their own
// recursive mutex; the two are never held together. Selections run on
// calling threads, counts on the client's I/O and worker threads.
class LeastActiveLoadBalancer : public LoadBalancer {
public:
    struct cnt_filter_t {
        uint64_t request_count = 0;
        uint64_t response_count = 0;
        uint64_t timeout_count = 0;
        ServiceNode node;
    };

    explicit LeastActiveLoadBalancer(bool inited);
    ~LeastActiveLoadBalancer() override;

    bool add(const ServiceNode& node) override;
    using LoadBalancer::remove;
    bool remove(const ServiceNode& node) override;

    using LoadBalancer::select;
    bool select(const Option& option, ServiceNode* out) override;

    // One request written to a channel of the endpoint.
    void least_count_add(const Endpoint& endpoint) override;
    // `count` calls of the endpoint finished (replies, stream messages, calls
    // dropped with their channel); nothing for count <= 0.
    void least_count_remove(const Endpoint& endpoint, int count) override;
    // `count` calls of the endpoint timed out; nothing for count <= 0.
    void least_timeout_count_add(const Endpoint& endpoint, int count) override;

    // timeout_count * 10000 + request_count * 2 - response_count, as unsigned
    // 64-bit numbers, the subtraction stopping at 0; smaller is less loaded.
    static uint64_t calc_node_factor(const std::shared_ptr<cnt_filter_t>& counter);
    // The node of the record with the smallest factor (the earliest among
    // equals); an empty node for an empty vector.
    static ServiceNode get_min_factor_node(const std::vector<std::shared_ptr<cnt_filter_t>>& counters);

    // A copy of the endpoint's counts; false when it has no record.
    bool get_counter(const Endpoint& endpoint, cnt_filter_t* out) const;

private:
    using CounterMap =
        std::unordered_map<Endpoint, std::shared_ptr<cnt_filter_t>, std::hash<Endpoint>>;

    CounterMap m_counters;
    mutable std::recursive_mutex m_counter_mutex;
};

}  // namespace rpc
}  // namespace kel
