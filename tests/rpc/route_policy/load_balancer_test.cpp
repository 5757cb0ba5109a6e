/*
 * Tests the node list shared by the load balancers and three selection policies built on it: round
 * robin, randomized and least active. The base-class tests cover which fields make two nodes the
 * same, how add, remove, reset and the batch calls report changes, and how the inited flag freezes
 * the list. They also tabulate the call-protocol transform and the node filter that every filtered
 * selection uses. The round-robin tests trace a cursor that is shared by node and endpoint
 * selection, the randomized tests check draws, and the least-active tests work through
 * per-endpoint counters and the load factor derived from them.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rpc/route_policy/least_active_load_balancer.h"
#include "rpc/route_policy/randomized_load_balancer.h"
#include "rpc/route_policy/round_robin_load_balancer.h"
#include "test_nodes.h"

namespace kel {
namespace rpc {
namespace {

using testing::make_node;
using testing::option_with;
using testing::ports_of;

// Ports of `count` unfiltered selections.
std::vector<int> select_ports(LoadBalancer& balancer, const Option& option, int count) {
    // The vector always gets one entry per call, -1 for a failed select, so whole sequences
    // compare in one check.
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) {
        ServiceNode node;
        if (!balancer.select(option, &node)) {
            ports.push_back(-1);
        } else {
            ports.push_back(node.endpoint.port());
        }
    }
    return ports;
}

// The second node differs in weight, service type and host; it still counts as present, add
// returns false, and the stored weight 5 and type 0 remain.
TEST(LoadBalancerTest, AddingAPresentNodeKeepsTheStoredOne) {
    RoundRobinLoadBalancer balancer(true);
    EXPECT_TRUE(balancer.add(make_node(1, 5)));
    ServiceNode again = make_node(1, 9, 4);
    again.endpoint.set_host("other-host");  // not part of the identity
    EXPECT_FALSE(balancer.add(again));
    auto nodes = balancer.get_endpoint_info();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].weight, 5u);
    EXPECT_EQ(nodes[0].service_type, 0);
}

// Each variant of the port-1 node differs only in protocol, communication type or ip, and each is
// added as a new node, giving four in all.
TEST(LoadBalancerTest, IdentityIsTypeIpPortAndProtocol) {
    RoundRobinLoadBalancer balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1)));
    EXPECT_TRUE(balancer.add(make_node(1, 1, 0, kProtocolHttp)));
    ServiceNode tls = make_node(1);
    tls.endpoint.set_communication_type(kCommunicationSsl);
    EXPECT_TRUE(balancer.add(tls));
    ServiceNode other_ip = make_node(1);
    other_ip.endpoint.set_ip("127.0.0.2");
    EXPECT_TRUE(balancer.add(other_ip));
    EXPECT_EQ(balancer.size(), 4u);
}

// Removing the first of 1, 2, 3 moves the last node into the freed slot, giving 3, 2. The second
// removal finds nothing and returns false. Round robin then walks the new order from index 0.
TEST(LoadBalancerTest, RemovalMovesTheLastNodeIntoTheHole) {
    RoundRobinLoadBalancer balancer(true);
    for (int port : {1, 2, 3}) {
        ASSERT_TRUE(balancer.add(make_node(port)));
    }
    EXPECT_TRUE(balancer.remove(make_node(1)));
    EXPECT_FALSE(balancer.remove(make_node(1)));
    EXPECT_EQ(ports_of(balancer.get_endpoint_info()), (std::vector<int>{3, 2}));
    EXPECT_EQ(select_ports(balancer, Option(), 3), (std::vector<int>{3, 2, 3}));

    // The moved node is still found by its identity.
    EXPECT_TRUE(balancer.remove(make_node(3)));
    EXPECT_EQ(ports_of(balancer.get_endpoint_info()), (std::vector<int>{2}));
}

// The stored node has weight 7 and type 3, and the endpoint used for removal has required_auth
// set; the match still succeeds, and a repeat returns false.
TEST(LoadBalancerTest, RemoveByEndpointIgnoresWeightAndType) {
    LeastActiveLoadBalancer balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1, 7, 3)));
    ASSERT_TRUE(balancer.add(make_node(2)));
    Endpoint endpoint = make_node(1).endpoint;
    endpoint.set_required_auth(true);
    EXPECT_TRUE(balancer.remove(endpoint));
    EXPECT_FALSE(balancer.remove(endpoint));
    // Removal by endpoint runs the policy's own bookkeeping.
    LeastActiveLoadBalancer::cnt_filter_t counter;
    // The counter record is gone, which shows that removal by endpoint also ran the least-active
    // policy's cleanup.
    EXPECT_FALSE(balancer.get_counter(make_node(1).endpoint, &counter));
    EXPECT_EQ(ports_of(balancer.get_endpoint_info()), (std::vector<int>{2}));
}

// reset compares the new list with the stored one by node identity. It returns true only when a
// node is added, or when an empty list clears a non-empty one; removals alone return false.
TEST(LoadBalancerTest, ResetReplacesTheList) {
    RoundRobinLoadBalancer balancer(true);
    for (int port : {1, 2, 3}) {
        ASSERT_TRUE(balancer.add(make_node(port, 1)));
    }
    // The same endpoints under new weights change nothing.
    EXPECT_FALSE(balancer.reset({make_node(3, 8), make_node(1, 8), make_node(2, 8)}));
    for (const auto& node : balancer.get_endpoint_info()) {
        EXPECT_EQ(node.weight, 1u);
    }
    // Only removals: the list shrinks, the answer is false.
    EXPECT_FALSE(balancer.reset({make_node(2)}));
    EXPECT_EQ(ports_of(balancer.get_endpoint_info()), (std::vector<int>{2}));
    // Additions report true.
    EXPECT_TRUE(balancer.reset({make_node(2), make_node(4), make_node(5)}));
    std::vector<int> ports = ports_of(balancer.get_endpoint_info());
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()), (std::set<int>{2, 4, 5}));
    // An empty list removes everything, true when there was something.
    EXPECT_TRUE(balancer.reset({}));
    EXPECT_TRUE(balancer.get_endpoint_info().empty());
    EXPECT_FALSE(balancer.reset({}));
}

// Port 1001 with protocol 1 and port 1000 with protocol 5 share one endpoint
// hash; a reset must still keep them as two nodes.
TEST(LoadBalancerTest, ResetKeepsDifferentNodesWhoseHashesCollide) {
    // The assert checks the premise that both endpoints share one hash; reset must still tell them
    // apart by full identity.
    ServiceNode a = make_node(1001);
    a.endpoint.set_protocol(static_cast<ProtocolType>(1));
    ServiceNode b = make_node(1000);
    b.endpoint.set_protocol(static_cast<ProtocolType>(5));
    ASSERT_EQ(endpoint_hash(a.endpoint), endpoint_hash(b.endpoint));
    RoundRobinLoadBalancer balancer(true);
    EXPECT_TRUE(balancer.reset({a, b}));
    std::vector<int> ports = ports_of(balancer.get_endpoint_info());
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()), (std::set<int>{1000, 1001}));
    // Dropping one keeps the other.
    EXPECT_FALSE(balancer.reset({b}));
    EXPECT_EQ(ports_of(balancer.get_endpoint_info()), (std::vector<int>{1000}));
}

// After set_inited(false), add, both removes and reset all return false and leave node 1 in place,
// while select still serves it.
TEST(LoadBalancerTest, UninitialisedBalancerIgnoresChangesButSelects) {
    RoundRobinLoadBalancer balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1)));
    balancer.set_inited(false);
    EXPECT_FALSE(balancer.add(make_node(2)));
    EXPECT_FALSE(balancer.remove(make_node(1)));
    EXPECT_FALSE(balancer.remove(make_node(1).endpoint));
    EXPECT_FALSE(balancer.reset({make_node(3)}));
    EXPECT_FALSE(balancer.reset({}));
    EXPECT_EQ(ports_of(balancer.get_endpoint_info()), (std::vector<int>{1}));
    Endpoint out;
    ASSERT_TRUE(balancer.select(Option(), &out));
    EXPECT_EQ(out.port(), 1);
}

// The batch calls count the single operations that returned true: the duplicate add of 1 fails,
// and only the first removal of 2 succeeds, while 3 was never present.
TEST(LoadBalancerTest, BatchOperationsCountSuccesses) {
    RoundRobinLoadBalancer balancer(true);
    EXPECT_EQ(balancer.batch_add({make_node(1), make_node(2), make_node(1)}), 2);
    EXPECT_EQ(balancer.batch_remove({make_node(2), make_node(3), make_node(2)}), 1);
}

// Only call protocols 2, 3, 5, 7, 8 and 9 map to their own node protocols; every other value,
// negative and out-of-range ones included, falls back to kProtocolDefault.
TEST(LoadBalancerTest, TransformProtocolTable) {
    const std::map<int, ProtocolType> expected = {
        {0, kProtocolDefault},  {1, kProtocolDefault},     {2, kProtocolHttp},
        {3, kProtocolHttpInner}, {4, kProtocolDefault},    {5, kProtocolDefaultJson},
        {6, kProtocolDefault},  {7, kProtocolWs},          {8, kProtocolGateway},
        {9, kProtocolGrpc},     {10, kProtocolDefault},    {-1, kProtocolDefault},
        {100, kProtocolDefault},
    };
    for (const auto& entry : expected) {
        EXPECT_EQ(LoadBalancer::transform_protocol(static_cast<CallProtocolType>(entry.first)),
                  entry.second)
            << "call_proto " << entry.first;
    }
}

// Call protocol 0 skips the protocol test. Otherwise the node passes if its protocol equals the
// transformed call protocol or is kProtocolDynamic. In the option-type-3 rows, node type 0 and the
// node types sharing a bit with 3 pass, while 4 and 8 fail.
TEST(LoadBalancerTest, NodeFilterCases) {
    struct Case {
        int call_proto;
        int32_t option_type;
        ProtocolType node_protocol;
        int32_t node_type;
        bool passes;
    };
    const Case cases[] = {
        {0, 0, kProtocolHttp, 7, true},              // no filter at all
        {1, 0, kProtocolDefault, 0, true},
        {1, 0, kProtocolDynamic, 0, true},
        {1, 0, kProtocolDefaultJson, 0, false},
        {4, 0, kProtocolDefault, 0, true},           // 4 and 6 behave like 1
        {4, 0, kProtocolHttp, 0, false},
        {6, 0, kProtocolDefault, 0, true},
        {6, 0, kProtocolGrpc, 0, false},
        {2, 0, kProtocolHttp, 0, true},
        {2, 0, kProtocolDynamic, 0, true},
        {2, 0, kProtocolDefault, 0, false},
        {9, 0, kProtocolGrpc, 0, true},
        {0, 3, kProtocolDefault, 0, true},           // service type 3 accepts 0, 1, 2, 3, 5
        {0, 3, kProtocolDefault, 1, true},
        {0, 3, kProtocolDefault, 2, true},
        {0, 3, kProtocolDefault, 3, true},
        {0, 3, kProtocolDefault, 5, true},
        {0, 3, kProtocolDefault, 4, false},
        {0, 3, kProtocolDefault, 8, false},
        {2, 3, kProtocolHttp, 4, false},             // both tests must pass
        {2, 3, kProtocolDefault, 1, false},
        {2, 3, kProtocolHttp, 1, true},
    };
    for (const auto& c : cases) {
        const Option option = option_with(static_cast<CallProtocolType>(c.call_proto), c.option_type);
        const ServiceNode node = make_node(1, 1, c.node_type, c.node_protocol);
        EXPECT_EQ(LoadBalancer::is_available(option, node), c.passes)
            << "call_proto " << c.call_proto << " option type " << c.option_type << " protocol "
            << c.node_protocol << " node type " << c.node_type;
    }
}

// An unfiltered pick returns the node at the cursor and then advances it, so seven picks over
// three nodes run 10, 11, 12 and wrap.
TEST(RoundRobinTest, UnfilteredOrderStartsAtTheCursor) {
    RoundRobinLoadBalancer balancer(true);
    for (int port : {10, 11, 12}) {
        ASSERT_TRUE(balancer.add(make_node(port)));
    }
    EXPECT_EQ(select_ports(balancer, Option(), 7), (std::vector<int>{10, 11, 12, 10, 11, 12, 10}));
}

// A filtered search begins one past the cursor, so even when every node passes, the first pick is
// the second node.
TEST(RoundRobinTest, FilteredOrderStartsAfterTheCursor) {
    RoundRobinLoadBalancer balancer(true);
    for (int port : {10, 11, 12}) {
        ASSERT_TRUE(balancer.add(make_node(port)));
    }
    // A filter every node passes.
    const Option option = option_with(kCallProtocolDefault, 0);
    EXPECT_EQ(select_ports(balancer, option, 4), (std::vector<int>{11, 12, 10, 11}));
}

// Only 10 and 12 (http) and 13 (dynamic) pass. The search starts at index 1, rejects 11 and takes
// 12, then 13, then wraps to 10.
TEST(RoundRobinTest, FilteredSelectionSkipsRejectedNodes) {
    RoundRobinLoadBalancer balancer(true);
    ASSERT_TRUE(balancer.add(make_node(10, 1, 1, kProtocolHttp)));
    ASSERT_TRUE(balancer.add(make_node(11, 1, 1, kProtocolDefault)));
    ASSERT_TRUE(balancer.add(make_node(12, 1, 1, kProtocolHttp)));
    ASSERT_TRUE(balancer.add(make_node(13, 1, 1, kProtocolDynamic)));
    const Option http = option_with(kCallProtocolHttp, 0);
    EXPECT_EQ(select_ports(balancer, http, 5), (std::vector<int>{12, 13, 10, 12, 13}));

    // Nothing passes: false, and the cursor stays where it was.
    const Option none = option_with(kCallProtocolHttp, 2);
    // Type 2 matches none of the type-1 nodes. The next http pick is 10, the node after the last
    // pick 13, so the failed search left the cursor unmoved.
    EXPECT_EQ(select_ports(balancer, none, 1), (std::vector<int>{-1}));
    EXPECT_EQ(select_ports(balancer, http, 1), (std::vector<int>{10}));
}

// Each pick hands out the stored node's host and, for node selection, its password, not only the
// ip and port.
TEST(RoundRobinTest, EndpointSelectionSharesTheCursorAndFilterOfNodeSelection) {
    RoundRobinLoadBalancer balancer(true);
    for (int port : {10, 11, 12}) {
        ServiceNode node = make_node(port, 1, 1, port == 11 ? kProtocolHttp : kProtocolDefault);
        node.endpoint.set_host("host-" + std::to_string(port));
        node.password = "secret";
        ASSERT_TRUE(balancer.add(node));
    }
    const Option http = option_with(kCallProtocolHttp, 0);
    // Each step: whether it asks for an endpoint (else a node), the filter,
    // and the port it must get.
    struct Step {
        bool endpoint;
        bool filtered;
        int port;
    };
    // Steps four and five show a filtered pick leaving the cursor on the node it chose: step four
    // takes 11, step five finds 11 again after rejecting 12 and 10, and step six's unfiltered pick
    // returns 11 once more.
    const Step steps[] = {
        {true, false, 10}, {false, false, 11}, {true, false, 12}, {true, true, 11},
        {false, true, 11}, {true, false, 11}, {false, false, 12}, {true, false, 10},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        const Step& step = steps[i];
        const Option option = step.filtered ? http : Option();
        Endpoint endpoint;
        ServiceNode node;
        if (step.endpoint) {
            ASSERT_TRUE(balancer.select(option, &endpoint)) << "step " << i;
        } else {
            ASSERT_TRUE(balancer.select(option, &node)) << "step " << i;
            EXPECT_EQ(node.password, "secret");
            endpoint = node.endpoint;
        }
        EXPECT_EQ(endpoint.port(), step.port) << "step " << i;
        EXPECT_EQ(endpoint.host(), "host-" + std::to_string(step.port)) << "step " << i;
        EXPECT_EQ(endpoint.ip(), "127.0.0.1");
    }
    // Nothing passes: false, the endpoint untouched.
    Endpoint untouched;
    untouched.set_port(77);
    // A failed select leaves the output endpoint as it was, port 77.
    EXPECT_FALSE(balancer.select(option_with(kCallProtocolHttp, 2), &untouched));
    EXPECT_EQ(untouched.port(), 77);
}

TEST(RoundRobinTest, EmptyListSelectsNothing) {
    RoundRobinLoadBalancer balancer(true);
    Endpoint out;
    out.set_port(77);
    // An empty list returns false without writing the output.
    EXPECT_FALSE(balancer.select(Option(), &out));
    EXPECT_EQ(out.port(), 77);
}

TEST(RoundRobinTest, CursorStaysInsideTheListOverManyCalls) {
    RoundRobinLoadBalancer balancer(true);
    for (int port : {1, 2, 3, 4, 5, 6, 7}) {
        ASSERT_TRUE(balancer.add(make_node(port)));
    }
    // One hundred thousand picks over seven nodes must follow i % 7 + 1 exactly, so the cursor
    // wraps on every cycle and never leaves the list.
    for (int i = 0; i < 100000; ++i) {
        ServiceNode node;
        ASSERT_TRUE(balancer.select(Option(), &node));
        ASSERT_EQ(node.endpoint.port(), i % 7 + 1);
    }
}

TEST(RandomizedTest, DrawsOnlyFromTheList) {
    RandomizedLoadBalancer balancer(true);
    for (int port : {1, 2, 3}) {
        ASSERT_TRUE(balancer.add(make_node(port)));
    }
    std::map<int, int> seen;
    for (int port : select_ports(balancer, Option(), 3000)) {
        ++seen[port];
    }
    // Each of the three nodes should get about 1000 of the 3000 draws; the bound of 700 catches a
    // node that is drawn rarely or never.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& entry : seen) {
        EXPECT_GT(entry.second, 700) << "port " << entry.first;
    }
}

TEST(RandomizedTest, FilteredDrawsCanMissThePassingNode) {
    RandomizedLoadBalancer balancer(true);
    for (int port = 1; port <= 10; ++port) {
        ASSERT_TRUE(balancer.add(make_node(port, 1, 0, port == 4 ? kProtocolHttp : kProtocolDefault)));
    }
    const Option http = option_with(kCallProtocolHttp, 0);
    // Only port 4 passes the http filter, so any success must return it, and over 500 tries both
    // outcomes are expected.
    int found = 0;
    int missed = 0;
    for (int i = 0; i < 500; ++i) {
        ServiceNode node;
        if (balancer.select(http, &node)) {
            ASSERT_EQ(node.endpoint.port(), 4);
            ++found;
        } else {
            ++missed;
        }
    }
    // Ten draws miss one node out of ten with probability 0.9^10 (about 35%).
    EXPECT_GT(found, 0);
    EXPECT_GT(missed, 0);
}

TEST(RandomizedTest, EmptyListSelectsNothing) {
    RandomizedLoadBalancer balancer(true);
    ServiceNode node;
    // An empty list returns false.
    EXPECT_FALSE(balancer.select(Option(), &node));
}

TEST(LeastActiveTest, FactorFormula) {
    auto counter = std::make_shared<LeastActiveLoadBalancer::cnt_filter_t>();
    counter->request_count = 5;
    counter->response_count = 3;
    counter->timeout_count = 2;
    // The factor is timeouts times 10000 plus twice the requests minus the responses: 2 * 10000 +
    // 5 * 2 - 3 = 20007. With no timeouts, 2 - 10 would go negative, so the result is floored at
    // 0.
    EXPECT_EQ(LeastActiveLoadBalancer::calc_node_factor(counter), 2u * 10000 + 5 * 2 - 3);
    // More finished than ever weighed (stream replies): idle, not enormous.
    counter->timeout_count = 0;
    counter->request_count = 1;
    counter->response_count = 10;
    EXPECT_EQ(LeastActiveLoadBalancer::calc_node_factor(counter), 0u);
}

TEST(LeastActiveTest, MinFactorNodePrefersTheEarliestAmongEquals) {
    std::vector<std::shared_ptr<LeastActiveLoadBalancer::cnt_filter_t>> counters;
    for (int port : {1, 2, 3}) {
        auto counter = std::make_shared<LeastActiveLoadBalancer::cnt_filter_t>();
        counter->node = make_node(port);
        counter->request_count = port == 1 ? 4 : 2;
        counters.push_back(counter);
    }
    // Requests 4, 2 and 2 give factors 8, 4 and 4; among the tied nodes the earlier one, port 2,
    // wins. A single counter is returned as is.
    EXPECT_EQ(LeastActiveLoadBalancer::get_min_factor_node(counters).endpoint.port(), 2);
    counters.resize(1);
    EXPECT_EQ(LeastActiveLoadBalancer::get_min_factor_node(counters).endpoint.port(), 1);
}

TEST(LeastActiveTest, PicksTheLeastLoadedNode) {
    LeastActiveLoadBalancer balancer(true);
    for (int port : {1, 2, 3}) {
        ASSERT_TRUE(balancer.add(make_node(port)));
    }
    const Endpoint a = make_node(1).endpoint;
    const Endpoint b = make_node(2).endpoint;
    const Endpoint c = make_node(3).endpoint;
    for (int i = 0; i < 3; ++i) {
        // Three adds per endpoint give each node three requests, so each factor is 6 before the
        // removals below.
        balancer.least_count_add(a);
        balancer.least_count_add(b);
        balancer.least_count_add(c);
    }
    balancer.least_count_remove(b, 2);  // b: 6 - 2 = 4; a, c: 6
    ServiceNode node;
    ASSERT_TRUE(balancer.select(Option(), &node));
    EXPECT_EQ(node.endpoint.port(), 2);

    balancer.least_timeout_count_add(b, 1);  // b: 10004
    balancer.least_count_remove(c, 3);       // c: 3
    ASSERT_TRUE(balancer.select(Option(), &node));
    EXPECT_EQ(node.endpoint.port(), 3);
}

TEST(LeastActiveTest, NonPositiveCountsChangeNothing) {
    LeastActiveLoadBalancer balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1)));
    const Endpoint a = make_node(1).endpoint;
    balancer.least_count_add(a);
    // A zero or negative count is ignored by both least_count_remove and least_timeout_count_add.
    for (int count : {0, -1, -100}) {
        balancer.least_count_remove(a, count);
        balancer.least_timeout_count_add(a, count);
    }
    LeastActiveLoadBalancer::cnt_filter_t counter;
    ASSERT_TRUE(balancer.get_counter(a, &counter));
    EXPECT_EQ(counter.request_count, 1u);
    EXPECT_EQ(counter.response_count, 0u);
    EXPECT_EQ(counter.timeout_count, 0u);
    // An endpoint without a record is ignored.
    balancer.least_count_add(make_node(9).endpoint);
    // Counting for an endpoint with no record creates no record.
    EXPECT_FALSE(balancer.get_counter(make_node(9).endpoint, &counter));
}

TEST(LeastActiveTest, CountsStartAgainWhenANodeComesBack) {
    LeastActiveLoadBalancer balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1)));
    const Endpoint a = make_node(1).endpoint;
    balancer.least_count_add(a);
    balancer.least_timeout_count_add(a, 3);
    // Removal discards the counter record. Re-adding the node starts a fresh record with zero
    // counts that holds the new node, weight 4 included.
    ASSERT_TRUE(balancer.remove(make_node(1)));
    LeastActiveLoadBalancer::cnt_filter_t counter;
    EXPECT_FALSE(balancer.get_counter(a, &counter));
    ASSERT_TRUE(balancer.add(make_node(1, 4)));
    ASSERT_TRUE(balancer.get_counter(a, &counter));
    EXPECT_EQ(counter.request_count, 0u);
    EXPECT_EQ(counter.timeout_count, 0u);
    EXPECT_EQ(counter.node.weight, 4u);
}

TEST(LeastActiveTest, SingleNodeUnfilteredIgnoresCounts) {
    LeastActiveLoadBalancer balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1, 1, 0, kProtocolHttp)));
    // Fifty timeouts would make the factor huge, yet the only node is still returned when no
    // filter is set.
    balancer.least_timeout_count_add(make_node(1, 1, 0, kProtocolHttp).endpoint, 50);
    ServiceNode node;
    ASSERT_TRUE(balancer.select(Option(), &node));
    EXPECT_EQ(node.endpoint.port(), 1);
    // With a call protocol the counters and the filter decide, even for one.
    EXPECT_FALSE(balancer.select(option_with(kCallProtocolDefault, 0), &node));
    ASSERT_TRUE(balancer.select(option_with(kCallProtocolHttp, 0), &node));
    EXPECT_EQ(node.endpoint.port(), 1);
}

TEST(LeastActiveTest, FilteredSelectionSkipsRejectedRecords) {
    LeastActiveLoadBalancer balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1, 1, 1)));
    ASSERT_TRUE(balancer.add(make_node(2, 1, 2)));
    ASSERT_TRUE(balancer.add(make_node(3, 1, 2)));
    balancer.least_count_add(make_node(2).endpoint);
    ServiceNode node;
    // Type 2 admits nodes 2 and 3. Node 2 has one request, factor 2, and node 3 has factor 0, so
    // node 3 is chosen. Type 4 matches no node, and a fresh empty balancer selects nothing.
    ASSERT_TRUE(balancer.select(option_with(kCallProtocolNoLimit, 2), &node));
    EXPECT_EQ(node.endpoint.port(), 3);
    EXPECT_FALSE(balancer.select(option_with(kCallProtocolNoLimit, 4), &node));
    EXPECT_FALSE(LeastActiveLoadBalancer(true).select(Option(), &node));
}

}  // namespace
}  // namespace rpc
}  // namespace kel
