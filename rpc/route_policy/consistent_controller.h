#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace kel {
namespace rpc {

// The channel-key assignments of one always-consistent balancer: which
// endpoint each key is pinned to, and the option of the call that made the
// assignment (for learned assignments an option whose load_balance is the
// always-consistent policy, without broadcast topic).
//
// Owned by its balancer. Calling threads (selections, removals) and the
// client's push threads (announcements) use it at once; every operation
// takes `m_mutex` alone and holds it only for the table access.
class ConsistentController {
public:
    struct endpoint_t {
        Endpoint endpoint;
        Option option;
    };

    ConsistentController();

    // Records the assignment unless the key has one already (an existing
    // assignment is never replaced). True when it was recorded.
    bool add(const std::string& key, const Endpoint& endpoint, const Option& option);
    // Copies the key's assignment out, removing it when `erase` is set;
    // false when the key has none.
    bool get(const std::string& key, bool erase, Endpoint& out, Option& out_option);
    void remove(const std::string& key);
    // Drops every assignment to that endpoint (same communication type, ip,
    // port and protocol); how many went.
    size_t remove(const Endpoint& endpoint);
    size_t size() const;

private:
    std::unordered_map<std::string, endpoint_t> m_channels;
    mutable std::mutex m_mutex;
};

}  // namespace rpc
}  // namespace kel
