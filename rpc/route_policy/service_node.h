#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc/endpoint.h"
#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {

// One node a balancer can route to: an endpoint with the weight, service
// type and credentials learned with it. A plain value, copied into and out
// of balancers. Its identity (equality, hash and order) is that of its
// endpoint's communication type, ip, port and protocol only.
struct ServiceNode {
    Endpoint endpoint;
    // Relative weight in weighted round robin (0 counts as 1 there).
    uint32_t weight = 1;
    // Service-type bits; 0 serves every type.
    int32_t service_type = 0;
    uint64_t process_id = 0;
    std::string password;
    std::string unique_key;
};

struct ServiceNodeHash {
    size_t operator()(const ServiceNode& node) const { return endpoint_hash(node.endpoint); }
};

struct ServiceNodeEqual {
    bool operator()(const ServiceNode& a, const ServiceNode& b) const {
        return endpoint_equal(a.endpoint, b.endpoint);
    }
};

// Node order: the endpoints' order (address, port, communication type,
// protocol), so two nodes count as one exactly when they are the same node;
// ordering by hash would merge different endpoints whose hashes collide.
struct ServiceNodeLess {
    bool operator()(const ServiceNode& a, const ServiceNode& b) const {
        return a.endpoint < b.endpoint;
    }
};

}  // namespace rpc
}  // namespace kel
