// Route choice seen through real calls: three servers on loopback, each a
// process of its own (helpers/who_server.cpp) serving one service, and a
// client that calls them without naming an endpoint. Every reply names the
// server that answered. The balancing policy comes from the call's Option
// (or the client's default), the channel key from the Option.
//
// The servers are started once, on first use (ctest runs every test in a
// process of its own); every test makes its own client with its own list.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"
#include "rpc/route_policy/least_active_load_balancer.h"
#include "rpc/route_policy/route_selector.h"
#include "rpc/route_policy/service_node.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "util/hash.h"

extern char** environ;

namespace {

using kel::rpc::Client;
using kel::rpc::Endpoint;
using kel::rpc::LoadBalanceType;
using kel::rpc::Option;
using kel::rpc::ServiceNode;
using kel::rpc::SubscribeReq;
using kel::rpc::SubscribeRsp;

constexpr int kServers = 3;
const char* const kServiceName = "kel.lbe2e.Who";

// Polls `done` every millisecond for up to `seconds`.
template <typename Pred>
bool eventually(Pred done, int seconds = 3) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// One who_server process, its standard input a pipe from this process and
// its output in DIR/NAME.log. Closing the pipe ends it; one that does not end
// in time is killed by its own pid.
class WhoServer {
public:
    WhoServer() = default;
    WhoServer(const WhoServer&) = delete;
    WhoServer& operator=(const WhoServer&) = delete;
    ~WhoServer() { stop(); }

    // Starts it and waits for its port; 0 when it did not come up.
    int start(const std::string& name, const std::string& dir) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return 0;
        }
        const std::string log = dir + "/" + name + ".log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> argv{KEL_WHO_SERVER, name, dir};
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(&a[0]);
        }
        args.push_back(nullptr);
        if (::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        m_stdin = fds[1];
        if (m_pid <= 0) {
            return 0;
        }
        int port = 0;
        const std::string port_file = dir + "/" + name + ".port";
        // A server start takes seconds in an instrumented build on a busy
        // machine; the wait ends as soon as the port is there.
        eventually(
            [&] {
                std::ifstream in(port_file);
                return static_cast<bool>(in >> port) || ended();
            },
            30);
        return port;
    }

    void stop() {
        if (m_stdin >= 0) {
            ::close(m_stdin);
            m_stdin = -1;
        }
        if (m_pid <= 0) {
            return;
        }
        if (!eventually([&] { return ended(); })) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    // The server object of this process ignores SIGCHLD, so an ended child
    // may already be reaped: waitpid then fails with ECHILD.
    bool ended() const {
        const pid_t r = ::waitpid(m_pid, nullptr, WNOHANG);
        return r == m_pid || (r == -1 && errno == ECHILD);
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
};

struct World {
    kel_test::TempDir dir;
    std::array<WhoServer, kServers> servers;  // stopped before `dir` goes
    std::array<std::string, kServers> names{{"s0", "s1", "s2"}};
    std::array<Endpoint, kServers> endpoints;
    bool started = false;
};

// The three servers, and this process's own server object, whose worker
// pool and event loops the clients use as they do in a serving process.
World& world() {
    static World w;
    static const bool once = [] {
        for (int i = 0; i < kServers; ++i) {
            const int port = w.servers[i].start(w.names[i], w.dir.path);
            if (port <= 0) {
                ADD_FAILURE() << "server " << w.names[i] << " did not start; see its log in "
                              << w.dir.path;
                return false;
            }
            w.endpoints[i] =
                kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(port));
        }
        w.started = kel::rpc::Server::instance("lbe2e_client")->start(w.dir.path + "/missing.ini");
        return true;
    }();
    (void)once;
    return w;
}

// The server index named by a reply, -1 for anything else.
int server_index(const std::string& name) {
    for (int i = 0; i < kServers; ++i) {
        if (name == world().names[i]) {
            return i;
        }
    }
    return -1;
}

std::shared_ptr<SubscribeReq> req(const std::string& topic) {
    auto r = std::make_shared<SubscribeReq>();
    r->set_topic(topic);
    return r;
}

// One call with the route chosen by the client; the index of the server that
// answered. A failed call fails the test and gives -1.
int who(Client& client, const Option& option, const std::string& topic = "who") {
    auto r = kel_test::wait_call(
        client.call<SubscribeRsp>("Who", req(topic), Endpoint(), option));
    EXPECT_TRUE(r.ok) << "code " << r.code << ": " << r.text;
    if (!r.ok) {
        return -1;
    }
    EXPECT_EQ(r.rsp.topic(), topic);
    const int index = server_index(r.rsp.content());
    EXPECT_NE(index, -1) << "unknown server " << r.rsp.content();
    return index;
}

