// Two server processes on one machine: one broadcasts protobuf messages on a
// topic through Server::broadcast, the other receives them in its
// registered handler, over a python3-zmq bus. A python3-zmq subscriber reads
// what a server broadcasts from a shared message.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "bus_peer.h"
#include "rpc/global_conf.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/server.h"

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

TEST(ServerBroadcast, SharedMessageIsBroadcastAsTheMessageItPointsTo) {
    Scratch scratch;
    const std::string pull = tcp_endpoint(kel_test::free_port());
    const std::string pub = tcp_endpoint(kel_test::free_port());
    BusPeer broker(scratch, {"broker", pull, pub}, "broker");
    ASSERT_FALSE(broker.wait_event("ready").is_null());
    BusPeer sub(scratch, {"sub", pub, "shared.topic"}, "sub");
    ASSERT_FALSE(sub.wait_event("ready").is_null());

    kel::rpc::Server* server = kel::rpc::Server::instance("bus.shared");
    kel::rpc::GlobalConf conf;
    conf.rpc_pull_addr = pull;
    conf.rpc_pub_addr = pub;
    conf.wait_bus_start_time = 10;
    ASSERT_TRUE(server->start(&conf, true, false));

    auto endpoint = std::make_shared<kel::rpc::Endpoint>();
    endpoint->set_ip("10.0.0.7");
    endpoint->set_port(42);  // every byte of the encoding below 0x80
    const std::shared_ptr<google::protobuf::Message> message = endpoint;
    const std::shared_ptr<google::protobuf::Message> nothing;
    // The subscriber may join after the first messages: send until it reads one.
    nlohmann::json got;
    ASSERT_TRUE(eventually([&] {
        server->broadcast("shared.topic", "sfx", nothing, "kw", false, false);
        server->broadcast("shared.topic", "sfx", message, "kw", false, false);
        got = sub.wait_event("got", 100);
        return !got.is_null();
    }, 20000)) << sub.raw_output();
    EXPECT_EQ(got["key"], "shared.topic.sfx");
    EXPECT_EQ(got["props"]["msgtype"], "P");
    EXPECT_EQ(got["props"]["kw"], "kw");
    EXPECT_EQ(got["props"]["from"], "bus.shared");
    // The typed-message encoding of the message pointed to.
    EXPECT_EQ(got["body"].get<std::string>(),
              std::string(kel::rpc::packer::protobuf_encode(*endpoint)));
    server->exit();
}

}  // namespace
