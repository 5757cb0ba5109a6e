#pragma once

#include <memory>
#include <string>

#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {

// What the always-consistent balancer needs of the process it runs in: a
// way to announce its channel-key assignments to the other processes that
// call the same service, and the supervising daemon's answer for a key it
// does not know. The default, process_server(), goes through the process's
// server; tests hand a balancer one of their own.
//
// Shared by the balancers that use it. Called on the threads that make
// calls, never with a balancer lock held; an implementation may block for
// its own bounded time.
class ConsistentNeighbours {
public:
    virtual ~ConsistentNeighbours();

    // Publishes `data` on the bus under `topic`; false when there is no
    // server to publish through.
    virtual bool broadcast(const std::string& topic, const ChannelData& data) = 0;
    // Whether the process runs under a supervising daemon that can be asked.
    virtual bool is_started_by_daemon() = 0;
    // Asks the daemon which endpoint `channel_key` of `service_name` is
    // bound to. True with the answer in `out` (empty when the daemon knows
    // none); false with the reason in `error` when no answer came in time.
    virtual bool query_daemon(const std::string& service_name, const std::string& channel_key,
                              Endpoint* out, std::string* error) = 0;

    // Through Server::get_instance(): the bus of the server, its daemon
    // client, the daemon query bounded by the configured connect and request
    // time-outs.
    static std::shared_ptr<ConsistentNeighbours> process_server();
};

}  // namespace rpc
}  // namespace kel
