/*
 * Places service nodes on hash rings and picks the node for a call's channel key. add and remove
 * first update the base list when m_use_base_node is set. They then call add_node, which puts
 * m_virtual_count hashed points per node on the ring of all nodes and on one ring per service-type
 * key, or del_node, which sweeps an endpoint's points from every ring. select hashes the key and
 * takes the first point at or after it, choosing between the all-types ring and the ring of the
 * call's type when the call names one. Every ring access holds the one recursive ring mutex, which
 * the outer add_node and del_node hold while their per-ring forms lock it again.
 */
#include "rpc/route_policy/consistent_hashing_load_balancer.h"

#include <iostream>
#include <string>

#include "core/log/log.h"
#include "rpc/rpc_exception.h"
#include "util/hash.h"

namespace kel {
namespace rpc {

namespace {

using ring = ConsistentHashingLoadBalancer::ring;

constexpr unsigned kHashSeed = 42;
// The highest single bit a positive int32_t can hold; type_keys stops its bit walk here so the
// shift never reaches the sign bit.
constexpr int32_t kHighestTypeBit = 1 << 30;
constexpr uint64_t kDistributionRange = 2305843009213693951ULL;  // 2^61 - 1

// Zero and negatives fail the first test; for a positive value, clearing its lowest set bit leaves
// 0 only when one bit was set, e.g. 8 & 7 = 0 but 6 & 5 = 4.
bool is_power_of_two(int32_t value) {
    return value > 0 && (value & (value - 1)) == 0;
}

// The first point at or after `hash`, wrapping to the first point; end()
// for an empty ring.
ring::const_iterator point_at_or_after(const ring& target, uint64_t hash) {
    auto it = target.lower_bound(hash);
    // lower_bound gives end() when every point is below hash; wrapping to begin() closes the ring,
    // so a hash past the last point is served by the first one.
    return it != target.end() ? it : target.begin();
}

}  // namespace

ConsistentHashingLoadBalancer::ConsistentHashingLoadBalancer(bool inited) : LoadBalancer(inited) {}

ConsistentHashingLoadBalancer::~ConsistentHashingLoadBalancer() = default;

void ConsistentHashingLoadBalancer::set_use_base_node(bool use_base_node) {
    // The flag is read under this same mutex by add and remove.
    std::lock_guard<std::recursive_mutex> lock(m_ring_mutex);
    m_use_base_node = use_base_node;
}

uint64_t ConsistentHashingLoadBalancer::generate_hash_key(const std::string& key) {
    return util::hash_str_32(key, kHashSeed);
}

std::vector<int32_t> ConsistentHashingLoadBalancer::type_keys(int32_t service_type) {
    // Zero, negatives and single bits are filed under themselves, so a type-0 node lands on ring
    // 0, which select treats as serving every type; other values split into their set bits, e.g. 6
    // gives {2, 4} and 5 gives {1, 4}.
    if (service_type <= 0 || is_power_of_two(service_type)) {
        return {service_type};
    }
    std::vector<int32_t> keys;
    // Tests bits 1, 2, 4 and so on up to 2^30 against service_type.
    for (int32_t bit = 1;; bit <<= 1) {
        if ((service_type & bit) != 0) {
            keys.push_back(bit);
        }
        if (bit == kHighestTypeBit) {
            break;
        }
    }
    return keys;
}

bool ConsistentHashingLoadBalancer::add(const ServiceNode& node) {
    bool use_base_node;
    {
        // Only the flag is read under the ring mutex, and it is released before LoadBalancer::add
        // takes the base mutex, so the two locks are never held together.
        std::lock_guard<std::recursive_mutex> lock(m_ring_mutex);
        use_base_node = m_use_base_node;
    }
    // A node the base list refuses (not initialised, or already present) gets no ring points, so
    // rings and list stay in step.
    if (use_base_node && !LoadBalancer::add(node)) {
        return false;
    }
    auto entry = std::make_shared<node_t>();
    entry->endpoint_text = endpoint_to_string(node.endpoint);
    entry->endpoint = node.endpoint;
    entry->service_type = node.service_type;
    entry->process_id = node.process_id;
    // All ring points of the node share this one entry.
    return add_node(entry, m_virtual_count);
}

bool ConsistentHashingLoadBalancer::remove(const ServiceNode& node) {
    bool use_base_node;
    {
        std::lock_guard<std::recursive_mutex> lock(m_ring_mutex);
        use_base_node = m_use_base_node;
    }
    // Without the base list the sweep runs for any node and the result is always true.
    if (use_base_node && !LoadBalancer::remove(node)) {
        return false;
    }
    del_node(endpoint_to_string(node.endpoint), node.service_type);
    return true;
}

bool ConsistentHashingLoadBalancer::add_node(const std::shared_ptr<node_t>& node, int count) {
    if (count < 1 || !node) {
        return false;
    }
    // Held across all rings so a selection never sees the node on only some of them.
    std::lock_guard<std::recursive_mutex> lock(m_ring_mutex);
    add_node(node, count, m_ring);
    for (int32_t key : type_keys(node->service_type)) {
        add_node(node, count, m_type_rings[key]);
    }
    if (node->service_type > kHighestTypeBit) {
        KEL_LOG_FATAL << "consistent_lb service_name: " << get_service_name()
                      << ", service_type: " << node->service_type;
        return false;
    }
    return true;
}

bool ConsistentHashingLoadBalancer::add_node(const std::shared_ptr<node_t>& node, int count,
                                             ring& target) {
    if (count < 1 || !node) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_ring_mutex);
    for (int i = 1; i <= count; ++i) {
        // Point keys hash the endpoint text followed by "##1" up to "##count", so an endpoint
        // always lands on the same points; emplace leaves a key already taken with its existing
        // node.
        target.emplace(generate_hash_key(node->endpoint_text + "##" + std::to_string(i)), node);
    }
    return true;
}

bool ConsistentHashingLoadBalancer::del_node(const std::string& endpoint_text, int service_type) {
    std::lock_guard<std::recursive_mutex> lock(m_ring_mutex);
    del_node(endpoint_text, m_ring);
    // Every typed ring is swept, not only those of `service_type`: a removal
    // by endpoint does not know the type the node was added with, and its
    // points must not stay behind on the rings of that type.
    (void)service_type;
    // Rings left empty are erased, and add_node always puts at least one point on a ring it
    // creates, so every ring select finds here has a point.
    for (auto it = m_type_rings.begin(); it != m_type_rings.end();) {
        del_node(endpoint_text, it->second);
        if (it->second.empty()) {
            it = m_type_rings.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

bool ConsistentHashingLoadBalancer::del_node(const std::string& endpoint_text, ring& target) {
    std::lock_guard<std::recursive_mutex> lock(m_ring_mutex);
    // A scan of the whole ring, since points are keyed by hash and not by endpoint.
    for (auto it = target.begin(); it != target.end();) {
        if (it->second->endpoint_text == endpoint_text) {
            it = target.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

bool ConsistentHashingLoadBalancer::select(const Option& option, ServiceNode* out) {
    std::lock_guard<std::recursive_mutex> lock(m_ring_mutex);
    // Checked before the key, so an empty balancer returns false even for an empty channel key; it
    // also makes point_at_or_after on m_ring below return a real point.
    if (m_ring.empty()) {
        return false;
    }
    if (option.channel_key().empty()) {
        throw kel_exception(InvalidParameter, "consisten_hashing channel_key is empty");
    }
    const uint64_t hash = generate_hash_key(option.channel_key());

    std::shared_ptr<node_t> chosen;
    const int32_t service_type = option.service_type();
    // Type 0 asks for no type: the whole ring of all nodes is used.
    if (service_type == 0) {
        chosen = point_at_or_after(m_ring, hash)->second;
    } else {
        auto all = m_type_rings.find(0);
        // The call's type is looked up as one key, as given.
        auto typed = m_type_rings.find(service_type);
        const bool has_all = all != m_type_rings.end();
        const bool has_typed = typed != m_type_rings.end();
        if (!has_all && !has_typed) {
            KEL_LOG_WARN << "select type failed: " << service_type
                         << ", service_name: " << get_service_name();
            return false;
        }
        if (has_all && has_typed) {
            // The first point of the two rings taken together; on equal keys
            // the point of the ring serving all types wins.
            auto a = all->second.lower_bound(hash);
            auto t = typed->second.lower_bound(hash);
            // Both past their last point: wrap both to their first points. Example: with ring 0 at
            // {100, 500} and the typed ring at {300, 950}, hash 990 wraps and picks 100 from ring
            // 0, while hash 900 leaves a at end and t at 950, so 950 is chosen.
            if (a == all->second.end() && t == typed->second.end()) {
                a = all->second.begin();
                t = typed->second.begin();
            }
            if (a == all->second.end()) {
                chosen = t->second;
            } else if (t == typed->second.end() || a->first <= t->first) {
                chosen = a->second;
            } else {
                chosen = t->second;
            }
        } else {
            // Only one of the rings exists; being non-empty, it yields a real point.
            const ring& only = has_all ? all->second : typed->second;
            chosen = point_at_or_after(only, hash)->second;
        }
    }
    // Only endpoint and process id are written; other fields of out keep what the caller put
    // there.
    out->endpoint = chosen->endpoint;
    out->process_id = chosen->process_id;
    return true;
}

void ConsistentHashingLoadBalancer::show_details() const {
    std::lock_guard<std::recursive_mutex> lock(m_ring_mutex);
    uint64_t number = 0;
    for (const auto& point : m_ring) {
        std::cout << "No." << ++number << "\tkey." << point.first << "\tval."
                  << point.second->endpoint_text << "\n";
    }
    std::cout.flush();
}

void ConsistentHashingLoadBalancer::show_distribution() const {
    std::map<uint64_t, uint64_t> counts;
    {
        // Counts are gathered under the lock and printed after it is released, so console output
        // does not hold up selections.
        std::lock_guard<std::recursive_mutex> lock(m_ring_mutex);
        for (const auto& point : m_ring) {
            ++counts[point.first / kDistributionRange];
        }
    }
    for (const auto& range : counts) {
        std::cout << "hash(" << range.first << ")" << "\tnodeNum = " << range.second << "\n";
    }
    std::cout.flush();
}

ConsistentHashingLoadBalancer::ring ConsistentHashingLoadBalancer::get_ring() const {
    std::lock_guard<std::recursive_mutex> lock(m_ring_mutex);
    // A copy of the map; node entries stay shared through their shared pointers.
    return m_ring;
}

std::map<int32_t, ConsistentHashingLoadBalancer::ring>
ConsistentHashingLoadBalancer::get_type_rings() const {
    std::lock_guard<std::recursive_mutex> lock(m_ring_mutex);
    return m_type_rings;
}

}  // namespace rpc
}  // namespace kel
