// A started server answering framework clients over TCP, a Unix-domain
// socket and TLS (a test CA made with openssl), for every method kind, with
// the error codes, the overload refusal and the reply/close policy.
//
// One server per process: the services and clients are set up once, on
// first use (ctest runs every test in a process of its own).

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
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
#include "rpc/json_call.h"
#include "rpc/metrics/metrics.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/server.h"
#include "rpc/service/service.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/echo_service.h"
#include "support/output_of.h"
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
using kel_test::wait_call;

// One transport's setup. client is handed to the server through add_client, and echo is shared
// with the Service so that tests can read its counters.
struct Transport {
    std::string service_name;
    Endpoint endpoint;  // the bound endpoint once started
    Client* client = nullptr;
    std::shared_ptr<EchoService> echo;
};

// Members are built in order, so dir exists before ca is made in it. started stays false when the
// CA or the server start fails.
struct World {
    kel_test::TempDir dir;
    kel_test::TestCa ca;
    Transport tcp;
    Transport uds;
    Transport tls;
    bool started = false;
};

// Built once, on first use, by the initializer of a function-local static. The World lives on the
// heap and is never deleted, so its members outlive every test in the process.
World& world() {
    static World* w = [] {
        auto* made = new World();
        // Without a CA no server is started, and the assertion in each test's SetUp reports it.
        if (!made->ca.make(made->dir.path)) {
            return made;
        }
        Server* server = Server::instance("e2e_server");
        // A threshold of 0 is the gate's open state; OverloadAnswers204AtTheThreshold restores it
        // afterwards. The returned raw pointer stays usable after the unique_ptr has moved into
        // the server, and is read again after start.
        auto add = [&](Transport& t, const std::string& name, const Endpoint& ep, bool tls) {
            t.service_name = name;
            t.echo = std::make_shared<EchoService>(name);
            t.echo->set_overload_threshold(0);
            auto service = std::make_unique<Service>(t.echo, false);
            service->set_endpoint(ep);
            if (tls) {
                service->set_ssl_conf(made->ca.server_cert, made->ca.server_key, "", "");
            }
            Service* raw = service.get();
            EXPECT_TRUE(server->add_service(std::move(service)));
            return raw;
        };
        // Port 0 lets the system pick a free port. The real one is known only after start.
        Endpoint tcp = kel::rpc::endpoint_from_string("tcp://127.0.0.1:0");
        Endpoint uds = kel::rpc::endpoint_from_string("uds://" + made->dir.path + "/echo.sock");
        Endpoint tls = kel::rpc::endpoint_from_string("ssl://127.0.0.1:0");
        Service* tcp_service = add(made->tcp, "kel.test.EchoTcp", tcp, false);
        Service* uds_service = add(made->uds, "kel.test.EchoUds", uds, false);
        Service* tls_service = add(made->tls, "kel.test.EchoTls", tls, true);

        // The ini path names a file in the fresh directory that is never written.
        made->started = server->start(made->dir.path + "/missing.ini");
        // Read after start so that the port-0 endpoints hold their bound ports.
        made->tcp.endpoint = tcp_service->get_endpoint();
        made->uds.endpoint = uds_service->get_endpoint();
        made->tls.endpoint = tls_service->get_endpoint();

        // One client per transport, pointed at that transport's bound endpoint. The TLS client
        // gets only the CA certificate, which it uses to check the server's certificate.
        for (Transport* t : {&made->tcp, &made->uds, &made->tls}) {
            auto* client = new Client(t->service_name, false, 1, 0, kel::rpc::kLoadBalanceRoundRobin,
                                      nullptr, 0);
            if (t == &made->tls) {
                client->set_ssl_conf("", "", "", "", made->ca.ca_cert);
            }
            client->append_endpoint(t->endpoint, "");
            EXPECT_TRUE(server->add_client(client, false));
            t->client = client;
        }
        return made;
    }();
    return *w;
}

