/*
 * Keeps the total weight of the list beside the base node list and turns it on each selection into
 * a stride, walking the list from a saved position and quota. select recomputes the stride when
 * the total or the node count has changed, runs one walk through get_server_in_next_stride, and
 * when the filter rejects the node found, excludes it and walks again with a stride for what is
 * left. Only a successful walk commits the new position and quota. When no walk can place its
 * units, select_unweighted scans the list in order instead.
 */
#include "rpc/route_policy/weighted_round_robin_load_balancer.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <numeric>
#include <random>

namespace kel {
namespace rpc {

namespace {

// Never destroyed: a selection may still run on another thread while the
// process exits.
const std::vector<uint64_t>& s_prime_stride = *new std::vector<uint64_t>{
    2ULL,          3ULL,          5ULL,          11ULL,         17ULL,         29ULL,
    47ULL,         71ULL,         107ULL,        137ULL,        163ULL,        251ULL,
    307ULL,        379ULL,        569ULL,        683ULL,        857ULL,        1289ULL,
    1543ULL,       1949ULL,       2617ULL,       2927ULL,       3407ULL,       4391ULL,
    6599ULL,       9901ULL,       14867ULL,      22303ULL,      33457ULL,      50207ULL,
    75323ULL,      112997ULL,     169501ULL,     254257ULL,     381389ULL,     572087ULL,
    849083ULL,     1273637ULL,    1910471ULL,    2865727ULL,    4298629ULL,    6447943ULL,
    9671923ULL,    14507903ULL,   21761863ULL,   32642861ULL,   48964297ULL,   73446469ULL,
    110169743ULL,  165254623ULL,  247881989ULL,  371822987ULL,  557734537ULL,  836601847ULL,
    1254902827ULL, 1882354259ULL, 2823531397ULL, 4235297173ULL, 6352945771ULL, 9529418671ULL,
};

// The weight a node contributes to the total: 0 counts as 1.
uint64_t counted_weight(uint32_t weight) {
    // Only the total uses this; the walk reads the raw weight, where a 0-weight node absorbs no
    // units.
    return weight == 0 ? 1 : weight;
}

// The start position of a balancer's first walk, from this policy's own
// process-wide generator.
uint64_t draw_start_position(uint64_t n) {
    static std::mutex s_generator_mutex;
    // A fixed seed of 1 gives the same sequence of start positions in every run of the process.
    static std::minstd_rand s_generator(1);
    std::uniform_int_distribution<uint64_t> distribution(0, n - 1);
    std::lock_guard<std::mutex> lock(s_generator_mutex);
    return distribution(s_generator);
}

}  // namespace

WeightedRoundRobinLoadBalancer::WeightedRoundRobinLoadBalancer(bool inited)
    : LoadBalancer(inited) {
    // A default ServiceNode has weight 1, so the quota is cleared to mean no node is being served.
    m_remain.weight = 0;
}

WeightedRoundRobinLoadBalancer::~WeightedRoundRobinLoadBalancer() = default;

const std::vector<uint64_t>& WeightedRoundRobinLoadBalancer::prime_strides() {
    return s_prime_stride;
}

bool WeightedRoundRobinLoadBalancer::add(const ServiceNode& node) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!add_locked(node)) {
        return false;
    }
    // The total grows only when add_locked reports the node as added.
    m_total_weight += counted_weight(node.weight);
    return true;
}

bool WeightedRoundRobinLoadBalancer::remove(const ServiceNode& node) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ServiceNode stored;
    if (!remove_locked(node, &stored)) {
        return false;
    }
    // Subtracts the weight remove_locked hands back in stored, not the argument's, which callers
    // such as RouteSelector::remove(Endpoint) fill with 1.
    m_total_weight -= counted_weight(stored.weight);
    return true;
}

