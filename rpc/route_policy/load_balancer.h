#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"
#include "rpc/route_policy/service_node.h"

namespace kel {
namespace rpc {

// Base of the balancing policies: the node list of one remote service, kept
// free of duplicates, with the list changes every policy shares and the node
// filter (call protocol and service type of the call's Option) every policy
// applies. A policy adds its choice of node (`select`) and, where it needs
// one, bookkeeping of its own around `add` and `remove`.
//
// Owned by the route selector of one client (shared pointer). List changes
// arrive on name-service callback threads and the client's threads,
// selections on calling threads, counts on I/O and worker threads; the list
// is guarded by `m_mutex`. While the balancer is not initialised its `add`,
// `remove` and `reset` do nothing and return false; selections still read
// whatever list it holds.
class LoadBalancer {
public:
    explicit LoadBalancer(bool inited);
    virtual ~LoadBalancer();

    LoadBalancer(const LoadBalancer&) = delete;
    LoadBalancer& operator=(const LoadBalancer&) = delete;

    // True when the node was new and is now in the list; a node already
    // present keeps its stored weight, service type and strings.
    virtual bool add(const ServiceNode& node);
    // Removes the node with that endpoint through remove(const ServiceNode&).
    virtual bool remove(const Endpoint& endpoint);
    // True when the node was in the list and is gone; the last node moves
    // into the freed position.
    virtual bool remove(const ServiceNode& node);
    // Makes the list equal to `nodes`: removals first, then additions, each
    // through the virtual operations. With `nodes` empty, true when a node
    // was removed; otherwise true when a node was added.
    virtual bool reset(std::vector<ServiceNode>&& nodes);
    // add / remove(const ServiceNode&) for each element in order; the number
    // of true results.
    virtual int batch_add(const std::vector<ServiceNode>& nodes);
    virtual int batch_remove(const std::vector<ServiceNode>& nodes);

    // The chosen node's endpoint; false with `out` untouched when none.
    virtual bool select(const Option& option, Endpoint* out);
    // A copy of the chosen node; false with `out` untouched when none.
    virtual bool select(const Option& option, ServiceNode* out) = 0;

    virtual void set_service_name(const std::string& name);

    // Channel-key assignments of the always-consistent policy; nothing here.
    virtual void consistent_add(const std::string& channel_key, const Endpoint& endpoint);
    virtual void consistent_remove(const std::string& channel_key);
    // Call counts of the least-active policy; nothing here.
    virtual void least_count_add(const Endpoint& endpoint);
    virtual void least_count_remove(const Endpoint& endpoint, int count);
    virtual void least_timeout_count_add(const Endpoint& endpoint, int count);

    // A snapshot of the node list, taken under the list mutex.
    std::vector<ServiceNode> get_endpoint_info() const;
    size_t size() const;

    // The ProtocolType a call protocol requires (kProtocolDefault for the
    // values without one of their own).
    static ProtocolType transform_protocol(CallProtocolType call_proto);

    // Whether the option asks for any filtering at all.
    static bool has_filter(const Option& option);
    // The node filter: with a call protocol set, the endpoint's protocol must
    // be the one it requires or kProtocolDynamic; with a service type set, the
    // node's type must be 0 or share a bit with it.
    static bool is_available(const Option& option, const ServiceNode& node);

    bool is_inited() const { return m_inited.load(std::memory_order_acquire); }
    // Set by the route selector when it starts using the balancer.
    void set_inited(bool inited) { m_inited.store(inited, std::memory_order_release); }
    std::string get_service_name() const;

protected:
    using NodeIndex = std::unordered_map<ServiceNode, size_t, ServiceNodeHash, ServiceNodeEqual>;

    // The list changes without the inited test; the caller holds m_mutex.
    bool add_locked(const ServiceNode& node);
    // On success, `removed` (when given) receives the stored node.
    bool remove_locked(const ServiceNode& node, ServiceNode* removed = nullptr);

    std::vector<ServiceNode> m_nodes;
    NodeIndex m_node_index;
    mutable std::mutex m_mutex;
    std::string m_service_name;
    mutable std::mutex m_name_mutex;
    std::atomic<bool> m_inited;
};

}  // namespace rpc
}  // namespace kel
