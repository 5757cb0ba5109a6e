// Clients calling, over real TCP, a python3 service of the default protocol
// (peers/rpc_service_peer.py): replies, remote errors, time-outs, lost
// connections, one-way and subscription calls, reply dispatch, slot
// management, short connections, refused connections, authentication and
// destruction.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client_test_support.h"
#include "support/sync.h"
#include "rpc/authenticator/authenticator.h"
#include "rpc/client/client.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/route_policy/route_selector.h"
#include "util/hash.h"
#include "support/temp_root.h"

// Starts a python3 service peer as a child process and points real Client objects at it over
// loopback TCP, or TLS in the second fixture, then checks what the futures returned by
// Client::call resolve to. ServicePeer learns its port by polling the child's log for a "PORT "
// line. ClientTcpTest resets the shared test runtime, starts its event loop and hands its context
// to every client it makes; TearDown destroys the clients before it stops the loops. Peer-side
// counts come from a "Stats" call on a client of its own, whose JSON reply is searched as plain
// text. ScriptedAuthenticator delivers its verdicts from threads of its own after a pause, and
// `environ` passes this process's environment to the spawned peer.
extern char** environ;

namespace kel {
namespace rpc {
namespace {

using test::code_of;
using test::text_of;

// The python3 peer on a free port; stopped (by its pid) with the object.
class ServicePeer {
public:
    explicit ServicePeer(const std::vector<std::string>& extra = {}) {
        // The log name joins the pid and a per-process instance count, so concurrent test binaries
        // and successive fixtures never share a log, for example client_peer_4321_0.log and then
        // client_peer_4321_1.log.
        m_output = std::string(KEL_BINARY_DIR) + "/tests/client_peer_" +
                   std::to_string(::getpid()) + "_" + std::to_string(s_count++) + ".log";
        // The fixed arguments name the interpreter, the peer script, the proto directory and the
        // protoc binary; `extra` is appended after them, which is how the TLS fixture adds its
        // certificate options.
        const std::vector<std::string> argv = {
            KEL_PEER_PYTHON,
            std::string(KEL_SOURCE_DIR) + "/tests/rpc/client/peers/rpc_service_peer.py",
            "--proto-dir",
            std::string(KEL_SOURCE_DIR) + "/rpc/protocol",
            "--protoc",
            "/usr/bin/protoc"};
        std::vector<std::string> all = argv;
        all.insert(all.end(), extra.begin(), extra.end());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 1 is opened onto the truncated log first and only then duplicated onto 2, so
        // stdout and stderr both land in the file that output() and the port search read.
        posix_spawn_file_actions_addopen(&actions, 1, m_output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The argv pointers point into `all`, which must stay alive until posix_spawn returns; the
        // trailing nullptr is the terminator that execve-style argument arrays require.
        std::vector<char*> args;
        for (const auto& a : all) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        // On a spawn failure the pid is set to -1 so the destructor sends no signal, and the port
        // stays 0, which SetUp's ASSERT_GT reports together with the log.
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // Polls the log for up to 20000 ms; the newline after "PORT " must be present so that stoi
        // never reads a number that is still being written. For example, "PORT 41234\n" gives
        // 41234. If the line never appears, m_port stays 0.
        test::wait_until(
            [this] {
                const std::string text = output();
                const auto at = text.find("PORT ");
                if (at == std::string::npos || text.find('\n', at) == std::string::npos) {
                    return false;
                }
                m_port = std::stoi(text.substr(at + 5));
                return true;
            },
            20000);
    }
    // SIGTERM first, then polling with WNOHANG for up to 2000 ms; if the child has not been reaped
    // by then, SIGKILL and a blocking waitpid reap it so no zombie is left. The log is removed in
    // every case.
    ~ServicePeer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            const bool ended = test::wait_until(
                [this] { return ::waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 2000);
            if (!ended) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
            }
        }
        std::remove(m_output.c_str());
    }
    int port() const { return m_port; }
    // Rereads the whole file on each call, so every poll sees what the peer has written so far; a
    // missing file yields an empty string.
    std::string output() const {
        std::ifstream in(m_output);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static inline int s_count = 0;
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_output;
};

// A port nobody listens on.
int closed_port() {
    // Binding to port 0 on loopback lets the kernel pick a free port, and getsockname reads it
    // back. The socket is closed without ever listening, so a connect to that port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // sin_port is in network byte order, so ntohs gives the plain port number for tcp_endpoint.
    return ntohs(addr.sin_port);
}

// Verifies each channel by answering on a thread of its own after a pause.
class ScriptedAuthenticator : public Authenticator {
public:
    // With answer false, verify_credential records the attempt but never reports, so the channel
    // waits forever. Otherwise, verified and close_action are copied into each AuthResult.
    ScriptedAuthenticator(bool answer, bool verified, int close_action)
        : Authenticator(kProtocolDefault),
          m_answer(answer),
          m_verified(verified),
          m_close_action(close_action) {}
    // Joins every reply thread so no notify_auth can run on a destroyed authenticator.
    ~ScriptedAuthenticator() override {
        for (auto& t : m_threads) {
            t.join();
        }
    }
    using Authenticator::verify_credential;
    // The attempt is counted before the answer check, so silent authenticators are counted too.
    // The channel number is 1-based and channel_index is 0-based: channel 1 reports index 0.
    void verify_credential(const Endpoint& ep, int channel_number) override {
        ++m_attempts;
        if (!m_answer) {
            return;
        }
        auto result = std::make_shared<AuthResult>();
        result->endpoint = ep;
        result->channel_index = channel_number - 1;
        result->verified = m_verified;
        result->close_action = m_close_action;
        // Channels connect on several I/O threads at once.
        std::lock_guard<std::mutex> lock(m_threads_mutex);
        // The thread holds the result by shared pointer; the 50 ms pause makes the verdict arrive
        // after the caller is already waiting for the channel.
        m_threads.emplace_back([this, result] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            notify_auth(result);
        });
    }
    int attempts() const { return m_attempts.load(); }

private:
    bool m_answer;
    bool m_verified;
    int m_close_action;
    std::atomic<int> m_attempts{0};
    std::mutex m_threads_mutex;
    std::vector<std::thread> m_threads;
};

class ClientTcpTest : public ::testing::Test {
protected:
    // The peer member is already running here, because members are constructed before SetUp. The
    // loop must be started because timeout sweeps run on it.
    void SetUp() override {
        test::runtime_state().reset();
        test::runtime_state().start_loops();
        ASSERT_GT(peer.port(), 0) << "python3 peer did not start:\n" << peer.output();
    }
    // Clients go first, so their channels close while the loop still runs. The stats client
    // follows, and only then are the loops stopped and the runtime reset.
    void TearDown() override {
        clients.clear();
        stats_client.reset();
        test::runtime_state().stop_loops();
        test::runtime_state().reset();
    }

