// Every socket thread of the bus against a python3-zmq peer that reads and
// writes the bus message with its own code.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_peer.h"
#include "mq/zmq/ext/proto_pub.h"
#include "mq/zmq/ext/proto_dealer.h"
#include "mq/zmq/ext/proto_pull_pub.h"
#include "mq/zmq/ext/proto_router.h"
#include "mq/zmq/ext/proto_push.h"
#include "mq/zmq/ext/proto_sub.h"
#include "mq/zmq/ext/zmonitor.h"

namespace {

using kel::mq::MsgProperty;
using kel_test::BusPeer;
using kel_test::eventually;
using kel_test::Scratch;
using kel_test::tcp_endpoint;

// Runs each socket-thread class of the bus (subscriber, publisher, push, pull-publisher, dealer,
// router) and the socket monitor against a python3-zmq peer started through BusPeer, checking the
// wire format in both directions. Received collects what a message handler is given. It holds
// everything under one mutex because handlers run on the socket thread while the test thread polls
// count() and then reads the vectors. Connection and subscription timing across processes is not
// fixed, so tests wait with eventually() instead of fixed sleeps. Publishing tests resend in a
// loop until the peer reports a message.
struct Received {
    std::mutex mutex;
    std::vector<std::string> keys;
    std::vector<std::string> bodies;
    std::vector<MsgProperty> props;

    // Copies exactly len bytes, so bodies with zero bytes are kept whole; the returned 0 is the
    // handler's result to the socket thread.
    int add(const std::string& key, MsgProperty&& p, const char* body, int len) {
        std::lock_guard<std::mutex> lock(mutex);
        keys.push_back(key);
        bodies.emplace_back(body, static_cast<size_t>(len));
        props.push_back(std::move(p));
        return 0;
    }
    // Locked because the test thread polls this while the socket thread may be inside add.
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return keys.size();
    }
};

TEST(BusSubscriber, ReceivesCompleteMessagesOfSubscribedTopicsFromPeerPublisher) {
    Scratch scratch;
    const std::string ep = tcp_endpoint(kel_test::free_port());
    BusPeer peer(scratch, {"pub", ep});
    ASSERT_TRUE(peer.started());
    zmq::context_t ctx;
    Received got;
    {
        // Scoped so the subscriber and its thread are destroyed before the checks below read got,
        // so no handler call can change it during the loop.
        kel::mq::CProtoSub sub(&ctx, ep.c_str());
        sub.subscribe("t");
        sub.subscribe("gone");
        // Only the "t" prefix stays subscribed, so every key checked below must start with it.
        sub.unsubscribe("gone");
        sub.m_msg_handler = [&](const std::string& key, MsgProperty&& p, const char* body, int len) {
            return got.add(key, std::move(p), body, len);
        };
        sub.start(1, false);
        ASSERT_TRUE(sub.wait_for(10));
        ASSERT_TRUE(eventually([&] { return got.count() >= 3; }));
        sub.subscribe("later");  // acknowledged by the socket thread
    }
    std::lock_guard<std::mutex> lock(got.mutex);
    for (size_t i = 0; i < got.keys.size(); ++i) {
        // Neither the four-frame message nor the empty body ever arrives.
        EXPECT_EQ(got.keys[i], "t.x");
        EXPECT_EQ(got.bodies[i].rfind("hello ", 0), 0u) << got.bodies[i];
        EXPECT_EQ(got.props[i].from, "peer");
        EXPECT_EQ(got.props[i].type, kel::mq::kPacketP);
        // 0x102 is what prop_to_int gives for "PS": P is 0x100 and S is 0x2.
        EXPECT_EQ(got.props[i].mode, 0x102);
        EXPECT_TRUE(got.props[i].verbose);
        EXPECT_TRUE(got.props[i].has_uuid());
        EXPECT_GT(got.props[i].sequence, 0);
    }
}

TEST(BusSubscriber, WaitForBounds) {
    zmq::context_t ctx;
    kel::mq::CProtoSub sub(&ctx, tcp_endpoint(kel_test::free_port()).c_str());
    // A zero bound is expected to succeed and a negative one to fail, even though start was never
    // called.
    EXPECT_TRUE(sub.wait_for(0));
    EXPECT_FALSE(sub.wait_for(-1));
    kel::mq::CProtoSub second(&ctx, "tcp://127.0.0.1:1");
    // Ids follow creation order, each new instance one above the last.
    EXPECT_EQ(second.id(), sub.id() + 1);
}

