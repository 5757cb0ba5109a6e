/*
 * Implements the pinned-key balancer: a selection uses the key's listed assignment, else the
 * supervising daemon's answer, else its own choice by round robin or the hashing ring, which it
 * records and announces. Nodes go into both the base list and an inner hashing ring. Assignments
 * learned from other processes enter the controller directly and are checked against the node list
 * only when a selection uses them.
 */
#include "rpc/route_policy/always_consistent_load_balancer.h"

#include <limits>
#include <utility>

#include "core/log/log.h"
#include "rpc/endpoint.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {

namespace {

// Assignment change kinds, sent as the method type of the announced channel data.
constexpr int kAssignmentAdded = 0;
constexpr int kAssignmentRemoved = 1;

std::string node_text(const ServiceNode& node) {
    return endpoint_to_string(node.endpoint) + ", type: " + std::to_string(node.service_type);
}

}  // namespace

AlwaysConsistentLoadBalancer::AlwaysConsistentLoadBalancer(bool inited)
    : AlwaysConsistentLoadBalancer(inited, ConsistentNeighbours::process_server()) {}

AlwaysConsistentLoadBalancer::AlwaysConsistentLoadBalancer(
    bool inited, std::shared_ptr<ConsistentNeighbours> neighbours)
    : LoadBalancer(inited),
      m_hash(std::make_shared<ConsistentHashingLoadBalancer>(true)),
      m_neighbours(std::move(neighbours)) {
    m_hash->set_use_base_node(false);
}

AlwaysConsistentLoadBalancer::~AlwaysConsistentLoadBalancer() = default;

// Adds to the base list first and to the hashing ring only after that succeeds; either failure is
// logged and returns false.
bool AlwaysConsistentLoadBalancer::add(const ServiceNode& node) {
    if (!LoadBalancer::add(node)) {
        KEL_LOG_WARN << "AlwaysConsistentLoadBalancer base_add failed, " << node_text(node);
        return false;
    }
    if (!m_hash->add(node)) {
        KEL_LOG_WARN << "AlwaysConsistentLoadBalancer hash_add failed, " << node_text(node);
        return false;
    }
    return true;
}

bool AlwaysConsistentLoadBalancer::remove(const ServiceNode& node) {
    // Holding the selection lock keeps a concurrent select from pinning a key to this endpoint
    // between the assignment purge and the list removal.
    std::lock_guard<std::mutex> lock(m_select_mutex);
    m_controller.remove(node.endpoint);
    if (!LoadBalancer::remove(node)) {
        KEL_LOG_WARN << "AlwaysConsistentLoadBalancer base_remove failed, " << node_text(node);
        return false;
    }
    // The ring removal's result is not checked; success follows from the base list alone.
    m_hash->remove(node);
    return true;
}

bool AlwaysConsistentLoadBalancer::is_listed(const Endpoint& endpoint) const {
    ServiceNode probe;
    probe.endpoint.CopyFrom(endpoint);
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_node_index.count(probe) != 0;
}

bool AlwaysConsistentLoadBalancer::lookup(const std::string& key, bool erase, Endpoint* out,
                                          Option* stored) {
    if (!m_controller.get(key, erase, *out, *stored)) {
        return false;
    }
    if (is_listed(*out)) {
        return true;
    }
    KEL_LOG_WARN << "always consistent [" << get_service_name() << ": " << key
                 << "] assignment to " << endpoint_to_string(*out)
                 << " dropped, the endpoint is not in the node list";
    // With erase the get already took the entry out; otherwise the stale assignment is removed
    // here so the next selection chooses afresh.
    if (!erase) {
        m_controller.remove(key);
    }
    return false;
}

// Tries each node at most once, starting after the cursor: with the cursor at 2 and four nodes it
// tries indices 3, 0, 1, 2. An empty list skips the loop, so there is no modulo by zero, and
// returns false.
bool AlwaysConsistentLoadBalancer::select_round_robin(const Option& option, ServiceNode* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t n = static_cast<int64_t>(m_nodes.size());
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    for (int64_t step = 1; step <= n; ++step) {
        // Computed in 64 bits so the cursor plus the step cannot overflow.
        const int64_t tried = static_cast<int64_t>(m_cursor) + step;
        const ServiceNode& node = m_nodes[static_cast<size_t>(tried % n)];
        if (is_available(option, node)) {
            *out = node;
            // The cursor keeps the raw position until it would pass the 32-bit maximum, then falls
            // back to its remainder modulo the node count, which leads to the same next node.
            m_cursor = static_cast<int32_t>(tried <= kMax ? tried : tried % n);
            return true;
        }
    }
    return false;
}

