// The Consul agent client and the Consul name-service client against the
// stand-in agent (tests/rpc/naming/consul_support): what each agent request
// carries (method, path, query, headers, JSON body), how replies move the
// registration state, and how catalog replies, good and bad, become
// endpoint lists.
//
// One started server per process (the agent calls go through its client
// "rpc.consul"); every test makes its own agent and Consul objects. The
// registration and TTL loops run every 20 ms here.

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/future/future.h"
#include "core/string/string_util.h"
#include "http/uri.h"
#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/naming/consul.h"
#include "rpc/naming/consul_ns_client.h"
#include "rpc/naming/consul_support/consul_stand_in.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/service.h"
#include "support/log_capture.h"
#include "support/stop_server_at_exit.h"

namespace {

using kel::rpc::Consul;
using kel::rpc::ConsulNsClient;
using kel::rpc::Endpoint;
using kel::rpc::endpoint_from_string;
using kel::rpc::name_service::QueryServiceListRsp;
using kel_test::AgentRequest;
using kel_test::ConsulStandIn;
using kel_test::eventually;
using kel_test::LogCapture;

// Interval given to every Consul here for its registration and TTL loops; the waits below are
// multiples of it.
constexpr std::chrono::milliseconds kLoop{20};

// Shared by every test in the process; started records whether the one server started.
struct World {
    kel_test::TempDir dir;
    bool started = false;
};

// Built on the first call only. Log capture is set up before the server starts, and the server is
// started with an ini path that does not exist in a fresh temporary directory. Stopping it is
// arranged for process exit, and tests only check started.
World& world() {
    static World* w = [] {
        LogCapture::instance();
        auto* made = new World();
        kel::rpc::Server* server = kel::rpc::Server::instance("consul_agent_test");
        made->started = server->start(made->dir.path + "/missing.ini");
        kel_test::stop_server_at_exit();
        return made;
    }();
    return *w;
}

// Each test gets its own agent object with its own port; SetUp stops a test early if the server or
// the agent is not running.
class ConsulAgent : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world().started);
        ASSERT_NE(agent.port(), 0) << "the stand-in agent did not start";
    }

    // The agent's address with the "|http" suffix, which is the form init takes for the agent
    // endpoint.
    Endpoint agent_endpoint() const {
        return endpoint_from_string(agent.address() + "|http");
    }

    // A Consul object initialised against the agent.
    std::shared_ptr<Consul> make_consul(Consul::CheckType type = Consul::kCheckTtl,
                                        kel::rpc::Service* health = nullptr,
                                        const std::string& address = std::string(),
                                        const std::string& token = std::string()) {
        // Loop interval and token are set before init. The first true passed to init enables the
        // object; the disabled test below passes false there and is_started is then false.
        auto consul = std::make_shared<Consul>();
        consul->set_loop_interval(kLoop);
        consul->set_acl_token(token);
        consul->init(health, agent_endpoint(), address, true, type, true);
        return consul;
    }

    // Linear search of services() by id; returns null when no entry matches.
    static std::shared_ptr<Consul::consul_service_info> entry(const Consul& consul,
                                                             const std::string& id) {
        for (const auto& info : consul.services()) {
            if (info->id == id) {
                return info;
            }
        }
        return nullptr;
    }

    // Polls through eventually until an entry with that id exists and holds that status; 1 is the
    // status each test waits for once the agent has accepted a registration.
    static bool status_becomes(const Consul& consul, const std::string& id, int status) {
        return eventually([&] {
            auto info = entry(consul, id);
            return info && info->status.load() == status;
        });
    }

    // The headers every PUT carries.
    void expect_put_headers(const AgentRequest& request) const {
        // Applied to register, TTL pass and deregister requests alike.
        EXPECT_EQ(request.method, "PUT");
        EXPECT_TRUE(request.query.empty());
        EXPECT_EQ(request.header("host"), "127.0.0.1");
        EXPECT_EQ(request.header("accept"), "*/*");
        EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
        // Every agent call runs on a short connection, which the request announces.
        EXPECT_EQ(request.header("connection"), "close");
    }

    ConsulStandIn agent;
};

kel_test::CallResult<QueryServiceListRsp> list_of(Consul& consul, const std::string& name,
                                                  bool blocked = false) {
    return kel_test::wait_call(consul.query_service_list(name, blocked));
}

