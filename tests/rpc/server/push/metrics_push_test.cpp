// The server's metrics push against a real Prometheus push gateway started
// on a free loopback port: pushed families are read back from the gateway,
// error replies are logged, unsafe paths never leave the process. Pushes to
// a monitor service reach it over loopback as one-way calls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/client/client.h"
#include "rpc/client/client_channel.h"
#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/monitor/monitor_service.h"
#include "rpc/protocol/monitor.pb.h"
#include "rpc/server.h"
#include "rpc/service/service.h"
#include "support/command.h"
#include "support/log_capture.h"
#include "support/own_process.h"
#include "support/peer_process.h"
#include "support/stop_server_at_exit.h"
#include "support/temp_root.h"

namespace {

using kel::rpc::Server;
using kel_test::LogCapture;

constexpr const char* kGatewayBinary = "/usr/bin/prometheus-pushgateway";
// The gateway asks for Basic authentication: user "pushuser", password
// "pushpwd" (bcrypt hash of cost 4 for the gateway's web configuration).
constexpr const char* kGatewayUser = "pushuser";
constexpr const char* kGatewayPassword = "pushpwd";
constexpr const char* kGatewayHash = "$2b$04$E/y2E7gZ4b5jxs5TYWfGFO50E3vivmnhmkO.tUXi/rqS2O8Bm2/eO";
constexpr const char* kGatewayCredential = "cHVzaHVzZXI6cHVzaHB3ZA==";

struct PushWorld {
    std::string dir;
    int port = 0;
    std::unique_ptr<kel_test::PeerProcess> gateway;
    std::atomic<int> callback_runs{0};
    bool started = false;

    // Read with curl through popen: the server ignores SIGCHLD, so the exit
    // status of a child is not available once it exists.
    std::string gateway_metrics() const {
        const std::string command =
            "curl -s -u pushuser:pushpwd http://127.0.0.1:" + std::to_string(port) + "/metrics";
        std::string text;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buf[4096];
            size_t n = 0;
            while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) {
                text.append(buf, n);
            }
            ::pclose(pipe);
        }
        return text;
    }
};

// Stops the gateway and removes its folder after the server has stopped
// (environments are torn down in reverse order of registration).
class StopGateway : public ::testing::Environment {
public:
    explicit StopGateway(PushWorld* world) : m_world(world) {}
    void TearDown() override {
        m_world->gateway->stop();
        kel_test::run_command("rm -rf '" + m_world->dir + "'");
    }

private:
    PushWorld* m_world;
};

PushWorld& world() {
    static PushWorld* w = [] {
        auto* made = new PushWorld();
        LogCapture::instance();
        made->dir = kel_test::make_temp_dir("kel_push_test_");
        made->port = kel_test::free_port();
        std::ofstream(made->dir + "/web.yml")
            << "basic_auth_users:\n  " << kGatewayUser << ": " << kGatewayHash << "\n";
        made->gateway = std::make_unique<kel_test::PeerProcess>(
            std::vector<std::string>{kGatewayBinary,
                                     "--web.listen-address=127.0.0.1:" + std::to_string(made->port),
                                     "--persistence.file=" + made->dir + "/gateway.db",
                                     "--web.config.file=" + made->dir + "/web.yml"},
            made->dir + "/gateway.log");
        ::testing::AddGlobalTestEnvironment(new StopGateway(made));
        for (int i = 0; i < 200 && made->gateway_metrics().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        const std::string conf = made->dir + "/push.ini";
        std::ofstream(conf) << "[metrics]\n"
                            << "prometheus_addr=tcp://127.0.0.1:" << made->port << "\n"
                            << "prometheus_push_interval=0\n"
                            << "prometheus_account=" << kGatewayUser << "\n"
                            << "prometheus_pwd=" << kGatewayPassword << "\n"
                            << "prometheus_job_prefix=team\n"
                            << "prometheus_instance_prefix=dc1\n";
        Server* server = Server::instance("pushdemo");
        server->register_metrics_cb([made] {
            ++made->callback_runs;
            return std::string("# TYPE kel_push_probe gauge\nkel_push_probe 42\n");
        });
        made->started = server->start(conf);
        kel_test::stop_server_at_exit();
        return made;
    }();
    return *w;
}

class MetricsPush : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world().gateway->started()) << "prometheus-pushgateway is missing";
        ASSERT_FALSE(world().gateway_metrics().empty()) << world().gateway->output();
        ASSERT_TRUE(world().started);
    }
};