std::shared_ptr<SubscribeReq> req(const std::string& topic) {
    auto r = std::make_shared<SubscribeReq>();
    r->set_topic(topic);
    return r;
}

// Sends topic as a SubscribeReq and folds the reply or error into a CallResult, waiting at most
// ms.
kel_test::CallResult<SubscribeRsp> call(Transport& t, const std::string& method,
                                        const std::string& topic, int ms = 5000) {
    return wait_call(t.client->call<SubscribeRsp>(method, req(topic), t.endpoint, Option()), ms);
}

// The parameter picks the transport: "tcp" and "uds" select their own, and any other value selects
// TLS.
class EndToEnd : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_TRUE(world().started) << "server start failed (openssl present?)";
        const std::string kind = GetParam();
        t = kind == "tcp" ? &world().tcp : kind == "uds" ? &world().uds : &world().tls;
    }
    Transport* t = nullptr;
};

TEST_P(EndToEnd, RequestResponse) {
    auto r = call(*t, "Echo", "hello");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.rsp.content(), "echo:hello");
}

TEST_P(EndToEnd, MultiResponseDeliversEveryPieceInOrder) {
    // The continuation holds the pieces by shared pointer: a piece that comes
    // after a failed wait finds them still there.
    auto pieces = std::make_shared<kel_test::Texts>();
    // The topic "3" asks for three pieces, part-0 to part-2.
    auto future = t->client->call<SubscribeRsp>("Multi", req("3"), t->endpoint, Option());
    future.then([pieces](kel::Try<SubscribeRsp>&& result) {
        pieces->add(result.has_value() ? result.value().content() : std::string("error"));
    });
    ASSERT_TRUE(pieces->wait_for(3));
    EXPECT_EQ(pieces->all(), (std::vector<std::string>{"part-0", "part-1", "part-2"}));
}

TEST_P(EndToEnd, FluxDeliversEveryQueuedMessage) {
    auto items = std::make_shared<kel_test::Texts>();
    // The topic "2" asks for two queued items.
    auto future = t->client->call<SubscribeRsp>("Flux", req("2"), t->endpoint, Option());
    future.then([items](kel::Try<SubscribeRsp>&& result) {
        items->add(result.has_value() ? result.value().content() : std::string("error"));
    });
    ASSERT_TRUE(items->wait_for(2));
    EXPECT_EQ(items->all(), (std::vector<std::string>{"item-0", "item-1"}));
}

TEST_P(EndToEnd, OneWayRunsWithoutReply) {
    const int before = t->echo->oneway_count.load();
    auto sent = t->client->call<void>("Oneway", req("fire"), t->endpoint, Option());
    // A one-way call only has to complete without an exception; the handler's run is seen in its
    // counter instead.
    kel::Try<void> outcome = sent.wait(std::chrono::milliseconds(5000));
    ASSERT_FALSE(outcome.has_exception());
    EXPECT_TRUE(kel_test::eventually([&] { return t->echo->oneway_count.load() == before + 1; }));
    // The connection still answers.
    EXPECT_TRUE(call(*t, "Echo", "after").ok);
}

