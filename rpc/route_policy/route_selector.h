#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"
#include "rpc/route_policy/least_active_load_balancer.h"
#include "rpc/route_policy/load_balancer.h"
#include "rpc/route_policy/service_node.h"

namespace kel {
namespace rpc {

// Picks the endpoint of each call of one client. Holds one balancer of each
// of the six policies; the default one receives every list change from the
// start and serves calls that name no policy (or the default's). Another
// policy stays idle until a call first asks for it; it is then filled from
// the default's list and kept up to date from then on. Also forwards the
// channel-key assignments of the always-consistent policy and the call
// counts of the least-active policy.
//
// Owned by its client. `select` runs on calling threads, list changes on
// name-service callback threads and the client's own threads, counts on its
// I/O and worker threads. `m_mutex` serialises list changes with the
// first-use fill of a balancer, so that fill never misses or revives a node;
// selections of a balancer already in use take no lock here.
class RouteSelector {
public:
    // An unknown kind makes round robin the default.
    explicit RouteSelector(LoadBalanceType default_type);
    ~RouteSelector();

    RouteSelector(const RouteSelector&) = delete;
    RouteSelector& operator=(const RouteSelector&) = delete;

    // Each applies the change to every balancer in use; true when at least
    // one of them reported true.
    bool add(const ServiceNode& node);
    bool remove(const ServiceNode& node);
    // Removes the node with that endpoint, whatever its weight and type.
    bool remove(const Endpoint& endpoint);
    bool reset(std::vector<ServiceNode>&& nodes);

    // The endpoint for one call by the option's `load_balance`; false when
    // the balancer found none. Exceptions of the balancer pass through (a
    // consistent kind named as default throws 202 for an empty channel key).
    bool select(const Option& option, Endpoint* out);

    // Makes another policy the default; its list is not filled from the old
    // default's. An unknown kind is refused with a warning.
    void set_default_lb(LoadBalanceType type);
    void set_service_name(const std::string& name);

    // Forwarded to the always-consistent balancer, in use or not.
    void consistent_add(const std::string& channel_key, const Endpoint& endpoint);
    void consistent_remove(const std::string& channel_key);

    // Forwarded to the least-active balancer while it is in use.
    void least_count_add(const Endpoint& endpoint);
    void least_count_remove(const Endpoint& endpoint, int count);
    void least_timeout_count_add(const Endpoint& endpoint, int count);

    // A snapshot of the default balancer's nodes.
    std::vector<ServiceNode> get_endpoint_info() const;

    LoadBalanceType get_default_type() const { return m_default_type.load(); }
    // The balancer of a kind (null for an unknown kind).
    std::shared_ptr<LoadBalancer> get_balancer(LoadBalanceType type) const;

private:
    static constexpr int kKinds = 7;  // indexed by LoadBalanceType 0 to 6

    static bool is_known(int type) { return type >= 1 && type < kKinds; }
    std::shared_ptr<LoadBalancer> default_balancer() const;
    // Fills and activates the balancer of `type` on its first use.
    void prepare(LoadBalanceType type, const std::shared_ptr<LoadBalancer>& balancer);

    template <typename Change>
    bool apply(Change&& change);

    std::shared_ptr<LoadBalancer> m_default;
    std::shared_ptr<LoadBalancer> m_always_consistent;
    std::shared_ptr<LeastActiveLoadBalancer> m_least_active;
    std::string m_service_name;
    std::map<LoadBalanceType, std::shared_ptr<LoadBalancer>> m_balancers;
    std::atomic<LoadBalanceType> m_default_type;
    std::mutex m_mutex;
    // Set once a balancer is filled and in use, read by selections without
    // the mutex.
    std::array<std::atomic<bool>, kKinds> m_ready;
};

}  // namespace rpc
}  // namespace kel
