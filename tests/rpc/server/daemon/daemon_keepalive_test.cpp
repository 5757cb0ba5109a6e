// The keep-alive of a server run by a supervising daemon, seen from a small
// daemon (helpers/daemon_peer.cpp) by a real server process
// (helpers/daemon_child.cpp) started with or without -k.

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/peer_process.h"
#include "support/scratch.h"

namespace {

using kel_test::PeerProcess;
using kel_test::Scratch;

// Calls done every 10 ms until it returns true or the deadline has passed. A predicate already
// true on its first call returns true at once, even with a zero timeout. Once the deadline has
// passed, the next false result returns false without another sleep.
template <typename Pred>
bool eventually(Pred done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The trailing newline means a line the process is still writing does not match. The text may also
// end a longer line, since the match is not anchored to a line start.
bool has_line(const PeerProcess& process, const std::string& line) {
    return process.output().find(line + "\n") != std::string::npos;
}

// The steady-clock ms the child printed after its start, 0 before that.
long long started_at(const PeerProcess& child) {
    // The newline check waits until the whole number after "started " is written, so a
    // half-printed value is never read.
    const std::string out = child.output();
    const size_t at = out.find("started ");
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) {
        return 0;
    }
    // 8 is the length of "started ", so atoll starts at the first digit and stops at the newline.
    return std::atoll(out.c_str() + at + 8);
}

// One keep-alive line of the daemon's output: the number after "keepalive " and the rest of the
// line.
struct Keepalive {
    long long ms = 0;
    std::string fields;  // NAME|PID|START_TIME|COMMAND_LINE
};

// Re-reads the whole daemon output on each call, so the list only grows while the daemon writes
// more. For "keepalive 1234 a|b|c|d", ms is 1234 and fields is "a|b|c|d".
std::vector<Keepalive> keepalives(const PeerProcess& daemon) {
    std::vector<Keepalive> found;
    std::istringstream in(daemon.output());
    std::string line;
    while (std::getline(in, line)) {
        // A line may follow the colour codes of a log line.
        const std::string head = "keepalive ";
        const size_t at = line.find(head);
        if (at == std::string::npos) {
            continue;
        }
        const size_t from = at + head.size();
        // With no blank after the number, blank is npos: ms takes the rest of the line, and blank
        // + 1 wraps to 0, so fields holds the whole line.
        const size_t blank = line.find(' ', from);
        Keepalive k;
        k.ms = std::atoll(line.substr(from, blank - from).c_str());
        k.fields = line.substr(blank + 1);
        found.push_back(k);
    }
    return found;
}

// getline yields no empty piece after a trailing separator, so one is added here. "a|b|" gives
// "a", "b", "", while "a||b" gives "a", "", "b". An empty text gives no parts.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) {
        parts.push_back(part);
    }
    if (!text.empty() && text.back() == sep) {
        parts.emplace_back();
    }
    return parts;
}

// A daemon_peer with the given arguments; its address once it listens.
std::string start_daemon(std::unique_ptr<PeerProcess>& daemon, const Scratch& scratch,
                         std::vector<std::string> args) {
    // The daemon program's path becomes argv[0].
    args.insert(args.begin(), KEL_DAEMON_PEER);
    daemon = std::make_unique<PeerProcess>(args, scratch.path("daemon.out"));
    std::string port;
    // The result is ignored: on timeout port stays empty, and the caller sees an empty address.
    eventually(
        [&] {
            const std::string out = daemon->output();
            const size_t at = out.find("daemon-port=");
            // npos is passed on from a missing "daemon-port=", so both cases fail the same check.
            const size_t end = at == std::string::npos ? at : out.find('\n', at);
            if (end == std::string::npos) {
                return false;
            }
            // 12 is the length of "daemon-port=". "daemon-port=4711\n" yields "4711".
            port = out.substr(at + 12, end - at - 12);
            return true;
        },
        10000);
    return port.empty() ? std::string() : "tcp://127.0.0.1:" + port;
}

