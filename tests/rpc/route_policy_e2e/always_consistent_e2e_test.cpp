// The always-consistent policy across processes: who_server processes
// serve "kel.lbe2e.Who"; calling processes (helpers/consistent_client.cpp)
// name the policy and a channel key. Their channel-key assignments travel
// over a python3-zmq bus; a process run by a supervising daemon
// (tests/rpc/server/helpers/daemon_peer.cpp) asks the daemon first.

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mq/zmq/bus_peer.h"
#include "support/peer_process.h"
#include "support/scratch.h"
#include "who_server_process.h"

namespace {

using kel_test::BusPeer;
using kel_test::PeerProcess;
using kel_test::Scratch;
using kel_test::WhoServer;

constexpr int kServers = 3;

// Polls `done` every 10 ms up to `timeout_ms`.
template <typename Pred>
bool within(int timeout_ms, Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// "WORD KEY VALUE" lines of a consistent_client's output, by key. A line may
// follow the colour codes of a log line, so the word is searched for.
std::map<std::string, std::string> lines_of(const PeerProcess& process, const std::string& word) {
    std::map<std::string, std::string> found;
    std::istringstream in(process.output());
    std::string line;
    const std::string head = word + " ";
    while (std::getline(in, line)) {
        const size_t at = line.find(head);
        if (at == std::string::npos) {
            continue;
        }
        const std::string rest = line.substr(at + head.size());
        const size_t blank = rest.find(' ');
        if (blank != std::string::npos) {
            found[rest.substr(0, blank)] = rest.substr(blank + 1);
        }
    }
    return found;
}

bool has_line(const PeerProcess& process, const std::string& line) {
    return process.output().find(line + "\n") != std::string::npos;
}

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        text += (text.empty() ? "" : ",") + part;
    }
    return text;
}

std::vector<std::string> keys(const std::string& prefix, int count) {
    std::vector<std::string> made;
    for (int i = 0; i < count; ++i) {
        made.push_back(prefix + std::to_string(i));
    }
    return made;
}

class AlwaysConsistentE2E : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < kServers; ++i) {
            names[i] = "s" + std::to_string(i);
            const int port = servers[i].start(names[i], scratch.dir());
            ASSERT_GT(port, 0) << "server " << names[i] << " did not start; see " << scratch.dir();
            ports[i] = port;
            endpoints[i] = "tcp://127.0.0.1:" + std::to_string(port);
        }
    }

    std::unique_ptr<PeerProcess> client(const std::string& name, const std::string& pull,
                                        const std::string& pub, const std::string& daemon,
                                        const std::vector<std::string>& key_list,
                                        const std::vector<std::string>& endpoint_list,
                                        const std::string& action,
                                        const std::string& timeout_ms = std::string()) {
        std::vector<std::string> argv{KEL_CONSISTENT_CLIENT, name, pull, pub, daemon,
                                      join(key_list), join(endpoint_list), action};
        if (!timeout_ms.empty()) {
            argv.push_back(timeout_ms);
        }
        return std::make_unique<PeerProcess>(argv, scratch.path(name + ".out"));
    }

    // A daemon_peer with the given arguments; its address once it listens.
    std::string start_daemon(std::unique_ptr<PeerProcess>& daemon,
                             const std::vector<std::string>& args) {
        std::vector<std::string> argv{KEL_DAEMON_PEER};
        argv.insert(argv.end(), args.begin(), args.end());
        daemon = std::make_unique<PeerProcess>(argv, scratch.path("daemon.out"));
        std::string address;
        within(10000, [&] {
            const std::string out = daemon->output();
            const size_t at = out.find("daemon-port=");
            const size_t end = at == std::string::npos ? at : out.find('\n', at);
            if (end == std::string::npos) {
                return false;
            }
            address = "tcp://127.0.0.1:" + out.substr(at + 12, end - at - 12);
            return true;
        });
        return address;
    }

    Scratch scratch;
    std::array<WhoServer, kServers> servers;  // stopped before `scratch` goes
    std::array<std::string, kServers> names;
    std::array<int, kServers> ports{};
    std::array<std::string, kServers> endpoints;
};

