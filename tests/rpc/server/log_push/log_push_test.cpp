// Log push and log-file pruning: an error line of a server process reaches
// the monitor service of this process over loopback; pruning removes only
// the old files of the server's own log folder.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/directory.h"
#include "core/fs/file.h"
#include "core/fs/path.h"
#include "core/time/timestamp.h"
#include "rpc/monitor/monitor_service.h"
#include "rpc/protocol/monitor.pb.h"
#include "rpc/server.h"
#include "support/command.h"
#include "support/peer_process.h"
#include "support/stop_server_at_exit.h"
#include "support/temp_root.h"

namespace {

using kel::rpc::Server;
using kel::util::Path;
using kel::util::UtcTimestamp;

// One day in nanoseconds (86400 × 10^9). make_file subtracts age_days of these from the current
// timestamp's total to backdate a file.
constexpr uint64_t kNanosPerDay = 86400000000000ULL;

// Records the pushed log lines; on_push_log runs on a service thread.
class RecordingMonitor : public kel::rpc::MonitorService {
public:
    // Every pushed message is copied under the lock, and all waiters wake so that wait_for scans
    // the whole list again.
    void on_push_log(std::shared_ptr<kel::rpc::monitor::LogDataPush> message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(*message);
        m_cv.notify_all();
    }

    // Lines recorded before the call count too, because the predicate runs before any waiting.
    // Returns true and copies the first line whose content contains the text; returns false if
    // none matched before the timeout.
    bool wait_for(const std::string& content, kel::rpc::monitor::LogDataPush* out,
                  std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            for (const auto& line : m_lines) {
                if (line.content().find(content) != std::string::npos) {
                    *out = line;
                    return true;
                }
            }
            return false;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<kel::rpc::monitor::LogDataPush> m_lines;
};

// Shared by all tests and built once by world(): the temp root, the monitor's loopback port, the
// recording monitor handed to the server, and whether the server started.
struct World {
    std::string dir;
    int port = 0;
    std::shared_ptr<RecordingMonitor> monitor = std::make_shared<RecordingMonitor>();
    bool started = false;
};

// Removes the test's folder after the server has stopped (environments are
// torn down in reverse order of registration).
class RemoveFolder : public ::testing::Environment {
public:
    explicit RemoveFolder(std::string dir) : m_dir(std::move(dir)) {}
    void TearDown() override { kel_test::run_command("rm -rf '" + m_dir + "'"); }

private:
    std::string m_dir;
};

// The World is made on first use and never deleted. The server of this process listens with the
// recording monitor on the chosen port before any test runs, so the helper process's pushes have
// somewhere to arrive.
World& world() {
    static World* w = [] {
        auto* made = new World();
        made->dir = kel_test::make_temp_dir("kel_log_push_test_");
        made->port = kel_test::free_port();
        ::testing::AddGlobalTestEnvironment(new RemoveFolder(made->dir));
        const std::string conf = made->dir + "/monitor.ini";
        std::ofstream(conf) << "[rpc]\nlog_level=0\n";
        Server* server = Server::instance("prune+log");
        server->set_monitor_service("tcp://127.0.0.1:" + std::to_string(made->port),
                                    made->monitor);
        // A start failure is recorded, not asserted, so each test's SetUp fails on it.
        made->started = server->start(conf);
        kel_test::stop_server_at_exit();
        return made;
    }();
    return *w;
}

// Creates name under the temp root. mkdir -p lets a second call with the same name succeed.
std::string make_folder(const std::string& name) {
    const std::string path = world().dir + "/" + name;
    kel_test::run_command("mkdir -p '" + path + "'");
    return path;
}

// Writes a one-byte file, then moves its creation stamp back by age_days whole days.
void make_file(const std::string& path, uint64_t age_days) {
    std::ofstream(path) << "x";
    Path::set_created(Path(path), UtcTimestamp(UtcTimestamp().total() - age_days * kNanosPerDay));
}

// True for any kind of path that exists; false only when there is nothing there.
bool exists(const std::string& path) { return Path(path).type() != kel::util::PathKind::NONE; }

class LogPush : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world().started); }
};