uint64_t WeightedRoundRobinLoadBalancer::get_stride(uint64_t total_weight, uint64_t count) {
    if (total_weight <= 1 || count == 0) {
        return 1;
    }
    // The average weight picks the first table prime at or above it, and primes sharing a factor
    // with the total are skipped. For total 6 over 2 nodes the key is 3, gcd(3, 6) is 3, so 5 is
    // taken.
    const uint64_t key = (total_weight / count) & 0xffffffffULL;
    auto iter = std::lower_bound(s_prime_stride.begin(), s_prime_stride.end(), key);
    while (iter != s_prime_stride.end() && std::gcd(*iter, total_weight) != 1) {
        ++iter;
    }
    assert(iter != s_prime_stride.end() && "Failed to get stride");
    const uint64_t prime = *iter;
    // A prime above the total is reduced; gcd(p mod t, t) equals gcd(p, t), which is 1, so the
    // stride stays coprime. For total 5 over 1 node the key 5 shares 5, 11 is taken, and 11 % 5
    // gives stride 1.
    return total_weight < prime ? prime % total_weight : prime;
}

bool WeightedRoundRobinLoadBalancer::get_server_in_next_stride(const std::vector<ServiceNode>& nodes,
                                                              const EndpointSet& excluded,
                                                              WalkState* state, ServiceNode* out) {
    const uint64_t n = nodes.size();
    if (n == 0) {
        return false;
    }
    uint64_t& position = state->position;
    ServiceNode& remain = state->remain;
    // The saved position may lie past the end after the list shrank.
    position %= n;
    uint64_t units = state->stride;

    // The node being served: its entry in the list, which stands at the
    // walk's start whenever a quota is left.
    const uint64_t remain_position = position;
    // Hands out the current list entry of the served endpoint, so changed fields show. Only when
    // that endpoint is gone is a node rebuilt from the quota.
    auto remain_node = [&]() -> ServiceNode {
        if (endpoint_equal(nodes[remain_position].endpoint, remain.endpoint)) {
            return nodes[remain_position];
        }
        for (const auto& node : nodes) {
            if (endpoint_equal(node.endpoint, remain.endpoint)) {
                return node;
            }
        }
        ServiceNode node;
        node.endpoint = remain.endpoint;
        node.weight = remain.weight;
        return node;
    };

    bool remain_is_candidate = false;
    const ServiceNode* candidate = nullptr;
    // An excluded served node loses its whole quota and the walk moves past it with all its units.
    // With quota 5 and stride 3, the same node serves again with quota 2.
    if (remain.weight != 0) {
        if (excluded.count(remain.endpoint) == 0) {
            remain_is_candidate = true;
            if (units < remain.weight) {
                remain.weight -= static_cast<uint32_t>(units);
                *out = remain_node();
                return true;
            }
            // With stride 3 and quota 2, one unit is left for the nodes after it.
            units -= remain.weight;
        }
        remain.weight = 0;
        position = (position + 1) % n;
    }

    // Counts the positions passed in a row that placed no unit: a full round
    // of them means no node the walk may visit has any weight.
    uint64_t idle = 0;
    // For weights [2, 3, 4] from position 0 with stride 3, node 0 absorbs 2 units and node 1
    // serves with quota 2. The next call uses that quota with 1 unit left, and node 2 serves with
    // quota 3.
    while (units != 0) {
        const ServiceNode& node = nodes[position];
        candidate = &node;
        remain_is_candidate = false;
        const bool is_excluded = excluded.count(node.endpoint) != 0;
        const uint64_t weight = node.weight;
        // Strictly less: a node whose weight equals the units left absorbs them all, and the walk
        // ends with it as candidate but no quota.
        if (!is_excluded && units < weight) {
            remain.endpoint = node.endpoint;
            remain.weight = static_cast<uint32_t>(weight - units);
            *out = node;
            return true;
        }
        if (!is_excluded && weight != 0) {
            units -= weight;
            idle = 0;
        } else if (++idle >= n) {
            return false;
        }
        position = (position + 1) % n;
    }

    // Still true only when the units equalled the quota exactly and the loop never ran; the served
    // node then gets the call with its quota used up.
    if (remain_is_candidate) {
        *out = remain_node();
        return true;
    }
    // The last node visited absorbed the final units exactly; the position already stands past it.
    if (candidate != nullptr) {
        *out = *candidate;
        return true;
    }
    return false;
}