TEST_F(MetricsPush, PeriodicPushReachesTheGatewayUnderJobAndInstance) {
    const std::string expected =
        "kel_push_probe{instance=\"dc1_127.0.0.1\",job=\"team_pushdemo\"} 42";
    std::string seen;
    for (int i = 0; i < 200; ++i) {
        seen = world().gateway_metrics();
        if (seen.find(expected) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(seen.find(expected), std::string::npos) << seen;
    // The registry's own families travel in the same push.
    EXPECT_NE(seen.find("job=\"team_pushdemo\""), std::string::npos);
}

TEST_F(MetricsPush, IntervalOfZeroIsClampedToOneSecond) {
    // Pushes keep coming, about one a second: the runs seen over a span are
    // bounded by the span as it was actually measured (a busy machine may
    // sleep longer than asked). A late run may be followed by one on time,
    // hence one more than whole seconds allow; an interval of 0 left as it
    // is would run the push back to back, hundreds of times.
    const int before = world().callback_runs.load();
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 500 && world().callback_runs.load() - before < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int runs = world().callback_runs.load() - before;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    EXPECT_GE(runs, 2) << "in " << elapsed.count() << " ms";
    EXPECT_LE(runs, elapsed.count() / 1000 + 2) << "in " << elapsed.count() << " ms";
}

TEST_F(MetricsPush, ErrorStatusOfTheGatewayIsLoggedWithItsBody) {
    LogCapture::instance().clear();
    Server::get_instance()->metrics_http_call(
        kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(world().port) + "|http"),
        kGatewayCredential, "/metrics/job/broken/instance/x", "this is { not the text format\n");
    EXPECT_TRUE(LogCapture::instance().wait_for(kel::util::logger::kError,
                                                "push metics falied status:400", 1,
                                                std::chrono::seconds(10)));
}

TEST_F(MetricsPush, DirectPushWithCredentialIsAccepted) {
    LogCapture::instance().clear();
    Server::get_instance()->metrics_http_call(
        kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(world().port) + "|http"),
        kGatewayCredential, "/metrics/job/direct/instance/one",
        "# TYPE kel_direct_probe counter\nkel_direct_probe 7\n");
    std::string seen;
    for (int i = 0; i < 200; ++i) {
        seen = world().gateway_metrics();
        if (seen.find("kel_direct_probe{instance=\"one\",job=\"direct\"} 7") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_NE(seen.find("kel_direct_probe{instance=\"one\",job=\"direct\"} 7"), std::string::npos)
        << seen;
    EXPECT_FALSE(LogCapture::instance().contains("push metics falied"));
}

TEST_F(MetricsPush, EmptyCredentialSendsNoAuthorizationAndTheRefusalIsLogged) {
    LogCapture::instance().clear();
    Server::get_instance()->metrics_http_call(
        kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(world().port) + "|http"),
        "", "/metrics/job/anonymous/instance/one", "kel_anonymous_probe 1\n");
    EXPECT_TRUE(LogCapture::instance().wait_for(kel::util::logger::kError,
                                                "push metics falied status:401", 1,
                                                std::chrono::seconds(10)));
    EXPECT_EQ(world().gateway_metrics().find("kel_anonymous_probe"), std::string::npos);
}

TEST_F(MetricsPush, UnsafePathIsRefusedBeforeAnyRequest) {
    LogCapture::instance().clear();
    Server::get_instance()->metrics_http_call(
        kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(world().port) + "|http"),
        "", "/metrics/job/evil/instance/a/../../../api/v1/admin/wipe", "x 1\n");
    EXPECT_TRUE(LogCapture::instance().contains("push metrics refused"));
}