TEST_P(EndToEnd, ClosureOnlyCallCanCloseItsConnection) {
    // A second connection is closed by its handler; the shared client's
    // connection stays.
    ASSERT_TRUE(call(*t, "Echo", "warm").ok);
    // A client of its own, not added to the server, so closing its connection leaves the shared
    // client's connection alone.
    Client extra(t->service_name, false, 1, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
    if (t == &world().tls) {
        extra.set_ssl_conf("", "", "", "", world().ca.ca_cert);
    }
    extra.start(3000, 3000);
    const int before = t->echo->closure_count.load();
    // No reply ever comes: the closure closes the connection instead.
    auto r = wait_call(extra.call<SubscribeRsp>("Closure", req("close"), t->endpoint, Option()), 3000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(t->echo->closure_count.load(), before + 1);
    // The closed connection surfaces as ConnectionLost, not as a timeout.
    EXPECT_EQ(r.code, kel::rpc::ConnectionLost) << r.text;
    // The shared connection is untouched.
    EXPECT_TRUE(call(*t, "Echo", "other").ok);
}

TEST_P(EndToEnd, ServerPushReachesTheClientsTopicHandler) {
    // The handler holds its own state: a push may still come after the test.
    // It is taken off again at the end, so that a repeated run registers anew.
    auto pushed = std::make_shared<kel_test::LastText>();
    ASSERT_TRUE(t->client->register_push_handler(
        "pushed", [pushed](std::shared_ptr<google::protobuf::Message> message) {
            auto* rsp = dynamic_cast<SubscribeRsp*>(message.get());
            pushed->set(rsp == nullptr ? "?" : rsp->content());
        }));
    // The destructor also runs when an ASSERT returns early.
    struct Unregister {
        Client* client;
        ~Unregister() { client->unregister_push_handler("pushed"); }
    } unregister{t->client};
    auto r = call(*t, "Sub", "news");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.rsp.content(), "subscribed:news");
    EXPECT_EQ(pushed->wait(), "push:news");
}

TEST_P(EndToEnd, RelayCallAnswersWithJson) {
    // A JSON call that needs no typed client. The reply comes back as JSON carrying the same
    // content field as the typed Echo.
    auto future = kel::rpc::call(t->service_name, "Echo", nlohmann::json{{"topic", "json"}},
                                 Option(), t->endpoint);
    kel::Try<nlohmann::json> outcome = future.wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome.value().value("content", ""), "echo:json");
}

TEST_P(EndToEnd, ErrorsCarryTheirCodes) {
    struct Case {
        const char* method;
        const char* topic;
        int code;
    };
    // A Fail topic reads "code|text". An exception thrown by a handler comes back as 106, and an
    // unknown method as 2.
    const Case cases[] = {
        {"Fail", "1|no such", 1},
        {"Fail", "2|no method", 2},
        {"Fail", "102|thrown", 102},
        {"Throw", "boom", 106},
        {"Missing", "x", 2},
    };
    for (const Case& c : cases) {
        auto r = call(*t, c.method, c.topic);
        EXPECT_FALSE(r.ok) << c.method;
        EXPECT_EQ(r.code, c.code) << c.method << " " << r.text;
    }
    // Recoverable codes keep the connection.
    EXPECT_TRUE(call(*t, "Echo", "still").ok);
}

TEST_P(EndToEnd, OverloadAnswers204AtTheThreshold) {
    // The gate counts every call still in flight on the service, and this
    // program's earlier tests share it: wait until their calls have ended.
    ASSERT_TRUE(kel_test::eventually([&] { return t->echo->overload_count() == 0; }))
        << t->echo->overload_count();
    // However this test ends, the later tests on this service find the gate
    // open and no call held.
    struct Reopen {
        EchoService& echo;
        ~Reopen() {
            echo.set_overload_threshold(0);
            echo.release_held();
        }
    } reopen{*t->echo};
    const int held_before = t->echo->held_count.load();
    // With a threshold of 2, the two Hold calls stay in flight until release_held, and the third
    // call finds the gate full.
    t->echo->set_overload_threshold(2);
    auto first = t->client->call<SubscribeRsp>("Hold", req("a"), t->endpoint, Option());
    auto second = t->client->call<SubscribeRsp>("Hold", req("b"), t->endpoint, Option());
    ASSERT_TRUE(kel_test::eventually([&] { return t->echo->held_count.load() == held_before + 2; }));
    auto refused = call(*t, "Echo", "third");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, kel::rpc::Limit) << refused.text;
    EXPECT_NE(refused.text.find("message is overload"), std::string::npos) << refused.text;
    // The refused call is not counted: only the two held calls are in flight.
    EXPECT_EQ(t->echo->overload_count(), 2);
    // The held calls are released before their replies are awaited, or both waits would time out.
    t->echo->release_held();
    EXPECT_TRUE(wait_call(std::move(first)).ok);
    EXPECT_TRUE(wait_call(std::move(second)).ok);
    EXPECT_TRUE(kel_test::eventually([&] { return t->echo->overload_count() == 0; }))
        << t->echo->overload_count();
    EXPECT_TRUE(call(*t, "Echo", "fourth").ok);
}

