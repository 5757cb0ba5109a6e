/*
 * Tests how RouteSelector spreads work over its per-kind balancers. The default balancer is in use
 * from construction. Any other kind starts empty and uninitialised, and is filled from the
 * default's list the first time a call names it. From then on, list changes (add, remove, reset)
 * reach every balancer in use. Consistent kinds named without a channel key fall back to round
 * robin. The last test races first use against list changes, to show that the lists still agree
 * afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "rpc/route_policy/consistent_hashing_load_balancer.h"
#include "rpc/route_policy/least_active_load_balancer.h"
#include "rpc/route_policy/route_selector.h"
#include "rpc/rpc_exception.h"
#include "test_nodes.h"

namespace kel {
namespace rpc {
namespace {

using testing::make_node;
using testing::ports_of;

// Leaving the key empty gives an option that consistent kinds cannot use, which drives the
// fallback and exception cases.
Option lb_option(LoadBalanceType type, const std::string& key = std::string()) {
    Option option;
    option.set_load_balance(type);
    option.set_channel_key(key);
    return option;
}

// Compares as a set because the order of get_endpoint_info is not pinned by these tests.
std::set<int> port_set(const std::vector<ServiceNode>& nodes) {
    auto ports = ports_of(nodes);
    return std::set<int>(ports.begin(), ports.end());
}

TEST(RouteSelectorTest, HoldsSixBalancersWithOnlyTheDefaultInUse) {
    RouteSelector selector(kLoadBalanceWeightedRoundRobin);
    EXPECT_EQ(selector.get_default_type(), kLoadBalanceWeightedRoundRobin);
    // Kinds 1 to 6 all exist up front, but only the default counts as inited.
    for (int kind = 1; kind <= 6; ++kind) {
        auto balancer = selector.get_balancer(static_cast<LoadBalanceType>(kind));
        ASSERT_NE(balancer, nullptr) << kind;
        EXPECT_EQ(balancer->is_inited(), kind == kLoadBalanceWeightedRoundRobin) << kind;
    }
    EXPECT_NE(std::dynamic_pointer_cast<LeastActiveLoadBalancer>(
                  selector.get_balancer(kLoadBalanceLeastActive)),
              nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<ConsistentHashingLoadBalancer>(
                  selector.get_balancer(kLoadBalanceConsistentHash)),
              nullptr);
    // The undefined kind has no balancer of its own.
    EXPECT_EQ(selector.get_balancer(kLoadBalanceUndefined), nullptr);
}

TEST(RouteSelectorTest, ListChangesReachTheBalancersInUse) {
    RouteSelector selector(kLoadBalanceRoundRobin);
    EXPECT_TRUE(selector.add(make_node(1)));
    // A second add of the same endpoint is refused.
    EXPECT_FALSE(selector.add(make_node(1)));
    EXPECT_TRUE(selector.add(make_node(2)));
    EXPECT_EQ(port_set(selector.get_endpoint_info()), (std::set<int>{1, 2}));
    // Randomized was never selected, so no list change has reached it.
    EXPECT_TRUE(selector.get_balancer(kLoadBalanceRandomized)->get_endpoint_info().empty());

    EXPECT_TRUE(selector.remove(make_node(1)));
    EXPECT_FALSE(selector.remove(make_node(1)));
    EXPECT_TRUE(selector.reset({make_node(3), make_node(2)}));
    EXPECT_EQ(port_set(selector.get_endpoint_info()), (std::set<int>{2, 3}));
    // Same endpoints with only the weight changed: reset reports no change.
    EXPECT_FALSE(selector.reset({make_node(3, 9), make_node(2, 9)}));
    // The Endpoint overload of remove matches the node by its endpoint alone.
    EXPECT_TRUE(selector.remove(make_node(3).endpoint));
    EXPECT_EQ(port_set(selector.get_endpoint_info()), (std::set<int>{2}));
}

TEST(RouteSelectorTest, UnnamedPolicyUsesTheDefault) {
    RouteSelector selector(kLoadBalanceRoundRobin);
    for (int port : {1, 2, 3}) {
        selector.add(make_node(port));
    }
    std::vector<int> ports;
    for (int i = 0; i < 4; ++i) {
        Endpoint out;
        ASSERT_TRUE(selector.select(Option(), &out));
        ports.push_back(out.port());
    }
    // The default walks the list in order and wraps after port 3.
    EXPECT_EQ(ports, (std::vector<int>{1, 2, 3, 1}));
    // Naming the default is the same as naming none.
    Endpoint out;
    ASSERT_TRUE(selector.select(lb_option(kLoadBalanceRoundRobin), &out));
    // Naming the default kind continues the same cursor, so the next pick after 1,2,3,1 is 2, not
    // 1.
    EXPECT_EQ(out.port(), 2);
}

TEST(RouteSelectorTest, UnnamedPolicyReachesAConsistentDefaultEvenWithoutKey) {
    RouteSelector selector(kLoadBalanceConsistentHash);
    selector.add(make_node(1));
    Endpoint out;
    try {
        // When the consistent default is reached without naming a kind, there is no round-robin
        // fallback; a missing key throws InvalidParameter.
        selector.select(Option(), &out);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), InvalidParameter);
    }
    // An undefined kind with a key goes to the consistent default; with one node the answer must
    // be port 1.
    ASSERT_TRUE(selector.select(lb_option(kLoadBalanceUndefined, "user"), &out));
    EXPECT_EQ(out.port(), 1);
}

TEST(RouteSelectorTest, ConsistentKindWithoutKeyFallsBackToRoundRobin) {
    RouteSelector selector(kLoadBalanceRoundRobin);
    for (int port : {1, 2}) {
        selector.add(make_node(port));
    }
    for (LoadBalanceType kind : {kLoadBalanceConsistentHash, kLoadBalanceCustomAlwayCall}) {
        Endpoint out;
        ASSERT_TRUE(selector.select(lb_option(kind), &out));
        // The select is served by round robin, so the named consistent balancer is never filled or
        // marked inited.
        EXPECT_FALSE(selector.get_balancer(kind)->is_inited());
    }
}

TEST(RouteSelectorTest, FirstUseFillsAPolicyFromTheDefault) {
    RouteSelector selector(kLoadBalanceRoundRobin);
    selector.add(make_node(1));
    selector.add(make_node(2));
    selector.add(make_node(3));
    selector.remove(make_node(3));  // gone before the first use: never seen

    auto randomized = selector.get_balancer(kLoadBalanceRandomized);
    EXPECT_TRUE(randomized->get_endpoint_info().empty());
    Endpoint out;
    // The first select naming randomized copies the default's current list; port 3 was already
    // removed, so only 1 or 2 can come back.
    ASSERT_TRUE(selector.select(lb_option(kLoadBalanceRandomized), &out));
    EXPECT_TRUE(out.port() == 1 || out.port() == 2);
    EXPECT_TRUE(randomized->is_inited());
    EXPECT_EQ(port_set(randomized->get_endpoint_info()), (std::set<int>{1, 2}));

    // Later changes reach both.
    selector.add(make_node(4));
    EXPECT_EQ(port_set(randomized->get_endpoint_info()), (std::set<int>{1, 2, 4}));
    selector.remove(make_node(1).endpoint);
    EXPECT_EQ(port_set(randomized->get_endpoint_info()), (std::set<int>{2, 4}));
    EXPECT_EQ(port_set(selector.get_endpoint_info()), (std::set<int>{2, 4}));
}

TEST(RouteSelectorTest, ConsistentKindWithKeySticksToOneEndpoint) {
    RouteSelector selector(kLoadBalanceRoundRobin);
    selector.set_service_name("demo.service");
    for (int port : {8001, 8002, 8003}) {
        selector.add(make_node(port));
    }
    for (LoadBalanceType kind : {kLoadBalanceConsistentHash, kLoadBalanceCustomAlwayCall}) {
        // The same option is reused, so each repeat carries the same key and must hit the same
        // port as the first pick.
        const Option option = lb_option(kind, "user-1");
        Endpoint first;
        ASSERT_TRUE(selector.select(option, &first));
        for (int i = 0; i < 5; ++i) {
            Endpoint again;
            ASSERT_TRUE(selector.select(option, &again));
            EXPECT_EQ(again.port(), first.port());
        }
        // The option is const and no topic was set on it, so this checks that the option still
        // carries an empty broadcast topic after the selects.
        EXPECT_TRUE(option.broadcast_topic().empty());
        // The selector's service name is handed to each balancer when it is first used.
        EXPECT_EQ(selector.get_balancer(kind)->get_service_name(), "demo.service");
    }
}

TEST(RouteSelectorTest, NewDefaultIsNotFilledFromTheOld) {
    RouteSelector selector(kLoadBalanceRoundRobin);
    selector.add(make_node(1));
    selector.set_default_lb(kLoadBalanceWeightedRoundRobin);
    EXPECT_EQ(selector.get_default_type(), kLoadBalanceWeightedRoundRobin);
    // The new default gets nothing from the old one, so an empty list makes select fail.
    EXPECT_TRUE(selector.get_endpoint_info().empty());
    Endpoint out;
    EXPECT_FALSE(selector.select(Option(), &out));

    selector.add(make_node(2, 3));
    // Node 2 reaches the new default and the old round robin, because both are in use.
    EXPECT_EQ(port_set(selector.get_endpoint_info()), (std::set<int>{2}));
    // The old default stays in use and keeps receiving changes.
    auto round_robin = selector.get_balancer(kLoadBalanceRoundRobin);
    EXPECT_TRUE(round_robin->is_inited());
    EXPECT_EQ(port_set(round_robin->get_endpoint_info()), (std::set<int>{1, 2}));
    ASSERT_TRUE(selector.select(lb_option(kLoadBalanceRoundRobin), &out));
    // Round robin has served nothing yet, so its first pick is port 1.
    EXPECT_EQ(out.port(), 1);
}

TEST(RouteSelectorTest, LeastActiveCountsOnlyOnceInUse) {
    RouteSelector selector(kLoadBalanceRoundRobin);
    selector.add(make_node(1));
    selector.add(make_node(2));
    auto least = std::dynamic_pointer_cast<LeastActiveLoadBalancer>(
        selector.get_balancer(kLoadBalanceLeastActive));
    // Counts sent before least-active is in use are dropped, so no counter exists yet.
    selector.least_count_add(make_node(1).endpoint);
    LeastActiveLoadBalancer::cnt_filter_t counter;
    EXPECT_FALSE(least->get_counter(make_node(1).endpoint, &counter));

    Endpoint out;
    ASSERT_TRUE(selector.select(lb_option(kLoadBalanceLeastActive), &out));
    selector.least_count_add(make_node(1).endpoint);
    selector.least_count_add(make_node(1).endpoint);
    selector.least_count_remove(make_node(1).endpoint, 1);
    // Two requests and one response leave node 1 with one call still open. Node 2's timeout count
    // is given as zero.
    selector.least_timeout_count_add(make_node(2).endpoint, 0);
    ASSERT_TRUE(least->get_counter(make_node(1).endpoint, &counter));
    EXPECT_EQ(counter.request_count, 2u);
    EXPECT_EQ(counter.response_count, 1u);
    ASSERT_TRUE(selector.select(lb_option(kLoadBalanceLeastActive), &out));
    // Port 2 is expected once node 1 carries the open request.
    EXPECT_EQ(out.port(), 2);
}

TEST(RouteSelectorTest, RemovalByEndpointClearsTypedRingsOfAConsistentDefault) {
    RouteSelector selector(kLoadBalanceConsistentHash);
    ServiceNode typed = make_node(8004, 1, 4);
    selector.add(typed);
    selector.add(make_node(8001, 1, 1));
    // Removing by endpoint must also drop the node from its service-type-4 ring, so a keyed select
    // for type 4 then fails.
    ASSERT_TRUE(selector.remove(typed.endpoint));
    Option option = lb_option(kLoadBalanceUndefined, "k");
    option.set_service_type(4);
    Endpoint out;
    EXPECT_FALSE(selector.select(option, &out));
}

TEST(RouteSelectorTest, UnknownKindsLeaveTheSelectorUsable) {
    // Out-of-range kinds fall back to round robin at construction. Later ones given to
    // set_default_lb are ignored, and kind 9 in a call is still served.
    RouteSelector selector(static_cast<LoadBalanceType>(42));
    EXPECT_EQ(selector.get_default_type(), kLoadBalanceRoundRobin);
    selector.add(make_node(1));
    selector.set_default_lb(static_cast<LoadBalanceType>(-1));
    EXPECT_EQ(selector.get_default_type(), kLoadBalanceRoundRobin);
    Endpoint out;
    ASSERT_TRUE(selector.select(lb_option(static_cast<LoadBalanceType>(9)), &out));
    EXPECT_EQ(out.port(), 1);
}

TEST(RouteSelectorTest, ChannelKeyAssignmentsAndCountsAreSafeToForward) {
    RouteSelector selector(kLoadBalanceRoundRobin);
    // These calls are made on a selector with no nodes and its consistent and least-active
    // balancers unused. They must complete without throwing and leave the list empty.
    selector.consistent_add("key", make_node(1).endpoint);
    selector.consistent_remove("key");
    selector.least_count_remove(make_node(1).endpoint, 3);
    selector.least_timeout_count_add(make_node(1).endpoint, 3);
    EXPECT_TRUE(selector.get_endpoint_info().empty());
}

TEST(RouteSelectorTest, FirstUseRacingWithListChangesKeepsTheListsEqual) {
    // Twenty rounds give the race between the changer and the three callers more chances to
    // interleave.
    for (int round = 0; round < 20; ++round) {
        RouteSelector selector(kLoadBalanceRoundRobin);
        for (int port = 1; port <= 20; ++port) {
            selector.add(make_node(port));
        }
        std::atomic<bool> go{false};
        std::thread changer([&] {
            // Every thread spins on go so that the changes and the first uses start together.
            while (!go.load()) {
            }
            // Each pass removes an odd port and adds port 100 plus it, so the list is in flux
            // while the other kinds copy it.
            for (int port = 1; port <= 20; port += 2) {
                selector.remove(make_node(port).endpoint);
                selector.add(make_node(100 + port));
            }
        });
        std::vector<std::thread> callers;
        for (LoadBalanceType kind : {kLoadBalanceRandomized, kLoadBalanceWeightedRoundRobin,
                                     kLoadBalanceLeastActive}) {
            callers.emplace_back([&, kind] {
                while (!go.load()) {
                }
                for (int i = 0; i < 50; ++i) {
                    Endpoint out;
                    selector.select(lb_option(kind), &out);
                }
            });
        }
        go.store(true);
        changer.join();
        for (auto& caller : callers) {
            caller.join();
        }
        const std::set<int> expected = port_set(selector.get_endpoint_info());
        for (LoadBalanceType kind : {kLoadBalanceRandomized, kLoadBalanceWeightedRoundRobin,
                                     kLoadBalanceLeastActive}) {
            // Whatever the interleaving, every kind that was first used must end with the
            // default's list: no change may be lost between the copy and its forwarding.
            EXPECT_EQ(port_set(selector.get_balancer(kind)->get_endpoint_info()), expected)
                << "kind " << kind << " round " << round;
        }
    }
}

}  // namespace
}  // namespace rpc
}  // namespace kel