TEST_F(MetricsPush, MonitorServiceForwardsPushesThroughTheServer) {
    kel::rpc::MonitorService monitor;
    monitor.set_prometheus_conf(
        kGatewayUser, kGatewayPassword, "",
        kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(world().port) + "|http"));
    Server::get_instance()->wire_metrics_forwarder(monitor);
    auto message = std::make_shared<kel::rpc::monitor::MetricHttpDataPush>();
    message->set_path("/metrics/job/forwarded/instance/peer");
    message->set_body("# TYPE kel_forwarded_probe gauge\nkel_forwarded_probe 3\n");
    monitor.on_method_metrics_push(message);
    const std::string expected = "kel_forwarded_probe{instance=\"peer\",job=\"forwarded\"} 3";
    std::string seen;
    for (int i = 0; i < 200; ++i) {
        seen = world().gateway_metrics();
        if (seen.find(expected) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_NE(seen.find(expected), std::string::npos) << seen;
}

// The server's exit waits for a push in progress: the push reads the
// metrics registry and the services, which the server then destroys.
TEST(MetricsPushExit, ExitWaitsForThePushInProgress) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The server of the other tests ignores SIGCHLD.
    const kel_test::CollectChildStatus collect;
    EXPECT_EXIT(
        {
            static std::atomic<bool> entered{false};
            static std::atomic<bool> left{false};
            const std::string dir = kel_test::make_temp_dir("kel_push_exit_");
            const std::string conf = dir + "/push.ini";
            // Nothing listens on the port: the push's call fails on its own.
            std::ofstream(conf) << "[metrics]\n"
                                << "prometheus_addr=tcp://127.0.0.1:" << kel_test::free_port() << "\n"
                                << "prometheus_push_interval=1\n";
            Server* server = Server::instance("pushexit");
            server->register_metrics_cb([] {
                entered = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                left = true;
                return std::string();
            });
            bool ok = server->start(conf);
            for (int i = 0; ok && i < 400 && !entered; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ok = ok && entered;
            server->exit();
            ok = ok && left;
            kel_test::run_command("rm -rf '" + dir + "'");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MetricsPushPath, OnlyJobAndInstanceOfSafeCharacters) {
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"/metrics/job/team_demo/instance/dc1_127.0.0.1", true},
        {"/metrics/job/a-b.c/instance/x", true},
        {"/metrics/job//instance/x", false},
        {"/metrics/job/a/instance/", false},
        {"/metrics/job/a/instance/b/c", false},
        {"/metrics/job/../instance/x", false},
        {"/metrics/job/a b/instance/x", false},
        {"/metrics/job/a%2F/instance/x", false},
        {"/metrics/job/a/instance/x\r\nHost: y", false},
        {"/api/v1/admin/wipe", false},
        {"/metrics/job/a/other/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Server::is_safe_push_path(c.path), c.safe) << c.path;
    }
}

// A stand-in for the monitor service of another process: its one-way
// "metrics_push" records what arrives (on a service worker).
class PushRecorder : public kel::rpc::ServiceBase {
public:
    PushRecorder() {
        set_service_name("rpc.monitor_service", "");
        register_cb_fire_forget<kel::rpc::monitor::MetricHttpDataPush>("metrics_push", &PushRecorder::on_push,
                                                                       this);
    }
    void on_push(std::shared_ptr<kel::rpc::monitor::MetricHttpDataPush> message) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pushes.push_back(*message);
        m_cv.notify_all();
    }
    // The pushes once at least `count` arrived, or what came within 10 s.
    std::vector<kel::rpc::monitor::MetricHttpDataPush> wait_for(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_pushes.size() >= count; });
        return m_pushes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<kel::rpc::monitor::MetricHttpDataPush> m_pushes;
};

// The server of this process is started by the other tests already, and a
// started server takes no service: this one runs in a process of its own.
TEST(MetricsPushToMonitor, PushesArriveAsOneWayCallsThatLeaveNothingPending) {
    kel_test::in_own_process([] {
        // Removed by the process's end, however the body ends.
        const std::string dir = kel_test::make_temp_dir("kel_push_monitor_");
        ASSERT_FALSE(dir.empty());
        kel_test::TempFolders::instance().add(dir);
        const int port = kel_test::free_port();
        const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
        const std::string conf = dir + "/push.ini";
        std::ofstream(conf) << "[metrics]\n"
                            << "open_push_metrics_to_monitor=1\n"
                            << "push_monitor_addr=" << address << "\n"
                            << "prometheus_push_interval=1\n";
        auto recorder = std::make_shared<PushRecorder>();
        auto service = std::make_unique<kel::rpc::Service>(recorder, false);
        service->set_endpoint(kel::rpc::endpoint_from_string(address));
        Server* server = Server::instance("pushmon");
        ASSERT_TRUE(server->add_service(std::move(service)));
        ASSERT_TRUE(server->start(conf));

        const auto pushes = recorder->wait_for(2);
        ASSERT_GE(pushes.size(), 2u);
        EXPECT_EQ(pushes[0].path(), "/metrics/job/pushmon/instance/127.0.0.1");
        EXPECT_NE(pushes[0].body().find("# TYPE pushmon gauge"), std::string::npos) << pushes[0].body();

        // The monitor answers nothing: a push waits for no reply, so none is
        // left pending on the connection to run into its time-out.
        kel::rpc::Client* client = server->get_client("rpc.monitor_service");
        ASSERT_NE(client, nullptr);
        kel::rpc::ClientChannel* channel =
            client->get_channel(kel::rpc::endpoint_from_string(address), kel::rpc::Option()).get();
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->pending_count(), 0u);
        server->exit();
    });
}

}  // namespace
