// A real Prometheus server (Debian's prometheus) started on a free loopback
// port scrapes the health HTTP service of a started server; the monitor
// service of that server then answers metric queries by asking that
// Prometheus, and the answers carry the server's own metrics.
//
// One server and one Prometheus per process, set up on first use.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/global_conf.h"
#include "rpc/monitor/monitor_service.h"
#include "rpc/protocol/monitor.pb.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/service.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/stop_server_at_exit.h"

namespace {

using kel::rpc::Client;
using kel::rpc::Endpoint;
using kel::rpc::MonitorService;
using kel::rpc::Option;
using kel::rpc::Server;
using kel::rpc::monitor::QueryDirInfoDetailsReq;
using kel::rpc::monitor::QueryDirInfoDetailsRsp;
using kel::rpc::monitor::QueryTargetReq;
using kel::rpc::monitor::QueryTargetRsp;
using kel_test::LogCapture;
using kel_test::wait_call;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kJob = "kel_scrape";
// Calls made to the monitor before Prometheus is asked about them.
constexpr int kCalls = 3;

struct World {
    kel_test::TempDir dir;
    bool started = false;
    int prometheus_port = 0;
    uint16_t health_port = 0;
    Endpoint monitor_endpoint;
    Client* client = nullptr;
    std::unique_ptr<kel_test::PeerProcess> prometheus;

    std::string instance() const { return "127.0.0.1:" + std::to_string(health_port); }

