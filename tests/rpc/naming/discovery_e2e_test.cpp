// Service discovery seen end to end: a name service (helpers/name_server.cpp)
// and two servers of one service that register with it
// (helpers/member_server.cpp), each a process of its own, and a client in
// this process that knows only the service name. In each subscribe mode the
// client calls both servers through the learned endpoints; a server that is
// killed drops out of the list once its registration expires and gets no
// call afterwards; restarted, it is picked up again.
//
// Every mode is a test of its own, run in a process of its own
// (support/own_process.h): the server object of a process starts once.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "naming_support.h"
#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/naming/default_ns_client.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"
#include "rpc/route_policy/route_selector.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "support/own_process.h"
#include "support/peer_process.h"
#include "support/scratch.h"

namespace {

using kel::rpc::Client;
using kel::rpc::Endpoint;
using kel::rpc::Option;
using kel::rpc::SubscribeReq;
using kel::rpc::SubscribeRsp;
using kel_test::HelperProcess;
using kel_test::eventually;

const char kService[] = "kel.nstest.Who";
// Registrations live this long after the last Keepalive (members send one a
// second).
const char kExpiryMs[] = "2500";

std::string tcp(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

class Discovery {
public:
    explicit Discovery(int mode) : m_mode(mode) {}
    // The bus peer does not read its standard input.
    ~Discovery() { m_broker.kill(); }

    // The bus (mode 1), the name service and both members, then this
    // process's server with the client of the service.
    void start() {
        std::vector<std::string> ns_args{KEL_NAME_SERVER, m_scratch.dir(),
                                         std::to_string(m_ns_port), kExpiryMs};
        if (m_mode == 1) {
            m_pull = tcp(kel_test::free_port());
            m_pub = tcp(kel_test::free_port());
            ASSERT_TRUE(m_broker.start({KEL_PEER_PYTHON, "-u",
                                        std::string(KEL_SOURCE_DIR) + "/tests/mq/zmq/peers/bus_peer.py",
                                        "broker", m_pull, m_pub},
                                       m_scratch.path("broker.out")));
            ASSERT_TRUE(eventually([&] { return m_broker.output().find("ready") != std::string::npos; }))
                << m_broker.output();
            ns_args.push_back(m_pull);
            ns_args.push_back(m_pub);
        }
        ASSERT_TRUE(m_name_server.start(ns_args, m_scratch.path("name_server.out")));
        ASSERT_TRUE(eventually([&] { return !kel_test::read_file(m_scratch.path("name_server.port")).empty(); }))
            << m_name_server.output();
        start_member(0);
        start_member(1);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(eventually([&] { return registered(i); })) << m_name_server.output();
        }

        kel::rpc::Server* server = kel::rpc::Server::instance("ns_discovery_client");
        if (m_mode == 1) {
            server->set_push_server(m_pull, m_pub);
        }
        server->set_name_server(tcp(m_ns_port), 0, m_mode, 1, 1);
        m_client = new Client(kService, true, 1, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
        ASSERT_TRUE(server->add_client(m_client, false));
        ASSERT_TRUE(server->start(m_scratch.path("missing.ini")));
    }

    void start_member(int i) {
        ASSERT_TRUE(m_members[i].start({KEL_MEMBER_SERVER, m_names[i], m_scratch.dir(),
                                        std::to_string(m_ports[i]), tcp(m_ns_port)},
                                       m_scratch.path(m_names[i] + ".out")));
    }

    // The name service holds a live registration of member i.
    bool registered(int i) const {
        const std::string ep = tcp(m_ports[i]);
        return kel_test::count_in_file(m_name_server.output_path(), "open " + std::string(kService) + " " + ep) >
               kel_test::count_in_file(m_name_server.output_path(), "close " + std::string(kService) + " " + ep);
    }

    // The member that answered one call through the learned endpoints; empty
    // for a failed call.
    std::string who() {
        auto req = std::make_shared<SubscribeReq>();
        req->set_topic("who");
        auto r = kel_test::wait_call(m_client->call<SubscribeRsp>("Who", req, Endpoint(), Option()), 5000);
        return r.ok ? r.rsp.content() : std::string();
    }

    // The ports in the client's endpoint list (read while no change is due).
    std::set<int> listed_ports() const {
        std::set<int> ports;
        for (const auto& node : m_client->get_selector()->get_endpoint_info()) {
            ports.insert(node.endpoint.port());
        }
        return ports;
    }

    void run() {
        start();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        // Both members serve calls through what the client learned.
        std::set<std::string> answered;
        ASSERT_TRUE(eventually([&] {
            answered.insert(who());
            return answered.count("m0") == 1 && answered.count("m1") == 1;
        })) << "answered by " << answered.size() << " members";
        EXPECT_EQ(listed_ports(), (std::set<int>{m_ports[0], m_ports[1]}));

        // Member 1 dies: once the name service let its registration expire,
        // the client's list loses it and every call goes to member 0.
        m_members[1].kill();
        ASSERT_TRUE(eventually([&] { return !registered(1); })) << m_name_server.output();
        int in_a_row = 0;
        ASSERT_TRUE(eventually([&] {
            in_a_row = who() == "m0" ? in_a_row + 1 : 0;
            return in_a_row >= 10;
        }));
        for (int i = 0; i < 30; ++i) {
            ASSERT_EQ(who(), "m0") << "call " << i;
        }
        EXPECT_EQ(listed_ports(), (std::set<int>{m_ports[0]}));

        // Restarted on its port, it registers again and is called again.
        start_member(1);
        ASSERT_TRUE(eventually([&] { return registered(1); })) << m_name_server.output();
        ASSERT_TRUE(eventually([&] { return who() == "m1"; }));
        EXPECT_EQ(listed_ports(), (std::set<int>{m_ports[0], m_ports[1]}));
    }

private:
    const int m_mode;
    kel_test::Scratch m_scratch;
    // Stopped before the scratch folder goes.
    HelperProcess m_broker;
    HelperProcess m_name_server;
    HelperProcess m_members[2];
    const std::string m_names[2] = {"m0", "m1"};
    const int m_ns_port = kel_test::free_port();
    const int m_ports[2] = {kel_test::free_port(), kel_test::free_port()};
    std::string m_pull;
    std::string m_pub;
    Client* m_client = nullptr;
};

TEST(DiscoveryE2eTest, PollModeFollowsRegistrationsThroughDownloads) {
    kel_test::in_own_process([] {
        Discovery(kel::rpc::DefaultNsClient::kSubscribePoll).run();
    });
}

TEST(DiscoveryE2eTest, ServerModeFollowsPushesOverTheBus) {
    kel_test::in_own_process([] {
        Discovery(kel::rpc::DefaultNsClient::kSubscribeServer).run();
    });
}

TEST(DiscoveryE2eTest, ClientModeFollowsPushesOnTheNameServiceChannel) {
    kel_test::in_own_process([] {
        Discovery(kel::rpc::DefaultNsClient::kSubscribeClient).run();
    });
}

// A name service that accepts connections and never answers: a client
// added after the start waits out its first fetch and is still added.
TEST(DiscoveryE2eTest, ClientAddedWhileTheNameServiceIsSilentIsStillAdded) {
    kel_test::in_own_process([] {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::listen(listener, 16), 0);
        socklen_t len = sizeof(addr);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

        kel_test::Scratch scratch;
        kel::rpc::Server* server = kel::rpc::Server::instance("ns_silent_client");
        server->set_name_server(tcp(ntohs(addr.sin_port)), 0, 0, 1, 1);
        ASSERT_TRUE(server->start(scratch.path("missing.ini")));
        auto* client = new Client(kService, true, 1, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
        EXPECT_TRUE(server->add_client(client, false));
        EXPECT_EQ(server->get_client(kService), client);
        ::close(listener);
    });
}

}  // namespace
