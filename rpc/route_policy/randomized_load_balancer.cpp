/*
 * Picks a node uniformly at random under the list mutex, drawing each index from one generator
 * shared by every instance.
 */
#include "rpc/route_policy/randomized_load_balancer.h"

#include <random>

namespace kel {
namespace rpc {

RandomizedLoadBalancer::RandomizedLoadBalancer(bool inited) : LoadBalancer(inited) {}

// select returns before drawing on an empty list, so n is at least 1 and the range 0 to n - 1
// cannot wrap.
size_t RandomizedLoadBalancer::draw(size_t n) {
    static std::mutex s_generator_mutex;
    static std::minstd_rand s_generator(1);
    std::uniform_int_distribution<size_t> distribution(0, n - 1);
    // The distribution is built outside the lock; only the step of the shared generator is
    // serialised.
    std::lock_guard<std::mutex> lock(s_generator_mutex);
    return distribution(s_generator);
}

bool RandomizedLoadBalancer::select(const Option& option, ServiceNode* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t n = m_nodes.size();
    if (n == 0) {
        return false;
    }
    if (!has_filter(option)) {
        *out = m_nodes[draw(n)];
        return true;
    }
    for (size_t attempt = 0; attempt < n; ++attempt) {
        const ServiceNode& node = m_nodes[draw(n)];
        if (is_available(option, node)) {
            *out = node;
            return true;
        }
    }
    return false;
}

}  // namespace rpc
}  // namespace kel