TEST_F(LogPush, ErrorLineOfAServerReachesTheMonitorService) {
    const std::string log_dir = make_folder("pusher");
    const std::string text = "disk on fire 4711";
    // The helper gets the monitor port, its own log folder and the text. Its output goes to
    // helper.out and is printed if the wait below fails.
    kel_test::PeerProcess helper(
        {KEL_LOG_PUSH_HELPER, std::to_string(world().port), log_dir, text},
        world().dir + "/helper.out");
    ASSERT_TRUE(helper.started());
    kel::rpc::monitor::LogDataPush line;
    ASSERT_TRUE(world().monitor->wait_for(text, &line, std::chrono::seconds(20)))
        << helper.output();
    EXPECT_EQ(line.file_name(), "logpusher");
    EXPECT_EQ(line.server_name(), "logpusher");
    EXPECT_EQ(line.log_type(), 3);
    // Expects a date, a time to the second, then two groups of three characters, each a digit or a
    // space.
    EXPECT_TRUE(std::regex_match(
        line.stamps(),
        std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.[ \d]{3}[ \d]{3})")))
        << line.stamps();
}

TEST_F(LogPush, PruningKeepsFilesUpToTheDayLimit) {
    const std::string dir = make_folder("days");
    make_file(dir + "/a.7.log", 7);
    make_file(dir + "/a.8.log", 8);
    make_file(dir + "/b.30.log", 30);
    Server* server = Server::get_instance();
    // A day limit of 0 removes nothing. A missing folder, or a plain file given as the path, also
    // removes nothing.
    EXPECT_EQ(server->remove_path_if(dir, 0, false, "a.*"), 0);
    EXPECT_EQ(server->remove_path_if(dir + "/missing", 7, false, "a.*"), 0);
    EXPECT_EQ(server->remove_path_if(dir + "/a.8.log", 7, false, "a.*"), 0);
    EXPECT_TRUE(exists(dir + "/a.8.log"));
    // With 7 days, only a.8.log goes. a.7.log, at exactly the limit, stays, and b.30.log does not
    // match "a.*".
    EXPECT_EQ(server->remove_path_if(dir, 7, false, "a.*"), 1);
    EXPECT_TRUE(exists(dir + "/a.7.log"));
    EXPECT_FALSE(exists(dir + "/a.8.log"));
    EXPECT_TRUE(exists(dir + "/b.30.log"));
}

// The named log set up in a folder given by set_log_dir prunes that folder,
// and the server name (holding '+') is taken literally.
TEST_F(LogPush, NamedLogSetUpPrunesItsOwnFolderByTheLiteralServerName) {
    const std::string dir = make_folder("named");
    make_file(dir + "/prune+log.1.log", 10);
    make_file(dir + "/prune+log.2.log", 1);
    make_file(dir + "/prunelog.1.log", 10);
    make_file(dir + "/other.log", 10);
    Server* server = Server::get_instance();
    server->set_log_dir(false, dir + "/");
    // Pruning with a 7-day limit is expected here. If the name were read as a regex, "prune+log"
    // would also match prunelog.1.log and remove it; the checks below expect it to stay.
    server->set_log_level(0, 7, 0, nullptr);
    EXPECT_FALSE(exists(dir + "/prune+log.1.log"));
    EXPECT_TRUE(exists(dir + "/prune+log.2.log"));
    EXPECT_TRUE(exists(dir + "/prunelog.1.log"));
    EXPECT_TRUE(exists(dir + "/other.log"));
    // The named log's own (new) file stays.
    EXPECT_EQ(kel::util::Directory(dir).get_files(false, "prune\\+log_.*\\.log").size(), 1u);
}

}  // namespace