ServiceNode node(int index, uint32_t weight = 1, int32_t service_type = 0) {
    ServiceNode n;
    n.endpoint = world().endpoints[index];
    n.weight = weight;
    n.service_type = service_type;
    return n;
}

std::unique_ptr<Client> make_client(LoadBalanceType default_lb) {
    auto client = std::make_unique<Client>(kServiceName, false, 1, 0, default_lb, nullptr, 0);
    client->start(3000, 3000);
    return client;
}

// The owner of `key` among `members` (server indexes) on a ring built the
// way the consistent-hashing policy builds it: five points per server at
// MurmurHash3-32 (seed 42) of "<endpoint text>##<1..5>", the key served by
// the first point at or after its own hash, wrapping at the end.
int ring_owner(const std::vector<int>& members, const std::string& key) {
    std::map<uint32_t, int> ring;
    for (int m : members) {
        const std::string text = kel::rpc::endpoint_to_string(world().endpoints[m]);
        for (int v = 1; v <= 5; ++v) {
            ring.emplace(kel::util::hash_str_32(text + "##" + std::to_string(v), 42), m);
        }
    }
    auto it = ring.lower_bound(kel::util::hash_str_32(key, 42));
    return it == ring.end() ? ring.begin()->second : it->second;
}

class RoutePolicyE2e : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world().started) << "server start failed"; }
};

// --- keyed calls ------------------------------------------------------------------

struct KeyedCase {
    const char* name;
    LoadBalanceType default_lb;
    LoadBalanceType option_lb;  // 0: the client's default
};

void PrintTo(const KeyedCase& c, std::ostream* os) { *os << c.name; }

class KeyedCalls : public RoutePolicyE2e, public ::testing::WithParamInterface<KeyedCase> {};

TEST_P(KeyedCalls, StickToOneServerAndRemovingAServerMovesOnlyItsKeys) {
    auto client = make_client(GetParam().default_lb);
    for (int i = 0; i < kServers; ++i) {
        client->append_endpoint(world().endpoints[i], "");
    }
    auto keyed = [&](const std::string& key) {
        Option option;
        option.set_load_balance(GetParam().option_lb);
        option.set_channel_key(key);
        return who(*client, option, key);
    };
    std::vector<std::string> keys;
    for (int k = 0; k < 90; ++k) {
        keys.push_back("user-" + std::to_string(k));
    }
    const std::vector<int> all{0, 1, 2};

    std::map<std::string, int> owner;
    std::array<int, kServers> share{};
    for (const auto& key : keys) {
        owner[key] = keyed(key);
        ASSERT_EQ(owner[key], ring_owner(all, key)) << key;
        ++share[owner[key]];
    }
    // Asked again, in another order, every key meets the same server.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        EXPECT_EQ(keyed(*it), owner[*it]) << *it;
    }

    // The server holding the most keys leaves: only its keys move, each to
    // its successor on the ring of the two that stay.
    int gone = 0;
    for (int i = 1; i < kServers; ++i) {
        if (share[i] > share[gone]) {
            gone = i;
        }
    }
    ASSERT_GT(share[gone], 0);
    client->subtract_endpoint(world().endpoints[gone]);
    std::vector<int> rest;
    for (int i : all) {
        if (i != gone) {
            rest.push_back(i);
        }
    }
    int moved = 0;
    for (const auto& key : keys) {
        const int now = keyed(key);
        if (owner[key] == gone) {
            EXPECT_NE(now, gone) << key;
            EXPECT_EQ(now, ring_owner(rest, key)) << key;
            ++moved;
        } else {
            EXPECT_EQ(now, owner[key]) << key << " moved although its server stayed";
        }
    }
    EXPECT_EQ(moved, share[gone]);

    // Back again, it takes back exactly its own keys.
    client->append_endpoint(world().endpoints[gone], "");
    for (const auto& key : keys) {
        EXPECT_EQ(keyed(key), owner[key]) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, KeyedCalls,
    ::testing::Values(
        // Named per call under another default: the ring is filled from the
        // default's list at its first use and kept in step from then on.
        KeyedCase{"NamedPerCall", kel::rpc::kLoadBalanceRoundRobin,
                  kel::rpc::kLoadBalanceConsistentHash},
        KeyedCase{"ClientDefault", kel::rpc::kLoadBalanceConsistentHash,
                  kel::rpc::kLoadBalanceUndefined}),
    [](const ::testing::TestParamInfo<KeyedCase>& info) { return std::string(info.param.name); });

