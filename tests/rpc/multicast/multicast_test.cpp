// UDP multicast of topic messages: the datagram format, and two member
// processes in a network namespace made for the test (unshare -rn, with a
// multicast route on lo), so no datagram leaves it.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/multicast/multicast.h"
#include "rpc/multicast/multicast_raw.pb.h"
#include "rpc/multicast/raw_data.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/scratch.h"

namespace {

using kel::rpc::multicast::MulticastMeta;
using kel::rpc::multicast::pack_raw_data;
using kel::rpc::multicast::unpack_raw_data;

// Each int is narrowed to a char, so values above 127 such as 0xFF are stored as their low byte;
// the tests use this to spell datagrams byte by byte.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// A meta carrying only a topic name is packed with the payload "abc", and the whole datagram is
// compared byte for byte before it is unpacked again.
TEST(MulticastDatagram, TopicAndPayloadAreWrittenInTheDatagramLayout) {
    MulticastMeta meta;
    meta.set_topic_name("t");
    const std::string datagram = pack_raw_data(&meta, "abc");
    EXPECT_EQ(datagram, bytes({0x0F, 0x0F, 0, 0, 0, 0x03, 0, 0, 0, 0x12, 0x01, 0x74, 0x61, 0x62, 0x63}));

    // Two extra bytes follow the datagram, yet unpacking still succeeds and reports total_len 15.
    // Bytes past the declared total are therefore not part of the payload, which comes out as
    // "abc" alone.
    auto raw = unpack_raw_data(datagram + "xy");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->total_len, 15u);
    EXPECT_EQ(raw->meta_len, 3u);
    EXPECT_EQ(std::string(raw->meta.get(), 3), bytes({0x12, 0x01, 0x74}));
    EXPECT_EQ(std::string(raw->data.get(), raw->data_len()), "abc");
    // A datagram one byte shorter than its declared total_len does not unpack.
    EXPECT_FALSE(unpack_raw_data(datagram.substr(0, datagram.size() - 1)));

    // No meta: nothing between the header and the payload.
    EXPECT_EQ(pack_raw_data(nullptr, ""), bytes({0x0F, 0x09, 0, 0, 0, 0, 0, 0, 0}));
}

// Each case is a datagram that unpack_raw_data must reject. When a warning text is given, the
// captured log must contain it. With a null warning only the rejection is checked and the log is
// not looked at.
TEST(MulticastDatagram, MalformedDatagramsAreRefused) {
    auto& log = kel_test::LogCapture::instance();
    log.clear();
    struct Case {
        const char* name;
        std::string datagram;
        const char* warning;  // null: refused silently
    };
    // The header declares a total smaller than the header itself. The string is padded to 20
    // bytes, so the datagram is long enough to read and is refused only because of that declared
    // total.
    std::string short_total = bytes({0x0F, 5, 0, 0, 0, 0, 0, 0, 0});
    short_total.resize(20, 'z');
    const Case cases[] = {
        {"eight bytes", bytes({0x0F, 8, 0, 0, 0, 0, 0, 0}), nullptr},
        {"begin 0x10", bytes({0x10, 9, 0, 0, 0, 0, 0, 0, 0}), "(10)"},
        {"begin 0xFF", bytes({0xFF, 9, 0, 0, 0, 0, 0, 0, 0}), "(ffffffff)"},
        {"total past the end", bytes({0x0F, 40, 0, 0, 0, 0, 0, 0, 0, 1}), nullptr},
        {"total below the header", short_total, "meta_len(0) is rather than total_len(5)"},
        {"meta past the total", bytes({0x0F, 10, 0, 0, 0, 2, 0, 0, 0, 1}), "meta_len(2) is rather than total_len(10)"},
    };
    // The log is cleared before each case, so a warning found can only come from that case's
    // unpack.
    for (const Case& c : cases) {
        log.clear();
        EXPECT_FALSE(unpack_raw_data(c.datagram)) << c.name;
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(c.warning)) << c.name;
        }
    }
    // A nine-byte datagram with no meta and no payload is accepted with meta_len 0 and data_len 0.
    // That is one byte more than the refused eight-byte case, so the refusals above are not merely
    // about size.
    auto empty = unpack_raw_data(bytes({0x0F, 9, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->meta_len, 0u);
    EXPECT_EQ(empty->data_len(), 0u);
}

// Datagrams are fed straight into on_handle_msg with no socket, which tests the topic filter
// alone. Only "news" is delivered. "newsy" shares its prefix but is not delivered, nor is the
// unsubscribed "sports". Subscribing "" does not let the empty-meta datagram through either.
TEST(MulticastReceiver, DeliversSubscribedTopicsOnly) {
    auto pump = std::make_shared<kel::net::service_pump>(1, true);
    kel::rpc::Multicast multicast(pump);
    std::vector<std::string> got;
    multicast.register_cb([&](const std::string& topic, const std::string& suffix, const std::string& keywords,
                              const char* data, unsigned len) {
        got.push_back(topic + "|" + suffix + "|" + keywords + "|" + std::string(data, len));
        return 0;
    });
    multicast.subscribe("news");
    multicast.subscribe("");
    const asio::ip::udp::endpoint from(asio::ip::make_address("10.1.2.3"), 4000);
    // Every datagram sent here carries suffix "s" and keywords "k", so a delivery is recorded as
    // "topic|s|k|payload", for example "news|s|k|one".
    auto send = [&](const std::string& topic, const std::string& payload) {
        MulticastMeta meta;
        meta.set_topic_name(topic);
        meta.set_topic_suffix("s");
        meta.set_keywords("k");
        const std::string datagram = pack_raw_data(&meta, payload);
        multicast.on_handle_msg(from, datagram.data(), static_cast<unsigned>(datagram.size()));
    };
    send("news", "one");
    send("newsy", "two");
    send("sports", "three");
    const std::string empty_meta = pack_raw_data(nullptr, "four");
    multicast.on_handle_msg(from, empty_meta.data(), static_cast<unsigned>(empty_meta.size()));
    // After unsubscribe, "five" on news is not delivered, which leaves the first message as the
    // only expected entry.
    multicast.unsubscribe("news");
    send("news", "five");
    EXPECT_EQ(got, (std::vector<std::string>{"news|s|k|one"}));
    // multicast_packet fails because init_sender was never called on this object.
    EXPECT_FALSE(multicast.multicast_packet("no sender"));
}

// With no interface, the receiver binds the any address on the port. With an interface address it
// binds the group address itself. An unparsable group, the interface "eth0", and an unresolvable
// sender group each make init fail.
TEST(MulticastReceiver, BindsTheGroupAddressWhenAnInterfaceIsConfigured) {
    auto pump = std::make_shared<kel::net::service_pump>(1, true);
    kel::rpc::Multicast any(pump);
    ASSERT_TRUE(any.init_receiver("239.255.1.2", 30555, ""));
    EXPECT_EQ(any.receiver()->get_local_addr(),
              asio::ip::udp::endpoint(asio::ip::address_v4::any(), 30555));
    kel::rpc::Multicast one(pump);
    ASSERT_TRUE(one.init_receiver("239.255.1.2", 30555, "127.0.0.1"));
    EXPECT_EQ(one.receiver()->get_local_addr(),
              asio::ip::udp::endpoint(asio::ip::make_address("239.255.1.2"), 30555));
    EXPECT_FALSE(one.init_receiver("not-an-address", 30555, ""));
    EXPECT_FALSE(one.init_receiver("239.255.1.2", 30555, "eth0"));
    EXPECT_FALSE(one.init_sender("nowhere", 30555));
}

// Lines "recv <topic> <suffix> <keywords> <payload>" of one member's output.
std::multiset<std::string> received(const std::string& output) {
    // A multiset keeps duplicates, so a message delivered twice raises the counts and the size
    // checked below, while arrival order is ignored.
    std::multiset<std::string> out;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Log lines of the framework share the output (with colour codes).
        const auto at = line.find("recv ");
        if (at != std::string::npos) {
            // at + 5 skips "recv " and drops whatever text precedes it on the line.
            out.insert(line.substr(at + 5));
        }
    }
    return out;
}