TEST_F(ConsulAgent, TtlRegistrationCarriesTheDocumentAndIsPassed) {
    auto consul = make_consul();
    ASSERT_TRUE(consul->is_started());
    const Endpoint endpoint = endpoint_from_string("tcp://127.0.0.1:7001|http");
    consul->register_service("svc-1", "kel.t.Reg", "kel.t.A", endpoint, {"v1", "v2"});
    // register_service returns before the request is sent, so the test waits for it at the agent.
    ASSERT_TRUE(agent.wait_requests("PUT", "/v1/agent/service/register", 1));
    const AgentRequest request = agent.requests_to("PUT", "/v1/agent/service/register")[0];
    expect_put_headers(request);
    // No token was set, so no authorization header is sent.
    EXPECT_FALSE(request.has_header("authorization"));
    // Compact, keys in ascending byte order, the port a JSON integer.
    EXPECT_EQ(request.body,
              R"({"Address":"127.0.0.1","ID":"svc-1","Meta":{"data_proto":"http",)"
              R"("protocol":"http","provider_type":"cpp"},"Name":"kel.t.A","Port":7001,)"
              R"("Tags":["v1","v2"],"checks":[{"DeregisterCriticalServiceAfter":"1m","TTL":"15s"}]})");
    EXPECT_TRUE(status_becomes(*consul, "svc-1", 1));

    // The TTL loop passes the registered service.
    ASSERT_TRUE(agent.wait_requests("PUT", "/v1/agent/check/pass/service:svc-1", 2));
    const AgentRequest pass = agent.requests_to("PUT", "/v1/agent/check/pass/service:svc-1")[0];
    expect_put_headers(pass);
    EXPECT_EQ(pass.body, "");

    // The same id again, even with other tags, sends nothing.
    consul->register_service("svc-1", "kel.t.Reg", "kel.t.A", endpoint, {"other"});
    // Five loop periods give the loop time to send a second registration if it were going to; the
    // count stays at 1 and services() keeps a single entry.
    std::this_thread::sleep_for(kLoop * 5);
    EXPECT_EQ(agent.requests_to("PUT", "/v1/agent/service/register").size(), 1u);
    EXPECT_EQ(consul->services().size(), 1u);
}

TEST_F(ConsulAgent, NoTagsLeaveTheKeyOutAndAnAddressIsAdvertised) {
    auto consul = make_consul(Consul::kCheckTtl, nullptr, "10.1.2.3");
    consul->register_service("svc-2", "r", "kel.t.B", endpoint_from_string("tcp://127.0.0.1:7002"),
                             {});
    ASSERT_TRUE(agent.wait_requests("PUT", "/v1/agent/service/register", 1));
    const nlohmann::json body =
        nlohmann::json::parse(agent.requests_to("PUT", "/v1/agent/service/register")[0].body);
    EXPECT_FALSE(body.contains("Tags"));
    EXPECT_EQ(body["Address"], "10.1.2.3");
    EXPECT_EQ(body["Meta"]["protocol"], "default");
}

TEST_F(ConsulAgent, RegisterRepliesDecideTheState) {
    auto consul = make_consul();
    // 400 marks the service for another attempt, which the loop makes.
    ASSERT_TRUE(agent.script("PUT", "/v1/agent/service/register", 400, "bad document"));
    consul->register_service("svc-3", "r", "kel.t.C", endpoint_from_string("tcp://127.0.0.1:7003"),
                             {});
    ASSERT_TRUE(agent.wait_requests("PUT", "/v1/agent/service/register", 2));
    EXPECT_TRUE(status_becomes(*consul, "svc-3", 1));
    EXPECT_TRUE(LogCapture::instance().contains("bad document"));

    // 202 counts as success.
    ASSERT_TRUE(agent.script("PUT", "/v1/agent/service/register", 202));
    consul->register_service("svc-4", "r", "kel.t.C", endpoint_from_string("tcp://127.0.0.1:7004"),
                             {});
    EXPECT_TRUE(status_becomes(*consul, "svc-4", 1));
}

TEST_F(ConsulAgent, TtlPassAnswered500RegistersAgainAnd404OnlyLogs) {
    auto consul = make_consul();
    consul->register_service("svc-5", "r", "kel.t.D", endpoint_from_string("tcp://127.0.0.1:7005"),
                             {});
    ASSERT_TRUE(status_becomes(*consul, "svc-5", 1));
    // Three TTL passes are answered with 404, and four passes are awaited. The registration count
    // stays at 1, so a 404 only logs.
    ASSERT_TRUE(agent.script("PUT", "/v1/agent/check/pass/service:svc-5", 404, "", 3));
    ASSERT_TRUE(agent.wait_requests("PUT", "/v1/agent/check/pass/service:svc-5", 4));
    EXPECT_EQ(agent.requests_to("PUT", "/v1/agent/service/register").size(), 1u);

    // A 500 answer to a pass makes the service register again, after which it reaches status 1
    // once more.
    ASSERT_TRUE(agent.script("PUT", "/v1/agent/check/pass/service:svc-5", 500, "Unknown check ID"));
    ASSERT_TRUE(agent.wait_requests("PUT", "/v1/agent/service/register", 2));
    EXPECT_TRUE(status_becomes(*consul, "svc-5", 1));
}

