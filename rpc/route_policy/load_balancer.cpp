/*
 * Keeps a service's node list as a vector for selection plus a hash index from node to vector
 * position, so duplicates are rejected and removals take constant time. Public add and remove take
 * m_mutex and delegate to the _locked forms. reset, the batch operations and removal by endpoint
 * go through the virtual add and remove, so derived policies see every change. The filter helpers
 * are static and only read the option and node.
 */
#include "rpc/route_policy/load_balancer.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kel {
namespace rpc {

namespace {

// Reserved on the first add so the first 128 nodes never reallocate the vector.
constexpr size_t kReservedNodes = 128;

}  // namespace

LoadBalancer::LoadBalancer(bool inited) : m_inited(inited) {
    m_node_index.max_load_factor(1.0f);
}

LoadBalancer::~LoadBalancer() = default;

bool LoadBalancer::add(const ServiceNode& node) {
    if (!is_inited()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return add_locked(node);
}

bool LoadBalancer::remove(const Endpoint& endpoint) {
    if (!is_inited()) {
        return false;
    }
    ServiceNode found;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_nodes.begin(), m_nodes.end(), [&endpoint](const ServiceNode& n) {
            return endpoint_equal(n.endpoint, endpoint);
        });
        if (it == m_nodes.end()) {
            return false;
        }
        // The node is copied and the lock released before the virtual remove, which takes m_mutex
        // again; std::mutex is not recursive, so keeping it held would deadlock.
        found = *it;
    }
    // Through the virtual removal, so that a policy's own bookkeeping runs.
    return remove(found);
}

bool LoadBalancer::remove(const ServiceNode& node) {
    if (!is_inited()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return remove_locked(node);
}

bool LoadBalancer::reset(std::vector<ServiceNode>&& nodes) {
    if (!is_inited()) {
        return false;
    }
    std::vector<ServiceNode> wanted;
    std::vector<ServiceNode> current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wanted = std::move(nodes);
        // Works on a snapshot: the list may change between this copy and the removals and
        // additions below, which each lock again.
        current = m_nodes;
    }
    if (wanted.empty()) {
        return batch_remove(current) > 0;
    }
    const ServiceNodeLess less;
    // set_difference needs both ranges sorted by the same ordering. Example: current {A, B} and
    // wanted {B, C} give gone {A} and fresh {C}.
    std::sort(wanted.begin(), wanted.end(), less);
    std::sort(current.begin(), current.end(), less);

    std::vector<ServiceNode> gone;
    std::set_difference(current.begin(), current.end(), wanted.begin(), wanted.end(),
                        std::back_inserter(gone), less);
    batch_remove(gone);

    std::vector<ServiceNode> fresh;
    std::set_difference(wanted.begin(), wanted.end(), current.begin(), current.end(),
                        std::back_inserter(fresh), less);
    // Only additions decide the result, so a reset that only removes nodes returns false.
    return batch_add(fresh) > 0;
}

int LoadBalancer::batch_add(const std::vector<ServiceNode>& nodes) {
    int added = 0;
    for (const auto& node : nodes) {
        if (add(node)) {
            ++added;
        }
    }
    return added;
}

int LoadBalancer::batch_remove(const std::vector<ServiceNode>& nodes) {
    int removed = 0;
    for (const auto& node : nodes) {
        if (remove(node)) {
            ++removed;
        }
    }
    return removed;
}

bool LoadBalancer::select(const Option& option, Endpoint* out) {
    ServiceNode node;
    if (!select(option, &node)) {
        return false;
    }
    *out = std::move(node.endpoint);
    return true;
}

void LoadBalancer::set_service_name(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_name_mutex);
    m_service_name = name;
}

std::string LoadBalancer::get_service_name() const {
    std::lock_guard<std::mutex> lock(m_name_mutex);
    return m_service_name;
}

void LoadBalancer::consistent_add(const std::string&, const Endpoint&) {}

void LoadBalancer::consistent_remove(const std::string&) {}

void LoadBalancer::least_count_add(const Endpoint&) {}

void LoadBalancer::least_count_remove(const Endpoint&, int) {}

void LoadBalancer::least_timeout_count_add(const Endpoint&, int) {}

std::vector<ServiceNode> LoadBalancer::get_endpoint_info() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nodes;
}

size_t LoadBalancer::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nodes.size();
}

ProtocolType LoadBalancer::transform_protocol(CallProtocolType call_proto) {
    // Indexed by call protocol 2 to 9; 4 and 6 have no protocol of their own.
    static const ProtocolType kRequired[8] = {
        kProtocolHttp,   kProtocolHttpInner, kProtocolDefault, kProtocolDefaultJson,
        kProtocolDefault, kProtocolWs,       kProtocolGateway, kProtocolGrpc,
    };
    const int value = static_cast<int>(call_proto);
    if (value >= 2 && value <= 9) {
        // Example: call protocol 9 gives kRequired[7], kProtocolGrpc; values outside 2 to 9 give
        // kProtocolDefault.
        return kRequired[value - 2];
    }
    return kProtocolDefault;
}

bool LoadBalancer::has_filter(const Option& option) {
    return option.call_proto() != kCallProtocolNoLimit || option.service_type() != 0;
}

bool LoadBalancer::is_available(const Option& option, const ServiceNode& node) {
    if (option.call_proto() != kCallProtocolNoLimit) {
        const ProtocolType protocol = node.endpoint.protocol();
        // kProtocolDynamic endpoints pass any call protocol.
        if (protocol != kProtocolDynamic && protocol != transform_protocol(option.call_proto())) {
            return false;
        }
    }
    // Example: call type 4 accepts node types 0, 4 and 6 (6 & 4 = 4) but not 2.
    if (option.service_type() != 0 && node.service_type != 0 &&
        (node.service_type & option.service_type()) == 0) {
        return false;
    }
    return true;
}

bool LoadBalancer::add_locked(const ServiceNode& node) {
    if (m_nodes.capacity() < kReservedNodes) {
        m_nodes.reserve(kReservedNodes);
    }
    // Lookup uses ServiceNodeHash and ServiceNodeEqual, so for a node equal under those the stored
    // copy is kept.
    if (m_node_index.find(node) != m_node_index.end()) {
        return false;
    }
    // The index records the position the node is about to take at the back.
    m_node_index.emplace(node, m_nodes.size());
    m_nodes.push_back(node);
    return true;
}

bool LoadBalancer::remove_locked(const ServiceNode& node, ServiceNode* removed) {
    auto it = m_node_index.find(node);
    if (it == m_node_index.end()) {
        return false;
    }
    // Swap-with-last removal: e.g. [A, B, C] without A becomes [C, B] with C indexed at 0, so the
    // order of m_nodes is not kept.
    const size_t position = it->second;
    m_node_index.erase(it);
    if (removed != nullptr) {
        *removed = std::move(m_nodes[position]);
    }
    const size_t last = m_nodes.size() - 1;
    if (position != last) {
        m_nodes[position] = std::move(m_nodes[last]);
        m_node_index[m_nodes[position]] = position;
    }
    m_nodes.pop_back();
    return true;
}

}  // namespace rpc
}  // namespace kel
