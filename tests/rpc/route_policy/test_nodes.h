/*
 * Small builders shared by the route policy tests. They build nodes that differ by port, weight,
 * service type and protocol, and options that carry only a call protocol and a service type.
 */
#pragma once

#include <string>
#include <vector>

#include "rpc/endpoint.h"
#include "rpc/route_policy/service_node.h"

namespace kel {
namespace rpc {
namespace testing {

// A loopback TCP node on `port`.
inline ServiceNode make_node(int port, uint32_t weight = 1, int32_t service_type = 0,
                             ProtocolType protocol = kProtocolDefault) {
    // Weight 1 and service type 0 are the defaults, so most tests tell nodes apart by port alone.
    ServiceNode node;
    node.endpoint.set_communication_type(kCommunicationTcp);
    node.endpoint.set_ip("127.0.0.1");
    node.endpoint.set_port(port);
    node.endpoint.set_protocol(protocol);
    node.weight = weight;
    node.service_type = service_type;
    return node;
}

inline std::vector<int> ports_of(const std::vector<ServiceNode>& nodes) {
    // Keeps the input order, unlike port_set in the selector tests.
    std::vector<int> ports;
    for (const auto& node : nodes) {
        ports.push_back(node.endpoint.port());
    }
    return ports;
}

inline Option option_with(CallProtocolType call_proto, int32_t service_type) {
    // Only the two fields that filtering reads are set; the rest stay at Option's defaults.
    Option option;
    option.set_call_proto(call_proto);
    option.set_service_type(service_type);
    return option;
}

}  // namespace testing
}  // namespace rpc
}  // namespace kel
