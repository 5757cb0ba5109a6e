/*
 * Routes each call to one of six balancers it owns, keyed by kind in m_balancers, with the default
 * reached through an atomically swapped shared pointer. List changes go through apply, which under
 * m_mutex touches only balancers marked inited. select reads a per-kind ready flag without a lock
 * and calls prepare only on a kind's first use, which fills that balancer from the default's
 * snapshot under the same mutex. Count and channel-key calls skip the map through typed pointers
 * to the same instances.
 */
#include "rpc/route_policy/route_selector.h"

#include <utility>

#include "core/log/log.h"
#include "rpc/route_policy/load_balancer_factory.h"

namespace kel {
namespace rpc {

namespace {

// Set as the broadcast topic on a copy of the option for every call served by the
// always-consistent balancer.
const char* const kAlwaysConsistentTopic = "default.topic.always_consistent";

}  // namespace

RouteSelector::RouteSelector(LoadBalanceType default_type) {
    // Every kind starts not ready; only the default is marked ready below, so the others go
    // through prepare on first use.
    for (auto& ready : m_ready) {
        ready.store(false);
    }
    m_always_consistent = create_load_balancer(kLoadBalanceCustomAlwayCall, false);
    // Made directly rather than through the factory so m_least_active keeps its derived type for
    // the count calls.
    m_least_active = std::make_shared<LeastActiveLoadBalancer>(false);
    for (LoadBalanceType type : {kLoadBalanceConsistentHash, kLoadBalanceRandomized,
                                 kLoadBalanceWeightedRoundRobin, kLoadBalanceRoundRobin}) {
        // Created with inited false, so apply skips them until prepare or set_default_lb marks
        // them.
        m_balancers[type] = create_load_balancer(type, false);
    }
    // The map and the typed pointers share one instance per kind, so counts and channel-key
    // assignments reach the balancer that serves the calls.
    m_balancers[kLoadBalanceLeastActive] = m_least_active;
    m_balancers[kLoadBalanceCustomAlwayCall] = m_always_consistent;

    if (!is_known(default_type)) {
        KEL_LOG_WARN << "route_selector unknown default load_balance:(" << static_cast<int>(default_type)
                     << "), round_robin is the default";
        default_type = kLoadBalanceRoundRobin;
    }
    m_default = m_balancers[default_type];
    // Marked inited so apply sends it every list change from construction on.
    m_default->set_inited(true);
    m_default_type.store(default_type);
    m_ready[default_type].store(true);
}

RouteSelector::~RouteSelector() = default;

std::shared_ptr<LoadBalancer> RouteSelector::default_balancer() const {
    // atomic_load pairs with the atomic_store in set_default_lb, so a select on another thread
    // reads either the old or the new default, never a torn pointer.
    return std::atomic_load(&m_default);
}

std::shared_ptr<LoadBalancer> RouteSelector::get_balancer(LoadBalanceType type) const {
    auto it = m_balancers.find(type);
    return it != m_balancers.end() ? it->second : nullptr;
}

template <typename Change>
bool RouteSelector::apply(Change&& change) {
    // Holding m_mutex keeps a change from running between prepare's snapshot of the default and
    // its fill of another balancer.
    std::lock_guard<std::mutex> lock(m_mutex);
    int changed = 0;
    for (const auto& entry : m_balancers) {
        // The && skips uninited balancers without calling the change, so an idle one does not
        // record changes it will later get through its fill.
        if (entry.second->is_inited() && change(*entry.second)) {
            ++changed;
        }
    }
    return changed != 0;
}

bool RouteSelector::add(const ServiceNode& node) {
    return apply([&node](LoadBalancer& balancer) { return balancer.add(node); });
}

bool RouteSelector::remove(const ServiceNode& node) {
    return apply([&node](LoadBalancer& balancer) { return balancer.remove(node); });
}

bool RouteSelector::remove(const Endpoint& endpoint) {
    ServiceNode node;
    node.endpoint = endpoint;
    node.weight = 1;
    node.service_type = 0;
    return remove(node);
}

bool RouteSelector::reset(std::vector<ServiceNode>&& nodes) {
    // Moved once into a local; each in-use balancer then gets its own copy, since reset consumes
    // what it is given. With three balancers in use, three copies are made.
    const std::vector<ServiceNode> list = std::move(nodes);
    return apply([&list](LoadBalancer& balancer) {
        std::vector<ServiceNode> copy = list;
        return balancer.reset(std::move(copy));
    });
}

void RouteSelector::prepare(LoadBalanceType type, const std::shared_ptr<LoadBalancer>& balancer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Two callers can both see the kind not ready; the second finds it inited and does not fill it
    // again.
    if (!balancer->is_inited()) {
        balancer->set_inited(true);
        balancer->set_service_name(m_service_name);
        // The default is always inited, so its list already holds every change applied so far.
        balancer->reset(default_balancer()->get_endpoint_info());
    }
    // The release store comes after the fill, so a select that reads true with acquire sees the
    // filled list.
    m_ready[type].store(true, std::memory_order_release);
}

bool RouteSelector::select(const Option& option, Endpoint* out) {
    int kind = option.load_balance();
    // Kind 0 names no policy and falls through to the default balancer.
    if (kind != 0) {
        if ((kind == kLoadBalanceConsistentHash || kind == kLoadBalanceCustomAlwayCall) &&
            option.channel_key().empty()) {
            KEL_LOG_WARN << "load balancer changes from consistent_hash to round_robin, because "
                            "channel_key is empty";
            kind = kLoadBalanceRoundRobin;
        }
        // A kind equal to the default's also falls through to the default balancer at the end.
        if (kind != m_default_type.load()) {
            if (!is_known(kind)) {
                KEL_LOG_WARN << "route_selector unknown load_balance:(" << kind
                             << "), the default balancer serves the call";
                return default_balancer()->select(option, out);
            }
            const auto type = static_cast<LoadBalanceType>(kind);
            const auto& balancer = m_balancers.at(type);
            // Only the first calls of a kind take m_mutex; later ones read the flag alone.
            if (!m_ready[type].load(std::memory_order_acquire)) {
                prepare(type, balancer);
            }
            if (type == kLoadBalanceCustomAlwayCall) {
                // The option is const, so the topic goes on a copy.
                Option copy = option;
                copy.set_broadcast_topic(kAlwaysConsistentTopic);
                return balancer->select(copy, out);
            }
            return balancer->select(option, out);
        }
    }
    return default_balancer()->select(option, out);
}

void RouteSelector::set_default_lb(LoadBalanceType type) {
    // Checked before taking the lock, so a refused kind leaves the default and its flags as they
    // were.
    if (!is_known(type)) {
        KEL_LOG_WARN << "route_selector set_default_lb unknown load_balance:(" << static_cast<int>(type)
                     << "), the default stays " << static_cast<int>(m_default_type.load());
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& balancer = m_balancers.at(type);
    // From here on apply sends the new default every list change, but nodes added earlier reach it
    // only if it was already in use.
    balancer->set_inited(true);
    std::atomic_store(&m_default, balancer);
    m_default_type.store(type);
    m_ready[type].store(true, std::memory_order_release);
}

void RouteSelector::set_service_name(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_service_name = name;
    // The always-consistent balancer is named even while idle; idle balancers of other kinds take
    // m_service_name when prepare fills them.
    m_always_consistent->set_service_name(name);
    default_balancer()->set_service_name(name);
}

void RouteSelector::consistent_add(const std::string& channel_key, const Endpoint& endpoint) {
    m_always_consistent->consistent_add(channel_key, endpoint);
}

void RouteSelector::consistent_remove(const std::string& channel_key) {
    m_always_consistent->consistent_remove(channel_key);
}

void RouteSelector::least_count_add(const Endpoint& endpoint) {
    // Counts reported while the least-active balancer is idle are dropped, so its counts start at
    // its first use.
    if (m_least_active->is_inited()) {
        m_least_active->least_count_add(endpoint);
    }
}

void RouteSelector::least_count_remove(const Endpoint& endpoint, int count) {
    if (m_least_active->is_inited()) {
        m_least_active->least_count_remove(endpoint, count);
    }
}

void RouteSelector::least_timeout_count_add(const Endpoint& endpoint, int count) {
    if (m_least_active->is_inited()) {
        m_least_active->least_timeout_count_add(endpoint, count);
    }
}

std::vector<ServiceNode> RouteSelector::get_endpoint_info() const {
    return default_balancer()->get_endpoint_info();
}

}  // namespace rpc
}  // namespace kel