    // Each Client is kept by unique_ptr in `clients`, so the returned reference survives vector
    // growth and stays valid until TearDown or a clients.clear(). The client gets 1 channel by
    // default, round-robin balancing and an optional authenticator.
    Client& make_client(int channel_num = 1, std::shared_ptr<Authenticator> auth = nullptr,
                        int thread_num = 0) {
        clients.push_back(std::make_unique<Client>("test.peer_service", false, channel_num, 0,
                                                   kLoadBalanceRoundRobin, auth, thread_num));
        clients.back()->set_runtime(test::runtime_state().context);
        return *clients.back();
    }

    // A loopback TCP endpoint of the default protocol on the peer's port with a stub channel count
    // of 0; required_auth marks it as needing authentication.
    Endpoint endpoint(bool required_auth = false) {
        Endpoint ep = test::tcp_endpoint(peer.port());
        ep.set_required_auth(required_auth);
        return ep;
    }

    // The topic is the peer method's argument. Echo echoes it, Fail reads it as "code|text", Sleep
    // reads it as milliseconds and Stream reads it as a part count. A fresh endpoint() is used
    // when no endpoint is given.
    Future<Try<SubscribeRsp>> call(Client& client, const std::string& method,
                                   const std::string& topic, const Option& option = Option(),
                                   const Endpoint* ep = nullptr) {
        auto request = std::make_shared<SubscribeReq>();
        request->set_topic(topic);
        return client.call<SubscribeRsp, SubscribeReq>(method, request, ep ? *ep : endpoint(),
                                                       option);
    }