    // A GET of the Prometheus HTTP API with curl (through popen: the server
    // ignores SIGCHLD, so a child's exit status is not available).
    std::string api(const std::string& path_and_query) const {
        const std::string command = "curl -s --max-time 5 -g 'http://127.0.0.1:" +
                                    std::to_string(prometheus_port) + path_and_query + "'";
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

// Stops Prometheus and removes the test folder with its data once the tests
// have run.
class StopPrometheus : public ::testing::Environment {
public:
    explicit StopPrometheus(World* world) : m_world(world) {}
    void TearDown() override {
        if (m_world->prometheus) {
            m_world->prometheus->stop();
        }
        kel_test::run_command("rm -rf '" + m_world->dir.path + "'");
    }

private:
    World* m_world;
};

World& world() {
    static World* w = [] {
        LogCapture::instance();
        auto* made = new World();
        made->prometheus_port = kel_test::free_port();
        made->health_port = static_cast<uint16_t>(kel_test::free_port());

        // Prometheus first, so that it inherits none of the server's sockets.
        std::ofstream(made->dir.path + "/prometheus.yml")
            << "global:\n"
            << "  scrape_interval: 1s\n"
            << "  scrape_timeout: 1s\n"
            << "scrape_configs:\n"
            << "  - job_name: " << kJob << "\n"
            << "    metrics_path: /metrics\n"
            << "    static_configs:\n"
            << "      - targets: ['" << made->instance() << "']\n";
        made->prometheus = std::make_unique<kel_test::PeerProcess>(
            std::vector<std::string>{kPrometheus, "--config.file=" + made->dir.path + "/prometheus.yml",
                                     "--storage.tsdb.path=" + made->dir.path + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(made->prometheus_port),
                                     "--log.level=warn"},
            made->dir.path + "/prometheus.log");

        Server* server = Server::instance("prometheus_server");
        server->set_health_service("tcp://127.0.0.1:" + std::to_string(made->health_port), nullptr);
        auto monitor = std::make_shared<MonitorService>();
        monitor->set_file_root(made->dir.path);
        server->set_monitor_service("", monitor);

        // The start hands the query address to the monitor; the push gateway
        // address names a port where nothing listens.
        kel::rpc::GlobalConf conf;
        conf.prometheus_addr = "tcp://127.0.0.1:" + std::to_string(kel_test::free_port());
        conf.prometheus_pull_addr = "http://127.0.0.1:" + std::to_string(made->prometheus_port);
        made->started = server->start(&conf);
        kel_test::stop_server_at_exit();
        for (const auto& entry : server->services()) {
            if (entry.second->get_service() == monitor) {
                made->monitor_endpoint = entry.second->get_endpoint();
            }
        }
        made->client = new Client("rpc.monitor_service", false, 1, 0,
                                  kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
        made->client->append_endpoint(made->monitor_endpoint, "");
        EXPECT_TRUE(server->add_client(made->client, false));
        ::testing::AddGlobalTestEnvironment(new StopPrometheus(made));
        return made;
    }();
    return *w;
}

// Polls `ready` every 200 ms for up to `ms`.
template <typename Pred>
bool eventually(Pred ready, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

QueryTargetRsp ask_monitor(const std::string& job, const std::string& type, const std::string& instance,
                           bool* ok = nullptr) {
    auto request = std::make_shared<QueryTargetReq>();
    request->set_job(job);
    request->set_type(type);
    request->set_instance(instance);
    auto r = wait_call(world().client->call<QueryTargetRsp>("metrics", request, world().monitor_endpoint, Option()));
    if (ok != nullptr) {
        *ok = r.ok;
    }
    EXPECT_TRUE(r.ok) << r.text;
    return r.rsp;
}

// The sample value of the first result whose labels hold `label`=`value`,
// from a Prometheus query reply; empty when there is none.
std::string sample_of(const std::string& reply, const std::string& label, const std::string& value) {
    const nlohmann::json document = nlohmann::json::parse(reply, nullptr, false);
    if (!document.is_object() || document.value("status", "") != "success") {
        return std::string();
    }
    for (const auto& result : document["data"]["result"]) {
        const auto& metric = result["metric"];
        if (metric.contains(label) && metric[label] == value) {
            return result["value"][1].get<std::string>();
        }
    }
    return std::string();
}

class PrometheusQuery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(world().started);
        ASSERT_NE(world().monitor_endpoint.port(), 0);
        ASSERT_NE(world().health_port, 0);
        ASSERT_TRUE(world().prometheus->started()) << kPrometheus << " is missing";
        // Calls that the server's metrics count, then the scrape that shows them.
        for (int i = 0; i < kCalls; ++i) {
            auto request = std::make_shared<QueryDirInfoDetailsReq>();
            request->set_dir(world().dir.path);
            auto r = wait_call(world().client->call<QueryDirInfoDetailsRsp>("query_dir_info", request,
                                                                            world().monitor_endpoint, Option()));
            ASSERT_TRUE(r.ok) << r.text;
        }
        const std::string query = "/api/v1/query?query=" + std::string("{job=\"") + kJob +
                                  "\",type=\"grand_total_num\",method=\"query_dir_info\"}";
        const bool scraped = eventually(
            [&] { return sample_of(world().api(query), "method", "query_dir_info") == std::to_string(kCalls); },
            30000);
        ASSERT_TRUE(scraped) << world().api(query) << "\n" << world().api("/api/v1/targets");
    }
};

TEST_F(PrometheusQuery, PrometheusScrapesTheHealthService) {
    const std::string up = world().api(std::string("/api/v1/query?query=up{job=\"") + kJob + "\"}");
    EXPECT_EQ(sample_of(up, "instance", world().instance()), "1") << up;
}

// Job and type select the server's process gauge: every converted entry
// names the job, the scraped instance and the type; the raw reply is kept.
TEST_F(PrometheusQuery, MonitorAnswersAJobAndTypeQuery) {
    const QueryTargetRsp rsp = ask_monitor(kJob, "thread_count", "");
    EXPECT_NE(rsp.source_data().find("\"__name__\":\"prometheus_server\""), std::string::npos) << rsp.source_data();
    ASSERT_EQ(rsp.target_data_size(), 1) << rsp.source_data();
    const auto& entry = rsp.target_data(0);
    EXPECT_EQ(entry.job(), kJob);
    EXPECT_EQ(entry.type(), "thread_count");
    EXPECT_EQ(entry.instance(), world().instance());
    EXPECT_GT(std::stod(entry.value()), 0.0);
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_LE(entry.time(), now + 1);
    EXPECT_GT(entry.time(), now - 120);
}

// All three fields: the per-method call counters of the monitor service,
// the "query_dir_info" one with the calls made.
TEST_F(PrometheusQuery, MonitorAnswersWithTheCallCounters) {
    const QueryTargetRsp rsp = ask_monitor(kJob, "grand_total_num", world().instance());
    EXPECT_EQ(sample_of(rsp.source_data(), "method", "query_dir_info"), std::to_string(kCalls))
        << rsp.source_data();
    ASSERT_GE(rsp.target_data_size(), 1) << rsp.source_data();
    for (const auto& entry : rsp.target_data()) {
        EXPECT_EQ(entry.job(), kJob);
        EXPECT_EQ(entry.type(), "grand_total_num");
        EXPECT_EQ(entry.instance(), world().instance());
    }
}

// Prometheus refuses an empty query: the call still succeeds, with its error
// document and no entries.
TEST_F(PrometheusQuery, EmptyQueryGivesPrometheusErrorDocument) {
    const QueryTargetRsp rsp = ask_monitor("", "", "");
    const nlohmann::json document = nlohmann::json::parse(rsp.source_data(), nullptr, false);
    ASSERT_TRUE(document.is_object()) << rsp.source_data();
    EXPECT_EQ(document.value("status", ""), "error");
    EXPECT_EQ(rsp.target_data_size(), 0);
}

// A quote in a field stays inside the label value: Prometheus looks for
// that literal job and finds nothing, instead of running a second selector.
TEST_F(PrometheusQuery, QuotesInAFieldStayInsideTheLabelValue) {
    const QueryTargetRsp rsp = ask_monitor(std::string(kJob) + "\"} or up{job=\"" + kJob, "", "");
    const nlohmann::json document = nlohmann::json::parse(rsp.source_data(), nullptr, false);
    ASSERT_TRUE(document.is_object()) << rsp.source_data();
    EXPECT_EQ(document.value("status", ""), "success") << rsp.source_data();
    EXPECT_TRUE(document["data"]["result"].empty()) << rsp.source_data();
    EXPECT_EQ(rsp.target_data_size(), 0);
}

}  // namespace
