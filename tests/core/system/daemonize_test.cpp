/*
 * Drives Daemonize through a helper program run under the helper's reaper mode, so the exit status
 * of each of the three processes of the double fork can be checked. What the daemon learned about
 * itself is read back from a report file of key and value lines. A separate python3 process takes
 * the pid-file lock to stand for an instance that is already running, since fcntl record locks
 * never conflict within one process. The tests cover the session, working directory, umask,
 * standard descriptors, pid-file text, error statuses and log lines, is_running and try_lock_file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/system/daemonize.h"
#include "core/system/pipe.h"
#include "core/system/process.h"
#include "system_test_support.h"

using kel::util::Daemonize;
using kel::util::Pipe;
using kel::util::Process;

namespace {

const std::string kHelper = KEL_SYSTEM_HELPER;

// A python3 process holding the write lock on a pid file (fcntl.lockf) until
// it is released or the holder is destroyed.
class LockHolder {
public:
    explicit LockHolder(const std::string& pid_file) {
        const std::vector<std::string> args = {std::string(KEL_SOURCE_DIR) + "/tests/core/system/peers/lock_holder.py",
                                               pid_file};
        // The child's standard input is m_input and its standard output is m_output. Reading up to
        // "locked" blocks until the lock is really held, so no test step runs before then.
        m_process = Process::execute(KEL_PEER_PYTHON, "", false, &args, nullptr, nullptr, &m_input, &m_output,
                                     nullptr);
        // The line may come in more than one piece.
        std::string line;
        char c;
        while (m_output.read(&c, 1) == 1 && c != '\n') line += c;
        EXPECT_EQ(line, "locked");
    }
    ~LockHolder() { release(); }

    uint64_t pid() const { return m_process.pid(); }

    // Closing the write end signals the holder to finish, and wait collects its status; the check
    // makes a second release do nothing.
    void release() {
        if (m_input.is_pipe_write_opened()) {
            m_input.close_write();
            EXPECT_EQ(m_process.wait(), 0);
        }
    }

private:
    Pipe m_input;
    Pipe m_output;
    Process m_process;
};

struct Reaped {
    int pid;
    int status;
};

// Runs the helper under a reaper that waits for every process of the
// double fork, the detached daemon included.
std::vector<Reaped> run_reaped(const std::string& arguments) {
    std::istringstream lines(kel_test::shell(kHelper + " reap " + kHelper + " " + arguments));
    std::vector<Reaped> reaped;
    Reaped r;
    while (lines >> r.pid >> r.status) reaped.push_back(r);
    return reaped;
}

std::map<std::string, std::string> read_report(const std::string& path) {
    std::istringstream lines(kel_test::read_file(path));
    std::map<std::string, std::string> report;
    std::string key;
    std::string value;
    while (lines >> key && std::getline(lines, value)) report[key] = value.substr(1);
    return report;
}

class DaemonizeTest : public ::testing::Test {
protected:
    std::string daemon_args(bool unique, bool keep_stdio, const std::string& work_dir = "") const {
        // Arguments follow the helper's order: pid file, work directory, log file, unique flag,
        // keep-stdio flag, report file, each quoted for the shell. An empty work_dir means the
        // scratch directory.
        return "daemon '" + pid_file + "' '" + (work_dir.empty() ? scratch.dir() : work_dir) + "' '" + log_file +
               "' " + (unique ? "1" : "0") + " " + (keep_stdio ? "1" : "0") + " '" + report_file + "'";
    }

    // scratch has to stay declared first, because members are initialised in declaration order and
    // the three paths below are built from it.
    kel_test::Scratch scratch;
    std::string pid_file = scratch.path("server.pid");
    std::string log_file = scratch.path("daemon.log");
    std::string report_file = scratch.path("report");
};

}  // namespace

TEST_F(DaemonizeTest, DetachesIntoANewSessionAndWritesItsPid) {
    // Twenty digits are written first so a shorter pid has to replace the old text rather than
    // overwrite its start.
    kel_test::write_file(pid_file, "12345678901234567890");
    const auto reaped = run_reaped(daemon_args(true, false));
    ASSERT_EQ(reaped.size(), 3u);
    for (const Reaped& r : reaped) EXPECT_EQ(r.status, 0) << r.pid;

    const auto report = read_report(report_file);
    const std::string pid = report.at("pid");
    EXPECT_EQ(report.at("stored"), pid);
    EXPECT_EQ(report.at("cwd"), scratch.dir());
    EXPECT_EQ(report.at("umask"), "0");
    for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(report.at(fd), "/dev/null") << fd;
    // Only the decimal id, no line end, nothing left of the older text.
    EXPECT_EQ(kel_test::read_file(pid_file), pid);

    const std::string log = kel_test::read_file(log_file);
    EXPECT_NE(log.find("[D] parent pid: "), std::string::npos) << log;
    // The first child leads the new session; the daemon, its child, is no
    // session leader and cannot acquire a terminal again.
    const size_t first = log.find(" first child pid: ");
    ASSERT_NE(first, std::string::npos);
    // 18 is the length of " first child pid: ", so the substring is the id up to the line end.
    const std::string leader = log.substr(first + 18, log.find('\n', first) - first - 18);
    EXPECT_EQ(report.at("sid"), leader);
    EXPECT_NE(report.at("sid"), pid);
    EXPECT_NE(log.find("[D] daemon(second child) pid: " + pid + "\n"), std::string::npos);
    EXPECT_NE(log.find("[D] close fd: 0\n"), std::string::npos);
}

TEST_F(DaemonizeTest, KeepStdioStillPutsTheStandardDescriptorsOnTheNullDevice) {
    const auto reaped = run_reaped(daemon_args(false, true));
    ASSERT_EQ(reaped.size(), 3u);
    const auto report = read_report(report_file);
    for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(report.at(fd), "/dev/null") << fd;
    // Without `unique` no pid file is made.
    EXPECT_FALSE(std::ifstream(pid_file).good());
}

TEST_F(DaemonizeTest, SecondInstanceEndsWithStatusOne) {
    LockHolder holder(pid_file);
    // With the lock held by another process, exactly one process must end with status 1 and the
    // others with 0; the daemon never writes its report.
    const auto reaped = run_reaped(daemon_args(true, false));
    ASSERT_EQ(reaped.size(), 3u);
    int ones = 0;
    for (const Reaped& r : reaped) {
        if (r.status == 1) ++ones;
        else EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(ones, 1);
    const std::string log = kel_test::read_file(log_file);
    EXPECT_NE(log.find("[E] [init:"), std::string::npos) << log;
    EXPECT_NE(log.find("] daemon already running:" + pid_file + "\n"), std::string::npos) << log;
    // The holder's pid file is untouched.
    EXPECT_EQ(kel_test::read_file(pid_file), std::to_string(holder.pid()));
    EXPECT_FALSE(std::ifstream(report_file).good());
}

TEST_F(DaemonizeTest, MissingWorkDirectoryFails) {
    // A missing work directory makes exactly one of the three processes end with status 2.
    const auto reaped = run_reaped(daemon_args(true, false, scratch.path("missing")));
    ASSERT_EQ(reaped.size(), 3u);
    int twos = 0;
    for (const Reaped& r : reaped) twos += r.status == 2 ? 1 : 0;
    EXPECT_EQ(twos, 1);
    const std::string log = kel_test::read_file(log_file);
    EXPECT_NE(log.find("[E] [init:"), std::string::npos) << log;
    EXPECT_NE(log.find("] change work directory failed\n"), std::string::npos) << log;
}

TEST_F(DaemonizeTest, IsRunningTakesAFreeLockAndReportsAHeldOne) {
    Pipe output;
    const std::vector<std::string> args = {"is_running", pid_file, log_file};
    // The helper prints 0 when it took the free lock, after which the pid file holds its own pid.
    Process helper = Process::execute(kHelper, "", false, &args, nullptr, nullptr, nullptr, &output, nullptr);
    EXPECT_EQ(output.read_all_text(), "0\n");
    EXPECT_EQ(helper.wait(), 0);
    EXPECT_EQ(kel_test::read_file(pid_file), std::to_string(helper.pid()));

    LockHolder holder(pid_file);
    EXPECT_EQ(kel_test::shell(kHelper + " is_running '" + pid_file + "' '" + log_file + "'"), "1\n");
}

TEST_F(DaemonizeTest, IsRunningEndsTheProcessWhenThePidFileCannotBeOpened) {
    const std::string missing = scratch.path("no/such/dir.pid");
    const std::vector<std::string> args = {"is_running", missing, log_file};
    Process helper = Process::execute(kHelper, "", false, &args, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(helper.wait(), 1);
    const std::string log = kel_test::read_file(log_file);
    EXPECT_NE(log.find("[E] [is_running:"), std::string::npos) << log;
    EXPECT_NE(log.find("] can\u2018t open " + missing + " : No such file or directory\n"), std::string::npos) << log;
}

TEST_F(DaemonizeTest, TryLockFile) {
    const std::string free_file = scratch.path("free.lock");
    const int fd = ::open(free_file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Daemonize::try_lock_file(fd), 0);
    ::close(fd);

    LockHolder holder(pid_file);
    const int held = ::open(pid_file.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    // errno is cleared first so only this call can set it; POSIX allows either EAGAIN or EACCES
    // for a lock held by another process.
    errno = 0;
    EXPECT_EQ(Daemonize::try_lock_file(held), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
    ::close(held);
}
