// The server's command-line switches, seen in the behaviour of a helper
// process that creates the server with its own arguments. Every process a
// test starts (also a detached one) is stopped by that test.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/peer_process.h"
#include "support/temp_root.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// key=value lines of the helper's state file; empty when it never came.
std::map<std::string, std::string> wait_state(const std::string& path, int limit_ms) {
    for (int waited = 0; waited < limit_ms && !exists(path); waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::map<std::string, std::string> state;
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            state[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return state;
}

// True once `pid` is gone or a zombie (a detached process is not our child).
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return true;
    }
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A scratch folder with the helper's state and stop file names; a detached
// helper still running at the end is told to stop, then killed by its id.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = kel_test::make_temp_dir("kel_cli_test_");
        ASSERT_FALSE(m_dir.empty());
        m_state = m_dir + "/state";
        m_stop = m_dir + "/stop";
        ::setenv("KEL_CLI_STATE", m_state.c_str(), 1);
        ::unsetenv("KEL_CLI_STOP");
        ::unsetenv("KEL_CLI_DESTROY");
    }
    void TearDown() override {
        std::ofstream(m_stop) << "stop\n";
        for (pid_t pid : m_detached) {
            for (int i = 0; i < 300 && !ended(pid); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!ended(pid)) {
                ::kill(pid, SIGKILL);
            }
        }
        kel_test::TempFolders::remove_tree(m_dir);
    }

    // Runs the helper (at `binary`) with `args`; its exit status, -1 when it
    // did not end within 10 s.
    int run(const std::vector<std::string>& args, std::string* output = nullptr,
            const std::string& binary = KEL_CLI_HELPER) {
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out = m_dir + "/out" + std::to_string(++m_runs);
        kel_test::PeerProcess process(argv, out);
        EXPECT_TRUE(process.started());
        const int status = process.wait(10000);
        if (output != nullptr) {
            *output = read_file(out);
        }
        return status;
    }

    std::string m_dir;
    std::string m_state;
    std::string m_stop;
    std::vector<pid_t> m_detached;
    int m_runs = 0;
};

TEST_F(CommandLine, HelpPrintsTheSwitchesAndEndsWithStatusZero) {
    for (const char* sw : {"-h", "-help", "--help", "-?"}) {
        std::string output;
        EXPECT_EQ(run({"-f", sw, "-n", "late"}, &output), 0) << sw;
        for (const char* line :
             {"parameter", "-h show this page", "-v version information",
              "-f foreground operation", "-d running in the background",
              "-u unique running in the background", "-s subscribe topic", "-n naming service",
              "-z detailed log"}) {
            EXPECT_NE(output.find(line), std::string::npos) << sw << ": " << line << "\n" << output;
        }
        EXPECT_FALSE(exists(m_state)) << sw;
    }
}

TEST_F(CommandLine, VersionPrintsBuildStampAndRevision) {
    std::string output;
    EXPECT_EQ(run({"-v"}, &output), 0);
    EXPECT_TRUE(std::regex_search(output, std::regex("kel cmake time: [0-9]{14}"))) << output;
    EXPECT_NE(output.find("kel revision: 1.6.0"), std::string::npos) << output;
    EXPECT_FALSE(exists(m_state));
}

TEST_F(CommandLine, ForegroundSwitchesAreAppliedInOrder) {
    const struct {
        std::vector<std::string> args;
        const char* name;
        const char* console;
        const char* verbose;
        const char* topics;
    } cases[] = {
        {{}, "clihelper", "1", "0", ""},
        {{"-f", "-s", "a", "-x", "-s", "b"}, "clihelper", "1", "0", "a,b"},
        {{"-n", "first", "-n", "second", "-z"}, "second", "1", "1", ""},
        {{"-z", "-s"}, "clihelper", "1", "1", ""},
        {{"-n"}, "clihelper", "1", "0", ""},
    };
    for (const auto& c : cases) {
        std::remove(m_state.c_str());
        std::string joined;
        for (const std::string& a : c.args) {
            joined += (joined.empty() ? "" : " ") + a;
        }
        EXPECT_EQ(run(c.args), 0) << joined;
        auto state = wait_state(m_state, 1000);
        EXPECT_EQ(state["name"], c.name) << joined;
        EXPECT_EQ(state["args"], joined);
        EXPECT_EQ(state["console"], c.console) << joined;
        EXPECT_EQ(state["verbose"], c.verbose) << joined;
        EXPECT_EQ(state["topics"], c.topics) << joined;
    }
}

// "-k" (started by a daemon) turns stack-trace support on; destroying the
// server turns it off again. Without the switch it stays off throughout.
TEST_F(CommandLine, DestroyingTheServerTurnsOffTheStackTracesItTurnedOn) {
    const struct {
        std::vector<std::string> args;
        const char* trace;
    } cases[] = {
        {{"-k"}, "1"},
        {{"-f"}, "0"},
    };
    ::setenv("KEL_CLI_DESTROY", "1", 1);
    for (const auto& c : cases) {
        std::remove(m_state.c_str());
        EXPECT_EQ(run(c.args), 0) << c.args[0];
        auto state = wait_state(m_state, 1000);
        EXPECT_EQ(state["trace"], c.trace) << c.args[0];
        EXPECT_EQ(state["trace_after_destroy"], "0") << c.args[0];
    }
}

TEST_F(CommandLine, BackgroundSwitchDetachesIntoTheRootDirectory) {
    ::setenv("KEL_CLI_STOP", m_stop.c_str(), 1);
    EXPECT_EQ(run({"-d", "-n", "bg"}), 0);
    auto state = wait_state(m_state, 5000);
    ASSERT_FALSE(state["pid"].empty());
    const pid_t daemon = static_cast<pid_t>(std::stoi(state["pid"]));
    m_detached.push_back(daemon);
    EXPECT_FALSE(ended(daemon));
    EXPECT_EQ(state["cwd"], "/");
    EXPECT_EQ(state["console"], "0");
    EXPECT_EQ(state["name"], "bg");
    EXPECT_EQ(::getsid(daemon), daemon);
}

TEST_F(CommandLine, UniqueSwitchLocksThePidFileBesideTheExecutable) {
    const std::string bin = m_dir + "/bin";
    ASSERT_EQ(std::system(("mkdir -p '" + bin + "' && cp '" + std::string(KEL_CLI_HELPER) +
                           "' '" + bin + "/cli_helper'")
                              .c_str()),
              0);
    ::setenv("KEL_CLI_STOP", m_stop.c_str(), 1);
    EXPECT_EQ(run({"-u"}, nullptr, bin + "/cli_helper"), 0);
    auto state = wait_state(m_state, 5000);
    ASSERT_FALSE(state["pid"].empty());
    const pid_t daemon = static_cast<pid_t>(std::stoi(state["pid"]));
    m_detached.push_back(daemon);
    EXPECT_EQ(state["cwd"], bin);
    EXPECT_EQ(state["console"], "0");
    EXPECT_EQ(std::stoi(read_file(bin + "/clihelper.pid")), daemon);

    // A second copy finds the lock held: its detached process ends at once
    // and never gets to report.
    const std::string second = m_dir + "/state2";
    ::setenv("KEL_CLI_STATE", second.c_str(), 1);
    EXPECT_EQ(run({"-u"}, nullptr, bin + "/cli_helper"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(exists(second));
    EXPECT_FALSE(ended(daemon));
}

}  // namespace