TEST_F(ConsulAgent, DeregisterForgetsTheService) {
    auto consul = make_consul();
    consul->register_service("svc-6", "r", "kel.t.E", endpoint_from_string("tcp://127.0.0.1:7006"),
                             {});
    ASSERT_TRUE(status_becomes(*consul, "svc-6", 1));
    consul->deregister_service("svc-6");
    ASSERT_TRUE(agent.wait_requests("PUT", "/v1/agent/service/deregister/svc-6", 1));
    // The path prefix selects the deregister request awaited just above.
    expect_put_headers(agent.requests_to("PUT", "/v1/agent/service/deregister/")[0]);
    EXPECT_TRUE(consul->services().empty());
    // No TTL pass for it once the in-flight ones are through.
    std::this_thread::sleep_for(kLoop * 3);
    const size_t passes = agent.requests_to("PUT", "/v1/agent/check/pass/").size();
    std::this_thread::sleep_for(kLoop * 5);
    EXPECT_EQ(agent.requests_to("PUT", "/v1/agent/check/pass/").size(), passes);
    // An unknown id is still sent.
    consul->deregister_service("never-registered");
    EXPECT_TRUE(agent.wait_requests("PUT", "/v1/agent/service/deregister/never-registered", 1));
}

// Each case uses a new Consul and a new id and checks the single check in its register body. The
// HTTP check points at the health endpoint's /consul_check with three queries. The GRPC check is
// host:port/service, with the host replaced by the advertised address when one is given. Only the
// TTL case gets passes.
TEST_F(ConsulAgent, CheckDefinitionsPointAtTheHealthService) {
    auto health_base = std::make_shared<kel::rpc::ServiceBase>();
    kel::rpc::Service health(health_base, false);
    health.set_endpoint(endpoint_from_string("tcp://127.0.0.1:4321|http"));
    const Endpoint registered = endpoint_from_string("tcp://127.0.0.1:7007|http");

    struct Case {
        Consul::CheckType type;
        std::string address;
        nlohmann::json check;
        bool ttl_loop;
    } cases[] = {
        {Consul::kCheckHttp, "",
         {{"http", "checked below"},
          {"interval", "5s"},
          {"Timeout", "3s"},
          {"DeregisterCriticalServiceAfter", "1m"}},
         false},
        {Consul::kCheckGrpc, "",
         {{"GRPC", "127.0.0.1:4321/kel.t.F"}, {"DeregisterCriticalServiceAfter", "1m"}}, false},
        {Consul::kCheckGrpc, "10.9.8.7",
         {{"GRPC", "10.9.8.7:4321/kel.t.F"}, {"DeregisterCriticalServiceAfter", "1m"}}, false},
        // A value outside the enum is taken as TTL, which the loop passes.
        {static_cast<Consul::CheckType>(7), "",
         {{"TTL", "15s"}, {"DeregisterCriticalServiceAfter", "1m"}}, true},
    };
    // n numbers the cases for SCOPED_TRACE and for the id, so this case's register request can be
    // picked out of everything the shared agent has seen.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string id = "svc-check-" + std::to_string(n++);
        auto consul = make_consul(c.type, &health, c.address);
        consul->register_service(id, "kel.t.Reg", "kel.t.F", registered, {});
        ASSERT_TRUE(status_becomes(*consul, id, 1));
        AgentRequest sent;
        // Requests from earlier cases are in the same list, so the one whose body ID matches is
        // kept.
        for (const AgentRequest& r : agent.requests_to("PUT", "/v1/agent/service/register")) {
            if (nlohmann::json::parse(r.body)["ID"] == id) {
                sent = r;
            }
        }
        nlohmann::json body = nlohmann::json::parse(sent.body);
        ASSERT_EQ(body["checks"].size(), 1u);
        nlohmann::json& check = body["checks"][0];
        // The http URL is checked part by part through URI parsing. It is then overwritten with
        // "checked below", the text the case expects, so the whole check object can be compared
        // with c.check.
        if (check.contains("http")) {
            kel::http::URI url;
            ASSERT_EQ(url.set_http_url(check["http"].get<std::string>()), 0);
            EXPECT_EQ(url.schema(), "http");
            EXPECT_EQ(url.host(), "127.0.0.1");
            EXPECT_EQ(url.port(), 4321);
            EXPECT_EQ(url.path(), "/consul_check");
            EXPECT_EQ(url.query_count(), 3u);
            EXPECT_EQ(url.get_query("register_name"), "kel.t.Reg");
            EXPECT_EQ(url.get_query("service_name"), "kel.t.F");
            EXPECT_EQ(url.get_query("endpoint"), "tcp://127.0.0.1:7007|http");
            check["http"] = "checked below";
        }
        EXPECT_EQ(check, c.check);
        // After four loop periods, only a TTL check should have produced a pass for this id.
        std::this_thread::sleep_for(kLoop * 4);
        EXPECT_EQ(!agent.requests_to("PUT", "/v1/agent/check/pass/service:" + id).empty(),
                  c.ttl_loop);
    }
}