    // The peer's counters, asked on a client of their own.
    int stat(const std::string& key) {
        // Created on first use, the stats client is one more connection at the peer, which is why
        // the expected "accepted" counts include it.
        if (!stats_client) {
            stats_client = std::make_unique<Client>("test.stats", false, 1, 0,
                                                    kLoadBalanceRoundRobin, nullptr, 0);
            stats_client->set_runtime(test::runtime_state().context);
        }
        Try<SubscribeRsp> result =
            call(*stats_client, "Stats", "").wait(std::chrono::milliseconds(5000));
        if (!result.has_value()) {
            return -1;
        }
        const std::string& json = result.value().content();
        const auto at = json.find("\"" + key + "\": ");
        // The searched pattern `"key": ` is key.size() + 4 characters long, so stoi starts at the
        // value. For key "closed" with text "closed": 2, it skips 10 characters and reads 2. A
        // missing key or a failed call gives -1.
        return at == std::string::npos ? -1 : std::stoi(json.substr(at + key.size() + 4));
    }
    std::string stats_text() {
        // Called only so that stats_client exists; its own result is discarded.
        stat("accepted");
        Try<SubscribeRsp> result =
            call(*stats_client, "Stats", "").wait(std::chrono::milliseconds(5000));
        return result.has_value() ? result.value().content() : std::string();
    }

