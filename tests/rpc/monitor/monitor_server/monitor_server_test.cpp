// The monitor service installed in a started server and called over the
// network by a framework client: folder listings and chunked downloads of
// files below a temporary root, plus the one-slot rule of the installer.
//
// One server per process, set up on first use.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/md5.h"
#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/global_conf.h"
#include "rpc/monitor/monitor_service.h"
#include "rpc/protocol/monitor.pb.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/service.h"
#include "support/log_capture.h"
#include "support/stop_server_at_exit.h"

namespace {

using kel::rpc::Client;
using kel::rpc::Endpoint;
using kel::rpc::MonitorService;
using kel::rpc::Option;
using kel::rpc::Server;
using kel::rpc::Service;
using kel::rpc::monitor::DownloadFileReq;
using kel::rpc::monitor::DownloadFileRsp;
using kel::rpc::monitor::QueryDirInfoDetailsReq;
using kel::rpc::monitor::QueryDirInfoDetailsRsp;
using kel_test::LogCapture;
using kel_test::wait_call;

// Warning text counted in the log capture: the tests expect none of it after the first real
// install and exactly one in all, so only the second call into the filled slot logs it.
const char* const kMultiCreate =
    "Server::set_monitor_service this m_monitor_service is created! multi_create!";

// State built once by world() and shared by every test: the temporary folder holding the file
// root, whether the start succeeded, where the installed monitor listens, and the client aimed at
// it.
struct World {
    kel_test::TempDir dir;
    std::string root;
    bool started = false;
    Endpoint endpoint;
    Client* client = nullptr;
    // How many multi_create warnings were captured right after the first real install and before
    // the second; the first test expects zero.
    size_t warnings_before_second_install = 0;
};

// Writes a fixed byte pattern so a download can be compared with the file; the bytes include zeros
// and high values, for example i = 7 gives 7 * 131 + 1 = 918, and 918 & 0xFF = 150.
void write_file(const std::string& path, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

World& world() {
    // Built by the first call to world() under the language's one-time static initialisation; the
    // World is never freed.
    static World* w = [] {
        // Creates the log capture before the server exists, so the warnings counted below are
        // recorded.
        LogCapture::instance();
        auto* made = new World();
        made->root = made->dir.path + "/root";
        kel_test::run_command("mkdir -p '" + made->root + "'");
        Server* server = Server::instance("monitor_server");

        // A monitor keyed by hand on the HTTP protocol: the installer's copy
        // for the same key is refused and must leave the slot free.
        auto taken = std::make_unique<Service>(std::make_shared<MonitorService>(), false);
        taken->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:0|http"));
        EXPECT_TRUE(server->add_service(std::move(taken)));
        server->set_monitor_service("tcp://127.0.0.1:0|http", nullptr);

        auto monitor = std::make_shared<MonitorService>();
        monitor->set_file_root(made->root);
        // The monitor that serves the tests: it carries the file root, and since no address is
        // named here its endpoint is looked up after the start.
        server->set_monitor_service("", monitor);
        made->warnings_before_second_install =
            LogCapture::instance().find(kel::util::logger::kWarning, kMultiCreate).size();
        // A second install into the filled slot: the tests expect it to log the multi_create
        // warning and leave the first monitor in place, so the lookup below still finds monitor
        // and its root applies.
        server->set_monitor_service("", nullptr);

        // The start hands the Prometheus settings to the monitor in the slot.
        kel::rpc::GlobalConf conf;
        // No test in this file contacts either address; the start only has to succeed with them
        // set.
        conf.prometheus_addr = "tcp://127.0.0.1:9";
        conf.prometheus_pull_addr = "http://127.0.0.1:9";
        // Recorded rather than asserted; SetUp checks it so each test stops early when the start
        // failed.
        made->started = server->start(&conf);
        kel_test::stop_server_at_exit();
        // Finds the installed monitor by pointer among the registered services to learn the
        // endpoint it was bound to.
        for (const auto& entry : server->services()) {
            if (entry.second->get_service() == monitor) {
                made->endpoint = entry.second->get_endpoint();
            }
        }
        made->client = new Client("rpc.monitor_service", false, 1, 0,
                                  kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
        made->client->append_endpoint(made->endpoint, "");
        EXPECT_TRUE(server->add_client(made->client, false));
        return made;
    }();
    return *w;
}

class MonitorServer : public ::testing::Test {
protected:
    // The first test's SetUp builds the world; every test needs a started server and a monitor
    // with a known port.
    void SetUp() override {
        ASSERT_TRUE(world().started);
        ASSERT_NE(world().endpoint.port(), 0);
    }
};

// Pins the installer rules: no warning up to the first real install, one in all, the hand-made
// HTTP monitor still registered under its key, and the serving monitor bound to loopback.
TEST_F(MonitorServer, ARefusedMonitorLeavesTheSlotFree) {
    EXPECT_EQ(world().warnings_before_second_install, 0u);
    EXPECT_EQ(LogCapture::instance().find(kel::util::logger::kWarning, kMultiCreate).size(), 1u);
    EXPECT_EQ(Server::get_instance()->services().count("rpc.monitor_service.http"), 1u);
    EXPECT_EQ(world().endpoint.ip(), "127.0.0.1");
}

TEST_F(MonitorServer, ListsAFolderOverTheNetwork) {
    const std::string dir = world().root + "/listed";
    kel_test::run_command("mkdir -p '" + dir + "'");
    write_file(dir + "/a.log", 10);
    write_file(dir + "/b.log", 2000);
    auto request = std::make_shared<QueryDirInfoDetailsReq>();
    request->set_dir(dir);
    auto r = wait_call(world().client->call<QueryDirInfoDetailsRsp>("query_dir_info", request,
                                                                    world().endpoint, Option()));
    ASSERT_TRUE(r.ok) << r.text;
    std::map<std::string, uint64_t> sizes;
    // A listed name may carry its folder; rfind finds the last slash, and when there is none npos
    // + 1 wraps to 0 so the whole name is kept.
    for (const auto& file : r.rsp.files()) {
        const std::string name = file.file_name();
        sizes[name.substr(name.rfind('/') + 1)] = file.file_size();
    }
    EXPECT_EQ(sizes, (std::map<std::string, uint64_t>{{"a.log", 10}, {"b.log", 2000}}));
}

TEST_F(MonitorServer, RefusesAPathOutsideTheRoot) {
    auto request = std::make_shared<QueryDirInfoDetailsReq>();
    // The temporary folder is the parent of the root, so it lies outside it; the server answers
    // with error code 202.
    request->set_dir(world().dir.path);
    auto r = wait_call(world().client->call<QueryDirInfoDetailsRsp>("query_dir_info", request,
                                                                    world().endpoint, Option()));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, 202) << r.text;
}

TEST_F(MonitorServer, DownloadsFilesInChunksOverTheNetwork) {
    struct Case {
        size_t size;
        uint64_t offset;
        // pieces counts replies: 102400 bytes come back as a full piece plus an empty end piece,
        // and 1048583 bytes from offset 1000 leave 1047583 = 10 * 102400 + 23583, so 11.
        size_t pieces;
    } cases[] = {
        {0, 0, 1},
        {102400, 0, 2},
        {307200, 0, 4},
        {1048576 + 7, 1000, 11},
    };
    for (const Case& c : cases) {
        const std::string name = world().root + "/d" + std::to_string(c.size);
        write_file(name, c.size);
        auto request = std::make_shared<DownloadFileReq>();
        request->set_file_name(name);
        request->set_md5(kel::util::MD5().digest_file(name));
        request->set_offset(c.offset);

        // Held by shared pointer: a piece may still come after a failed wait.
        struct Received {
            std::mutex mutex;
            std::condition_variable cond;
            std::vector<DownloadFileRsp> pieces;
            bool failed = false;
        };
        auto received = std::make_shared<Received>();
        auto future = world().client->call<DownloadFileRsp>("download_file", request,
                                                            world().endpoint, Option());
        // One call, many results: the callback runs once for each piece received, or on failure,
        // each time under the mutex.
        future.then([received](kel::Try<DownloadFileRsp>&& result) {
            std::lock_guard<std::mutex> lock(received->mutex);
            if (result.has_value()) {
                received->pieces.push_back(result.value());
            } else {
                received->failed = true;
            }
            received->cond.notify_all();
        });
        // The lock stays held once a wait returns, so no callback can append while the pieces are
        // read; wait_for releases it only while waiting.
        std::unique_lock<std::mutex> lock(received->mutex);
        const std::vector<DownloadFileRsp>& pieces = received->pieces;
        ASSERT_TRUE(received->cond.wait_for(lock, std::chrono::seconds(10), [&] {
            return received->failed || pieces.size() >= c.pieces;
        })) << c.size << " got " << pieces.size();
        ASSERT_FALSE(received->failed) << c.size;
        std::string assembled;
        for (const auto& piece : pieces) {
            assembled += piece.buffer();
        }
        // A piece's offset is the position after its bytes, so the last one equals the file size.
        EXPECT_EQ(pieces.back().offset(), c.size) << c.size;
        FILE* f = std::fopen(name.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string whole(c.size, '\0');
        EXPECT_EQ(std::fread(&whole[0], 1, c.size, f), c.size);
        std::fclose(f);
        EXPECT_TRUE(assembled == whole.substr(c.offset)) << c.size;
        // The last piece ends the call: nothing more arrives.
        EXPECT_FALSE(received->cond.wait_for(lock, std::chrono::milliseconds(200),
                                             [&] { return pieces.size() > c.pieces; }))
            << c.size;
    }
}

}  // namespace
