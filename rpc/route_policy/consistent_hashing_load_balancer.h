#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "rpc/route_policy/load_balancer.h"

namespace kel {
namespace rpc {

// Consistent hashing on the call's channel key (kLoadBalanceConsistentHash).
// Every node stands on a hash ring at a few points (virtual nodes); a key is
// served by the first point at or after its hash, wrapping at the end, so a
// key stays with its node while the node set holds and a change of the set
// moves only the keys of the nodes concerned. Besides the ring of all nodes
// one ring per service-type key is kept, so that a call asking for a
// service type is served by nodes of that type or by nodes serving all types.
//
// With `m_use_base_node` set (the default) `add` and `remove` keep the base
// node list too and obey the inited flag; cleared (the always-consistent
// policy's own ring) they touch the rings only. Ring changes and selections
// hold the recursive ring mutex, the base list is changed under the base
// mutex before; the two are never held together. Any thread may call.
class ConsistentHashingLoadBalancer : public LoadBalancer {
public:
    // One node as its ring points share it.
    struct node_t {
        std::string endpoint_text;
        Endpoint endpoint;
        int32_t service_type = 0;
        uint64_t process_id = 0;
    };
    using ring = std::map<uint64_t, std::shared_ptr<node_t>>;

    explicit ConsistentHashingLoadBalancer(bool inited);
    ~ConsistentHashingLoadBalancer() override;

    void set_use_base_node(bool use_base_node);

    bool add(const ServiceNode& node) override;
    using LoadBalancer::remove;
    // Clears the node's points from the rings of the service type it was
    // added with, whatever service type the given node carries.
    bool remove(const ServiceNode& node) override;

    using LoadBalancer::select;
    // Copies the endpoint and process id of the chosen node. An empty ring
    // gives false; on a filled ring an empty channel key throws error 202.
    bool select(const Option& option, ServiceNode* out) override;

    // Puts the node on the ring of all nodes and on the rings of its
    // service-type keys, `count` points each.
    bool add_node(const std::shared_ptr<node_t>& node, int count);
    // `count` points of the node on one ring; a key already taken keeps its
    // node.
    bool add_node(const std::shared_ptr<node_t>& node, int count, ring& target);
    // Removes the points of the node with that text from the ring of all
    // nodes and from the rings of `service_type` and of the type it was added
    // with; rings left empty are dropped.
    bool del_node(const std::string& endpoint_text, int service_type);
    bool del_node(const std::string& endpoint_text, ring& target);

    // hash_str_32(key, 42).
    static uint64_t generate_hash_key(const std::string& key);
    // The service-type keys a node of type `service_type` is filed under.
    static std::vector<int32_t> type_keys(int32_t service_type);

    // One line per point of the ring of all nodes, in key order.
    void show_details() const;
    // Point counts of the ring of all nodes per key range of width 2^61 - 1.
    void show_distribution() const;

    // Copies of the rings, for inspection.
    ring get_ring() const;
    std::map<int32_t, ring> get_type_rings() const;

private:
    mutable std::recursive_mutex m_ring_mutex;
    ring m_ring;
    std::map<int32_t, ring> m_type_rings;
    int32_t m_virtual_count = 5;
    bool m_use_base_node = true;
};

}  // namespace rpc
}  // namespace kel
