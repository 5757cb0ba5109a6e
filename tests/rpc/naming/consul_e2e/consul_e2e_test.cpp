// Servers configured with the Consul name service (type 1) against the
// stand-in agent: two helper processes (helpers/consul_echo_server.cpp)
// register "kel.consul.Echo", one with an HTTP check on its health service,
// one with a gRPC check on its gRPC health service; curl and a python3-grpcio
// probe run those checks where the registrations point. This process's own
// server, also configured for Consul, follows the service: its client learns
// both endpoints from the agent's catalog and its calls reach both servers.
//
// The agent and the helpers are started once, on first use (ctest runs every
// test in a process of its own).

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/global_conf.h"
#include "rpc/naming/consul_support/consul_stand_in.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "support/output_of.h"
#include "support/piped_process.h"
#include "support/stop_server_at_exit.h"

namespace {

using kel::rpc::Client;
using kel::rpc::Endpoint;
using kel::rpc::Option;
using kel::rpc::SubscribeReq;
using kel::rpc::SubscribeRsp;
using kel_test::AgentRequest;
using kel_test::eventually;

const char* const kService = "kel.consul.Echo";

// One helper server, its standard input a pipe from this process and its
// output in DIR/NAME.log.
class EchoServer {
public:

    // Starts it and waits for its ports; false when it did not come up.
    bool start(const std::string& name, const std::string& dir, const std::string& check,
               int agent_port) {
        if (!m_process.start({KEL_CONSUL_ECHO_SERVER, name, dir, check, std::to_string(agent_port)},
                             dir + "/" + name + ".log")) {
            return false;
        }
        const std::string port_file = dir + "/" + name + ".port";
        eventually([&] {
            std::ifstream in(port_file);
            return static_cast<bool>(in >> echo_port >> health_port) || m_process.ended();
        });
        return echo_port > 0 && health_port > 0;
    }

    void stop() { m_process.stop(); }

    int echo_port = 0;
    int health_port = 0;

private:
    kel_test::PipedProcess m_process;
};

struct World {
    kel_test::TempDir dir;
    kel_test::ConsulStandIn agent;
    EchoServer http_checked;  // "alpha"
    EchoServer grpc_checked;  // "beta"
    Client* client = nullptr;
    bool started = false;
};

World& world() {
    static World* w = [] {
        auto* made = new World();
        if (made->agent.port() == 0 ||
            !made->http_checked.start("alpha", made->dir.path, "http", made->agent.port()) ||
            !made->grpc_checked.start("beta", made->dir.path, "grpc", made->agent.port())) {
            ADD_FAILURE() << "the agent or a helper server did not start; see " << made->dir.path;
            return made;
        }
        kel::rpc::Server* server = kel::rpc::Server::instance("consul_e2e_client");
        // A client that follows the service through the name service; the
        // server owns it.
        auto client = std::make_unique<Client>(kService, true, 1, 0,
                                               kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
        made->client = client.get();
        if (!server->add_client(std::move(client), false)) {
            made->client = nullptr;
            return made;
        }
        kel::rpc::GlobalConf conf;
        conf.name_service_addr = made->agent.address();
        conf.name_service_type = 1;
        conf.get_inval = 1;
        made->started = server->start(&conf, false, true);
        kel_test::stop_server_at_exit();
        return made;
    }();
    return *w;
}

// The registration document the agent got for the service on that port.
nlohmann::json registration_on(int port) {
    for (const AgentRequest& r : world().agent.requests_to("PUT", "/v1/agent/service/register")) {
        nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
        if (body.is_object() && body.value("Port", 0) == port) {
            return body;
        }
    }
    return nlohmann::json();
}

class ConsulEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world().started);
        ASSERT_NE(world().client, nullptr);
        ASSERT_TRUE(world().agent.wait_requests("PUT", "/v1/agent/service/register", 2));
    }
};

TEST_F(ConsulEndToEnd, BothServersRegisterTheirService) {
    for (const EchoServer* server : {&world().http_checked, &world().grpc_checked}) {
        const nlohmann::json body = registration_on(server->echo_port);
        ASSERT_TRUE(body.is_object()) << "no registration for port " << server->echo_port;
        EXPECT_EQ(body["Name"], kService);
        EXPECT_EQ(body["Address"], "127.0.0.1");
        EXPECT_EQ(body["ID"], std::string(kService) + "_127.0.0.1_" +
                                  std::to_string(server->echo_port) + "_default");
        EXPECT_EQ(body["Meta"]["protocol"], "default");
        const auto tags = body["Tags"].get<std::vector<std::string>>();
        EXPECT_NE(std::find(tags.begin(), tags.end(), "use_consul"), tags.end());
    }
    // Agent-side checks need no TTL pass; the health services themselves
    // are not registered.
    EXPECT_TRUE(world().agent.requests_to("PUT", "/v1/agent/check/pass/").empty());
    EXPECT_EQ(world().agent.requests_to("PUT", "/v1/agent/service/register").size(), 2u);
}