bool AlwaysConsistentLoadBalancer::select(const Option& option, Endpoint* out) {
    const std::string& key = option.channel_key();
    if (key.empty()) {
        throw kel_exception(InvalidParameter, "always consistent channel_key is empty");
    }
    // A one-shot key's assignment is taken out on use, and a fresh choice for it is never recorded
    // or announced as added.
    const bool one_shot = option.channel_key_not_reused();
    Endpoint assigned;
    Option stored;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_select_mutex);
        found = lookup(key, one_shot, &assigned, &stored);
    }
    if (found) {
        // The entry was erased by the lookup, so the other processes are told to drop it too.
        if (one_shot) {
            broadcast_controller(kAssignmentRemoved, assigned, stored, 0);
        }
        out->Swap(&assigned);
        return true;
    }

    // The daemon's answer is returned as is, neither recorded in the controller nor announced; a
    // failed or empty answer falls through to a local choice.
    if (m_neighbours->is_started_by_daemon()) {
        // Asked with no lock held: a slow daemon delays only this call.
        std::string error;
        Endpoint answer;
        if (m_neighbours->query_daemon(get_service_name(), key, &answer, &error)) {
            if (is_valid_endpoint(answer)) {
                out->Swap(&answer);
                return true;
            }
            error = "no endpoint bound to the key";
        }
        KEL_LOG_WARN << "lb daemon query [" << get_service_name() << ": " << key << "] failed, "
                     << error;
    }

    ServiceNode chosen;
    {
        std::lock_guard<std::mutex> lock(m_select_mutex);
        // The key may have been assigned since the lookup above (another
        // call, or an announcement); that assignment stands.
        if (!one_shot && lookup(key, false, &assigned, &stored)) {
            out->Swap(&assigned);
            return true;
        }
        // Calls that name a call protocol rotate among the nodes the option accepts; the rest hash
        // the key on the ring.
        const bool picked = option.call_proto() != kCallProtocolNoLimit
                                ? select_round_robin(option, &chosen)
                                : m_hash->select(option, &chosen);
        if (!picked) {
            return false;
        }
        // The controller refuses a key that already has an assignment.
        if (!one_shot && !m_controller.add(key, chosen.endpoint, option)) {
            // An announcement slipped in between; it stands.
            if (m_controller.get(key, false, assigned, stored) && is_listed(assigned)) {
                out->Swap(&assigned);
                return true;
            }
            // The recorded assignment is unusable, so it is replaced by this choice, which is then
            // announced like any new one.
            m_controller.remove(key);
            m_controller.add(key, chosen.endpoint, option);
        }
    }
    if (!one_shot) {
        broadcast_controller(kAssignmentAdded, chosen.endpoint, option, chosen.process_id);
    }
    out->CopyFrom(chosen.endpoint);
    return true;
}

// Only the node's endpoint is filled in; its other fields are left as they were.
bool AlwaysConsistentLoadBalancer::select(const Option& option, ServiceNode* out) {
    Endpoint endpoint;
    if (!select(option, &endpoint)) {
        return false;
    }
    out->endpoint.Swap(&endpoint);
    return true;
}

void AlwaysConsistentLoadBalancer::set_service_name(const std::string& name) {
    LoadBalancer::set_service_name(name);
    m_hash->set_service_name(name);
}

void AlwaysConsistentLoadBalancer::consistent_add(const std::string& channel_key,
                                                  const Endpoint& endpoint) {
    // Stored under the always-consistent mode option; an existing key keeps its assignment, and
    // the endpoint is not checked against the node list until a selection uses it.
    Option option;
    option.set_load_balance(kLoadBalanceCustomAlwayCall);
    m_controller.add(channel_key, endpoint, option);
}

void AlwaysConsistentLoadBalancer::consistent_remove(const std::string& channel_key) {
    m_controller.remove(channel_key);
}

void AlwaysConsistentLoadBalancer::broadcast_controller(int method_type, const Endpoint& endpoint,
                                                        const Option& option,
                                                        uint64_t process_id) {
    if (option.broadcast_topic().empty()) {
        return;
    }
    ChannelData data;
    data.set_method_type(method_type);
    data.set_service_name(get_service_name());
    data.set_method_name(option.broadcast_topic());
    data.set_channel_key(option.channel_key());
    data.mutable_endpoint()->CopyFrom(endpoint);
    data.set_process_id(process_id);
    if (!m_neighbours->broadcast(option.broadcast_topic(), data)) {
        KEL_LOG_ERROR << "broadcast_controller failed. because RPC_SERVER_PTR is nullptr.";
    }
}

}  // namespace rpc
}  // namespace kel
