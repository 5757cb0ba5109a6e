/*
 * Keeps one counter record per endpoint beside the base node list and picks the node whose counts
 * show the least outstanding work. add and remove change the base list first and touch the records
 * only when that succeeded; the count methods update a record only when its endpoint has one.
 * select checks the base list under m_mutex for the cheap cases, releases it, then scores the
 * records under the counter mutex.
 */
#include "rpc/route_policy/least_active_load_balancer.h"

namespace kel {
namespace rpc {

LeastActiveLoadBalancer::LeastActiveLoadBalancer(bool inited) : LoadBalancer(inited) {
    // A maximum load factor of 1 keeps the bucket count at least the number of records.
    m_counters.max_load_factor(1.0f);
}

LeastActiveLoadBalancer::~LeastActiveLoadBalancer() = default;

bool LeastActiveLoadBalancer::add(const ServiceNode& node) {
    if (!LoadBalancer::add(node)) {
        return false;
    }
    auto counter = std::make_shared<cnt_filter_t>();
    counter->node = node;
    std::lock_guard<std::recursive_mutex> lock(m_counter_mutex);
    // Assignment gives the endpoint fresh zero counts even if a record for it already existed.
    m_counters[node.endpoint] = std::move(counter);
    return true;
}

bool LeastActiveLoadBalancer::remove(const ServiceNode& node) {
    if (!LoadBalancer::remove(node)) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_counter_mutex);
    m_counters.erase(node.endpoint);
    return true;
}

bool LeastActiveLoadBalancer::select(const Option& option, ServiceNode* out) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_nodes.empty()) {
            return false;
        }
        // With no filter a single node needs no scoring; the list lock is dropped before the
        // counter lock is taken.
        if (!has_filter(option) && m_nodes.size() == 1) {
            *out = m_nodes.front();
            return true;
        }
    }
    const bool filtered = has_filter(option);
    std::lock_guard<std::recursive_mutex> lock(m_counter_mutex);
    const cnt_filter_t* best = nullptr;
    uint64_t best_factor = 0;
    // Scores the records, not the list; ties keep the first record met in the unordered map's
    // iteration order, which is unspecified.
    for (const auto& entry : m_counters) {
        const auto& counter = entry.second;
        if (filtered && !is_available(option, counter->node)) {
            continue;
        }
        const uint64_t factor = calc_node_factor(counter);
        if (best == nullptr || factor < best_factor) {
            best = counter.get();
            best_factor = factor;
        }
    }
    // Reached when the filter rejected every record or no record exists.
    if (best == nullptr) {
        return false;
    }
    *out = best->node;
    return true;
}

void LeastActiveLoadBalancer::least_count_add(const Endpoint& endpoint) {
    std::lock_guard<std::recursive_mutex> lock(m_counter_mutex);
    auto it = m_counters.find(endpoint);
    if (it != m_counters.end()) {
        // Counts for an endpoint without a record are dropped.
        ++it->second->request_count;
    }
}

void LeastActiveLoadBalancer::least_count_remove(const Endpoint& endpoint, int count) {
    if (count <= 0) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_counter_mutex);
    auto it = m_counters.find(endpoint);
    if (it != m_counters.end()) {
        it->second->response_count += static_cast<uint64_t>(count);
    }
}

void LeastActiveLoadBalancer::least_timeout_count_add(const Endpoint& endpoint, int count) {
    if (count <= 0) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_counter_mutex);
    auto it = m_counters.find(endpoint);
    if (it != m_counters.end()) {
        it->second->timeout_count += static_cast<uint64_t>(count);
    }
}

uint64_t LeastActiveLoadBalancer::calc_node_factor(const std::shared_ptr<cnt_filter_t>& counter) {
    // Example: 1 timeout, 3 requests and 2 responses give 10000 + 6 - 2 = 10004, so one timeout
    // outweighs thousands of pending requests.
    const uint64_t load = counter->timeout_count * 10000 + counter->request_count * 2;
    // Stream calls finish with many messages for one request: a node that
    // has received more than it was sent is idle, not loaded beyond measure.
    return load > counter->response_count ? load - counter->response_count : 0;
}

ServiceNode LeastActiveLoadBalancer::get_min_factor_node(
    const std::vector<std::shared_ptr<cnt_filter_t>>& counters) {
    const cnt_filter_t* best = nullptr;
    uint64_t best_factor = 0;
    for (const auto& counter : counters) {
        const uint64_t factor = calc_node_factor(counter);
        // Strict less-than keeps the earliest of equal factors.
        if (best == nullptr || factor < best_factor) {
            best = counter.get();
            best_factor = factor;
        }
    }
    return best != nullptr ? best->node : ServiceNode();
}

bool LeastActiveLoadBalancer::get_counter(const Endpoint& endpoint, cnt_filter_t* out) const {
    std::lock_guard<std::recursive_mutex> lock(m_counter_mutex);
    auto it = m_counters.find(endpoint);
    if (it == m_counters.end()) {
        return false;
    }
    *out = *it->second;
    return true;
}

}  // namespace rpc
}  // namespace kel