TEST_F(ConsulEndToEnd, HttpCheckReachesTheHealthService) {
    const nlohmann::json body = registration_on(world().http_checked.echo_port);
    ASSERT_TRUE(body.is_object());
    const nlohmann::json& check = body["checks"][0];
    ASSERT_TRUE(check.contains("http")) << check.dump();
    const std::string url = check["http"].get<std::string>();
    EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(world().http_checked.health_port) +
                            "/consul_check?",
                        0),
              0u)
        << url;
    const std::string reply = kel_test::output_of(
        "curl -s --max-time 5 -w ' %{http_code}' '" + url + "'");
    EXPECT_NE(reply.find("is alive and reachable"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 4), " 200") << reply;
}

TEST_F(ConsulEndToEnd, GrpcCheckReachesTheGrpcHealthService) {
    const nlohmann::json body = registration_on(world().grpc_checked.echo_port);
    ASSERT_TRUE(body.is_object());
    const nlohmann::json& check = body["checks"][0];
    ASSERT_TRUE(check.contains("GRPC")) << check.dump();
    const std::string target = check["GRPC"].get<std::string>();
    EXPECT_EQ(target, "127.0.0.1:" + std::to_string(world().grpc_checked.health_port) + "/" +
                          kService);
    const std::string status = kel_test::output_of(
        std::string(KEL_PEER_PYTHON) + " " + KEL_SOURCE_DIR +
        "/tests/rpc/naming/consul_support/consul_grpc_probe.py '" + target + "' 2>&1");
    EXPECT_EQ(status, "1\n") << "SERVING is 1; got " << status;
}

TEST_F(ConsulEndToEnd, ClientLearnsBothEndpointsFromTheCatalogAndCallsThem) {
    std::set<std::string> answered;
    ASSERT_TRUE(eventually(
        [&] {
            auto request = std::make_shared<SubscribeReq>();
            request->set_topic("hello");
            auto r = kel_test::wait_call(
                world().client->call<SubscribeRsp>("Who", request, Endpoint(), Option()));
            if (r.ok && r.rsp.topic() == "hello") {
                answered.insert(r.rsp.content());
            }
            return answered.size() == 2;
        },
        std::chrono::milliseconds(10000)));
    EXPECT_EQ(answered, (std::set<std::string>{"alpha", "beta"}));
    // The first fetch at start was a blocked catalog read without query.
    const auto reads = world().agent.requests_to("GET", "/v1/catalog/service/" + std::string(kService));
    ASSERT_FALSE(reads.empty());
    EXPECT_TRUE(reads[0].query.empty());
    EXPECT_EQ(reads[0].header("host"), "127.0.0.1");
}

TEST_F(ConsulEndToEnd, AClientAddedAfterStartFetchesItsEndpointsAtOnce) {
    // The catalog lists a late service at the first helper's port.
    ASSERT_TRUE(world().agent.add_row({{"ServiceName", "kel.consul.Late"},
                                       {"ServiceAddress", "127.0.0.1"},
                                       {"ServicePort", world().http_checked.echo_port},
                                       {"ServiceMeta", {{"protocol", "default"}}}}));
    auto late = std::make_unique<Client>("kel.consul.Late", true, 1, 0,
                                         kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
    Client* client = late.get();
    ASSERT_TRUE(kel::rpc::Server::get_instance()->add_client(std::move(late), false));
    // The blocked read happened inside add_client.
    EXPECT_EQ(world().agent.requests_to("GET", "/v1/catalog/service/kel.consul.Late").size(), 1u);
    // The call goes to the helper, which does not serve that name: the
    // failure comes from there, not from a missing endpoint.
    auto request = std::make_shared<SubscribeReq>();
    auto r = kel_test::wait_call(client->call<SubscribeRsp>("Who", request, Endpoint(), Option()));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.code, 200) << r.text;
    EXPECT_EQ(r.code, 1) << r.text;
}

}  // namespace