TEST(BusPublisher, PeerSubscriberReadsOurBusMessage) {
    Scratch scratch;
    const std::string ep = tcp_endpoint(kel_test::free_port());
    zmq::context_t ctx;
    kel::mq::CProtoPub pub(&ctx, ep.c_str());
    BusPeer peer(scratch, {"sub", ep, "news"});
    ASSERT_FALSE(peer.wait_event("ready").is_null());
    pub.insert(pub.m_handle_fn, std::shared_ptr<kel::mq::zmsg>());  // nothing to send
    nlohmann::json got;
    // A new message goes out on each round because a PUB socket drops what it sends before the
    // subscriber's subscription has reached it.
    ASSERT_TRUE(eventually([&] {
        auto msg = std::make_shared<kel::mq::zmsg_bus>();
        msg->set_key("news.today");
        msg->set_sequence(42);
        msg->set_from("publisher");
        msg->set_prop("to", "news");
        msg->set_prop("from", "us");
        msg->set_body("payload", 7);
        pub.insert(pub.m_handle_fn, std::shared_ptr<kel::mq::zmsg>(msg));
        got = peer.wait_event("got", 50);
        return !got.is_null();
    }));
    // A bus message is five frames; zmsg_test shows that four or six frames are not decoded as a
    // bus message.
    EXPECT_EQ(got["frames"], 5);
    EXPECT_EQ(got["key"], "news.today");
    EXPECT_EQ(got["seq"], 42);
    // The peer reads the "from" property set with set_prop ("us"), not the value given to
    // set_from.
    EXPECT_EQ(got["props"]["from"], "us");
    EXPECT_EQ(got["props"]["to"], "news");
    EXPECT_EQ(got["body"], "payload");
}

TEST(BusPush, PeerPullReadsOurMessageAfterTheControlRequest) {
    Scratch scratch;
    const std::string ep = tcp_endpoint(kel_test::free_port());
    BusPeer peer(scratch, {"pull", ep});
    ASSERT_FALSE(peer.wait_event("ready").is_null());
    zmq::context_t ctx;
    kel::mq::CProtoPush push(&ctx, ep.c_str());
    // Queued before the socket exists: dropped.
    auto early = std::make_shared<kel::mq::zmsg_bus>();
    early->set_key("early");
    early->set_body("x", 1);
    push.insert(push.m_handle_fn, early);
    // A null message in the queue is expected to be skipped without stopping the thread.
    push.insert(push.m_handle_fn, std::shared_ptr<kel::mq::zmsg_bus>());
    ASSERT_TRUE(push.wait_for(10));
    auto msg = std::make_shared<kel::mq::zmsg_bus>();
    msg->set_key("collector");
    // A null argument makes set_uuid generate a uuid, which the peer reports as a string.
    msg->set_uuid(nullptr);
    msg->set_prop("mode", "S");
    msg->set_prop("from", "pusher");
    msg->set_body("body", 4);
    push.insert(push.m_handle_fn, msg);
    nlohmann::json got = peer.wait_event("got");
    ASSERT_FALSE(got.is_null()) << peer.raw_output();
    EXPECT_EQ(got["key"], "collector");
    EXPECT_EQ(got["props"]["mode"], "S");
    EXPECT_EQ(got["props"]["from"], "pusher");
    EXPECT_TRUE(got["uuid"].is_string());
    EXPECT_EQ(got["body"], "body");
}

