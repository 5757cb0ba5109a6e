/*
 * Checks the exact warning and fatal log lines the route policies write. Each test makes a
 * selector or balancer fail or fall back in one specific way, then counts the lines at one level
 * that carry the expected text.
 */
#include <gtest/gtest.h>

#include "rpc/route_policy/consistent_hashing_load_balancer.h"
#include "rpc/route_policy/route_selector.h"
#include "rpc/testing/log_capture.h"
#include "test_nodes.h"

namespace kel {
namespace rpc {
namespace {

using kel_test::RpcLogCapture;
using testing::make_node;

class RoutePolicyLogTest : public ::testing::Test {
protected:
    // The capture is one shared instance, so clearing it here keeps lines from earlier tests out
    // of each count.
    void SetUp() override { RpcLogCapture::instance().clear(); }
    RpcLogCapture& log() { return RpcLogCapture::instance(); }
};

TEST_F(RoutePolicyLogTest, ConsistentKindWithoutKeyWarnsOfTheFallback) {
    RouteSelector selector(kLoadBalanceRoundRobin);
    selector.add(make_node(1));
    Option option;
    option.set_load_balance(kLoadBalanceConsistentHash);
    Endpoint out;
    // The consistent kind is named with no channel key, so the call still succeeds through the
    // round-robin default and leaves exactly one warning.
    ASSERT_TRUE(selector.select(option, &out));
    EXPECT_EQ(log().find(util::logger::kWarning,
                         "load balancer changes from consistent_hash to round_robin, because "
                         "channel_key is empty")
                  .size(),
              1u);
}

TEST_F(RoutePolicyLogTest, MissingTypeRingWarnsWithTheTypeAndService) {
    ConsistentHashingLoadBalancer balancer(true);
    balancer.set_service_name("demo.service");
    ASSERT_TRUE(balancer.add(make_node(1, 1, 6)));
    Option option;
    option.set_channel_key("k");
    option.set_service_type(6);
    Endpoint out;
    // The select fails for service type 6, and the warning must name both that type and the
    // service name set above.
    EXPECT_FALSE(balancer.select(option, &out));
    EXPECT_EQ(log().find(util::logger::kWarning, "select type failed: 6, service_name: demo.service")
                  .size(),
              1u);
}

TEST_F(RoutePolicyLogTest, OversizedServiceTypeIsLoggedAtFatalLevel) {
    ConsistentHashingLoadBalancer balancer(true);
    balancer.set_service_name("demo.service");
    // (1 << 30) | 1 is 1073741825, the number the fatal line must print; the add is rejected, not
    // just logged.
    EXPECT_FALSE(balancer.add(make_node(1, 1, (1 << 30) | 1)));
    EXPECT_EQ(log().find(util::logger::kFatal,
                         "consistent_lb service_name: demo.service, service_type: 1073741825")
                  .size(),
              1u);
}

}  // namespace
}  // namespace rpc
}  // namespace kel