TEST_P(EndToEnd, MetricsCountCallsPerServiceAndMethod) {
    ASSERT_TRUE(call(*t, "Echo", "m").ok);
    auto record = Server::get_instance()->metrics()->find_metrics(t->service_name, "Echo", true);
    ASSERT_TRUE(record != nullptr);
}

// Every TEST_P runs once per transport, in the order tcp, uds, tls.
INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd, ::testing::Values("tcp", "uds", "tls"));

TEST(EndToEndServer, PortZeroReportsTheBoundPort) {
    ASSERT_TRUE(world().started);
    EXPECT_GT(world().tcp.endpoint.port(), 0u);
    EXPECT_GT(world().tls.endpoint.port(), 0u);
    // Both ports came from port 0, so different values show each bind got its own port.
    EXPECT_NE(world().tcp.endpoint.port(), world().tls.endpoint.port());
}

}  // namespace

namespace {

// Runs the command and returns its standard output.

TEST(EndToEndServer, ReplyAndClosePolicySeenByAPythonPeer) {
    ASSERT_TRUE(world().started);
    // Runs a Python peer against the TCP transport, which prints one JSON object per case.
    const std::string command = std::string(KEL_PEER_PYTHON) + " " + KEL_SOURCE_DIR +
                                "/tests/rpc/server/peers/default_client_peer.py --port " +
                                std::to_string(world().tcp.endpoint.port()) + " --service " +
                                world().tcp.service_name + " --proto-dir " + KEL_SOURCE_DIR +
                                "/rpc/protocol";
    const std::string out = kel_test::output_of(command);
    std::map<std::string, nlohmann::json> results;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // With exceptions off, a line that is not JSON parses to a discarded value that is not an
        // object, so it is skipped. A case that appears twice keeps its last line.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object()) {
            results[j["case"].get<std::string>()] = j;
        }
    }
    // 11 is the ten cases in the table below plus "garbage".
    ASSERT_EQ(results.size(), 11u) << out;
    struct Expect {
        const char* name;
        int code;
        const char* then;
    };
    // Codes 0, 2, 102 and 106 leave the connection open, while 5, 101, 203, 205 and 7 close it.
    const Expect expects[] = {
        {"echo", 0, "open"},        {"no_method", 2, "open"},  {"fail_2", 2, "open"},
        {"fail_102", 102, "open"},  {"throw", 106, "open"},    {"fail_5", 5, "closed"},
        {"fail_101", 101, "closed"}, {"fail_203", 203, "closed"}, {"fail_205", 205, "closed"},
        {"fail_7", 7, "closed"},
    };
    for (const Expect& e : expects) {
        // operator[] inserts a null value for a missing case, so its checks below fail instead of
        // crashing.
        const nlohmann::json& r = results[e.name];
        EXPECT_EQ(r["code"], e.code) << e.name << " " << r.dump();
        // Each reply carries the request id 1001 that the peer sent.
        EXPECT_EQ(r["id"], 1001) << e.name;
        EXPECT_EQ(r["then"], e.then) << e.name << " " << r.dump();
    }
    EXPECT_EQ(results["echo"]["content"], "echo:hi");
    EXPECT_EQ(results["fail_2"]["content"], "no method: kel.error:NoSuchMethod");
    // An undecodable frame: no reply, closed at once.
    EXPECT_TRUE(results["garbage"]["code"].is_null()) << results["garbage"].dump();
    EXPECT_EQ(results["garbage"]["then"], "closed");
}

}  // namespace
