/*
 * Keeps the table of channel-key assignments, each an endpoint with the option it was made under,
 * behind one mutex that every method holds for its whole body.
 */
#include "rpc/route_policy/consistent_controller.h"

#include "rpc/endpoint.h"

namespace kel {
namespace rpc {

// Rehashes once the entries outnumber the buckets.
ConsistentController::ConsistentController() { m_channels.max_load_factor(1.0f); }

// Refuses a key that is already present, so the first assignment of a key stands until removed.
bool ConsistentController::add(const std::string& key, const Endpoint& endpoint,
                               const Option& option) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_channels.find(key);
    if (it != m_channels.end()) {
        return false;
    }
    endpoint_t& entry = m_channels[key];
    entry.endpoint.CopyFrom(endpoint);
    entry.option.CopyFrom(option);
    return true;
}

bool ConsistentController::get(const std::string& key, bool erase, Endpoint& out,
                               Option& out_option) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_channels.find(key);
    if (it == m_channels.end()) {
        return false;
    }
    if (erase) {
        // Swapped rather than copied, since the entry is erased right after.
        out.Swap(&it->second.endpoint);
        out_option.Swap(&it->second.option);
        m_channels.erase(it);
    } else {
        out.CopyFrom(it->second.endpoint);
        out_option.CopyFrom(it->second.option);
    }
    return true;
}

void ConsistentController::remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channels.erase(key);
}

// Scans every key, dropping each whose endpoint equals the given one, and returns how many went.
size_t ConsistentController::remove(const Endpoint& endpoint) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t removed = 0;
    for (auto it = m_channels.begin(); it != m_channels.end();) {
        if (endpoint_equal(it->second.endpoint, endpoint)) {
            it = m_channels.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

size_t ConsistentController::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_channels.size();
}

}  // namespace rpc
}  // namespace kel
