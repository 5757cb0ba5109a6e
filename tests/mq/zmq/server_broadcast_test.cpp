// Two server processes on one machine: one broadcasts protobuf messages on a
// topic through Server::broadcast, the other receives them in its
// registered handler, over a python3-zmq bus.

#include <string>

#include <gtest/gtest.h>

#include "bus_peer.h"

namespace {

using kel_test::BusPeer;
using kel_test::eventually;
using kel_test::PeerProcess;
using kel_test::Scratch;
using kel_test::tcp_endpoint;

TEST(ServerBroadcast, ReceiverHandlerGetsTheSendersMessagesOverTheBus) {
    Scratch scratch;
    const std::string pull = tcp_endpoint(kel_test::free_port());
    const std::string pub = tcp_endpoint(kel_test::free_port());
    BusPeer broker(scratch, {"broker", pull, pub}, "broker");
    ASSERT_FALSE(broker.wait_event("ready").is_null());
    PeerProcess receiver({KEL_BUS_SERVER, "recv", pull, pub, "demo.topic"}, scratch.path("recv.out"));
    ASSERT_TRUE(eventually([&] { return receiver.output().find("started\n") != std::string::npos; }))
        << receiver.output();
    PeerProcess sender({KEL_BUS_SERVER, "send", pull, pub, "demo.topic"}, scratch.path("send.out"));
    ASSERT_TRUE(eventually([&] {
        return receiver.output().find("got kel.rpc.Endpoint ip: \"10.0.0.1\"") != std::string::npos;
    }, 20000)) << receiver.output();
    // Endpoint pushes from a sender that is not the name service, and of a
    // type that is not the endpoint record, never reach the handler.
    EXPECT_TRUE(eventually([&] {
        return receiver.output().find("dropped: not the name service") != std::string::npos;
    }));
    EXPECT_EQ(receiver.output().find("endpoint-push"), std::string::npos);
}

}  // namespace
