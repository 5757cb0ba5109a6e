// The server's multicast glue: two server processes in a network namespace
// made for the test (unshare -rn, with a multicast route on lo). One
// broadcasts protobuf messages through Server::broadcast over multicast; the
// other receives them in its registered handlers, on the interface it was
// configured with.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/peer_process.h"
#include "support/scratch.h"

namespace {

// Lines "got <topic> <type> <text>" of the receiver's output.
std::vector<std::string> deliveries(const std::string& output, const std::string& topic) {
    std::vector<std::string> out;
    std::istringstream lines(output);
    std::string line;
    const std::string head = "got " + topic + " ";
    while (std::getline(lines, line)) {
        const auto at = line.find(head);
        if (at != std::string::npos) {
            out.push_back(line.substr(at + head.size()));
        }
    }
    return out;
}

TEST(ServerMulticast, BroadcastReachesTheSubscribedHandlersOfAnotherServer) {
    kel_test::Scratch scratch;
    const std::string helper = KEL_MULTICAST_SERVER;
    const int send_ms = 1000;
    const int rounds = send_ms / 50;
    // The receiver binds the group address and joins on lo; the sender
    // starts once the receiver has joined.
    const std::string script =
        "set -e; ip link set lo up; ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo; '" + helper +
        "' recv 239.255.77.2 30778 127.0.0.1 news 3500 > '" + scratch.path("recv.out") +
        "' 2>&1 & r=$!; sleep 0.5; '" + helper + "' send 239.255.77.2 30778 - news " + std::to_string(send_ms) +
        " > '" + scratch.path("send.out") + "' 2>&1 & s=$!; wait $s; wait $r";
    kel_test::PeerProcess ns({"/usr/bin/unshare", "-rn", "/bin/sh", "-c", script}, scratch.path("ns.log"));
    ASSERT_TRUE(ns.started());
    ASSERT_EQ(ns.wait(60000), 0) << "the namespace run failed (is unshare -rn permitted here?): " << ns.output()
                                 << scratch.read("recv.out") << scratch.read("send.out");
    const std::string recv_out = scratch.read("recv.out");
    const std::string send_out = scratch.read("send.out");
    ASSERT_NE(send_out.find("done send"), std::string::npos) << send_out;
    ASSERT_NE(recv_out.find("done recv"), std::string::npos) << recv_out;

    // Every message of the subscribed topic, decoded to its type, in order.
    const auto news = deliveries(recv_out, "news");
    ASSERT_EQ(news.size(), static_cast<size_t>(rounds)) << recv_out;
    for (int i = 0; i < rounds; ++i) {
        const std::string port = i == 0 ? std::string() : " port: " + std::to_string(i);
        EXPECT_EQ(news[static_cast<size_t>(i)], "kel.rpc.Endpoint ip: \"10.0.0.1\"" + port) << recv_out;
    }
    // Subscribed after start: it arrives from then on.
    EXPECT_EQ(deliveries(recv_out, "late").size(), static_cast<size_t>(rounds)) << recv_out;
    // Never subscribed (only under a group, which does nothing): nothing.
    EXPECT_TRUE(deliveries(recv_out, "quiet").empty()) << recv_out;
    // Endpoint pushes come from the name service over the bus only.
    EXPECT_TRUE(deliveries(recv_out, "topic.push.endpoint").empty()) << recv_out;
    EXPECT_NE(recv_out.find("dropped: not accepted over multicast"), std::string::npos) << recv_out;
}

}  // namespace
