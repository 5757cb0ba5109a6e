// The server's name-service glue and the framework name-service client
// without a name service: how query answers and pushed endpoint changes
// reach the server's clients, what each subscribe mode subscribes, and how
// the client is set up. The server object is not started here.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/naming/default_ns_client.h"
#include "rpc/protocol/name_service.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/route_policy/route_selector.h"
#include "rpc/rpc_exception.h"
#include "rpc/server.h"
#include "support/log_capture.h"
#include "support/own_process.h"

namespace kel {
namespace rpc {
namespace {

using name_service::QueryServiceListRsp;
using name_service::ServiceInfo;
using kel_test::LogCapture;

ServiceInfo info_of(const std::string& service, int port, int status = name_service::kStatusOpen) {
    ServiceInfo info;
    info.set_service_name(service);
    *info.mutable_endpoint() = endpoint_from_string("tcp://127.0.0.1:" + std::to_string(port));
    info.set_status(static_cast<name_service::ServiceStatus>(status));
    info.set_weight(7);
    info.set_process_id(42);
    info.set_unique_key("k" + std::to_string(port));
    return info;
}

Try<QueryServiceListRsp> answer(const std::vector<ServiceInfo>& infos) {
    QueryServiceListRsp rsp;
    for (const auto& info : infos) {
        *rsp.add_service_infos() = info;
    }
    return Try<QueryServiceListRsp>(std::move(rsp));
}

Try<QueryServiceListRsp> failure() {
    return Try<QueryServiceListRsp>(std::make_exception_ptr(kel_exception(ConnectRefused, "refused")));
}

// A name-service client whose loops may have started: it must outlive the
// server's event loops, which stop when the process ends. Kept reachable
// from a global (never destroyed), so leak checks do not count it.
DefaultNsClient& lasting_client() {
    static auto* kept = new std::vector<std::unique_ptr<DefaultNsClient>>();
    kept->push_back(std::make_unique<DefaultNsClient>("rpc.name_service"));
    return *kept->back();
}

// The server with one client "svc.a" that follows the name service.
struct Glue {
    Glue() : log(LogCapture::instance()), server(Server::instance("ns_glue")) {
        client = new Client("svc.a", true, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
        EXPECT_TRUE(server->add_client(client, false));
    }

    std::set<int> ports() const {
        std::set<int> found;
        for (const auto& node : client->get_selector()->get_endpoint_info()) {
            found.insert(node.endpoint.port());
        }
        return found;
    }

    LogCapture& log;
    Server* server;
    Client* client = nullptr;
};

TEST(NsGlueTest, QueryAnswersReplaceOrExtendTheClientList) {
    kel_test::in_own_process([] {
        Glue g;
        g.server->on_get_endpoints(answer({info_of("svc.a", 1001), info_of("svc.a", 1002)}), "svc.a",
                                   true, true, true);
        EXPECT_EQ(g.ports(), (std::set<int>{1001, 1002}));
        const auto& nodes = g.client->get_selector()->get_endpoint_info();
        ASSERT_FALSE(nodes.empty());
        EXPECT_EQ(nodes[0].weight, 7u);
        EXPECT_EQ(nodes[0].process_id, 42u);
        EXPECT_EQ(nodes[0].unique_key, "k" + std::to_string(nodes[0].endpoint.port()));

        // Without replace the answer's endpoints are added.
        g.server->on_get_endpoints(answer({info_of("svc.a", 1003)}), "svc.a", false, false, true);
        EXPECT_EQ(g.ports(), (std::set<int>{1001, 1002, 1003}));
        // With replace those no longer listed go.
        g.server->on_get_endpoints(answer({info_of("svc.a", 1002)}), "svc.a", true, false, true);
        EXPECT_EQ(g.ports(), (std::set<int>{1002}));

        // A record of another service spoils the whole answer.
        g.server->on_get_endpoints(answer({info_of("svc.a", 1005), info_of("svc.b", 1006)}), "svc.a",
                                   true, false, true);
        EXPECT_EQ(g.ports(), (std::set<int>{1002}));
        EXPECT_TRUE(g.log.contains(
            "get_endpoints, service_name: svc.b is not same as request's service_name: svc.a"));

        // An empty answer with replace empties the list and says so.
        g.server->on_get_endpoints(answer({}), "svc.a", true, false, true);
        EXPECT_TRUE(g.ports().empty());
        EXPECT_TRUE(g.log.contains("get_endpoints, service:svc.a does not exist"));
    });
}

TEST(NsGlueTest, FailedQueriesEmptyTheListOnlyWhenAsked) {
    kel_test::in_own_process([] {
        Glue g;
        g.server->on_get_endpoints(answer({info_of("svc.a", 1001)}), "svc.a", true, false, true);
        g.server->on_get_endpoints(failure(), "svc.a", true, true, false);
        EXPECT_EQ(g.ports(), (std::set<int>{1001}));
        g.server->on_get_endpoints(failure(), "svc.a", true, true, true);
        EXPECT_TRUE(g.ports().empty());
        EXPECT_TRUE(g.log.contains("get_endpoints(svc.a), exception msg:("));
        EXPECT_TRUE(g.log.contains(", err:(" + std::to_string(ConnectRefused) + ")"));

        // An answer for a name without client changes nothing and is reported.
        g.server->on_get_endpoints(answer({info_of("svc.none", 1001)}), "svc.none", true, false, true);
        EXPECT_TRUE(g.log.contains("get_endpoints, call svc.none get_endpoints unknown exception:("));
    });
}

TEST(NsGlueTest, PushedChangesOpenAndRemoveEndpointsByStatus) {
    kel_test::in_own_process([] {
        Glue g;
        struct Case {
            int status;
            std::set<int> after;
        };
        g.server->on_push_endpoint(info_of("svc.a", 2001));
        g.server->on_push_endpoint(info_of("svc.a", 2002));
        g.server->on_push_endpoint(info_of("svc.a", 2003));
        EXPECT_EQ(g.ports(), (std::set<int>{2001, 2002, 2003}));
        const Case cases[] = {
            {name_service::kStatusClose, {2002, 2003}},
            {name_service::kStatusDelete, {2003}},
            {3, {2003}},
        };
        int port = 2001;
        for (const Case& c : cases) {
            g.server->on_push_endpoint(info_of("svc.a", port++, c.status));
            EXPECT_EQ(g.ports(), c.after) << "status " << c.status;
        }
        // A push for a service without client changes nothing.
        g.server->on_push_endpoint(info_of("svc.none", 2009));
        EXPECT_EQ(g.ports(), (std::set<int>{2003}));
    });
}

TEST(NsGlueTest, PushesOfAnotherTypeUnderTheEndpointTopicAreRefused) {
    kel_test::in_own_process([] {
        Glue g;
        g.server->set_name_server("tcp://127.0.0.1:8090", 0, DefaultNsClient::kSubscribeServer, 1, 1);
        ASSERT_TRUE(g.server->ns_client());
        g.server->ns_client()->add_client_name("svc.a");

        auto wrong = std::make_shared<SubscribeReq>();
        wrong->set_topic("not an endpoint");
        for (const char* topic : {"topic.push.endpoint", "topic.push.endpoint.svc.a"}) {
            EXPECT_EQ(g.server->on_multicast_pb(topic, wrong), 0) << topic;
        }
        EXPECT_EQ(g.log.find(util::logger::kWarning, "endpoint push refused: kel.rpc.SubscribeReq")
                      .size(),
                  2u);
        EXPECT_TRUE(g.ports().empty());

        // The same topics carrying a ServiceInfo reach the client: the bare
        // topic and the topic of the followed name alike.
        EXPECT_EQ(g.server->on_multicast_pb("topic.push.endpoint",
                                            std::make_shared<ServiceInfo>(info_of("svc.a", 3001))),
                  0);
        EXPECT_EQ(g.server->on_multicast_pb("topic.push.endpoint.svc.a",
                                            std::make_shared<ServiceInfo>(info_of("svc.a", 3002))),
                  0);
        EXPECT_EQ(g.ports(), (std::set<int>{3001, 3002}));
    });
}

TEST(NsGlueTest, SetNameServerMakesOneFrameworkClient) {
    kel_test::in_own_process([] {
        Glue g;
        g.server->set_name_server("", 0, 0, 1, 1);
        EXPECT_FALSE(g.server->ns_client());
        EXPECT_TRUE(g.log.contains("set_name_server failed, because url is empty."));
        EXPECT_FALSE(g.server->is_ns_open_sub());
        g.server->async_get_endpoints_all();  // nothing without a client

        g.server->set_name_server("tcp://127.0.0.1:8090", 0, 0, 5, 6);
        ASSERT_TRUE(g.server->ns_client());
        EXPECT_EQ(g.server->ns_client()->type(), 0);
        EXPECT_EQ(g.server->ns_client()->name(), "rpc.name_service");
        EXPECT_EQ(g.server->ns_client()->get_endpoint().port(), 8090);
        EXPECT_EQ(g.server->ns_client()->get_send_inval(), 5);
        EXPECT_EQ(g.server->ns_client()->get_get_inval(), 6);
        EXPECT_FALSE(g.server->is_ns_open_sub());

        // A second set-up, of either kind, keeps the first client.
        g.server->set_name_server("tcp://127.0.0.1:9090", 0, 2, 1, 1);
        EXPECT_TRUE(g.log.contains("set_name_server, m_ns_client is created, multi_create!"));
        g.server->set_name_server("tcp://127.0.0.1:8500", 1, 0, 1, 1);
        EXPECT_EQ(g.server->ns_client()->type(), 0);
        EXPECT_EQ(g.server->ns_client()->get_endpoint().port(), 8090);
    });
}

TEST(DefaultNsClientTest, ModesDecideWhatAFollowedNameStarts) {
    kel_test::in_own_process([] {
        Server* server = Server::instance("ns_modes");
        struct Case {
            DefaultNsClient::SubscribeType mode;
            bool open_sub;
            bool topic_kept;
        };
        const Case cases[] = {
            {DefaultNsClient::kSubscribePoll, false, false},
            {DefaultNsClient::kSubscribeServer, true, true},
            {DefaultNsClient::kSubscribeClient, true, false},
        };
        for (const Case& c : cases) {
            DefaultNsClient& client = lasting_client();
            client.set_subscribe_type(c.mode);
            EXPECT_EQ(client.type(), 0);
            EXPECT_EQ(client.is_ns_open_sub(), c.open_sub);
            const std::string name = "svc.mode" + std::to_string(c.mode);
            client.add_client_name("rpc.name_service");
            client.add_client_name(name);
            EXPECT_EQ(client.get_client_names(), std::vector<std::string>{name});
            // Before start a server subscription is only kept for start.
            EXPECT_EQ(server->topics().count("topic.push.endpoint." + name) == 1, c.topic_kept)
                << "mode " << c.mode;
        }
    });
}

TEST(DefaultNsClientTest, SharesTheInternalClientTheServerAlreadyHolds) {
    kel_test::in_own_process([] {
        Server* server = Server::instance("ns_inner");
        DefaultNsClient first("rpc.name_service");
        ASSERT_NE(first.inner_client(), nullptr);
        EXPECT_EQ(server->get_client(util::string_view("rpc.name_service")), first.inner_client());
        // A second client would be refused by the server (and destroyed): the
        // one it holds is used instead.
        DefaultNsClient second("rpc.name_service");
        EXPECT_EQ(second.inner_client(), first.inner_client());
        EXPECT_EQ(second.inner_client()->full_name(), "rpc.name_service");
    });
}

TEST(DefaultNsClientTest, IntervalsOfZeroOrLessMeanTheDefault) {
    struct Case {
        int seconds;
        int ms;
    };
    const Case cases[] = {{0, 3000}, {-4, 3000}, {1, 1000}, {3, 3000}, {10, 10000}};
    for (const Case& c : cases) {
        EXPECT_EQ(DefaultNsClient::interval_ms(c.seconds), c.ms) << c.seconds;
    }
    EXPECT_EQ(DefaultNsClient::endpoint_topic("a.b"), "topic.push.endpoint.a.b");
}

TEST(DefaultNsClientTest, SyncFetchOfNoNameSucceedsWithoutACall) {
    kel_test::in_own_process([] {
        Server::instance("ns_sync");
        DefaultNsClient client("rpc.name_service");
        bool called = false;
        client.register_cb([&](Try<QueryServiceListRsp>&&, const std::string&, bool, bool, bool) {
            called = true;
        });
        EXPECT_TRUE(client.sync_get_endpoints_all());
        EXPECT_FALSE(called);
    });
}

TEST(DefaultNsClientTest, SyncFetchBeforeStartHandsTheFailureOn) {
    kel_test::in_own_process([] {
        Server::instance("ns_sync_fail");
        DefaultNsClient& client = lasting_client();
        std::vector<std::string> seen;
        bool flags[3] = {};
        client.register_cb([&](Try<QueryServiceListRsp>&& result, const std::string& name, bool replace,
                               bool log_each, bool clear_on_error) {
            EXPECT_TRUE(result.has_exception());
            seen.push_back(name);
            flags[0] = replace;
            flags[1] = log_each;
            flags[2] = clear_on_error;
        });
        client.add_client_name("svc.x");
        client.add_client_name("svc.y");
        // The server is not started: each call fails at once, and each failure
        // goes to the callback, which does not fail the operation.
        EXPECT_TRUE(client.sync_get_endpoints_all());
        EXPECT_EQ(seen, (std::vector<std::string>{"svc.x", "svc.y"}));
        EXPECT_FALSE(flags[0]);
        EXPECT_TRUE(flags[1]);
        EXPECT_TRUE(flags[2]);
    });
}

}  // namespace
}  // namespace rpc
}  // namespace kel