TEST(BusPullPublisher, ForwardsCollectedMessagesAndAnswersTokens) {
    Scratch scratch;
    const int base = kel_test::free_port();
    const std::string pull = tcp_endpoint(base);
    const std::string pri = tcp_endpoint(kel_test::free_port());
    const std::string pub = tcp_endpoint(kel_test::free_port());
    const std::string router = tcp_endpoint(kel_test::free_port());
    zmq::context_t ctx;
    std::atomic<int> forwarded{0};
    // The forward handler tags each collected message and sends it on the pub socket it is given.
    // The token handler fills the token and refuses only the request "refused".
    kel::mq::CProtoPullPub pp(
        &ctx, router.c_str(), pull.c_str(), pri.c_str(), pub.c_str(),
        [&](std::shared_ptr<kel::mq::zmsg_bus> msg, std::shared_ptr<zmq::socket_t> pub_socket,
            std::shared_ptr<zmq::socket_t>) {
            ++forwarded;
            msg->set_prop("forwarded", "yes");
            msg->send(*pub_socket, 0);
        },
        [](const char* request, std::string& token) {
            token = std::string("token-for-") + request;
            return std::string(request) != "refused";
        });
    pp.start(1, false);
    ASSERT_TRUE(pp.wait_for(5));
    BusPeer collect(scratch, {"collect", pull, pub}, "collect");
    nlohmann::json got = collect.wait_event("got");
    ASSERT_FALSE(got.is_null()) << collect.raw_output();
    EXPECT_EQ(got["key"], "collected");
    EXPECT_EQ(got["props"]["forwarded"], "yes");
    EXPECT_EQ(got["props"]["from"], "peer");
    EXPECT_GT(forwarded.load(), 0);

    BusPeer token(scratch, {"token", router, "me"}, "token");
    ASSERT_TRUE(eventually([&] {
        // The peer asks twice and expects two replies.
        return token.events().size() == 2;
    })) << token.raw_output();
    auto replies = token.events();
    EXPECT_EQ(replies[0]["key"], "TOKEN_REP");
    // Replies are numbered per request, starting at 1.
    EXPECT_EQ(replies[0]["seq"], 1);
    EXPECT_EQ(replies[1]["seq"], 2);
    EXPECT_EQ(replies[0]["body"], "token-for-me");
}

TEST(BusPullPublisher, PublicEndpointInUseFailsTheSetUp) {
    zmq::context_t ctx;
    const std::string pub = tcp_endpoint(kel_test::free_port());
    // Binding the endpoint first makes CProtoPullPub's own bind fail, which wait_for must then
    // report as failure.
    zmq::socket_t holder(ctx, ZMQ_PUB);
    holder.bind(pub);
    kel::mq::CProtoPullPub pp(&ctx, tcp_endpoint(kel_test::free_port()).c_str(),
                              tcp_endpoint(kel_test::free_port()).c_str(), pub.c_str(),
                              [](std::shared_ptr<kel::mq::zmsg_bus>, std::shared_ptr<zmq::socket_t>,
                                 std::shared_ptr<zmq::socket_t>) {});
    pp.start(1, false);
    EXPECT_FALSE(pp.wait_for(5));
}

TEST(BusDealer, SendsItsRequestAndHandsTheTokenReplyToItsHandler) {
    Scratch scratch;
    const std::string ep = tcp_endpoint(kel_test::free_port());
    BusPeer peer(scratch, {"router", ep});
    ASSERT_TRUE(peer.started());
    zmq::context_t ctx;
    Received got;
    kel::mq::CProtoDealer dealer(&ctx, ep.c_str());
    // This text goes to the router as the dealer's request; the peer answers with a TOKEN_REP
    // whose body is "tok-1".
    dealer.set_pre_send_msg("give me a token");
    dealer.m_msg_handler = [&](const std::string& key, MsgProperty&& p, const char* body, int len) {
        return got.add(key, std::move(p), body, len);
    };
    dealer.start(1, false);
    ASSERT_TRUE(eventually([&] { return got.count() == 1; })) << peer.raw_output();
    EXPECT_EQ(got.keys[0], "TOKEN_REP");
    EXPECT_EQ(got.bodies[0], "tok-1");
    EXPECT_EQ(got.props[0].sequence, 1);
    nlohmann::json request = peer.wait_event("request");
    EXPECT_EQ(request["text"], "give me a token");
}

TEST(BusRouter, UnreadInputDoesNotSpinTheThread) {
    Scratch scratch;
    const std::string ep = tcp_endpoint(kel_test::free_port());
    zmq::context_t ctx;
    kel::mq::CProtoRouter router(&ctx, ep.c_str());
    router.start(1, false);
    // The peer sends 50 messages that the router never reads, leaving input pending on its socket.
    BusPeer peer(scratch, {"dealer", ep, "50"});
    ASSERT_FALSE(peer.wait_event("sent").is_null());
    // Let the sends settle, then measure only the idle period.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Ticks are counted for the whole process, so every thread in it counts toward the limit.
    const long long before = kel_test::process_cpu_ticks();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long long used = kel_test::process_cpu_ticks() - before;
    // A spinning poll would use the whole 2 s (about 200 ticks).
    EXPECT_LT(used, 20);
}