bool WeightedRoundRobinLoadBalancer::is_available(const Endpoint& endpoint,
                                                  CallProtocolType call_proto,
                                                  ProtocolType required, int option_service_type,
                                                  int node_service_type) {
    // With a protocol limit, the endpoint must be dynamic or of the protocol the call needs.
    if (call_proto != kCallProtocolNoLimit && endpoint.protocol() != kProtocolDynamic &&
        endpoint.protocol() != required) {
        return false;
    }
    // Service types match when either side is 0 or they share a bit: 0b0110 with 0b0100 passes,
    // 0b0010 with 0b0100 fails.
    return option_service_type == 0 || node_service_type == 0 ||
           (option_service_type & node_service_type) != 0;
}

void WeightedRoundRobinLoadBalancer::set_start_position(uint64_t position) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_position = position;
    // The pin keeps select from drawing a random start over this position.
    m_start_pinned = true;
}

uint64_t WeightedRoundRobinLoadBalancer::total_weight() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_total_weight;
}

uint64_t WeightedRoundRobinLoadBalancer::stride() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stride;
}

bool WeightedRoundRobinLoadBalancer::select(const Option& option, ServiceNode* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t n = m_nodes.size();
    if (n == 0) {
        return false;
    }
    const CallProtocolType call_proto = option.call_proto();
    const ProtocolType required = transform_protocol(call_proto);
    auto passes = [&](const ServiceNode& node) {
        return is_available(node.endpoint, call_proto, required, option.service_type(),
                            node.service_type);
    };
    // A single node needs no walk; only the filter decides.
    if (n == 1) {
        if (!passes(m_nodes.front())) {
            return false;
        }
        *out = m_nodes.front();
        return true;
    }

    if (m_total_weight != m_last_total || n != m_last_count) {
        m_last_total = m_total_weight;
        m_last_count = n;
        // The start is drawn only before any stride exists, so once per balancer; later list
        // changes keep the position.
        if (m_stride == 0 && !m_start_pinned) {
            m_position = draw_start_position(n);
        }
        m_stride = get_stride(m_total_weight, n);
    }
    m_position %= n;
    // A quota belongs to the node at the position; after a list change moved another node there,
    // the quota is dropped.
    if (m_remain.weight != 0 && !endpoint_equal(m_remain.endpoint, m_nodes[m_position].endpoint)) {
        m_remain.weight = 0;
    }

    EndpointSet excluded;
    uint64_t total = m_total_weight;
    // Each failed walk excludes one more node, so at most n walks run, each finding a node not
    // tried before.
    uint64_t attempts = n;
    WalkState state{m_position, m_stride, m_remain};
    for (;;) {
        ServiceNode found;
        if (!get_server_in_next_stride(m_nodes, excluded, &state, &found)) {
            // No walk can place units (every node left is excluded or weighs 0), so the plain scan
            // decides.
            return select_unweighted(option, excluded, out);
        }
        if (passes(found)) {
            *out = std::move(found);
            // Position and quota are committed only here; a rejected walk leaves the saved state
            // for the next try.
            m_position = state.position;
            m_remain = std::move(state.remain);
            return true;
        }
        if (attempts == 1) {
            return false;
        }
        --attempts;
        excluded.insert(found.endpoint);
        // What is left over the nodes not yet excluded (each counts at least 1).
        total = total > found.weight + attempts ? total - found.weight : attempts;
        // Each retry starts again from the committed position and quota with a stride for the
        // remaining total and count.
        state = WalkState{m_position, get_stride(total, attempts), m_remain};
    }
}

bool WeightedRoundRobinLoadBalancer::select_unweighted(const Option& option,
                                                       const EndpointSet& excluded,
                                                       ServiceNode* out) {
    const uint64_t n = m_nodes.size();
    for (uint64_t step = 0; step < n; ++step) {
        const uint64_t position = (m_position + step) % n;
        const ServiceNode& node = m_nodes[position];
        // Uses the base filter with the whole option, not the static one above.
        if (excluded.count(node.endpoint) == 0 && LoadBalancer::is_available(option, node)) {
            *out = node;
            // Moves past the chosen node and clears the quota, so the next weighted walk starts
            // fresh after it.
            m_position = (position + 1) % n;
            m_remain.weight = 0;
            return true;
        }
    }
    return false;
}

}  // namespace rpc
}  // namespace kel