// Two services are registered under one name: one endpoint with |http and one without it, which
// reads back as "|default". Blocked and non-blocked reads both return both services, and each read
// is one GET with an empty query string.
TEST_F(ConsulAgent, CatalogReadsBlockedAndNot) {
    auto consul = make_consul();
    consul->register_service("cat-1", "r", "kel.t.Cat", endpoint_from_string("tcp://127.0.0.1:7101|http"),
                             {});
    consul->register_service("cat-2", "r", "kel.t.Cat", endpoint_from_string("tcp://127.0.0.1:7102"),
                             {});
    ASSERT_TRUE(status_becomes(*consul, "cat-1", 1));
    ASSERT_TRUE(status_becomes(*consul, "cat-2", 1));

    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked);
        const auto result = list_of(*consul, "kel.t.Cat", blocked);
        ASSERT_TRUE(result.ok) << result.text;
        ASSERT_EQ(result.rsp.service_infos_size(), 2);
        // The agent lists them in its own order.
        std::set<std::string> endpoints;
        // service_name and provider_type are checked on the first entry only.
        for (const auto& info : result.rsp.service_infos()) {
            endpoints.insert(kel::rpc::endpoint_to_string(info.endpoint()));
        }
        EXPECT_EQ(endpoints, (std::set<std::string>{"tcp://127.0.0.1:7101|http",
                                                     "tcp://127.0.0.1:7102|default"}));
        EXPECT_EQ(result.rsp.service_infos(0).service_name(), "kel.t.Cat");
        EXPECT_EQ(result.rsp.service_infos(0).provider_type(), kel::rpc::name_service::kProviderCpp);
    }
    // Exactly two catalog reads, one per iteration of the loop above.
    const auto reads = agent.requests_to("GET", "/v1/catalog/service/");
    ASSERT_EQ(reads.size(), 2u);
    for (const AgentRequest& read : reads) {
        EXPECT_EQ(read.path, "/v1/catalog/service/kel.t.Cat");
        EXPECT_TRUE(read.query.empty());
        EXPECT_EQ(read.header("connection"), "close");
        EXPECT_EQ(read.header("host"), "127.0.0.1");
        EXPECT_EQ(read.body, "");
    }

    // The empty name reads the list of all services.
    const auto all = kel_test::wait_call(consul->query_service("", false));
    // The raw result is JSON, an object keyed by service name, and exactly one read of
    // /v1/catalog/services is made.
    ASSERT_TRUE(all.ok) << all.text;
    EXPECT_TRUE(all.rsp.is_object());
    EXPECT_TRUE(all.rsp.contains("kel.t.Cat"));
    EXPECT_EQ(agent.requests_to("GET", "/v1/catalog/services").size(), 1u);
}

