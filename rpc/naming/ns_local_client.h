#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rpc/route_policy/service_node.h"

namespace kel {
namespace rpc {

// A source of complete endpoint lists for a single client, supplied by an
// embedding program (the framework has no implementation). Once started it
// delivers each list, on any thread, through the registered callback; each
// list replaces the client's previous one. Owned by its client.
class NsLocalClient {
public:
    using Callback = std::function<void(std::vector<ServiceNode>&&)>;

    // The name is not kept.
    explicit NsLocalClient(const std::string&) {}
    virtual ~NsLocalClient() = default;

    NsLocalClient(const NsLocalClient&) = delete;
    NsLocalClient& operator=(const NsLocalClient&) = delete;

    // Left to the implementation; the framework never calls it.
    virtual void init() = 0;
    // Starts delivering lists; called at the end of the client's start.
    virtual void start_loop() = 0;

    // The polling interval in seconds, for a source that polls.
    void set_get_inval(int seconds) { m_get_inval = seconds; }
    // Replaces the callback that receives the lists.
    void register_cb(Callback callback) { m_callback = std::move(callback); }

protected:
    int m_get_inval = 3;
    Callback m_callback;
};

}  // namespace rpc
}  // namespace kel
