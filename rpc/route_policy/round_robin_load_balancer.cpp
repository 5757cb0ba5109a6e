#include "rpc/route_policy/round_robin_load_balancer.h"

#include <limits>

namespace kel {
namespace rpc {

RoundRobinLoadBalancer::RoundRobinLoadBalancer(bool inited) : LoadBalancer(inited) {}

bool RoundRobinLoadBalancer::select(const Option& option, ServiceNode* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const ServiceNode* node = pick_locked(option);
    if (node == nullptr) {
        return false;
    }
    *out = *node;
    return true;
}

bool RoundRobinLoadBalancer::select(const Option& option, Endpoint* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const ServiceNode* node = pick_locked(option);
    if (node == nullptr) {
        return false;
    }
    // Only the endpoint: the node's other strings are not wanted here.
    *out = node->endpoint;
    return true;
}

const ServiceNode* RoundRobinLoadBalancer::pick_locked(const Option& option) {
    const int64_t n = static_cast<int64_t>(m_nodes.size());
    if (n == 0) {
        return nullptr;
    }
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    const int64_t cursor = m_cursor;
    if (!has_filter(option)) {
        const int64_t position = cursor % n;
        // Near the top of its range the cursor restarts from the same place
        // in the list, so the order goes on unbroken.
        m_cursor = static_cast<int32_t>(cursor < kMax ? cursor + 1 : position + 1);
        return &m_nodes[static_cast<size_t>(position)];
    }
    for (int64_t step = 1; step <= n; ++step) {
        const int64_t tried = cursor + step;
        const ServiceNode& node = m_nodes[static_cast<size_t>(tried % n)];
        if (is_available(option, node)) {
            m_cursor = static_cast<int32_t>(tried <= kMax ? tried : tried % n);
            return &node;
        }
    }
    return nullptr;
}

}  // namespace rpc
}  // namespace kel
