#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rpc/route_policy/consistent_controller.h"
#include "rpc/route_policy/consistent_hashing_load_balancer.h"
#include "rpc/route_policy/consistent_neighbours.h"
#include "rpc/route_policy/load_balancer.h"

namespace kel {
namespace rpc {

// Pins each channel key to one endpoint for as long as the assignment lives,
// across every process that calls the same service
// (kLoadBalanceCustomAlwayCall). Assignments live in `m_controller`; a new
// one is announced on the bus (when the call's option names a broadcast
// topic) and learned by the other processes through consistent_add. In a
// process run by a supervising daemon an unknown key is first asked of the
// daemon. Only when neither knows the key does the balancer choose itself:
// by consistent hashing on the key, or by round robin among the matching
// nodes for calls that name a call protocol.
//
// An assignment is used only while its endpoint is in the node list; one
// whose endpoint is not (learned from another process before the node
// reached this one, or pointing elsewhere) is dropped at its first use and
// the key is chosen afresh.
//
// Owned by a route selector. `m_select_mutex` serialises the table and list
// work of selections and removals; inside it the controller's mutex, the
// list mutex and the ring mutex are taken one at a time. The daemon query
// and the announcements run with no lock held. `add` takes no selection
// lock; announcements received run on the client's push threads and take
// only the controller's mutex.
class AlwaysConsistentLoadBalancer : public LoadBalancer {
public:
    explicit AlwaysConsistentLoadBalancer(bool inited);
    AlwaysConsistentLoadBalancer(bool inited, std::shared_ptr<ConsistentNeighbours> neighbours);
    ~AlwaysConsistentLoadBalancer() override;

    bool add(const ServiceNode& node) override;
    using LoadBalancer::remove;
    // Also drops every assignment to the node's endpoint, listed or not.
    bool remove(const ServiceNode& node) override;

    // The endpoint of the call's channel key; an empty key throws error 202.
    bool select(const Option& option, Endpoint* out) override;
    // The endpoint form, its endpoint copied into the node.
    bool select(const Option& option, ServiceNode* out) override;

    void set_service_name(const std::string& name) override;

    // An assignment learned from another process.
    void consistent_add(const std::string& channel_key, const Endpoint& endpoint) override;
    void consistent_remove(const std::string& channel_key) override;

    // Announces an assignment change (0 added, 1 removed) of the option's
    // channel key on the option's broadcast topic; nothing when the option
    // has none.
    void broadcast_controller(int method_type, const Endpoint& endpoint, const Option& option,
                              uint64_t process_id);

    ConsistentController& controller() { return m_controller; }

private:
    // The endpoint is in the node list (list mutex taken here).
    bool is_listed(const Endpoint& endpoint) const;
    // The key's usable assignment, removed when `erase`; an assignment whose
    // endpoint is not listed is dropped and reported as none. Caller holds
    // m_select_mutex.
    bool lookup(const std::string& key, bool erase, Endpoint* out, Option* stored);
    // Round robin among the nodes passing the option's filter. Caller holds
    // m_select_mutex.
    bool select_round_robin(const Option& option, ServiceNode* out);

    ConsistentController m_controller;
    std::shared_ptr<ConsistentHashingLoadBalancer> m_hash;
    std::mutex m_select_mutex;
    int32_t m_cursor = 0;
    const std::shared_ptr<ConsistentNeighbours> m_neighbours;
};

}  // namespace rpc
}  // namespace kel