    // Declared before the clients, so the peer starts before any of them and, since members are
    // destroyed in reverse order, stops only after them.
    ServicePeer peer;
    std::vector<std::unique_ptr<Client>> clients;
    std::unique_ptr<Client> stats_client;
};

TEST_F(ClientTcpTest, ACallGetsItsReply) {
    Client& client = make_client();
    // The peer replies with the topic and "conn=N", its number for the connection; this is the
    // first connection, so N is 1.
    Try<SubscribeRsp> result = call(client, "Echo", "hello").wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(result.has_value()) << text_of(result.exception());
    EXPECT_EQ(result.value().topic(), "hello");
    EXPECT_EQ(result.value().content(), "conn=1");
    // The client records the call in the runtime's metrics under its service name and method, so
    // one call counts once.
    auto counted = test::runtime_state().context->metrics()->find_metrics("test.peer_service", "Echo", false);
    ASSERT_NE(counted, nullptr);
    EXPECT_EQ(counted->m_grand_total_num.load(), 1u);
}

TEST_F(ClientTcpTest, RelayCallsCarryEncodedMessagesBothWays) {
    Client& client = make_client();
    SubscribeReq inner;
    inner.set_topic("relayed");
    // In relay mode the request carries an already-serialized message plus its type name, and the
    // reply comes back the same way, to be parsed by the caller.
    auto request = std::make_shared<RpcRelayReq>();
    request->set_serialized_data(inner.SerializeAsString());
    request->set_type_name(inner.GetTypeName());
    Option option;
    option.set_relay_mode(true);
    Try<RpcRelay> result = client.call<RpcRelay, RpcRelayReq>("Echo", request, endpoint(), option)
                               .wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(result.has_value()) << text_of(result.exception());
    EXPECT_EQ(result.value().type_name(), "kel.rpc.SubscribeRsp");
    SubscribeRsp decoded;
    ASSERT_TRUE(decoded.ParseFromString(result.value().serialized_data()));
    EXPECT_EQ(decoded.topic(), "relayed");

    // The same relay path through Fail shows that the remote code and text survive relay mode.
    inner.set_topic("1002|relay refused");
    request->set_serialized_data(inner.SerializeAsString());
    Try<RpcRelay> failed = client.call<RpcRelay, RpcRelayReq>("Fail", request, endpoint(), option)
                               .wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(failed.has_exception());
    EXPECT_EQ(code_of(failed.exception()), 1002);
    // rfind with position 0 checks that the text begins with the peer's message; more may follow.
    EXPECT_EQ(text_of(failed.exception()).rfind("relay refused", 0), 0u);
}

TEST_F(ClientTcpTest, ARemoteErrorKeepsItsCodeAndText) {
    Client& client = make_client();
    Try<SubscribeRsp> result =
        call(client, "Fail", "1001|bad thing happened").wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(result.has_exception());
    EXPECT_EQ(code_of(result.exception()), 1001);
    EXPECT_EQ(text_of(result.exception()).rfind("bad thing happened", 0), 0u);
}

TEST_F(ClientTcpTest, AnUnansweredCallTimesOutOnTheSweep) {
    Client& client = make_client();
    Option option;
    // The peer never answers Silent, so only the 100 ms time-out, checked on the event loop's
    // sweep, can end the call; hence the elapsed time is at least 100 ms.
    option.set_timeout_interval(100);
    const auto start = std::chrono::steady_clock::now();
    Try<SubscribeRsp> result =
        call(client, "Silent", "", option).wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(result.has_exception());
    EXPECT_EQ(code_of(result.exception()), Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(ClientTcpTest, ALostConnectionFailsItsPendingCalls) {
    Client& client = make_client();
    // The first Echo opens the connection, so both later calls share one channel.
    ASSERT_TRUE(call(client, "Echo", "").wait(std::chrono::milliseconds(5000)).has_value());
    Option option;
    // A time-out of -1 lets only the lost connection end the Silent call.
    option.set_timeout_interval(-1);
    auto pending = call(client, "Silent", "", option);
    Try<SubscribeRsp> dropped =
        call(client, "Drop", "", option).wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(dropped.has_exception());
    EXPECT_EQ(code_of(dropped.exception()), ConnectionLost);
    EXPECT_NE(text_of(dropped.exception()).find("pending call dropped as the channel is destroyed, id:"), std::string::npos);
    EXPECT_EQ(code_of(pending.wait(std::chrono::milliseconds(5000)).exception()), ConnectionLost);
}

TEST_F(ClientTcpTest, OneWayCallsCompleteWhenSent) {
    Client& client = make_client();
    // A void reply type makes the future complete once the message is sent; the peer's "oneway"
    // counter, polled because it can lag, shows all three arrived.
    for (int i = 0; i < 3; ++i) {
        auto request = std::make_shared<SubscribeReq>();
        Try<void> sent = client.call<void, SubscribeReq>("Oneway", request, endpoint(), Option())
                             .wait(std::chrono::milliseconds(5000));
        EXPECT_FALSE(sent.has_exception());
    }
    EXPECT_TRUE(test::wait_until([&] { return stat("oneway") == 3; }));
}

TEST_F(ClientTcpTest, TopicsAreSubscribedOnEveryChannel) {
    Client& client = make_client(2);
    // Subscribed before any channel exists; the topic is sent on each channel once it is handed
    // out, so with two channels the peer lists it twice.
    client.subscribe("early");
    ASSERT_TRUE(call(client, "Echo", "").wait(std::chrono::milliseconds(5000)).has_value());
    // Both channels carry the topic once they are handed out.
    ASSERT_TRUE(test::wait_until([&] {
        return stats_text().find("\"subscribed\": [\"early\", \"early\"") != std::string::npos;
    })) << stats_text();
    // Later subscriptions and unsubscriptions reach both existing channels, again appearing twice
    // in the peer's lists.
    client.subscribe("late");
    client.unsubscribe("early");
    ASSERT_TRUE(test::wait_until([&] {
        const std::string text = stats_text();
        return text.find("\"late\", \"late\"") != std::string::npos &&
               text.find("\"unsubscribed\": [\"early\", \"early\"]") != std::string::npos;
    })) << stats_text();
}

TEST_F(ClientTcpTest, RepliesAreHandedToTheClientPoolAndBlockedOnesToTheBlockedPool) {
    auto special = std::make_shared<kel::util::special::ThreadPool>(2, false);
    auto blocked = std::make_shared<kel::util::special::ThreadPool>(2, false);
    // The first pool takes ordinary replies and the second takes replies to calls marked
    // is_blocked; worker ids are read before any call so they can be matched afterwards.
    test::runtime_state().set_reply_pools(special, blocked);
    const std::vector<long> special_ids = test::worker_ids(*special);
    const std::vector<long> blocked_ids = test::worker_ids(*blocked);
    Client& client = make_client();
    client.start(3000, 0);

    // Returns the kernel thread id on which the continuation ran, or -1 when the reply failed; the
    // 50 ms Sleep makes the reply arrive after then() is attached.
    auto completed_on = [&](bool is_blocked) {
        Option option;
        option.set_is_blocked(is_blocked);
        // Held by shared pointer: the reply may come after a failed wait.
        auto tid = std::make_shared<std::atomic<long>>(0);
        auto done = call(client, "Sleep", "50", option).then([tid](Try<SubscribeRsp>&& reply) {
            *tid = reply.has_value() ? test::thread_id() : -1;
        });
        EXPECT_TRUE(test::wait_until([&] { return tid->load() != 0; }));
        return tid->load();
    };
    // The Echo call opens the connection first, so the timed calls do not include connecting.
    ASSERT_TRUE(call(client, "Echo", "").wait(std::chrono::milliseconds(5000)).has_value());
    for (int i = 0; i < 3; ++i) {
        const long pooled = completed_on(false);
        EXPECT_NE(std::find(special_ids.begin(), special_ids.end(), pooled), special_ids.end());
        const long in_blocked = completed_on(true);
        EXPECT_NE(std::find(blocked_ids.begin(), blocked_ids.end(), in_blocked), blocked_ids.end());
    }

    // Pushes run on the client's pool, in the queue of their topic's hash.
    Try<SubscribeRsp> pushed = call(client, "Push", "news").wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(pushed.has_value());
    ASSERT_TRUE(test::wait_until([] {
        std::lock_guard<std::mutex> lock(test::runtime_state().mutex);
        return !test::runtime_state().pushes.empty();
    }));
    // A push runs on the special pool worker chosen by the topic's 32-bit hash with seed 42, taken
    // modulo the worker count.
    std::lock_guard<std::mutex> lock(test::runtime_state().mutex);
    EXPECT_EQ(test::runtime_state().pushes[0].topic, "news");
    EXPECT_EQ(test::runtime_state().pushes[0].tid,
              special_ids[kel::util::hash_str_32("news", 42) % special_ids.size()]);
}

TEST_F(ClientTcpTest, WithoutPoolsRepliesCompleteOnTheIoThread) {
    Client& client = make_client();
    ASSERT_TRUE(call(client, "Echo", "").wait(std::chrono::milliseconds(5000)).has_value());
    auto tid = std::make_shared<std::atomic<long>>(0);
    // The continuation must run on a thread other than the test thread, since no reply pools were
    // set.
    const long me = test::thread_id();
    auto done =
        call(client, "Sleep", "50").then([tid](Try<SubscribeRsp>&&) { *tid = test::thread_id(); });
    ASSERT_TRUE(test::wait_until([&] { return tid->load() != 0; }));
    EXPECT_NE(tid->load(), me);
}

TEST_F(ClientTcpTest, TheFirstCallOpensEverySlotAndReleasesEveryWaiter) {
    Client& client = make_client(2);
    Endpoint ep = endpoint();
    // The endpoint's stub channel count of 3 wins over the client's 2: the manager ends with three
    // slots.
    ep.set_stub_channel_num(3);
    std::vector<Future<Try<SubscribeRsp>>> calls;
    for (int i = 0; i < 6; ++i) {
        Option option;
        // Indexes 0 to 3 are asked, six calls in all, while the peer accepts only three slot
        // connections plus the stats client.
        option.set_channel_index(i % 4);
        calls.push_back(call(client, "Echo", std::to_string(i), option, &ep));
    }
    for (auto& f : calls) {
        Try<SubscribeRsp> result = f.wait(std::chrono::milliseconds(5000));
        EXPECT_TRUE(result.has_value()) << text_of(result.exception());
    }
    EXPECT_EQ(stat("accepted"), 4);  // three slots, and the stats client
    std::shared_ptr<ChannelManager> manager = client.find_manager(ep);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(manager->status(i), ChannelManager::kConnected);
    }
}

TEST_F(ClientTcpTest, ADroppedConnectionReopensExactlyOneSlot) {
    Client& client = make_client(3);
    std::vector<Future<Try<SubscribeRsp>>> calls;
    // Indexes 1 to 3 on three channels; the accepted count of 4 is the three channels plus the
    // stats client.
    for (int i = 1; i <= 3; ++i) {
        Option option;
        option.set_channel_index(i);
        calls.push_back(call(client, "Echo", "", option));
    }
    for (auto& f : calls) {
        ASSERT_TRUE(f.wait(std::chrono::milliseconds(5000)).has_value());
    }
    ASSERT_EQ(stat("accepted"), 4);
    Option second;
    second.set_channel_index(2);
    EXPECT_EQ(
        code_of(call(client, "Drop", "", second).wait(std::chrono::milliseconds(5000)).exception()),
        ConnectionLost);
    std::shared_ptr<ChannelManager> manager = client.find_manager(endpoint());
    // Dropping the call at index 2 disconnects slot 1, so the option's index and the manager's
    // slot differ by one.
    ASSERT_TRUE(
        test::wait_until([&] { return manager->status(1) == ChannelManager::kDisconnected; }));
    Try<SubscribeRsp> again =
        call(client, "Echo", "", second).wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(again.has_value()) << text_of(again.exception());
    // The retry opens one new connection, the peer's fifth, while slots 0 and 2 stay connected.
    EXPECT_EQ(again.value().content(), "conn=5");
    EXPECT_EQ(stat("accepted"), 5);
    EXPECT_EQ(manager->status(0), ChannelManager::kConnected);
    EXPECT_EQ(manager->status(2), ChannelManager::kConnected);
}

TEST_F(ClientTcpTest, ShortConnectionsCloseAfterTheirLastReply) {
    Client& client = make_client();
    Option option;
    // Each short call opens its own connection and closes it after its last reply, which the
    // peer's "closed" counter confirms.
    option.set_is_short_connection(true);
    Try<SubscribeRsp> first =
        call(client, "Echo", "a", option).wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(first.has_value()) << text_of(first.exception());
    EXPECT_EQ(first.value().content(), "conn=1");
    EXPECT_TRUE(test::wait_until([&] { return stat("closed") == 1; }));

    auto parts = std::make_shared<kel_test::Texts>();
    // The Stream call with part count 3 returns three replies through one continuation, and the
    // connection closes only after the third.
    auto done = call(client, "Stream", "3", option).then([parts](Try<SubscribeRsp>&& part) {
        parts->add(part.has_value() ? part.value().content() : text_of(part.exception()));
    });
    ASSERT_TRUE(parts->wait_for(3));
    EXPECT_EQ(parts->all(), (std::vector<std::string>{"part-0", "part-1", "part-2"}));
    EXPECT_TRUE(test::wait_until([&] { return stat("closed") == 2; }));
    EXPECT_EQ(stat("accepted"), 3);  // two short connections and the stats client
}

TEST_F(ClientTcpTest, AClosedPortRefusesEveryWaiter) {
    // Three channels and four callers on a refused port: every waiter fails with ConnectRefused,
    // and the text names the endpoint.
    Client& client = make_client(3);
    Endpoint ep = test::tcp_endpoint(closed_port());
    std::vector<Future<Try<SubscribeRsp>>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(call(client, "Echo", "", Option(), &ep));
    }
    for (auto& f : calls) {
        Try<SubscribeRsp> result = f.wait(std::chrono::milliseconds(5000));
        ASSERT_TRUE(result.has_exception());
        EXPECT_EQ(code_of(result.exception()), ConnectRefused);
        EXPECT_EQ(text_of(result.exception()),
                  endpoint_to_string(ep) + ": kel.error:ConnectRefused");
    }
    // A short connection to the same port is refused the same way.
    Option option;
    option.set_is_short_connection(true);
    Try<SubscribeRsp> short_call =
        call(client, "Echo", "", option, &ep).wait(std::chrono::milliseconds(5000));
    EXPECT_EQ(code_of(short_call.exception()), ConnectRefused);
}

TEST_F(ClientTcpTest, DestroyingTheClientFailsWhatIsStillWaiting) {
    Client& client = make_client();
    Option option;
    option.set_timeout_interval(-1);
    // With no time-out, only the destruction can end this call; the wait below makes sure it is
    // already pending on channel 0.
    auto pending = call(client, "Silent", "", option);
    ASSERT_TRUE(test::wait_until([&] {
        auto manager = client.find_manager(endpoint());
        auto channel = manager ? manager->get_channel(0) : nullptr;
        return channel && channel->pending_count() == 1;
    }));

    // A caller waiting for a channel whose authentication never ends.
    auto silent_auth = std::make_shared<ScriptedAuthenticator>(false, false, 0);
    Client& guarded = make_client(1, silent_auth);
    Endpoint ep = endpoint(true);
    auto waiting = call(guarded, "Echo", "", Option(), &ep);
    ASSERT_TRUE(test::wait_until([&] { return silent_auth->attempts() == 1; }));

    // Destroying both clients fails the pending call and the waiting caller alike with
    // ConnectionLost.
    clients.clear();
    EXPECT_EQ(code_of(pending.wait(std::chrono::milliseconds(5000)).exception()), ConnectionLost);
    EXPECT_EQ(code_of(waiting.wait(std::chrono::milliseconds(5000)).exception()), ConnectionLost);
}

TEST_F(ClientTcpTest, AuthenticatedChannelsReleaseTheirWaitersOnceVerified) {
    auto auth = std::make_shared<ScriptedAuthenticator>(true, true, 0);
    Client& client = make_client(1, auth);
    // Subscribed before the channel exists; the topic reaches the peer only after the channel is
    // verified and handed out.
    client.subscribe("guarded");
    Endpoint ep = endpoint(true);
    Try<SubscribeRsp> result =
        call(client, "Echo", "", Option(), &ep).wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(result.has_value()) << text_of(result.exception());
    EXPECT_EQ(auth->attempts(), 1);
    std::shared_ptr<ChannelManager> manager = client.find_manager(ep);
    ASSERT_NE(manager, nullptr);
    // After the verified verdict, every channel of the endpoint counts as certified.
    EXPECT_TRUE(manager->all_certified());
    EXPECT_TRUE(
        test::wait_until([&] { return stats_text().find("guarded") != std::string::npos; }));
}

TEST_F(ClientTcpTest, ARefusedAuthenticationFailsTheWaitersAndClosesTheChannel) {
    // A refused verdict with close action 2 fails the waiter with AuthFail and closes the
    // connection, so the peer counts one close.
    auto auth = std::make_shared<ScriptedAuthenticator>(true, false, 2);
    Client& client = make_client(1, auth);
    Endpoint ep = endpoint(true);
    Try<SubscribeRsp> result =
        call(client, "Echo", "", Option(), &ep).wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(result.has_exception());
    EXPECT_EQ(code_of(result.exception()), AuthFail);
    EXPECT_TRUE(test::wait_until([&] { return stat("closed") == 1; }));
}

TEST_F(ClientTcpTest, LosingTheLastConnectionOfAnEndpointUpdatesTheNameService) {
    // Each case gives a service name, whether the client uses the name server, what the
    // is_ns_open_sub hook answers, whether the selector still holds the endpoint after its only
    // connection is lost, and how many async_get_endpoints_all calls that loss causes.
    struct Case {
        std::string name;
        bool need_name_server;
        bool ns_open_sub;
        bool endpoint_kept;
        int endpoint_queries;
    };
    const Case cases[] = {
        {"svc.followed", true, false, false, 0},
        {"svc.subscribed", true, true, true, 0},
        {"rpc.name_service", false, false, true, 1},
        {"svc.fixed", false, false, true, 0},
    };
    for (const Case& c : cases) {
        // The hook value and the query counter are set per case, since the Client below lives only
        // for one iteration.
        test::runtime_state().ns_open_sub = c.ns_open_sub;
        test::runtime_state().async_get_endpoints = 0;
        Client client(c.name, c.need_name_server, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
        client.set_runtime(test::runtime_state().context);
        std::atomic<int> lost{0};
        // The callback runs when the channel is lost; waiting for it makes the selector and
        // counter checks see the outcome.
        client.set_on_disconnect_channel([&lost](unsigned long long) { ++lost; });
        client.append_endpoint(endpoint(), "");
        Option option;
        Try<SubscribeRsp> dropped =
            call(client, "Drop", "", option, nullptr).wait(std::chrono::milliseconds(5000));
        EXPECT_EQ(code_of(dropped.exception()), ConnectionLost) << c.name;
        ASSERT_TRUE(test::wait_until([&] { return lost.load() == 1; })) << c.name;
        EXPECT_EQ(client.get_selector()->get_endpoint_info().size(), c.endpoint_kept ? 1u : 0u)
            << c.name;
        EXPECT_EQ(test::runtime_state().async_get_endpoints, c.endpoint_queries) << c.name;
    }
}

TEST_F(ClientTcpTest, WithoutAnAuthenticatorAChannelIsHandedOutUnverified) {
    Client& client = make_client();
    // The endpoint asks for authentication, but with no authenticator the channel is handed out
    // anyway and is not certified.
    Endpoint ep = endpoint(true);
    Try<SubscribeRsp> result =
        call(client, "Echo", "", Option(), &ep).wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(result.has_value()) << text_of(result.exception());
    EXPECT_FALSE(client.find_manager(ep)->all_certified());
}

TEST_F(ClientTcpTest, SyncAuthReportsTheVerdicts) {
    auto yes = std::make_shared<ScriptedAuthenticator>(true, true, 0);
    Client& accepted = make_client(2, yes);
    accepted.append_endpoint(endpoint(true), "");
    // Given a default Endpoint, the client authenticates its appended endpoint; with two channels,
    // two attempts are made.
    EXPECT_TRUE(accepted.sync_auth(Endpoint()));
    EXPECT_TRUE(test::wait_until([&] { return yes->attempts() == 2; }));

    auto no = std::make_shared<ScriptedAuthenticator>(true, false, 0);
    Client& refused = make_client(1, no);
    // A refused verdict makes sync_auth return false.
    EXPECT_FALSE(refused.sync_auth(endpoint(true)));

    Client& unreachable = make_client(1, std::make_shared<ScriptedAuthenticator>(true, true, 0));
    Endpoint closed = test::tcp_endpoint(closed_port());
    closed.set_required_auth(true);
    // A refused connection also makes sync_auth return false.
    EXPECT_FALSE(unreachable.sync_auth(closed));
}

// A test CA and a server certificate for 127.0.0.1, made with openssl.
class TestCertificates {
public:
    TestCertificates() {
        m_dir = kel_test::make_temp_dir("kel_client_tls_");
        const std::string script =
            "cd " + m_dir +
            " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1"
            " -subj '/CN=kel client test CA' >/dev/null 2>&1"
            " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
            " -subj '/CN=127.0.0.1' >/dev/null 2>&1"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -out server.pem -days 1 -extfile san.ext >/dev/null 2>&1";
        // The commands are chained with &&, so m_ok is true only if the directory exists and every
        // step succeeded.
        m_ok = !m_dir.empty() && std::system(script.c_str()) == 0;
    }
    ~TestCertificates() {
        if (!m_dir.empty()) {
            kel_test::TempFolders::remove_tree(m_dir);
        }
    }
    bool ok() const { return m_ok; }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
    bool m_ok = false;
};

class ClientTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::runtime_state().reset();
        // The certificates are created before the peer starts, because the peer is given their
        // paths.
        ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
        // Started in SetUp rather than as a member, because the certificate paths must exist
        // first.
        peer = std::make_unique<ServicePeer>(std::vector<std::string>{
            "--tls-cert", certs.path("server.pem"), "--tls-key", certs.path("server.key")});
        ASSERT_GT(peer->port(), 0) << peer->output();
    }
    Endpoint tls_endpoint() {
        Endpoint ep = test::tcp_endpoint(peer->port());
        // The same loopback endpoint, switched to SSL communication.
        ep.set_communication_type(kCommunicationSsl);
        return ep;
    }
    Future<Try<SubscribeRsp>> echo(Client& client) {
        auto request = std::make_shared<SubscribeReq>();
        request->set_topic("tls");
        return client.call<SubscribeRsp, SubscribeReq>("Echo", request, tls_endpoint(), Option());
    }

