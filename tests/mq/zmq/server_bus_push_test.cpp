// The server's routing of received bus messages (the handler it gives the
// bus), called directly with the properties a bus message would carry.

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "mq/zmq/ext/zmsg_bus.h"
#include "rpc/protocol/name_service.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/server.h"

namespace {

// Calls the server's bus message router on_bus_push directly with hand-built properties, then uses
// counters in registered push handlers to see which calls reach a handler. topic_property builds a
// MsgProperty that sets only the sender name and the packet type, the two things these cases vary.
// The single test registers handlers on the process-wide server. It then feeds encoded ServiceInfo
// and Endpoint bytes under different senders, topics and packet types. It checks the handler
// counts and the return codes: 0 for a known topic, -2 for an unknown one.
kel::mq::MsgProperty topic_property(const std::string& from, kel::mq::PacketType type) {
    kel::mq::MsgProperty p;
    p.from = from;
    p.type = type;
    return p;
}

TEST(ServerBusPush, EndpointPushesComeOnlyFromTheNameServiceAndOnlyAsEndpointRecords) {
    kel::rpc::Server* server = kel::rpc::Server::get_instance();
    ASSERT_NE(server, nullptr);
    std::atomic<int> endpoint_pushes{0};
    std::atomic<int> topic_messages{0};
    server->register_push_handler("topic.push.endpoint",
                                  [&](std::shared_ptr<google::protobuf::Message>) { ++endpoint_pushes; });
    server->register_push_handler("plain.topic",
                                  [&](std::shared_ptr<google::protobuf::Message>) { ++topic_messages; });
    kel::rpc::name_service::ServiceInfo info;
    const std::string info_bytes = kel::rpc::packer::protobuf_encode(info);
    kel::rpc::Endpoint endpoint;
    endpoint.set_ip("10.0.0.9");
    const std::string endpoint_bytes = kel::rpc::packer::protobuf_encode(endpoint);

    // Each row gives a topic, a sender, the encoded body, and how many times the endpoint handler
    // should run for that call.
    struct Case {
        std::string topic;
        std::string from;
        const std::string* bytes;
        int endpoint_pushes;
    };
    // Row one fails on the sender and row two on the body type; only ServiceInfo bytes from
    // "rpc.name_service" reach the endpoint handler.
    const Case cases[] = {
        {"topic.push.endpoint", "intruder", &info_bytes, 0},
        {"topic.push.endpoint", "rpc.name_service", &endpoint_bytes, 0},
        {"topic.push.endpoint", "rpc.name_service", &info_bytes, 1},
    };
    for (const Case& c : cases) {
        // Reset for each row so the expectation counts only that row's call.
        endpoint_pushes = 0;
        server->on_bus_push(c.topic, topic_property(c.from, kel::mq::kPacketP), c.bytes->data(),
                            static_cast<int>(c.bytes->size()));
        EXPECT_EQ(endpoint_pushes.load(), c.endpoint_pushes) << c.from;
    }
    EXPECT_EQ(server->on_bus_push("plain.topic", topic_property("anyone", kel::mq::kPacketP),
                                  endpoint_bytes.data(), static_cast<int>(endpoint_bytes.size())),
              0);
    // The plain topic accepts any sender and any message type, so its handler ran once.
    EXPECT_EQ(topic_messages.load(), 1);
    EXPECT_EQ(server->on_bus_push("unknown.topic", topic_property("anyone", kel::mq::kPacketP),
                                  endpoint_bytes.data(), static_cast<int>(endpoint_bytes.size())),
              -2);
    EXPECT_EQ(server->on_bus_push("plain.topic", topic_property("anyone", kel::mq::kPacketB),
                                  endpoint_bytes.data(), static_cast<int>(endpoint_bytes.size())),
              0);
    // Still 1: a B packet on a known topic returns 0 but is not handed to the handler.
    EXPECT_EQ(topic_messages.load(), 1);
    // A stub document with no stub added.
    EXPECT_EQ(server->on_bus_push("svc", topic_property("anyone", kel::mq::kPacketOther), "{}", 2), 0);
}

}  // namespace