TEST(DaemonKeepalive, StartsAtOnceThenOncePerSecondWithTheProcessFacts) {
    Scratch scratch;
    std::unique_ptr<PeerProcess> daemon;
    const std::string address = start_daemon(daemon, scratch, {});
    ASSERT_FALSE(address.empty()) << daemon->output();
    PeerProcess child({KEL_DAEMON_CHILD, address, "-k", "-n", "other_name"},
                      scratch.path("child.out"));
    // The child's start time is needed before its first keep-alive can be compared with it.
    ASSERT_TRUE(eventually([&] { return started_at(child) != 0; }, 10000)) << child.output();
    ASSERT_TRUE(eventually([&] { return !keepalives(*daemon).empty(); }, 10000))
        << daemon->output();
    // The first one goes out with the start, not one interval later.
    EXPECT_LT(keepalives(*daemon)[0].ms - started_at(child), 900);
    // Three keep-alives give two intervals to check.
    ASSERT_TRUE(eventually([&] { return keepalives(*daemon).size() >= 3; }, 10000))
        << daemon->output();

    const std::vector<Keepalive> seen = keepalives(*daemon);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].fields, seen[0].fields);
        // 900 ms is a lower bound that leaves slack below one second per keep-alive.
        EXPECT_GE(seen[i].ms - seen[i - 1].ms, 900) << "keep-alive " << i;
    }
    const std::vector<std::string> fields = split(seen[0].fields, '|');
    ASSERT_EQ(fields.size(), 4u) << seen[0].fields;
    // The executable's file name, not the server name.
    EXPECT_EQ(fields[0], "kel_daemon_child");
    // A process id above 1 rules out a missing field, which atoll reads as 0.
    EXPECT_GT(std::atoll(fields[1].c_str()), 1);
    EXPECT_FALSE(fields[2].empty());
    EXPECT_EQ(fields[3], "-k -n other_name");
    // The link is alive: the server keeps running.
    EXPECT_FALSE(has_line(child, "wait ended"));
}

TEST(DaemonKeepalive, NothingIsSentWithoutTheSwitchOrWithoutAnAddress) {
    struct Case {
        const char* name;
        bool with_switch;
        bool with_address;
    };
    // Each case leaves out one condition: the first has an address but -f instead of -k, the
    // second has -k but "-" for the address.
    for (const Case& c : {Case{"no -k", false, true}, Case{"no address", true, false}}) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        std::unique_ptr<PeerProcess> daemon;
        const std::string address = start_daemon(daemon, scratch, {});
        ASSERT_FALSE(address.empty()) << daemon->output();
        std::vector<std::string> argv{KEL_DAEMON_CHILD, c.with_address ? address : "-"};
        if (c.with_switch) {
            argv.push_back("-k");
        } else {
            argv.push_back("-f");
        }
        PeerProcess child(argv, scratch.path("child.out"));
        ASSERT_TRUE(eventually([&] { return started_at(child) != 0; }, 10000))
            << child.output();
        // 2500 ms spans more than two one-second intervals, so a keep-alive would have shown up by
        // now.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_TRUE(keepalives(*daemon).empty()) << daemon->output();
    }
}

TEST(DaemonKeepalive, LostLinkEndsTheRunAndTheKeepalives) {
    Scratch scratch;
    std::unique_ptr<PeerProcess> daemon;
    // With --drop-after 2, the test expects exactly two keep-alives before the daemon reports
    // "dropped".
    const std::string address = start_daemon(daemon, scratch, {"--drop-after", "2"});
    ASSERT_FALSE(address.empty()) << daemon->output();
    PeerProcess child({KEL_DAEMON_CHILD, address, "-k"}, scratch.path("child.out"));
    ASSERT_TRUE(eventually([&] { return has_line(*daemon, "dropped"); }, 10000))
        << daemon->output();
    ASSERT_TRUE(eventually([&] { return has_line(child, "wait ended"); }, 10000))
        << child.output();
    const size_t count = keepalives(*daemon).size();
    EXPECT_EQ(count, 2u);
    // The process is still there for three seconds; nothing more reaches
    // the daemon, which still listens.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(keepalives(*daemon).size(), count) << daemon->output();
    // The child ends on its own with status 0 once the link is lost.
    EXPECT_EQ(child.wait(10000), 0) << child.output();
}

}  // namespace