    TestCertificates certs;
    std::unique_ptr<ServicePeer> peer;
};

TEST_F(ClientTlsTest, ACallOverTlsVerifiesTheServerWithTheConfiguredCa) {
    Client client("test.tls_service", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    // The fifth argument names the CA file the client verifies the server against; with it, the
    // first connection succeeds.
    client.set_ssl_conf("", "", "", "", certs.path("ca.pem"));
    Try<SubscribeRsp> result = echo(client).wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(result.has_value()) << text_of(result.exception());
    EXPECT_EQ(result.value().content(), "conn=1");
}

TEST_F(ClientTlsTest, AServerNobodyVouchesForIsRefused) {
    Client client("test.tls_service", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    // With no CA configured, the server's certificate is not accepted and the connect fails as
    // ConnectRefused.
    Try<SubscribeRsp> result = echo(client).wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(result.has_exception());
    EXPECT_EQ(code_of(result.exception()), ConnectRefused);
}

TEST_F(ClientTlsTest, VerificationSwitchedOffAcceptsAServerNobodyVouchesFor) {
    Client client("test.tls_service", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    // With the sixth argument false, the client accepts the server without any CA.
    client.set_ssl_conf("", "", "", "", "", false);
    Try<SubscribeRsp> result = echo(client).wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(result.has_value()) << text_of(result.exception());
    EXPECT_EQ(result.value().content(), "conn=1");
}

TEST_F(ClientTlsTest, ATlsConfigurationThatDoesNotLoadFailsTheCall) {
    Client client("test.tls_service", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    // A CA path that does not exist makes the TLS setup fail, and the error text names
    // load_verify_file.
    client.set_ssl_conf("", "", "", "", certs.path("missing-ca.pem"));
    Try<SubscribeRsp> first = echo(client).wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(first.has_exception());
    EXPECT_NE(text_of(first.exception()).find("load_verify_file"), std::string::npos);
    // The failed entry was removed: a later call tries again instead of waiting.
    Try<SubscribeRsp> second = echo(client).wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(second.has_exception());
    EXPECT_NE(text_of(second.exception()).find("load_verify_file"), std::string::npos);
}

}  // namespace
}  // namespace rpc
}  // namespace kel