// Matches part anywhere in a line, not only at its start; "A:" therefore counts every line holding
// A's payload.
std::size_t count_with(const std::multiset<std::string>& lines, const std::string& part) {
    std::size_t n = 0;
    for (const auto& line : lines) {
        n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST(MulticastGroup, TwoMembersInANamespaceReceiveTheTopicsTheySubscribed) {
    kel_test::Scratch scratch;
    const std::string peer = KEL_MULTICAST_PEER;
    // Each peer sends each of its SENT topics once per round, so each topic a peer subscribes from
    // the other should appear exactly rounds times.
    const int rounds = 10;
    // A listens on every interface; B binds the group address and joins on lo.
    const std::string script =
        "set -e; ip link set lo up; ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo; "
        "'" + peer + "' A 239.255.77.1 30777 - news,shared shared,sports " + std::to_string(rounds) + " > '" +
        scratch.path("a.out") + "' 2>&1 & a=$!; "
        "'" + peer + "' B 239.255.77.1 30777 127.0.0.1 sports,shared news,weather,shared " + std::to_string(rounds) +
        " > '" + scratch.path("b.out") + "' 2>&1 & b=$!; "
        "wait $a; wait $b";
    kel_test::PeerProcess ns({"/usr/bin/unshare", "-rn", "/bin/sh", "-c", script}, scratch.path("ns.log"));
    ASSERT_TRUE(ns.started());
    // On failure the message carries the namespace log and both outputs, because unshare being
    // refused ends the run the same way.
    ASSERT_EQ(ns.wait(30000), 0) << "the namespace run failed (is unshare -rn permitted here?): " << ns.output()
                                 << scratch.read("a.out") << scratch.read("b.out");
    const std::string a_out = scratch.read("a.out");
    const std::string b_out = scratch.read("b.out");
    // A peer prints "done" only after printing all its received lines, so both lines show each
    // output is complete.
    ASSERT_NE(a_out.find("done A"), std::string::npos) << a_out;
    ASSERT_NE(b_out.find("done B"), std::string::npos) << b_out;
    const auto a = received(a_out);
    const auto b = received(b_out);

    // A: B's news and shared messages, nothing else, never its own.
    EXPECT_EQ(count_with(a, "news sfx kw B:news:"), static_cast<std::size_t>(rounds)) << a_out;
    EXPECT_EQ(count_with(a, "shared sfx kw B:shared:"), static_cast<std::size_t>(rounds)) << a_out;
    EXPECT_EQ(count_with(a, "A:"), 0u) << a_out;
    EXPECT_EQ(count_with(a, "weather"), 0u) << a_out;
    EXPECT_EQ(a.size(), static_cast<std::size_t>(2 * rounds)) << a_out;
    // B: A's sports and shared messages, nothing else, never its own.
    EXPECT_EQ(count_with(b, "sports sfx kw A:sports:"), static_cast<std::size_t>(rounds)) << b_out;
    EXPECT_EQ(count_with(b, "shared sfx kw A:shared:"), static_cast<std::size_t>(rounds)) << b_out;
    EXPECT_EQ(count_with(b, "B:"), 0u) << b_out;
    EXPECT_EQ(b.size(), static_cast<std::size_t>(2 * rounds)) << b_out;
}

}  // namespace
