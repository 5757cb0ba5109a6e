// Calls between the framework's client and server over udp:// and kcp://
// on loopback, through a relay that records the control datagrams: every
// method kind, pushes, errors, a large message and the close policy.
//
// One server per process, set up on first use (ctest runs every test in a
// process of its own).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/echo_service.h"
#include "rpc/service/service.h"
#include "rpc/transports/udp/udp_relay.h"
#include "support/sync.h"

namespace {

using kel::rpc::Client;
using kel::rpc::Endpoint;
using kel::rpc::Option;
using kel::rpc::Server;
using kel::rpc::Service;
using kel::rpc::SubscribeReq;
using kel::rpc::SubscribeRsp;
using kel_test::EchoService;
using kel_test::UdpRelay;
using kel_test::wait_call;

// The server listens on bound. The client is pointed at endpoint, which is the relay, so every
// datagram of the shared client passes through relay and is recorded.
struct Transport {
    std::string scheme;
    std::string service_name;
    Endpoint bound;     // where the server listens
    Endpoint endpoint;  // the relay in front of it, which the client calls
    Client* client = nullptr;
    std::shared_ptr<EchoService> echo;
    std::unique_ptr<UdpRelay> relay;
};

// Built once and never freed, so the relays' threads and the clients live until the process exits.
struct World {
    kel_test::TempDir dir;
    Transport udp;
    Transport kcp;
    bool started = false;
};

// The static initializer runs once, on the first test's SetUp. Services are added with port 0 and
// the server is started; only then are the real ports read back. Relays and clients are created
// after that, because they need those ports. EXPECT failures here are charged to whichever test
// triggers the setup.
World& world() {
    static World* w = [] {
        auto* made = new World();
        Server* server = Server::instance("udp_e2e_server");
        std::vector<Service*> services;
        for (Transport* t : {&made->udp, &made->kcp}) {
            t->scheme = t == &made->udp ? "udp" : "kcp";
            t->service_name = t == &made->udp ? "kel.test.EchoUdp" : "kel.test.EchoKcp";
            t->echo = std::make_shared<EchoService>(t->service_name);
            t->echo->set_overload_threshold(0);
            auto service = std::make_unique<Service>(t->echo, false);
            service->set_endpoint(kel::rpc::endpoint_from_string(t->scheme + "://127.0.0.1:0"));
            services.push_back(service.get());
            EXPECT_TRUE(server->add_service(std::move(service)));
        }
        // The config path lies in a fresh temporary directory and is never created here. Whether
        // start succeeds is kept in started, and every test asserts on it.
        made->started = server->start(made->dir.path + "/missing.ini");
        int i = 0;
        for (Transport* t : {&made->udp, &made->kcp}) {
            // The raw pointers were taken before the services were moved into the server, in the
            // same order as the first loop: index 0 is udp, 1 is kcp.
            t->bound = services[i++]->get_endpoint();
            t->relay = std::make_unique<UdpRelay>(static_cast<uint16_t>(t->bound.port()));
            t->endpoint = kel::rpc::endpoint_from_string(t->scheme + "://127.0.0.1:" +
                                                         std::to_string(t->relay->port()));
            auto* client = new Client(t->service_name, false, 1, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
            client->append_endpoint(t->endpoint, "");
            EXPECT_TRUE(server->add_client(client, false));
            t->client = client;
        }
        return made;
    }();
    return *w;
}

// The topic carries each method's argument: the text to echo, the piece count for Multi, or
// "code|text" for Fail.
std::shared_ptr<SubscribeReq> req(const std::string& topic) {
    auto r = std::make_shared<SubscribeReq>();
    r->set_topic(topic);
    return r;
}

kel_test::CallResult<SubscribeRsp> call(Transport& t, const std::string& method, const std::string& topic,
                                        int ms = 5000) {
    return wait_call(t.client->call<SubscribeRsp>(method, req(topic), t.endpoint, Option()), ms);
}

// Checks every 5 ms, ms / 5 times, and once more at the end. For example, 5000 ms gives 1000
// checks plus one final check. Returns at the first success.
template <typename F>
bool eventually(F&& done, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// The parameter "udp" or "kcp" selects which transport of world() the test uses.
class UdpCall : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_TRUE(world().started) << "server start failed";
        t = std::string(GetParam()) == "udp" ? &world().udp : &world().kcp;
    }
    Transport* t = nullptr;
};

// A port above 0 shows the server replaced the requested port 0 with a real one.
TEST_P(UdpCall, ServerBindsAPortOfItsOwn) {
    EXPECT_GT(t->bound.port(), 0u);
    EXPECT_EQ(t->bound.communication_type(),
              t == &world().udp ? kel::rpc::kCommunicationUdp : kel::rpc::kCommunicationKcp);
}

TEST_P(UdpCall, RequestResponse) {
    auto r = call(*t, "Echo", "hello");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.rsp.content(), "echo:hello");
    for (int i = 0; i < 50; ++i) {
        auto again = call(*t, "Echo", std::to_string(i));
        ASSERT_TRUE(again.ok) << again.text;
        EXPECT_EQ(again.rsp.content(), "echo:" + std::to_string(i));
    }
}