// Each case scripts one catalog reply. Replies that parse but hold no usable row succeed with an
// empty list: an empty body, an object, or rows of the wrong kinds. Unparsable JSON, a non-string
// ServiceName, a port above 65535, or a non-string protocol fail with -1 and log. An HTTP 500
// fails with code 500.
TEST_F(ConsulAgent, BadCatalogRepliesFailOrGiveNothingAndNeverCrash) {
    auto consul = make_consul();
    struct Case {
        int status;
        std::string body;
        bool ok;           // the query succeeds (with an empty list)
        int code;          // else the error code (-1: not a framework error)
        std::string line;  // a log line part
    } cases[] = {
        {200, "", true, 0, "data may be empty"},
        {200, "{\"a\":1}", true, 0, "data may be empty"},
        {200, "[1, \"x\", {\"ServiceMeta\": 3}]", true, 0, ""},
        {200, "not json at all", false, -1, "consul query json parse failed"},
        {200, "[{\"ServiceMeta\":{},\"ServiceName\":5,\"ServiceAddress\":\"1.2.3.4\",\"ServicePort\":1}]",
         false, -1, "not read"},
        {200, "[{\"ServiceMeta\":{},\"ServiceName\":\"kel.t.Bad\",\"ServiceAddress\":\"1.2.3.4\","
              "\"ServicePort\":70000}]",
         false, -1, "out of range"},
        {200, "[{\"ServiceMeta\":{\"protocol\":[1]},\"ServiceName\":\"kel.t.Bad\","
              "\"ServiceAddress\":\"1.2.3.4\",\"ServicePort\":1}]",
         false, -1, "not read"},
        {500, "agent trouble", false, 500, "consul query falied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ASSERT_TRUE(agent.script("GET", "/v1/catalog/service/kel.t.Bad", c.status, c.body));
        const auto result = list_of(*consul, "kel.t.Bad");
        // A failed result is never dereferenced here; only ok, code and the log are checked.
        EXPECT_EQ(result.ok, c.ok) << result.text;
        if (c.ok) {
            EXPECT_EQ(result.rsp.service_infos_size(), 0);
        } else {
            EXPECT_EQ(result.code, c.code) << result.text;
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(LogCapture::instance().contains(c.line)) << c.line;
        }
    }
}

// Every request carries "Bearer " plus the token: register, pass, catalog read and deregister. A
// second Consul without the token is refused by the guarded agent. The refusal is logged at error
// level within 5 s, that object's query fails, and the token text appears in no captured log line.
TEST_F(ConsulAgent, AclTokenTravelsWithEveryRequestAndIsNeverLogged) {
    const std::string token = "kel-acl-7f3e9a0c-secret";
    ConsulStandIn guarded(token);
    ASSERT_NE(guarded.port(), 0);
    auto consul = std::make_shared<Consul>();
    consul->set_loop_interval(kLoop);
    consul->set_acl_token(token);
    consul->init(nullptr, endpoint_from_string(guarded.address() + "|http"), "", true,
                 Consul::kCheckTtl, true);
    consul->register_service("tok-1", "r", "kel.t.Tok", endpoint_from_string("tcp://127.0.0.1:7201"),
                             {});
    ASSERT_TRUE(status_becomes(*consul, "tok-1", 1));
    ASSERT_TRUE(guarded.wait_requests("PUT", "/v1/agent/check/pass/", 1));
    EXPECT_TRUE(list_of(*consul, "kel.t.Tok").ok);
    consul->deregister_service("tok-1");
    ASSERT_TRUE(guarded.wait_requests("PUT", "/v1/agent/service/deregister/", 1));
    for (const AgentRequest& request : guarded.requests()) {
        EXPECT_EQ(request.header("authorization"), "Bearer " + token) << request.path;
    }

    // Without the token the agent refuses; the refusals are logged, the
    // token is in no line.
    auto stranger = std::make_shared<Consul>();
    stranger->set_loop_interval(kLoop);
    stranger->init(nullptr, endpoint_from_string(guarded.address() + "|http"), "", true,
                   Consul::kCheckTtl, true);
    stranger->register_service("tok-2", "r", "kel.t.Tok", endpoint_from_string("tcp://127.0.0.1:7202"),
                               {});
    EXPECT_TRUE(LogCapture::instance().wait_for(kel::util::logger::kError, "ACL not found", 1,
                                                std::chrono::milliseconds(5000)));
    EXPECT_FALSE(list_of(*stranger, "kel.t.Tok").ok);
    EXPECT_FALSE(LogCapture::instance().contains(token));
}

// A Consul that was never initialised fails query_service_list with code 103. Its query_service
// answers with code 200 and "no available endpoint" in the text instead. One initialised with
// enable false is not started and fails both queries with 103.
TEST_F(ConsulAgent, WithoutAgentOrEnableNothingIsSentAndQueriesFail) {
    Consul idle;
    auto result = list_of(idle, "kel.t.X");
    EXPECT_EQ(result.code, 103);
    const auto raw = kel_test::wait_call(idle.query_service("kel.t.X", false));
    EXPECT_EQ(raw.code, 200);
    EXPECT_NE(raw.text.find("no available endpoint"), std::string::npos);

    auto disabled = std::make_shared<Consul>();
    disabled->init(nullptr, agent_endpoint(), "", false, Consul::kCheckTtl, true);
    EXPECT_FALSE(disabled->is_started());
    disabled->register_service("off-1", "r", "kel.t.X", endpoint_from_string("tcp://127.0.0.1:1"),
                               {});
    disabled->deregister_service("off-1");
    EXPECT_EQ(kel_test::wait_call(disabled->query_service("kel.t.X", false)).code, 103);
    EXPECT_EQ(list_of(*disabled, "kel.t.X").code, 103);
    std::this_thread::sleep_for(kLoop * 3);
    // After three loop periods the agent has received no request at all from either object.
    EXPECT_TRUE(agent.requests().empty());
}

// --- catalog rows ----------------------------------------------------------------

TEST(ConsulCatalog, RowsBecomeEndpoints) {
    // Sets up log capture before the conversions, though no log line is checked in this test.
    LogCapture::instance();
    const std::string long_protocol_row =
        R"({"ServiceMeta":{"protocol":"http"},"ServiceName":"kel.t.R",)"
        R"("ServiceAddress":"fd00:1234:5678:9abc:def0:1234:5678:9abc","ServicePort":65000})";
    // Per result, the expected endpoint string, stub_channel_num and provider_type as an int; the
    // three vectors are indexed together.
    struct Case {
        std::string reply;
        std::vector<std::string> endpoints;  // endpoint_to_string of each result
        std::vector<int> stubs;
        std::vector<int> providers;
    } cases[] = {
        // protocol from "protocol", stub channels from a JSON string, provider cpp
        {R"([{"ServiceMeta":{"protocol":"http","stub_channel_num":"4"},"ServiceName":"kel.t.R",)"
         R"("ServiceAddress":"127.0.0.1","ServicePort":8080}])",
         {"tcp://127.0.0.1:8080|http"}, {4}, {0}},
        // a numeric stub_channel_num is ignored; "data_proto" is the fallback
        {R"([{"ServiceMeta":{"data_proto":"http","stub_channel_num":4},"ServiceName":"kel.t.R",)"
         R"("ServiceAddress":"127.0.0.1","ServicePort":8081}])",
         {"tcp://127.0.0.1:8081|http"}, {0}, {0}},
        // neither gives default_json; another provider text gives py
        {R"([{"ServiceMeta":{"provider_type":"python"},"ServiceName":"kel.t.R",)"
         R"("ServiceAddress":"127.0.0.1","ServicePort":8082}])",
         {"tcp://127.0.0.1:8082|default_json"}, {0}, {1}},
        // rows without "ServicePort", without "ServiceMeta", or not objects are skipped
        {R"([{"ServiceMeta":{},"ServiceName":"kel.t.R","ServiceAddress":"127.0.0.1"},)"
         R"({"ServiceName":"kel.t.R","ServiceAddress":"127.0.0.1","ServicePort":1},)"
         R"({"ServiceMeta":"x","ServiceName":"kel.t.R","ServiceAddress":"127.0.0.1","ServicePort":1},)"
         R"(null, 3, {"ServiceMeta":{},"ServiceName":"kel.t.R","ServiceAddress":"127.0.0.2","ServicePort":9}])",
         {"tcp://127.0.0.2:9|default_json"}, {0}, {0}},
        // an address that is not an ip address (host name, "*", injected
        // protocol) is left out
        {R"([{"ServiceMeta":{},"ServiceName":"kel.t.R","ServiceAddress":"node-7.internal","ServicePort":1},)"
         R"({"ServiceMeta":{},"ServiceName":"kel.t.R","ServiceAddress":"*","ServicePort":1},)"
         R"({"ServiceMeta":{},"ServiceName":"kel.t.R","ServiceAddress":"localhost","ServicePort":1},)"
         R"({"ServiceMeta":{},"ServiceName":"kel.t.R","ServiceAddress":"10.0.0.1:2|http","ServicePort":1},)"
         R"({"ServiceMeta":{},"ServiceName":"kel.t.R","ServiceAddress":"10.0.0.2","ServicePort":2}])",
         {"tcp://10.0.0.2:2|default_json"}, {0}, {0}},
        // a text longer than 63 characters is kept whole
        {"[" + long_protocol_row + "]",
         {"tcp://fd00:1234:5678:9abc:def0:1234:5678:9abc:65000|http"}, {0}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const QueryServiceListRsp list =
            kel::rpc::consul_catalog_to_list(nlohmann::json::parse(c.reply), "kel.t.R");
        ASSERT_EQ(list.service_infos_size(), static_cast<int>(c.endpoints.size()));
        for (int i = 0; i < list.service_infos_size(); ++i) {
            const auto& info = list.service_infos(i);
            EXPECT_EQ(kel::rpc::endpoint_to_string(info.endpoint()), c.endpoints[i]);
            EXPECT_EQ(info.endpoint().stub_channel_num(), c.stubs[i]);
            // Provider 0 comes from "cpp" and from rows without provider_type, and 1 from
            // "python".
            EXPECT_EQ(static_cast<int>(info.provider_type()), c.providers[i]);
            EXPECT_EQ(info.service_name(), "kel.t.R");
            // No reply carries a weight, and every result has weight 0.
            EXPECT_EQ(info.weight(), 0u);
        }
    }
}

// --- the name-service client ------------------------------------------------------

class ConsulNs : public ConsulAgent {
protected:
    // The client's own Consul is set up as in make_consul, with no health service, advertised
    // address or token.
    std::shared_ptr<ConsulNsClient> make_client() {
        auto client = std::make_shared<ConsulNsClient>("consul");
        client->set_endpoint(agent_endpoint());
        client->get_consul()->set_loop_interval(kLoop);
        client->get_consul()->init(nullptr, agent_endpoint(), "", true, Consul::kCheckTtl, true);
        return client;
    }
};

// A ServiceBase with only name and version set, from which the upload builds its tags.
class VersionedService : public kel::rpc::ServiceBase {
public:
    VersionedService(const std::string& name, const std::string& version) {
        set_service_name(name, "");
        set_service_version(version);
    }
};

// Each marked Service is registered once with the ID name_ip_port_protocol. The unmarked one,
// created with false, is never registered. Calling start_loop_upload a second time adds no
// registrations.
TEST_F(ConsulNs, UploadRegistersMarkedServicesOnceWithTheirTags) {
    auto client = make_client();
    EXPECT_EQ(client->type(), 1);
    EXPECT_FALSE(client->is_ns_open_sub());

    auto base = std::make_shared<VersionedService>("kel.t.Up", "1.0");
    // Weight 0 is set on the base, yet the tags carry weight:1; service type 6 becomes
    // service_type:6.
    base->set_basic_weight(0);
    base->set_basic_type(6);
    // The version as the base returns it; its '|'-separated pieces lead the expected tags.
    const std::string version = base->service_version();
    ConsulNsClient::ServiceMap services;
    auto add = [&](const std::shared_ptr<kel::rpc::ServiceBase>& b, const std::string& at,
                   bool marked) {
        auto service = std::make_unique<kel::rpc::Service>(b, marked);
        service->set_endpoint(endpoint_from_string(at));
        const std::string key = service->full_name() + "." + at;
        services.emplace(key, std::move(service));
    };
    add(base, "tcp://127.0.0.1:7301", true);
    add(base, "tcp://127.0.0.1:7302|http", true);
    add(std::make_shared<VersionedService>("kel.t.Hidden", ""), "tcp://127.0.0.1:7303", false);

    client->start_loop_upload(&services);
    client->start_loop_upload(&services);
    ASSERT_TRUE(agent.wait_requests("PUT", "/v1/agent/service/register", 2));
    std::this_thread::sleep_for(kLoop * 5);
    // After five more loop periods there are still exactly two registrations.
    const auto sent = agent.requests_to("PUT", "/v1/agent/service/register");
    ASSERT_EQ(sent.size(), 2u);

    std::vector<std::string> pieces;
    kel::util::string_util::split(pieces, version, '|');
    for (const AgentRequest& request : sent) {
        const nlohmann::json body = nlohmann::json::parse(request.body);
        EXPECT_EQ(body["Name"], "kel.t.Up");
        const int port = body["Port"].get<int>();
        const std::string protocol = port == 7301 ? "default" : "http";
        EXPECT_EQ(body["ID"], "kel.t.Up_127.0.0.1_" + std::to_string(port) + "_" + protocol);
        // Expected tag order: the version pieces, then the protocol, "use_consul", the base's
        // start time, the service type and the weight.
        std::vector<std::string> tags = pieces;
        tags.push_back(protocol);
        tags.push_back("use_consul");
        tags.push_back(base->start_time());
        tags.push_back("service_type:6");
        tags.push_back("weight:1");
        EXPECT_EQ(body["Tags"].get<std::vector<std::string>>(), tags);
    }
}

TEST_F(ConsulNs, FirstFollowedNameStartsTheDownloadWhichHandsAnswersOn) {
    auto client = make_client();
    struct Answer {
        bool ok;
        std::string name;
        bool replace, log_each, clear_on_error;
        int count;
    };
    // The download goes on every second, and a query in flight completes
    // after the client is gone: the callback keeps what it records by
    // shared pointer, never this test's locals.
    struct Answers {
        std::mutex mutex;
        std::vector<Answer> list;
    };
    // The callback captures record by value, so answers arriving after the test has returned still
    // write into live memory.
    auto record = std::make_shared<Answers>();
    client->register_cb([record](kel::Try<QueryServiceListRsp>&& result, const std::string& name,
                                 bool replace, bool log_each, bool clear_on_error) {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->list.push_back({result.has_value(), name, replace, log_each, clear_on_error,
                                result.has_value() ? result.value().service_infos_size() : -1});
    });
    // Set before add_client_name, because the first followed name starts the download.
    client->set_get_inval(1);
    // dl-1 is registered through the client's own Consul, so a successful read lists exactly one
    // endpoint.
    client->get_consul()->register_service("dl-1", "r", "kel.t.Dl",
                                           endpoint_from_string("tcp://127.0.0.1:7401"), {});
    client->add_client_name("kel.t.Dl");
    client->add_client_name("kel.t.Dl");
    // The same name added twice is kept twice, so each run reads it twice.
    EXPECT_EQ(client->get_client_names().size(), 2u);

    // Two names per run, one second apart; the agent fails one read.
    ASSERT_TRUE(agent.script("GET", "/v1/catalog/service/kel.t.Dl", 500, "down"));
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> lock(record->mutex);
            return record->list.size() >= 4;
        },
        std::chrono::milliseconds(10000)));
    std::vector<Answer> answers;
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        answers = record->list;
    }
    // Every answer must name kel.t.Dl with replace true and log_each and clear_on_error false.
    // Successes carry the one registered endpoint, and exactly one answer is the scripted 500.
    int failures = 0;
    for (const Answer& a : answers) {
        EXPECT_EQ(a.name, "kel.t.Dl");
        EXPECT_TRUE(a.replace);
        EXPECT_FALSE(a.log_each);
        EXPECT_FALSE(a.clear_on_error);
        if (a.ok) {
            EXPECT_EQ(a.count, 1);
        } else {
            ++failures;
        }
    }
    EXPECT_EQ(failures, 1);
}