TEST_F(AlwaysConsistentE2E, AssignmentAnnouncedOnTheBusIsLearnedAndFollowedByAnotherProcess) {
    const std::string pull = kel_test::tcp_endpoint(kel_test::free_port());
    const std::string pub = kel_test::tcp_endpoint(kel_test::free_port());
    BusPeer broker(scratch, {"broker", pull, pub}, "broker");
    ASSERT_FALSE(broker.wait_event("ready").is_null());
    const std::vector<std::string> channel_keys = keys("user-", 8);

    // The learner knows all three servers; left to itself it would spread
    // the keys over them.
    auto learner = client("learner", pull, pub, "-", channel_keys,
                          {endpoints[0], endpoints[1], endpoints[2]}, "learn");
    ASSERT_TRUE(within(20000, [&] { return has_line(*learner, "started"); }))
        << learner->output();
    // Let the learner's subscription reach the bus before anything is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // The caller knows only s1, so every key it assigns goes to s1.
    auto caller = client("caller", pull, pub, "-", channel_keys, {endpoints[1]}, "call");
    ASSERT_TRUE(within(20000, [&] { return has_line(*caller, "done"); })) << caller->output();
    for (const auto& key : channel_keys) {
        EXPECT_EQ(lines_of(*caller, "call")[key], "s1") << key;
        EXPECT_EQ(lines_of(*caller, "assigned")[key], std::to_string(ports[1])) << key;
    }

    ASSERT_TRUE(within(30000, [&] { return has_line(*learner, "done"); })) << learner->output();
    const auto learned = lines_of(*learner, "learned");
    const auto answered = lines_of(*learner, "call");
    for (const auto& key : channel_keys) {
        EXPECT_EQ(learned.count(key) ? learned.at(key) : "", std::to_string(ports[1])) << key;
        EXPECT_EQ(answered.count(key) ? answered.at(key) : "", "s1") << key;
    }
}

TEST_F(AlwaysConsistentE2E, ProcessRunByTheDaemonAsksItFirst) {
    std::unique_ptr<PeerProcess> daemon;
    // The daemon binds the keys to s2, which the client's own list lacks.
    const std::vector<std::string> bound = keys("bound-", 3);
    std::vector<std::string> bindings;
    for (const auto& key : bound) {
        bindings.push_back(key + "=" + endpoints[2]);
    }
    const std::string address = start_daemon(daemon, bindings);
    ASSERT_FALSE(address.empty()) << daemon->output();

    std::vector<std::string> channel_keys = bound;
    channel_keys.push_back("unbound");
    auto supervised = client("supervised", "-", "-", address, channel_keys,
                             {endpoints[0], endpoints[1]}, "call");
    ASSERT_TRUE(within(30000, [&] { return has_line(*supervised, "done"); }))
        << supervised->output();
    const auto answered = lines_of(*supervised, "call");
    const auto assigned = lines_of(*supervised, "assigned");
    for (const auto& key : bound) {
        EXPECT_EQ(answered.at(key), "s2") << key;
        // The daemon's answer is not kept locally.
        EXPECT_EQ(assigned.at(key), "none") << key;
        EXPECT_TRUE(has_line(*daemon, "query kel.lbe2e.Who " + key)) << daemon->output();
    }
    // A key the daemon does not know is chosen, and kept, locally.
    const std::string local = answered.at("unbound");
    EXPECT_TRUE(local == "s0" || local == "s1") << local;
    EXPECT_EQ(assigned.at("unbound"), std::to_string(ports[local == "s0" ? 0 : 1]));
    // The supervised process also reports itself alive.
    EXPECT_NE(daemon->output().find("keepalive "), std::string::npos);
}

TEST_F(AlwaysConsistentE2E, DaemonThatNeverAnswersDelaysACallOnlyUpToTheClientTimeouts) {
    std::unique_ptr<PeerProcess> daemon;
    const std::string address = start_daemon(daemon, {"--mute", "silent"});
    ASSERT_FALSE(address.empty()) << daemon->output();
    auto supervised = client("supervised", "-", "-", address, {"silent"},
                             {endpoints[0], endpoints[1]}, "call", "300");
    // Unbounded, the call would wait for a day.
    ASSERT_TRUE(within(20000, [&] { return has_line(*supervised, "done"); }))
        << supervised->output();
    EXPECT_TRUE(has_line(*daemon, "query kel.lbe2e.Who silent")) << daemon->output();
    const std::string local = lines_of(*supervised, "call")["silent"];
    // Chosen, and kept, locally once the query failed.
    EXPECT_TRUE(local == "s0" || local == "s1") << supervised->output();
    EXPECT_EQ(lines_of(*supervised, "assigned")["silent"],
              std::to_string(ports[local == "s0" ? 0 : 1]));
}

}  // namespace