// All 200 requests are in flight before any wait. Each future is matched to its own reply by
// content, whatever order the replies arrive in.
TEST_P(UdpCall, ManyCallsInFlightAllComeBack) {
    std::vector<kel::Future<kel::Try<SubscribeRsp>>> futures;
    for (int i = 0; i < 200; ++i) {
        futures.push_back(t->client->call<SubscribeRsp>("Echo", req("n" + std::to_string(i)), t->endpoint, Option()));
    }
    for (int i = 0; i < 200; ++i) {
        auto r = wait_call(std::move(futures[i]));
        ASSERT_TRUE(r.ok) << i << " " << r.text;
        EXPECT_EQ(r.rsp.content(), "echo:n" + std::to_string(i));
    }
}

// A completed call first means the session is up before the one-way call is sent. The future
// resolves without a reply, so the server's run count is polled. The last call checks the link
// still works.
TEST_P(UdpCall, OneWayRunsWithoutReply) {
    ASSERT_TRUE(call(*t, "Echo", "warm").ok);
    const int before = t->echo->oneway_count.load();
    auto sent = t->client->call<void>("Oneway", req("fire"), t->endpoint, Option());
    kel::Try<void> outcome = sent.wait(std::chrono::milliseconds(5000));
    ASSERT_FALSE(outcome.has_exception());
    EXPECT_TRUE(eventually([&] { return t->echo->oneway_count.load() == before + 1; }));
    EXPECT_TRUE(call(*t, "Echo", "after").ok);
}

TEST_P(UdpCall, ServerPushReachesTheClientsTopicHandler) {
    // The handler stays registered after the test: it holds its own state.
    auto pushed = std::make_shared<kel_test::LastText>();
    // Any message that is not a SubscribeRsp records "?", so a wrong type shows up as a mismatch
    // rather than a crash.
    t->client->register_push_handler("pushed", [pushed](std::shared_ptr<google::protobuf::Message> message) {
        auto* rsp = dynamic_cast<SubscribeRsp*>(message.get());
        pushed->set(rsp == nullptr ? "?" : rsp->content());
    });
    auto r = call(*t, "Sub", "news");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.rsp.content(), "subscribed:news");
    EXPECT_EQ(pushed->wait(), "push:news");
}

TEST_P(UdpCall, MultiResponseAndErrorsArrive) {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> pieces;
    auto future = t->client->call<SubscribeRsp>("Multi", req("3"), t->endpoint, Option());
    // The continuation runs once per response piece; "3" asks for three pieces, and they must
    // arrive in order.
    future.then([&](kel::Try<SubscribeRsp>&& result) {
        std::lock_guard<std::mutex> lock(mutex);
        pieces.push_back(result.has_value() ? result.value().content() : std::string("error"));
        cond.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(5), [&] { return pieces.size() >= 3; }));
        EXPECT_EQ(pieces, (std::vector<std::string>{"part-0", "part-1", "part-2"}));
    }
    // "102|thrown" asks the service to fail with code 102. The call must surface that code, and
    // the next call shows the session survived the error.
    auto failed = call(*t, "Fail", "102|thrown");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.code, 102) << failed.text;
    EXPECT_TRUE(call(*t, "Echo", "still").ok);
}

TEST_P(UdpCall, LargeMessagesFitKcpAndAreRefusedByPlainUdp) {
    // 100000 bytes is more than one UDP datagram can carry (65507). Only KCP, which splits
    // messages into segments, can deliver it, so the timeout is 10 s.
    const std::string big(100000, 'b');
    auto r = call(*t, "Echo", big, 10000);
    if (t == &world().kcp) {
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.rsp.content(), "echo:" + big);
    } else {
        // Larger than one datagram: the call fails instead of arriving cut.
        EXPECT_FALSE(r.ok);
        // After the refused message, a small call must still succeed on the same session.
        EXPECT_TRUE(call(*t, "Echo", "small").ok);
    }
}