TEST_F(ConsulNs, SyncFetchesCallBackOnTheCallingThread) {
    auto client = make_client();
    // With no callback registered, the fetch throws bad_function_call, which shows it invokes an
    // empty std::function.
    EXPECT_THROW(client->sync_get_endpoints("kel.t.Sync"), std::bad_function_call);

    std::vector<std::tuple<bool, std::string, bool, bool, bool>> answers;
    const auto caller = std::this_thread::get_id();
    bool same_thread = true;
    client->register_cb([&](kel::Try<QueryServiceListRsp>&& result, const std::string& name,
                            bool replace, bool log_each, bool clear_on_error) {
        same_thread = same_thread && std::this_thread::get_id() == caller;
        answers.emplace_back(result.has_value(), name, replace, log_each, clear_on_error);
    });
    LogCapture::instance().clear();
    // With no followed names this returns true, calls back nothing, and logs which name service
    // the client uses.
    EXPECT_TRUE(client->sync_get_endpoints_all());
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(LogCapture::instance().contains("client use nameservice: consul"));

    client->sync_get_endpoints("kel.t.Sync");
    ASSERT_EQ(answers.size(), 1u);
    // A sync fetch calls back once, on the calling thread, with replace true, log_each true and
    // clear_on_error false.
    EXPECT_EQ(answers[0], std::make_tuple(true, std::string("kel.t.Sync"), true, true, false));
    EXPECT_TRUE(same_thread);
    // A failed fetch still reports success overall.
    ASSERT_TRUE(agent.script("GET", "/v1/catalog/service/kel.t.Sync", 503, "no leader"));
    // The qualified call runs NsClient's add_client_name; sync_get_endpoints_all then fetches that
    // name, gets the scripted 503, still returns true and hands on a failed result.
    client->NsClient::add_client_name("kel.t.Sync");
    EXPECT_TRUE(client->sync_get_endpoints_all());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(std::get<0>(answers[1]));
}

TEST_F(ConsulNs, TokenFromTheEnvironmentReachesTheAgent) {
    const std::string token = "kel-env-token-51d2";
    ConsulStandIn guarded(token);
    ASSERT_NE(guarded.port(), 0);
    ::setenv("KEL_CONSUL_TOKEN", token.c_str(), 1);
    auto client = std::make_shared<ConsulNsClient>("consul");
    ::unsetenv("KEL_CONSUL_TOKEN");
    const Endpoint at = endpoint_from_string(guarded.address() + "|http");
    client->set_endpoint(at);
    client->get_consul()->set_loop_interval(kLoop);
    client->get_consul()->init(nullptr, at, "", true, Consul::kCheckTtl, true);
    client->get_consul()->register_service("env-1", "r", "kel.t.Env",
                                           endpoint_from_string("tcp://127.0.0.1:7501"), {});
    ASSERT_TRUE(status_becomes(*client->get_consul(), "env-1", 1));
    for (const AgentRequest& request : guarded.requests()) {
        EXPECT_EQ(request.header("authorization"), "Bearer " + token);
    }
    // The token text appears in no captured log line.
    EXPECT_FALSE(LogCapture::instance().contains(token));
}

}  // namespace
