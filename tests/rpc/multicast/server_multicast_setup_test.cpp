// The server's multicast set-up rules and the Kafka entry points of a build
// without a Kafka client. Each case runs in a fresh process: the server is
// one per process.

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "rpc/protocol/rpc.pb.h"
#include "rpc/server.h"
#include "support/log_capture.h"

namespace {

using kel::rpc::Server;
using kel_test::LogCapture;

// The body runs in a child process through EXPECT_EXIT. The child exits with 1 if any expectation
// failed, so failures inside the body fail the parent test. The threadsafe style re-runs the test
// binary for the child, which gives each case its own Server instance.
template <typename F>
void in_fresh_process(F&& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((body(), std::exit(::testing::Test::HasFailure() ? 1 : 0)), ::testing::ExitedWithCode(0), "");
}

// Calling set_multicast_server before the service pump has threads aborts with this message. The
// death test keeps that abort in a child process.
TEST(ServerMulticastSetup, NeedsThePumpThreadsFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Server::instance("mc.early")->set_multicast_server("239.255.1.4", 30602, 2),
                 "you must first call set_io_thread or start!");
}

// broadcast with the multicast flag true and no multicast server set logs the udp warning. With
// the flag false it logs the zmq warning. Neither call aborts, since the child must exit with 0.
TEST(ServerMulticastSetup, BroadcastWithoutTheChosenChannelOnlyWarns) {
    in_fresh_process([] {
        auto& log = LogCapture::instance();
        Server* server = Server::instance("mc.none");
        kel::rpc::Endpoint endpoint;
        server->broadcast("t", "", endpoint, "", true, false);
        EXPECT_TRUE(log.contains("multicast: t is failed, because udp is not inited"));
        server->broadcast("u", "", endpoint, "", false, false);
        EXPECT_TRUE(log.contains("broadcast: u is failed, because zmq is not inited"));
    });
}

// In a build without Kafka, produce returns false and empty broker lists only log. A non-empty
// broker list throws logic_error from both setters. on_consume only has to return, so that the
// child reaches exit 0.
TEST(ServerMulticastSetup, KafkaEntryPointsRefuseWithoutAClient) {
    in_fresh_process([] {
        auto& log = LogCapture::instance();
        Server* server = Server::instance("mc.kafka");
        EXPECT_FALSE(server->produce("t", "", "", std::make_shared<kel::rpc::Endpoint>(), 0, nullptr, nullptr));
        EXPECT_TRUE(log.contains("produce tis failed. because kafka is not installed"));

        server->set_kafka_producer("", "", "", false);
        EXPECT_TRUE(log.contains("set kafka producer failed, because broker_list is empty"));
        server->set_kafka_consumer("", "", "", "", false);
        EXPECT_TRUE(log.contains("set kafka consumer failed, because broker_list is empty"));
        try {
            server->set_kafka_producer("127.0.0.1:9092", "", "", false);
            ADD_FAILURE() << "a broker list was accepted";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "please install kafka first");
        }
        EXPECT_THROW(server->set_kafka_consumer("127.0.0.1:9092", "", "", "", false), std::logic_error);
        server->on_consume("t", 0, 0, nullptr, "x", 1);
    });
}

}  // namespace