// --- spreading ----------------------------------------------------------------------

enum class Spread {
    kCycle,     // a fixed rotation over the allowed servers
    kWeighted,  // every window of (total weight) calls meets each server weight times
    kCovering,  // every allowed server is met, no other
};

struct SpreadCase {
    const char* name;
    LoadBalanceType default_lb;
    LoadBalanceType option_lb;
    int option_service_type;
    std::array<uint32_t, kServers> weights;
    std::array<int32_t, kServers> service_types;
    std::set<int> allowed;
    Spread spread;
};

void PrintTo(const SpreadCase& c, std::ostream* os) { *os << c.name; }

class SpreadCalls : public RoutePolicyE2e, public ::testing::WithParamInterface<SpreadCase> {};

TEST_P(SpreadCalls, CallsSpreadOverTheServersAsThePolicySays) {
    const SpreadCase& c = GetParam();
    auto client = make_client(c.default_lb);
    for (int i = 0; i < kServers; ++i) {
        client->append_endpoint(node(i, c.weights[i], c.service_types[i]));
    }
    Option option;
    option.set_load_balance(c.option_lb);
    option.set_service_type(c.option_service_type);

    constexpr int kCalls = 60;
    std::vector<int> seen;
    for (int n = 0; n < kCalls; ++n) {
        seen.push_back(who(*client, option, "n" + std::to_string(n)));
    }
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()), c.allowed);

    switch (c.spread) {
        case Spread::kCycle: {
            // Each window of |allowed| calls meets every allowed server once,
            // so the servers take turns in one fixed order.
            const size_t m = c.allowed.size();
            for (size_t n = 0; n + m <= seen.size(); ++n) {
                std::set<int> window(seen.begin() + n, seen.begin() + n + m);
                EXPECT_EQ(window.size(), m) << "calls " << n << ".." << n + m - 1;
            }
            break;
        }
        case Spread::kWeighted: {
            uint32_t total = 0;
            for (uint32_t w : c.weights) {
                total += w;
            }
            for (size_t n = 0; n + total <= seen.size(); ++n) {
                std::array<uint32_t, kServers> met{};
                for (size_t k = n; k < n + total; ++k) {
                    ++met[seen[k]];
                }
                EXPECT_EQ(met, c.weights) << "calls " << n << ".." << n + total - 1;
            }
            break;
        }
        case Spread::kCovering:
            break;
    }
}

constexpr std::array<uint32_t, kServers> kEven{1, 1, 1};
constexpr std::array<int32_t, kServers> kUntyped{0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Policies, SpreadCalls,
    ::testing::Values(
        SpreadCase{"RoundRobinDefault", kel::rpc::kLoadBalanceRoundRobin,
                   kel::rpc::kLoadBalanceUndefined, 0, kEven, kUntyped, {0, 1, 2}, Spread::kCycle},
        SpreadCase{"RoundRobinNamedPerCall", kel::rpc::kLoadBalanceRandomized,
                   kel::rpc::kLoadBalanceRoundRobin, 0, kEven, kUntyped, {0, 1, 2}, Spread::kCycle},
        // Without a channel key a consistent-hash call falls back to round robin.
        SpreadCase{"ConsistentHashWithoutKey", kel::rpc::kLoadBalanceRoundRobin,
                   kel::rpc::kLoadBalanceConsistentHash, 0, kEven, kUntyped, {0, 1, 2},
                   Spread::kCycle},
        // Service type 1 admits the server of type 1 and the one serving all types.
        SpreadCase{"RoundRobinServiceTypeFilter", kel::rpc::kLoadBalanceRoundRobin,
                   kel::rpc::kLoadBalanceRoundRobin, 1, kEven, {1, 2, 0}, {0, 2}, Spread::kCycle},
        SpreadCase{"Randomized", kel::rpc::kLoadBalanceRoundRobin,
                   kel::rpc::kLoadBalanceRandomized, 0, kEven, kUntyped, {0, 1, 2},
                   Spread::kCovering},
        SpreadCase{"WeightedNamedPerCall", kel::rpc::kLoadBalanceRoundRobin,
                   kel::rpc::kLoadBalanceWeightedRoundRobin, 0, {1, 2, 3}, kUntyped, {0, 1, 2},
                   Spread::kWeighted},
        SpreadCase{"WeightedDefault", kel::rpc::kLoadBalanceWeightedRoundRobin,
                   kel::rpc::kLoadBalanceUndefined, 0, {3, 1, 4}, kUntyped, {0, 1, 2},
                   Spread::kWeighted}),
    [](const ::testing::TestParamInfo<SpreadCase>& info) { return std::string(info.param.name); });

