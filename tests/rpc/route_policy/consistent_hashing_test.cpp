/*
 * Tests the consistent-hashing load balancer, which hashes each added node onto a ring of 64-bit
 * keys. A call's channel key is hashed and routed to the first ring point at or after that hash,
 * wrapping to the smallest point. The tests pin the hash to fixed values and trace key routing by
 * hand through the known points of two nodes. They also cover the empty-ring and empty-key cases
 * and check that removing a node moves only its own keys. A service type is split into
 * power-of-two type keys, each with its own ring, and a typed call is expected to see its type
 * ring merged with the points of type-0 nodes.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "rpc/endpoint.h"
#include "rpc/route_policy/consistent_hashing_load_balancer.h"
#include "rpc/rpc_exception.h"
#include "test_nodes.h"

namespace kel {
namespace rpc {
namespace {

using testing::make_node;
using Ch = ConsistentHashingLoadBalancer;

// Ring keys of the nodes on ports 8001 and 8002 (texts
// "tcp://127.0.0.1:800N|default##1" to "##5"), worked out with an
// independent MurmurHash3 x86 32-bit implementation, seed 42.
const std::vector<uint64_t> kPointsA = {2217158530u, 949463024u, 4182746911u, 3673211382u,
                                        188788229u};
const std::vector<uint64_t> kPointsB = {1181792798u, 451492874u, 1679574344u, 1318538141u,
                                        4019062174u};

// Builds an Option that carries only a channel key and a service type; the default type 0 makes an
// untyped call.
Option key_option(const std::string& key, int32_t service_type = 0) {
    Option option;
    option.set_channel_key(key);
    option.set_service_type(service_type);
    return option;
}

// Uses the Endpoint overload of select and turns a failed selection into -1, so one comparison
// checks both the chosen port and a miss.
int selected_port(Ch& balancer, const Option& option) {
    Endpoint out;
    return balancer.select(option, &out) ? out.port() : -1;
}

// Routing expectations in the later tests depend on these exact hashes; changing the hash function
// or its seed moves every ring point.
TEST(ConsistentHashingTest, HashIsMurmurHash3WithSeed42) {
    EXPECT_EQ(Ch::generate_hash_key("user-1"), 661301956u);
    EXPECT_EQ(Ch::generate_hash_key("key-15"), 4213373988u);
    EXPECT_EQ(Ch::generate_hash_key("a"), 3001393763u);
}

// Two nodes of five points each should give ten distinct keys; a collision would shrink the ring
// and fail the size check. Each point keeps the node's endpoint and its text form.
TEST(ConsistentHashingTest, EachNodeStandsOnFivePoints) {
    Ch balancer(true);
    ASSERT_TRUE(balancer.add(make_node(8001)));
    ASSERT_TRUE(balancer.add(make_node(8002)));
    const Ch::ring ring = balancer.get_ring();
    ASSERT_EQ(ring.size(), 10u);
    for (uint64_t key : kPointsA) {
        ASSERT_EQ(ring.count(key), 1u) << key;
        EXPECT_EQ(ring.at(key)->endpoint.port(), 8001);
        EXPECT_EQ(ring.at(key)->endpoint_text, "tcp://127.0.0.1:8001|default");
    }
    for (uint64_t key : kPointsB) {
        ASSERT_EQ(ring.count(key), 1u) << key;
        EXPECT_EQ(ring.at(key)->endpoint.port(), 8002);
    }
}

// For example, "user-1" hashes to 661301956, and the smallest point not below it is 949463024 in
// kPointsA, so the call goes to port 8001.
TEST(ConsistentHashingTest, KeysGoToTheFirstPointAtOrAfterTheirHash) {
    Ch balancer(true);
    ASSERT_TRUE(balancer.add(make_node(8001)));
    ASSERT_TRUE(balancer.add(make_node(8002)));
    const std::map<std::string, int> expected = {
        {"user-1", 8001},    // 661301956 -> 949463024
        {"user-2", 8002},    // 1144211806 -> 1181792798
        {"order-42", 8001},  // 1918894664 -> 2217158530
        {"a", 8001},         // 3001393763 -> 3673211382
        {"zz", 8002},        // 1211031630 -> 1318538141
        {"key-30", 8002},    // 306076505 -> 451492874
        {"key-15", 8001},    // 4213373988 lies above every point: the smallest, 188788229
    };
    for (const auto& entry : expected) {
        EXPECT_EQ(selected_port(balancer, key_option(entry.first)), entry.second) << entry.first;
    }
    // The node copied out carries the endpoint and process id.
    ServiceNode named = make_node(8003);
    named.process_id = 4242;
    // A second balancer holds one node, so any key lands on it; this checks that the ServiceNode
    // overload of select copies the whole node, process_id included.
    Ch other(true);
    ASSERT_TRUE(other.add(named));
    ServiceNode out;
    ASSERT_TRUE(other.select(key_option("x"), &out));
    EXPECT_EQ(out.process_id, 4242u);
    EXPECT_EQ(out.endpoint.port(), 8003);
}

// The error case is compared in full: category, code and the exact message text.
TEST(ConsistentHashingTest, EmptyRingAndEmptyKey) {
    Ch balancer(true);
    Endpoint out;
    // An empty ring answers false before looking at the key.
    EXPECT_FALSE(balancer.select(Option(), &out));
    ASSERT_TRUE(balancer.add(make_node(8001)));
    try {
        balancer.select(Option(), &out);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), InvalidParameter);
        EXPECT_EQ(e.code().category(), kel_category());
        EXPECT_EQ(std::string(e.what()),
                  "consisten_hashing channel_key is empty: kel.error:InvalidParameter");
    }
}

// Three nodes give fifteen points. Removing 8002 takes away its five points, leaving ten, so only
// keys that landed on 8002 pass on to a later point, and every other key keeps its node.
TEST(ConsistentHashingTest, RemovingANodeMovesOnlyItsKeys) {
    Ch balancer(true);
    for (int port : {8001, 8002, 8003}) {
        ASSERT_TRUE(balancer.add(make_node(port)));
    }
    std::map<std::string, int> before;
    for (int i = 0; i < 2000; ++i) {
        const std::string key = "session-" + std::to_string(i);
        before[key] = selected_port(balancer, key_option(key));
        // The same key keeps its node.
        ASSERT_EQ(selected_port(balancer, key_option(key)), before[key]);
    }
    ASSERT_TRUE(balancer.remove(make_node(8002)));
    int moved = 0;
    for (const auto& entry : before) {
        const int now = selected_port(balancer, key_option(entry.first));
        if (entry.second == 8002) {
            EXPECT_NE(now, 8002);
            ++moved;
        } else {
            EXPECT_EQ(now, entry.second) << entry.first;
        }
    }
    // At least one key must have landed on 8002, or the check above proves nothing.
    EXPECT_GT(moved, 0);
    EXPECT_EQ(balancer.get_ring().size(), 10u);
}

// type_keys splits a type into its set bits, lowest first: 7 gives 1, 2, 4 and 6 gives 2, 4. Zero
// and negative types come back whole.
TEST(ConsistentHashingTest, ServiceTypeKeys) {
    const std::map<int32_t, std::vector<int32_t>> expected = {
        {0, {0}},   {-3, {-3}},      {1, {1}},         {4, {4}},
        {6, {2, 4}}, {7, {1, 2, 4}}, {1 << 30, {1 << 30}},
        {(1 << 30) | 1, {1, 1 << 30}},
    };
    for (const auto& entry : expected) {
        EXPECT_EQ(Ch::type_keys(entry.first), entry.second) << entry.first;
    }
}

TEST(ConsistentHashingTest, TypedCallsUseTheirTypeRingAndTheAllTypesRing) {
    Ch balancer(true);
    // Type 6 has bits 2 and 4, so exactly two type rings exist and neither is keyed 6.
    ASSERT_TRUE(balancer.add(make_node(8006, 1, 6)));  // filed under 2 and 4
    auto rings = balancer.get_type_rings();
    EXPECT_EQ(rings.size(), 2u);
    EXPECT_EQ(rings.count(2), 1u);
    EXPECT_EQ(rings.count(4), 1u);

    EXPECT_EQ(selected_port(balancer, key_option("k", 2)), 8006);
    EXPECT_EQ(selected_port(balancer, key_option("k", 4)), 8006);
    // No ring of key 6 and none of key 0.
    EXPECT_EQ(selected_port(balancer, key_option("k", 6)), -1);

    // A node serving all types serves the type-6 calls and merges with the
    // typed rings.
    ASSERT_TRUE(balancer.add(make_node(8000, 1, 0)));
    // There is still no type-6 ring, so the call is served by the node of type 0; a type-8 call
    // takes the same path.
    EXPECT_EQ(selected_port(balancer, key_option("k", 6)), 8000);
    EXPECT_EQ(selected_port(balancer, key_option("k", 8)), 8000);
    // Four hundred type-2 keys reach both nodes, which shows the type-2 ring is merged with the
    // type-0 node's points rather than replaced by them.
    std::map<int, int> served;
    for (int i = 0; i < 400; ++i) {
        ++served[selected_port(balancer, key_option("k" + std::to_string(i), 2))];
    }
    EXPECT_EQ(served.size(), 2u);
    EXPECT_GT(served[8000], 0);
    EXPECT_GT(served[8006], 0);
}

TEST(ConsistentHashingTest, MergedRingMatchesTheRingOfBothTypes) {
    // Nodes of type 0 and type 2 only: a type-2 call sees exactly the ring
    // of all nodes, so it must land where an untyped call lands.
    Ch balancer(true);
    ASSERT_TRUE(balancer.add(make_node(8001, 1, 0)));
    ASSERT_TRUE(balancer.add(make_node(8002, 1, 2)));
    ASSERT_TRUE(balancer.add(make_node(8003, 1, 2)));
    for (int i = 0; i < 500; ++i) {
        const std::string key = "m" + std::to_string(i);
        EXPECT_EQ(selected_port(balancer, key_option(key, 2)), selected_port(balancer, key_option(key)))
            << key;
    }
}

// The ring for key 2 held only the 8006 points, so it is expected to disappear entirely, while
// ring 4 keeps only the points of 8004.
TEST(ConsistentHashingTest, RemovalByEndpointClearsTheTypedRings) {
    Ch balancer(true);
    ASSERT_TRUE(balancer.add(make_node(8006, 1, 6)));
    ASSERT_TRUE(balancer.add(make_node(8004, 1, 4)));
    // Removal with a node of service type 0, as a removal by endpoint makes.
    ASSERT_TRUE(balancer.remove(make_node(8006).endpoint));
    auto rings = balancer.get_type_rings();
    EXPECT_EQ(rings.count(2), 0u);
    ASSERT_EQ(rings.count(4), 1u);
    for (const auto& point : rings.at(4)) {
        EXPECT_EQ(point.second->endpoint.port(), 8004);
    }
    // With no type-2 ring and no type-0 node, a type-2 call finds nothing.
    EXPECT_EQ(selected_port(balancer, key_option("k", 2)), -1);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(selected_port(balancer, key_option("k" + std::to_string(i), 4)), 8004);
    }
}

// Type (1 << 30) | 1 is filed under keys 1 and 1 << 30, and the node's five points join the main
// ring, yet add reports false.
TEST(ConsistentHashingTest, OversizedServiceTypeIsFiledButReported) {
    Ch balancer(true);
    EXPECT_FALSE(balancer.add(make_node(8001, 1, (1 << 30) | 1)));
    auto rings = balancer.get_type_rings();
    EXPECT_EQ(rings.count(1), 1u);
    EXPECT_EQ(rings.count(1 << 30), 1u);
    EXPECT_EQ(balancer.get_ring().size(), 5u);
}

// With the constructor flag false, add refuses and files nothing. After set_use_base_node(false)
// the ring takes the node while get_endpoint_info stays empty, and removal empties the ring again.
TEST(ConsistentHashingTest, WithoutBaseNodesTheRingsIgnoreTheInitedFlag) {
    Ch balancer(false);
    EXPECT_FALSE(balancer.add(make_node(8001)));
    EXPECT_TRUE(balancer.get_ring().empty());
    balancer.set_use_base_node(false);
    EXPECT_TRUE(balancer.add(make_node(8001)));
    EXPECT_EQ(balancer.get_ring().size(), 5u);
    EXPECT_TRUE(balancer.get_endpoint_info().empty());
    EXPECT_TRUE(balancer.remove(make_node(8001)));
    EXPECT_TRUE(balancer.get_ring().empty());
}

// add_node needs a non-null node and a positive point count; a count of 3 puts three points on the
// ring.
TEST(ConsistentHashingTest, AddNodeRefusesNothingToAdd) {
    Ch balancer(true);
    auto node = std::make_shared<Ch::node_t>();
    node->endpoint_text = "tcp://127.0.0.1:1|default";
    EXPECT_FALSE(balancer.add_node(node, 0));
    EXPECT_FALSE(balancer.add_node(nullptr, 5));
    EXPECT_TRUE(balancer.add_node(node, 3));
    EXPECT_EQ(balancer.get_ring().size(), 3u);
    // A key already taken keeps its node.
    auto twin = std::make_shared<Ch::node_t>(*node);
    EXPECT_TRUE(balancer.add_node(twin, 3));
    for (const auto& point : balancer.get_ring()) {
        EXPECT_EQ(point.second, node);
    }
}

// show_details prints each point in ascending key order, numbered from 1, as
// "No.N\tkey.K\tval.TEXT": the first line is the smallest point of 8001 and line five its largest.
TEST(ConsistentHashingTest, Diagnostics) {
    Ch balancer(true);
    ASSERT_TRUE(balancer.add(make_node(8001)));
    ::testing::internal::CaptureStdout();
    balancer.show_details();
    const std::string details = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(details.substr(0, details.find('\n')),
              "No.1\tkey.188788229\tval.tcp://127.0.0.1:8001|default");
    EXPECT_NE(details.find("No.5\tkey.4182746911\tval.tcp://127.0.0.1:8001|default\n"),
              std::string::npos);
    ::testing::internal::CaptureStdout();
    // With one five-point node, show_distribution prints a single line giving the count 5.
    balancer.show_distribution();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "hash(0)\tnodeNum = 5\n");
}

}  // namespace
}  // namespace rpc
}  // namespace kel
