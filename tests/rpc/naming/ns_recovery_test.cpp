// The framework name-service client when its name service goes away: a
// start against a name service that accepts and never answers gives up
// after the wait per name and says so; a name service that stops while the
// server runs is asked again (after the refresh delay, retried until it
// answers), the clients keep the endpoints they had meanwhile, and take
// the list the name service holds once it is back. The name service is
// helpers/name_server.cpp, a process of its own; the delays are shortened
// through the client's timings.
//
// Each test starts this process's server, so each runs in a process of its
// own (support/own_process.h).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "naming_support.h"
#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/naming/default_ns_client.h"
#include "rpc/route_policy/route_selector.h"
#include "rpc/server.h"
#include "support/log_capture.h"
#include "support/own_process.h"
#include "support/peer_process.h"
#include "support/scratch.h"

namespace kel {
namespace rpc {
namespace {

using kel_test::HelperProcess;
using kel_test::LogCapture;
using kel_test::eventually;
using std::chrono::milliseconds;

const char kService[] = "kel.nstest.Recover";

std::string tcp(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

std::set<int> listed_ports(Client* client) {
    std::set<int> ports;
    for (const auto& node : client->get_selector()->get_endpoint_info()) {
        ports.insert(node.endpoint.port());
    }
    return ports;
}

// The log lines that contain `part`, for failure messages.
std::string lines_with(const std::string& part) {
    std::string text;
    for (const auto& line : LogCapture::instance().lines()) {
        if (line.second.find(part) != std::string::npos) {
            text += line.second + "\n";
        }
    }
    return text;
}

// The name-service client the server made for `address` in `mode`, with
// the waits and delays given.
std::shared_ptr<DefaultNsClient> name_client(Server* server, const std::string& address, int mode,
                                             const DefaultNsClient::Timings& timings) {
    server->set_name_server(address, 0, mode, 1, 1);
    auto client = std::dynamic_pointer_cast<DefaultNsClient>(server->ns_client());
    EXPECT_NE(client, nullptr);
    if (client) {
        client->set_timings(timings);
    }
    return client;
}

TEST(NsRecoveryTest, DefaultTimingsAreTheFrameworkOnes) {
    const DefaultNsClient::Timings timings;
    EXPECT_EQ(timings.sync_all_wait, milliseconds(1000));
    EXPECT_EQ(timings.sync_one_wait, milliseconds(3000));
    EXPECT_EQ(timings.follow_up_delay, milliseconds(3000));
    EXPECT_EQ(timings.refresh_delay, milliseconds(3000));
    EXPECT_EQ(timings.refresh_retry, milliseconds(3000));
}

// A name service that accepts the connection and never answers: the start
// waits out the answer for the followed name, logs the time-out at fatal
// level and fails.
TEST(NsRecoveryTest, StartAgainstASilentNameServiceLogsTheTimeoutAndFails) {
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
        LogCapture& log = LogCapture::instance();
        Server* server = Server::instance("ns_recovery_silent");
        DefaultNsClient::Timings timings;
        timings.sync_all_wait = milliseconds(200);
        ASSERT_NE(name_client(server, tcp(ntohs(addr.sin_port)), 0, timings), nullptr);
        ASSERT_TRUE(server->add_client(
            new Client(kService, true, 1, 0, kLoadBalanceRoundRobin, nullptr, 0), false));

        EXPECT_FALSE(server->start(scratch.path("missing.ini")));
        const auto lines = log.find(kel::util::logger::kFatal, "sync_get_endpoints_all wait timeout");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("[sync_get_endpoints_all:181]"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("sync_get_endpoints_all wait timeout, detail: Future wait_for timeout, 200ms"),
                  std::string::npos)
            << lines[0];
        ::close(listener);
    });
}

// Subscribe mode 1: the start fetches the list and fetches it once more
// after the follow-up delay. The name service then stops: the refresh runs
// after its delay and is retried while the name service refuses, the
// client keeping the endpoint it had; back (with another registration), it
// answers the next attempt and the client takes its list.
TEST(NsRecoveryTest, ListOutlivesAStoppedNameServiceAndFollowsItWhenBack) {
    kel_test::in_own_process([] {
        kel_test::Scratch scratch;
        const int ns_port = kel_test::free_port();
        const int old_port = kel_test::free_port();
        const int new_port = kel_test::free_port();
        const std::string get_line = std::string("get ") + kService;

        scratch.write("name_server.seed", std::string(kService) + " " + tcp(old_port) + "\n");
        HelperProcess name_server;
        ASSERT_TRUE(name_server.start({KEL_NAME_SERVER, scratch.dir(), std::to_string(ns_port), "600000"},
                                      scratch.path("first.out")));
        ASSERT_TRUE(eventually([&] { return !scratch.read("name_server.port").empty(); }))
            << name_server.output();

        LogCapture& log = LogCapture::instance();
        Server* server = Server::instance("ns_recovery");
        DefaultNsClient::Timings timings;
        timings.follow_up_delay = milliseconds(100);
        timings.refresh_delay = milliseconds(50);
        timings.refresh_retry = milliseconds(50);
        ASSERT_NE(name_client(server, tcp(ns_port), DefaultNsClient::kSubscribeServer, timings), nullptr);
        auto* client = new Client(kService, true, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
        ASSERT_TRUE(server->add_client(client, false));
        ASSERT_TRUE(server->start(scratch.path("missing.ini")));

        // The start's own fetch, then the follow-up.
        EXPECT_EQ(listed_ports(client), std::set<int>{old_port});
        ASSERT_TRUE(eventually([&] { return kel_test::count_in_file(name_server.output_path(), get_line) == 2; }))
            << name_server.output();
        ASSERT_TRUE(eventually([&] {
            return log.find(kel::util::logger::kDebug, "get service_name: " + std::string(kService)).size() == 2;
        }));
        EXPECT_EQ(listed_ports(client), std::set<int>{old_port});

        // Gone: the refresh starts after its delay and is retried while the
        // connection is refused; the list stays meanwhile.
        const std::string refused =
            "(" + endpoint_to_string(endpoint_from_string(tcp(ns_port))) + ")(rpc.name_service) is connect failed";
        name_server.kill();
        ASSERT_TRUE(log.wait_for(kel::util::logger::kInfo, "async_get_endpoints: delayed execution for", 1,
                                 milliseconds(10000)));
        ASSERT_TRUE(log.wait_for(kel::util::logger::kWarning, refused, 3, milliseconds(10000)))
            << lines_with("name_service");
        EXPECT_EQ(listed_ports(client), std::set<int>{old_port});

        // Back on its port with another registration: the next attempt gets
        // the list it holds now, and the retries end.
        scratch.write("name_server.seed", std::string(kService) + " " + tcp(new_port) + "\n");
        std::remove(scratch.path("name_server.port").c_str());
        HelperProcess back;
        ASSERT_TRUE(back.start({KEL_NAME_SERVER, scratch.dir(), std::to_string(ns_port), "600000"},
                               scratch.path("back.out")));
        ASSERT_TRUE(eventually([&] { return listed_ports(client) == std::set<int>{new_port}; }))
            << back.output();
        EXPECT_GE(kel_test::count_in_file(back.output_path(), get_line), 1) << back.output();
        const size_t attempts = log.find(kel::util::logger::kWarning, refused).size();
        const int answered = kel_test::count_in_file(back.output_path(), get_line);
        // One more round of the old retry interval: nothing asks again.
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_EQ(log.find(kel::util::logger::kWarning, refused).size(), attempts);
        EXPECT_EQ(kel_test::count_in_file(back.output_path(), get_line), answered);
        EXPECT_EQ(listed_ports(client), std::set<int>{new_port});
    });
}

}  // namespace
}  // namespace rpc
}  // namespace kel
