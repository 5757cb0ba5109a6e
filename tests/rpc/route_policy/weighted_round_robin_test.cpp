/*
 * Tests WeightedRoundRobinLoadBalancer. The balancer walks a space as wide as the total weight,
 * using a prime stride that is coprime with that total and chosen from a fixed table. Each node it
 * lands on is served up to its weight, and the walk state carries the quota left over. The tests
 * pin the stride table and the stride choice, show that each full cycle of total weight serves
 * every node by its weight, and check that filtering by call protocol and service type still finds
 * the one passing node or returns false. They also check that zero-weight and excluded nodes never
 * make the walk run forever.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <vector>

#include "rpc/route_policy/weighted_round_robin_load_balancer.h"
#include "test_nodes.h"

namespace kel {
namespace rpc {
namespace {

using testing::make_node;
using testing::option_with;
using Wrr = WeightedRoundRobinLoadBalancer;

std::vector<int> select_ports(Wrr& balancer, const Option& option, int count) {
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) {
        ServiceNode node;
        // -1 marks a select that returned false, so failures show up in the compared vectors.
        ports.push_back(balancer.select(option, &node) ? node.endpoint.port() : -1);
    }
    return ports;
}

TEST(WeightedRoundRobinTest, StrideTable) {
    const auto& primes = Wrr::prime_strides();
    // The table has 60 primes, ascending from 2.
    ASSERT_EQ(primes.size(), 60u);
    EXPECT_EQ(primes.front(), 2u);
    EXPECT_EQ(primes.back(), 9529418671u);
    EXPECT_TRUE(std::is_sorted(primes.begin(), primes.end()));
}

TEST(WeightedRoundRobinTest, StrideCases) {
    // get_stride takes the total weight and the node count. The case comments give the key each
    // one derives, for example total 30 over count 1 gives key 30. The prime chosen for that key
    // is 47, which is above the total, so the stride is 47 mod 30 = 17.
    struct Case {
        uint64_t total;
        uint64_t count;
        uint64_t stride;
    };
    const Case cases[] = {
        {1, 1, 1},            // total 1: stride 1
        {1, 5, 1},
        {4, 2, 3},            // key 2; 2 shares a factor with 4, 3 does not
        {2, 2, 1},            // key 1; 3 is coprime with 2 and above it: 3 mod 2
        {10, 3, 3},           // key 3
        {9, 2, 5},            // key 4
        {30, 2, 17},          // key 15
        {22, 2, 17},          // key 11 shares a factor with 22
        {30, 1, 17},          // key 30 -> 47, above the total: 47 mod 30
        {100, 1, 7},          // key 100 -> 107 mod 100
        {(1ULL << 32) + 7, 1, 17},  // key cut to 7 -> 11, which divides the total
        {(1ULL << 32) + 1, 1, 2},   // key cut to 1 -> 2
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Wrr::get_stride(c.total, c.count), c.stride)
            << "total " << c.total << " count " << c.count;
    }
}

TEST(WeightedRoundRobinTest, WeightsOneAndThreeFromPositionZero) {
    Wrr balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1, 1)));  // A
    ASSERT_TRUE(balancer.add(make_node(2, 3)));  // B
    balancer.set_start_position(0);
    // Weights 1 and 3 give total 4 and stride 3. The output repeats every four picks, with port 1
    // once and port 2 three times.
    EXPECT_EQ(select_ports(balancer, Option(), 8), (std::vector<int>{2, 2, 1, 2, 2, 2, 1, 2}));
    EXPECT_EQ(balancer.total_weight(), 4u);
    EXPECT_EQ(balancer.stride(), 3u);
}

TEST(WeightedRoundRobinTest, EveryCycleOfTotalWeightServesEachNodeByItsWeight) {
    const std::vector<uint32_t> weights = {1, 2, 3, 4, 7};
    const uint64_t total = std::accumulate(weights.begin(), weights.end(), uint64_t{0});
    // Every start position from 0 to 4 is tried, with total 17 over five nodes.
    for (uint64_t start = 0; start < weights.size(); ++start) {
        Wrr balancer(true);
        for (size_t i = 0; i < weights.size(); ++i) {
            ASSERT_TRUE(balancer.add(make_node(static_cast<int>(i), weights[i])));
        }
        balancer.set_start_position(start);
        // Three consecutive cycles must each serve node i exactly weights[i] times, so the split
        // has to hold over every cycle, not just on average.
        for (int cycle = 0; cycle < 3; ++cycle) {
            std::map<int, uint32_t> served;
            for (int port : select_ports(balancer, Option(), static_cast<int>(total))) {
                ++served[port];
            }
            for (size_t i = 0; i < weights.size(); ++i) {
                EXPECT_EQ(served[static_cast<int>(i)], weights[i])
                    << "start " << start << " cycle " << cycle << " node " << i;
            }
        }
    }
}

TEST(WeightedRoundRobinTest, DrawnStartStillServesByWeight) {
    Wrr balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1, 2)));
    ASSERT_TRUE(balancer.add(make_node(2, 5)));
    std::map<int, int> served;
    // With no start set, the start position is chosen by the balancer. 70 is ten cycles of total
    // 7, so the split must be exactly 20 and 50.
    for (int port : select_ports(balancer, Option(), 70)) {
        ++served[port];
    }
    EXPECT_EQ(served[1], 20);
    EXPECT_EQ(served[2], 50);
}

TEST(WeightedRoundRobinTest, ListChangesRecomputeTheStride) {
    Wrr balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1, 1)));
    ASSERT_TRUE(balancer.add(make_node(2, 3)));
    balancer.set_start_position(0);
    ServiceNode node;
    ASSERT_TRUE(balancer.select(Option(), &node));
    EXPECT_EQ(balancer.stride(), 3u);

    ASSERT_TRUE(balancer.add(make_node(3, 6)));  // total 10 over 3: key 3 -> 3
    EXPECT_EQ(balancer.total_weight(), 10u);
    ASSERT_TRUE(balancer.add(make_node(4, 20)));  // total 30 over 4: key 7 -> 11
    ASSERT_TRUE(balancer.select(Option(), &node));
    EXPECT_EQ(balancer.stride(), 11u);

    // The weight given to remove is ignored; the stored weight 20 leaves the total, so 30 becomes
    // 10.
    ASSERT_TRUE(balancer.remove(make_node(4, 999)));  // the stored weight leaves the total
    EXPECT_EQ(balancer.total_weight(), 10u);
    ASSERT_TRUE(balancer.select(Option(), &node));
    EXPECT_EQ(balancer.stride(), 3u);
}

TEST(WeightedRoundRobinTest, ListChangesIgnoreTheInitedFlag) {
    Wrr balancer(false);
    // A balancer built with false still accepts list changes.
    EXPECT_TRUE(balancer.add(make_node(1, 2)));
    // The endpoint is already present, so the new weight 5 is not added.
    EXPECT_FALSE(balancer.add(make_node(1, 5)));
    EXPECT_EQ(balancer.total_weight(), 2u);
    EXPECT_TRUE(balancer.remove(make_node(1)));
    EXPECT_EQ(balancer.total_weight(), 0u);
}

TEST(WeightedRoundRobinTest, ZeroWeightCountsOneButIsNotServedWhileOthersPass) {
    Wrr balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1, 0)));
    ASSERT_TRUE(balancer.add(make_node(2, 3)));
    ASSERT_TRUE(balancer.add(make_node(3, 1)));
    // Zero weight is counted as 1, so 1 + 3 + 1 = 5.
    EXPECT_EQ(balancer.total_weight(), 5u);
    for (int port : select_ports(balancer, Option(), 50)) {
        EXPECT_NE(port, 1);
    }
    ASSERT_TRUE(balancer.remove(make_node(1)));
    EXPECT_EQ(balancer.total_weight(), 4u);
}

TEST(WeightedRoundRobinTest, OnlyZeroWeightNodesAreStillServedInTurn) {
    Wrr balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1, 0)));
    ASSERT_TRUE(balancer.add(make_node(2, 0)));
    ASSERT_TRUE(balancer.add(make_node(3, 0)));
    balancer.set_start_position(0);
    // With all weights zero, each counts as 1, so the nodes are served in list order from position
    // 0.
    EXPECT_EQ(select_ports(balancer, Option(), 6), (std::vector<int>{1, 2, 3, 1, 2, 3}));
}

TEST(WeightedRoundRobinTest, ZeroWeightNodeServesWhenTheWeightedOnesAreFiltered) {
    Wrr balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1, 5, 0, kProtocolHttp)));
    ASSERT_TRUE(balancer.add(make_node(2, 0, 0, kProtocolDefault)));
    ASSERT_TRUE(balancer.add(make_node(3, 4, 0, kProtocolHttp)));
    const Option framework = option_with(kCallProtocolDefault, 0);
    // Only port 2 uses the default protocol, so a default-protocol call is served by the
    // zero-weight node.
    for (int port : select_ports(balancer, framework, 5)) {
        EXPECT_EQ(port, 2);
    }
    // Nothing passes at all: false, no endless walk.
    EXPECT_EQ(select_ports(balancer, option_with(kCallProtocolGrpc, 0), 2),
              (std::vector<int>{-1, -1}));
    // The weighted nodes keep serving calls they pass.
    for (int port : select_ports(balancer, option_with(kCallProtocolHttp, 0), 9)) {
        EXPECT_TRUE(port == 1 || port == 3) << port;
    }
}

// Four start positions, but service type 2 is held only by port 3; every walk must end there.
TEST(WeightedRoundRobinTest, FilterPassedByOneNodeFindsIt) {
    for (uint64_t start = 0; start < 4; ++start) {
        Wrr balancer(true);
        ASSERT_TRUE(balancer.add(make_node(1, 4, 1)));
        ASSERT_TRUE(balancer.add(make_node(2, 9, 1)));
        ASSERT_TRUE(balancer.add(make_node(3, 2, 2)));
        ASSERT_TRUE(balancer.add(make_node(4, 6, 1)));
        balancer.set_start_position(start);
        EXPECT_EQ(select_ports(balancer, option_with(kCallProtocolNoLimit, 2), 5),
                  (std::vector<int>{3, 3, 3, 3, 3}))
            << "start " << start;
    }
}

TEST(WeightedRoundRobinTest, ServedNodeCarriesItsOwnServiceType) {
    // A node served from its quota is filtered with its own service type.
    Wrr balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1, 1, 1)));
    ASSERT_TRUE(balancer.add(make_node(2, 10, 4)));
    balancer.set_start_position(0);
    ServiceNode node;
    ASSERT_TRUE(balancer.select(Option(), &node));
    // The walk from position 0 leaves quota on node 2, so that node is served first.
    ASSERT_EQ(node.endpoint.port(), 2);  // quota left on node 2
    EXPECT_EQ(node.service_type, 4);
    for (int port : select_ports(balancer, option_with(kCallProtocolNoLimit, 1), 4)) {
        EXPECT_EQ(port, 1);
    }
}

TEST(WeightedRoundRobinTest, SingleNodeIsDecidedByTheFilterAlone) {
    Wrr balancer(true);
    ASSERT_TRUE(balancer.add(make_node(1, 7, 2)));
    ServiceNode node;
    ASSERT_TRUE(balancer.select(Option(), &node));
    EXPECT_EQ(node.endpoint.port(), 1);
    // A single node that fails the filter gives false straight away.
    EXPECT_FALSE(balancer.select(option_with(kCallProtocolNoLimit, 4), &node));
    EXPECT_EQ(balancer.stride(), 0u);  // no walk ran
    // A balancer with no nodes refuses any select.
    EXPECT_FALSE(Wrr(true).select(Option(), &node));
}

TEST(WeightedRoundRobinTest, WalkEndsWhenOnlyExcludedOrWeightlessNodesRemain) {
    const std::vector<ServiceNode> nodes = {make_node(1, 0), make_node(2, 4), make_node(3, 0)};
    // The only weighted node is excluded, and the rest have weight zero, so the walk must give up
    // instead of looping.
    Wrr::EndpointSet excluded = {nodes[1].endpoint};
    Wrr::WalkState state;
    state.stride = 3;
    ServiceNode out;
    EXPECT_FALSE(Wrr::get_server_in_next_stride(nodes, excluded, &state, &out));

    excluded.clear();
    state = Wrr::WalkState();
    state.stride = 3;
    ASSERT_TRUE(Wrr::get_server_in_next_stride(nodes, excluded, &state, &out));
    EXPECT_EQ(out.endpoint.port(), 2);
    // Node 2 is served from a weight of 4, and the state keeps 1 as the quota left over for the
    // next call.
    EXPECT_EQ(state.remain.weight, 1u);
}

}  // namespace
}  // namespace rpc
}  // namespace kel