TEST_P(UdpCall, ControlDatagramsOnTheWireAndClosePolicy) {
    ASSERT_TRUE(call(*t, "Echo", "warm").ok);
    // A second client behind a relay of its own (a relay speaks for one
    // client): its connection is closed by the server.
    UdpRelay relay(static_cast<uint16_t>(t->bound.port()));
    const Endpoint through =
        kel::rpc::endpoint_from_string(t->scheme + "://127.0.0.1:" + std::to_string(relay.port()));
    Client extra(t->service_name, false, 1, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
    extra.start(3000, 3000);
    auto warm = wait_call(extra.call<SubscribeRsp>("Echo", req("x"), through, Option()));
    ASSERT_TRUE(warm.ok) << warm.text;
    auto closed = wait_call(extra.call<SubscribeRsp>("Closure", req("close"), through, Option()), 5000);
    EXPECT_FALSE(closed.ok);
    EXPECT_EQ(closed.code, kel::rpc::ConnectionLost) << closed.text;

    // Records are gathered from both relays: the shared client's handshake passed through
    // t->relay, and the extra client's through relay. Each try clears and reparses everything, so
    // a retry never counts a record twice.
    std::vector<std::string> requests, replies, heartbeats, disconnects;
    ASSERT_TRUE(eventually([&] {
        requests.clear();
        replies.clear();
        heartbeats.clear();
        disconnects.clear();
        std::vector<UdpRelay::Record> records = t->relay->records();
        for (const auto& record : relay.records()) {
            records.push_back(record);
        }
        for (const auto& record : records) {
            const std::string& b = record.bytes;
            // A connect request is exactly 29 bytes: the 28 characters of the prefix plus a
            // terminating NUL.
            if (record.to_server && b.size() == 29 && b.compare(0, 28, "udp_connect_package get_conv") == 0 &&
                b[28] == '\0') {
                requests.push_back(b);
            } else if (!record.to_server && b.compare(0, 35, "udp_connect_back_package get_conv: ") == 0) {
                replies.push_back(b.substr(35));
            } else if (!record.to_server && b.compare(0, 22, "udp_heartbeat_package ") == 0) {
                heartbeats.push_back(b.substr(22));
            } else if (!record.to_server && b.compare(0, 23, "udp_disconnect_package ") == 0) {
                disconnects.push_back(b.substr(23));
            }
        }
        // Needs two handshakes, one per client, plus at least one server heartbeat and one
        // disconnect, the latter sent when Closure ended the extra client's link.
        return requests.size() >= 2 && replies.size() >= 2 && !heartbeats.empty() && !disconnects.empty();
    }));
    // Conversation ids are random: the two connections do not get 1 and 2.
    EXPECT_NE(replies[0], replies[1]);
    // The server's heartbeat and its disconnect name conversations it gave out.
    auto given = [&](const std::string& conv) {
        for (const auto& r : replies) {
            if (r == conv) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(given(heartbeats.front())) << heartbeats.front();
    EXPECT_TRUE(given(disconnects.front())) << disconnects.front();
    // The shared client still answers.
    EXPECT_TRUE(call(*t, "Echo", "other").ok);
}

// A client of several channels opens one datagram session to an endpoint
// (one connect request on the wire), and every call, whatever slot the
// rotation would pick, is answered over it.
TEST_P(UdpCall, OneSessionPerEndpointWhateverTheChannelNumber) {
    UdpRelay relay(static_cast<uint16_t>(t->bound.port()));
    const Endpoint through =
        kel::rpc::endpoint_from_string(t->scheme + "://127.0.0.1:" + std::to_string(relay.port()));
    // The 3 gives this client several channels, as the comment above describes. The relay of its
    // own means only this client's connect requests are counted.
    Client several(t->service_name, false, 3, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
    several.start(3000, 3000);
    std::vector<kel::Future<kel::Try<SubscribeRsp>>> futures;
    for (int i = 0; i < 12; ++i) {
        futures.push_back(several.call<SubscribeRsp>("Echo", req("s" + std::to_string(i)), through, Option()));
    }
    for (int i = 0; i < 12; ++i) {
        auto r = wait_call(std::move(futures[i]), 5000);
        ASSERT_TRUE(r.ok) << i << " " << r.text;
        EXPECT_EQ(r.rsp.content(), "echo:s" + std::to_string(i));
    }
    size_t connects = 0;
    // Counts connect requests by size and prefix, as in the previous test.
    for (const auto& record : relay.records()) {
        if (record.to_server && record.bytes.size() == 29 &&
            record.bytes.compare(0, 28, "udp_connect_package get_conv") == 0) {
            ++connects;
        }
    }
    EXPECT_EQ(connects, 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, UdpCall, ::testing::Values("udp", "kcp"));

// One client reaching a UDP and then a KCP endpoint: each gets sessions of
// its own kind (a KCP peer would not understand plain datagrams), so the
// KCP service reads the request and answers it, here with its refusal of a
// call named for the other service.
TEST(UdpAndKcpOfOneClient, EachEndpointGetsSessionsOfItsOwnKind) {
    ASSERT_TRUE(world().started);
    Client both("kel.test.EchoUdp", false, 1, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
    both.start(3000, 3000);
    // These calls skip the relays and go straight to the bound ports.
    auto over_udp = wait_call(both.call<SubscribeRsp>("Echo", req("udp"), world().udp.bound, Option()), 5000);
    ASSERT_TRUE(over_udp.ok) << over_udp.text;
    EXPECT_EQ(over_udp.rsp.content(), "echo:udp");
    auto over_kcp = wait_call(both.call<SubscribeRsp>("Echo", req("kcp"), world().kcp.bound, Option()), 5000);
    // The client carries the UDP service's name, so the KCP server refuses with NoSuchService and
    // names the service it expected. Getting that refusal shows the KCP side decoded the request.
    EXPECT_EQ(over_kcp.code, kel::rpc::NoSuchService) << over_kcp.text;
    EXPECT_NE(over_kcp.text.find("expect [kel.test.EchoKcp]"), std::string::npos) << over_kcp.text;
}

}  // namespace