// Records every monitor event type under a lock; has scans the whole list.
struct EventLog {
    std::mutex mutex;
    std::vector<int> types;
    void add(kel::mq::zmonitor::monitor_type type) {
        std::lock_guard<std::mutex> lock(mutex);
        types.push_back(type);
    }
    bool has(int type) {
        std::lock_guard<std::mutex> lock(mutex);
        for (int t : types) {
            if (t == type) {
                return true;
            }
        }
        return false;
    }
};

TEST(BusMonitor, ReportsConnectHandshakeDisconnectAndRetryAsThePeerComesAndGoes) {
    Scratch scratch;
    const std::string ep = tcp_endpoint(kel_test::free_port());
    zmq::context_t ctx;
    zmq::socket_t sub(ctx, ZMQ_SUB);
    EventLog log;
    std::atomic<int> disconnects{0};
    {
        kel::mq::zmonitor monitor("test_sub");
        monitor.init(sub, "inproc://monitor_test_sub", 0xffff);
        monitor.register_handler(kel::mq::zmonitor::event_disconnected,
                                 [&](kel::mq::zmonitor::monitor_type, const char*) { ++disconnects; });
        monitor.register_handler([&](kel::mq::zmonitor::monitor_type type, const char*) { log.add(type); });
        monitor.start_check(100);
        // A second start_check is expected to do no harm; the checks below need only one working
        // monitor.
        monitor.start_check(100);
        // Connecting after the monitor starts lets the connect and handshake events be seen.
        sub.connect(ep);
        {
            // Scoped so destroying the peer closes the connection, which should bring a disconnect
            // followed by connect retries.
            BusPeer peer(scratch, {"pub", ep});
            ASSERT_TRUE(eventually([&] { return log.has(kel::mq::zmonitor::event_handshake_succeeded); }));
            EXPECT_TRUE(log.has(kel::mq::zmonitor::event_connected));
        }
        ASSERT_TRUE(eventually([&] { return disconnects.load() > 0; }));
        // The disconnect went only to its own handler.
        EXPECT_FALSE(log.has(kel::mq::zmonitor::event_disconnected));
        EXPECT_TRUE(eventually([&] { return log.has(kel::mq::zmonitor::event_connect_retried); }));
    }
    // Accepting side: a bound socket reports the peer's connection.
    const std::string bound = tcp_endpoint(kel_test::free_port());
    zmq::socket_t pub(ctx, ZMQ_PUB);
    EventLog accepted;
    kel::mq::zmonitor pub_monitor("test_pub");
    pub_monitor.init(pub, "inproc://monitor_test_pub", 0xffff);
    pub_monitor.register_handler([&](kel::mq::zmonitor::monitor_type type, const char*) { accepted.add(type); });
    pub_monitor.start_check(100);
    // Binding after start_check lets the listening event be captured along with the accept.
    pub.bind(bound);
    BusPeer peer(scratch, {"sub", bound, "x"}, "sub");
    EXPECT_TRUE(eventually([&] { return accepted.has(kel::mq::zmonitor::event_accepted); }));
    EXPECT_TRUE(accepted.has(kel::mq::zmonitor::event_listening));
}

TEST(BusSubscriber, MovesToTheNextEndpointWhenTheConnectionDrops) {
    Scratch scratch;
    const std::string a = tcp_endpoint(kel_test::free_port());
    const std::string b = tcp_endpoint(kel_test::free_port());
    zmq::context_t ctx;
    Received got;
    auto peer_a = std::make_unique<BusPeer>(scratch, std::vector<std::string>{"pub", a}, "a");
    BusPeer peer_b(scratch, {"pub", b}, "b");
    // Endpoints are separated by '|'; when a drops, the subscriber is expected to carry on with b.
    kel::mq::CProtoSub sub(&ctx, (a + "|" + b).c_str());
    sub.subscribe("t");
    sub.m_msg_handler = [&](const std::string& key, MsgProperty&& p, const char* body, int len) {
        return got.add(key, std::move(p), body, len);
    };
    sub.start(1, false);
    ASSERT_TRUE(sub.wait_for(10));
    peer_a.reset();
    const size_t before = got.count();
    // More than three new messages after a is gone can only have come through b.
    EXPECT_TRUE(eventually([&] { return got.count() > before + 3; }, 15000));
}

}  // namespace