// --- least active ---------------------------------------------------------------------

TEST_F(RoutePolicyE2e, LeastActiveSendsEachCallToTheServerWithFewestUnfinishedCalls) {
    auto client = make_client(kel::rpc::kLoadBalanceRoundRobin);
    for (int i = 0; i < kServers; ++i) {
        client->append_endpoint(world().endpoints[i], "");
    }
    Option option;
    option.set_load_balance(kel::rpc::kLoadBalanceLeastActive);
    option.set_timeout_interval(10000);
    // The policy counts calls from its first use on: the client's own
    // selector is asked once, so that the connecting calls below count too.
    Endpoint first;
    ASSERT_TRUE(client->get_selector()->select(option, &first));
    auto balancer = std::dynamic_pointer_cast<kel::rpc::LeastActiveLoadBalancer>(
        client->get_selector()->get_balancer(kel::rpc::kLoadBalanceLeastActive));
    ASSERT_TRUE(balancer);
    // Replies are counted after the caller is released: wait for the count.
    auto counted = [&](int server, uint64_t requests, uint64_t responses) {
        return eventually([&] {
            kel::rpc::LeastActiveLoadBalancer::cnt_filter_t counts;
            return balancer->get_counter(world().endpoints[server], &counts) &&
                   counts.request_count == requests && counts.response_count == responses;
        });
    };

    // Connect all three first, so that every later call is written (and
    // counted) on the calling thread before the next one is routed; one
    // finished call each leaves the three even.
    for (int i = 0; i < kServers; ++i) {
        auto r = kel_test::wait_call(
            client->call<SubscribeRsp>("Who", req("warm"), world().endpoints[i], Option()));
        ASSERT_TRUE(r.ok) << r.text;
    }
    for (int i = 0; i < kServers; ++i) {
        ASSERT_TRUE(counted(i, 1, 1)) << "server " << i;
    }

    // Parked and released through a client of its own, so that these calls
    // do not count on the client under test.
    auto control = make_client(kel::rpc::kLoadBalanceRoundRobin);
    auto control_call = [&](int server, const char* method) {
        auto r = kel_test::wait_call(control->call<SubscribeRsp>(method, req(""),
                                                                 world().endpoints[server], Option()));
        EXPECT_TRUE(r.ok) << method << " on " << world().names[server] << ": " << r.text;
        EXPECT_EQ(r.rsp.content(), world().names[server]);
        return r.ok ? std::stoi(r.rsp.topic()) : -1;
    };

    // Three calls the servers keep: each goes to a server that keeps none.
    std::vector<kel::Future<kel::Try<SubscribeRsp>>> parked;
    for (int n = 0; n < kServers; ++n) {
        parked.push_back(client->call<SubscribeRsp>("Park", req("p" + std::to_string(n)),
                                                    Endpoint(), option));
    }
    std::array<int, kServers> kept{};
    ASSERT_TRUE(eventually([&] {
        int total = 0;
        for (int i = 0; i < kServers; ++i) {
            kept[i] = control_call(i, "Parked");
            total += kept[i];
        }
        return total == kServers;
    }));
    EXPECT_EQ(kept, (std::array<int, kServers>{1, 1, 1}));

    // One server finishes its call: the next call goes there.
    const int freed = 1;
    EXPECT_EQ(control_call(freed, "Release"), 1);
    ASSERT_TRUE(counted(freed, 2, 2));
    EXPECT_EQ(who(*client, option), freed);

    for (int i = 0; i < kServers; ++i) {
        control_call(i, "Release");
    }
    std::set<int> answered;
    for (auto& future : parked) {
        auto r = kel_test::wait_call(std::move(future));
        ASSERT_TRUE(r.ok) << r.text;
        answered.insert(server_index(r.rsp.content()));
    }
    EXPECT_EQ(answered, (std::set<int>{0, 1, 2}));
}

}  // namespace
