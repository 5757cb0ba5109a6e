/*
 * Drives TCP and Unix-domain listeners, with pools of echoing server sessions, against a Python
 * client process. The tests check accepts, pool limits, the periodic sweep that frees closed
 * sessions, bind failures, and accept retries when descriptors run out. echo_session sends each
 * frame's payload back, and counting wraps a listener to count del_socket calls and to expose
 * start_listen. run_clients starts the peer with a target and client count and reads its verdict
 * line. It can run a check while the clients still hold their links, then checks the exit code.
 * Most tests scope the listener in a block that stops the pump before the listener is destroyed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/base/packer.h"
#include "net/base/session_pool.h"
#include "net/base/unpacker.h"
#include "net/support/net_test_support.h"
#include "net/tcp/generic_server_session.h"
#include "net/tcp/i_server.h"
#include "net/tcp/server_tcp.h"
#include "net/tcp/unix_server_tcp.h"

namespace {

using kel::net::packer;
using kel::net::service_pump;
using kel::net::session_pool;
using kel::net::unpacker;
using kel::net::test::framed_peer;
using kel::net::test::log_capture;
using kel::net::test::peer_process;
using kel::net::test::peer_script;
using kel::net::test::recording_session;
using kel::net::test::temp_socket_path;
using kel::net::test::wait_until;
namespace tcp = kel::net::tcp;
using tcp::i_server;

// A server session that echoes every frame's payload.
template <typename Base>
class echo_session : public recording_session<Base> {
public:
    // Forwards every constructor argument, so one wrapper serves TCP and Unix sessions whatever
    // their base takes.
    template <typename... Args>
    explicit echo_session(Args&&... args) : recording_session<Base>(std::forward<Args>(args)...) {
        // Drops the four header bytes and queues the payload, which send_msg frames again, so the
        // client receives its own payload back.
        this->on_message = [](recording_session<Base>& s, const std::string& frame) {
            s.send_msg(frame.data() + 4, frame.size() - 4, true);
        };
    }
};

using tcp_echo = echo_session<tcp::generic_server_session<packer, unpacker, i_server>>;
using unix_echo = echo_session<tcp::generic_server_session<packer, unpacker, i_server, asio::local::stream_protocol::socket,
                                                           asio::local::stream_protocol>>;

template <typename Listener>
class counting : public Listener {
public:
    using Listener::Listener;
    using Listener::start_listen;
    // Atomic because del_socket runs on I/O threads while the test thread reads the count.
    std::atomic<int> del_calls{0};
    // Counts each removal from the pool, then lets the base do it; the first test expects exactly
    // one per client.
    bool del_socket(uint64_t id) override {
        ++del_calls;
        return Listener::del_socket(id);
    }
};

using tcp_listener = counting<tcp::server_tcp<tcp_echo, session_pool<tcp_echo>, i_server>>;
using unix_listener = counting<tcp::unix_server_tcp<unix_echo, session_pool<unix_echo>, i_server>>;

// Runs the python client against the listener; returns its verdict line.
std::string run_clients(const std::vector<std::string>& target, int clients, double hold, double delay = 0,
                        std::function<void()> while_holding = nullptr) {
    std::vector<std::string> argv{KEL_PEER_PYTHON, peer_script()};
    argv.insert(argv.end(), target.begin(), target.end());
    // Doubles go through to_string, so a hold of 0.5 is passed as 0.500000.
    argv.insert(argv.end(), {"--clients", std::to_string(clients), "--hold", std::to_string(hold), "--delay",
                             std::to_string(delay)});
    peer_process client(argv);
    // Waits up to 30 s for the verdict; tests use while_holding to see the full pool before the
    // clients let go.
    std::string verdict = client.read_line(30000);
    if (while_holding) {
        while_holding();
    }
    // The exit status must be 0 exactly when the verdict starts with CLIENTS OK; rfind from
    // position 0 tests the prefix.
    EXPECT_EQ(client.wait_exit(30000), verdict.rfind("CLIENTS OK", 0) == 0 ? 0 : 1);
    return verdict;
}

TEST(Listener, TcpOnAnEphemeralPortServesFiftyClientsAndTheSweepFreesThem) {
    log_capture log;
    auto pump = std::make_shared<service_pump>(4, false);
    {
        tcp_listener listener(pump);
        // Port 0 lets the system pick a free port; get_listen_port later reports the one bound.
        ASSERT_TRUE(listener.set_server_addr(0, "127.0.0.1"));
        // With port 0 address reuse is expected off, while the default and fixed-port listeners
        // below have it on.
        EXPECT_FALSE(listener.is_reuse_address());
        // A short free interval lets the sweep free closed sessions within the test's time-outs.
        listener.set_free_interval(50);
        ASSERT_TRUE(pump->start());
        ASSERT_TRUE(listener.is_started());
        const unsigned short port = listener.get_listen_port();
        ASSERT_NE(port, 0);
        EXPECT_TRUE(log->contains("listen success, port: " + std::to_string(port), 1));

        // 50 clients hold for 0.5 s; during that hold all 50 sessions must be in the pool at once.
        std::string verdict = run_clients({"--connect-tcp", "127.0.0.1:" + std::to_string(port)}, 50, 0.5, 0, [&] {
            EXPECT_TRUE(wait_until([&] { return listener.size() == 50; }, 5000)) << listener.size();
        });
        EXPECT_EQ(verdict, "CLIENTS OK 50");
        EXPECT_EQ(log->count(") arrive."), 50u);
        // After the clients leave, both the live pool and the closed objects waiting to be freed
        // must drain.
        EXPECT_TRUE(wait_until([&] { return listener.size() == 0 && listener.invalid_object_size() == 0; }, 10000))
            << listener.size() << " " << listener.invalid_object_size();
        // Exactly one del_socket per client: no session is removed twice.
        EXPECT_EQ(listener.del_calls.load(), 50);
        EXPECT_TRUE(log->wait_for("object(s) been freed!", 5000));
        pump->stop();
        // Stopping the pump also ends listening.
        EXPECT_FALSE(listener.is_listening());
    }
}

TEST(Listener, UnixPathServesFiftyClients) {
    auto pump = std::make_shared<service_pump>(2, true);
    const std::string path = temp_socket_path("listener");
    {
        unix_listener listener(pump);
        // The default Unix path, replaced here with a fresh temporary one.
        EXPECT_EQ(listener.get_server_addr().path(), "./kel-unix-socket");
        listener.set_server_addr(path);
        listener.set_free_interval(50);
        ASSERT_TRUE(pump->start());
        ASSERT_TRUE(listener.is_started());
        std::string verdict = run_clients({"--connect-unix", path}, 50, 0.5, 0, [&] {
            EXPECT_TRUE(wait_until([&] { return listener.size() == 50; }, 5000)) << listener.size();
        });
        EXPECT_EQ(verdict, "CLIENTS OK 50");
        EXPECT_TRUE(wait_until([&] { return listener.size() == 0 && listener.invalid_object_size() == 0; }, 10000));
        pump->stop();
    }
    ::unlink(path.c_str());
}

TEST(Listener, BindingAPortInUseFailsAndKeepsTheAcceptorUntilStopListen) {
    log_capture log;
    // The sink peer holds the port, so binding the same one fails.
    framed_peer holder("sink");
    auto pump = std::make_shared<service_pump>(1, true);
    {
        tcp_listener listener(pump);
        ASSERT_TRUE(listener.set_server_addr(holder.port(), "127.0.0.1"));
        // A fixed port turns address reuse on, yet the bind still fails while the holder listens
        // there.
        EXPECT_TRUE(listener.is_reuse_address());
        EXPECT_FALSE(listener.start_listen());
        EXPECT_TRUE(log->contains("bind failed: Address already in use", 3));
        // Cleared so the next check sees only what the second attempt logs.
        log->clear();
        // Without stop_listen the second attempt fails without binding again, so no bind failure
        // is logged.
        EXPECT_FALSE(listener.start_listen());
        EXPECT_FALSE(log->contains("bind failed"));
        // Only after stop_listen does a new attempt bind again and log the failure.
        listener.stop_listen();
        EXPECT_FALSE(listener.start_listen());
        EXPECT_TRUE(log->contains("bind failed: Address already in use", 3));
        listener.stop_listen();

        // Started by the pump, the failure leaves the service not started.
        EXPECT_TRUE(pump->start());
        // pump->start returns true although the listener failed; is_started and is_all_successed
        // report the failure.
        EXPECT_FALSE(listener.is_started());
        EXPECT_FALSE(pump->is_all_successed());
        pump->stop();
    }
}

TEST(Listener, AddressesDefaultsAndASecondStartListen) {
    auto pump = std::make_shared<service_pump>(1, true);
    tcp_listener listener(pump);
    // Default address: any IPv4 address on port 5050, with reuse on.
    EXPECT_EQ(listener.get_server_addr(), asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 5050));
    EXPECT_TRUE(listener.is_reuse_address());
    // The number of accepts kept pending is expected to lie between 2 and 16.
    const int accepts = listener.async_accept_num();
    EXPECT_GE(accepts, 2);
    EXPECT_LE(accepts, 16);
    // An unresolvable host returns false and keeps the previous address.
    EXPECT_FALSE(listener.set_server_addr(1, "no.such.address"));
    EXPECT_EQ(listener.get_server_addr().port(), 5050);
    EXPECT_TRUE(listener.set_server_addr(0, "::1"));
    EXPECT_TRUE(listener.get_server_addr().address().is_v6());
    ASSERT_TRUE(listener.set_server_addr(0, "127.0.0.1"));
    ASSERT_TRUE(listener.start_listen());
    // A listener that is already listening refuses a second start.
    EXPECT_FALSE(listener.start_listen());
    listener.stop_listen();
}

TEST(Listener, FullPoolRefusesTheClientAndKeepsAccepting) {
    log_capture log;
    auto pump = std::make_shared<service_pump>(2, true);
    {
        tcp_listener listener(pump);
        listener.set_server_addr(0, "127.0.0.1");
        // At most two sessions: the third client is refused and gets no echo, hence the verdict of
        // 2 of 3.
        listener.set_max_size(2);
        ASSERT_TRUE(pump->start());
        const std::string target = "127.0.0.1:" + std::to_string(listener.get_listen_port());
        std::string verdict = run_clients({"--connect-tcp", target}, 3, 0.2);
        EXPECT_EQ(verdict, "CLIENTS FAILED 2 of 3 echoed");
        EXPECT_TRUE(log->contains("been refused because of too many clients.", 1));
        EXPECT_TRUE(wait_until([&] { return listener.size() == 0; }, 5000));
        // Once the pool is empty the listener still accepts, and two new clients both pass.
        EXPECT_EQ(run_clients({"--connect-tcp", target}, 2, 0), "CLIENTS OK 2");
        pump->stop();
    }
}

// Descriptors open in this process (the listing's own one not counted).
std::size_t open_descriptors() {
    // Skips the . and .. entries; if /proc/self/fd cannot be opened the count is 0.
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++n;
            }
        }
        ::closedir(dir);
    }
    return n > 0 ? n - 1 : 0;
}

// Connects to 127.0.0.1:port and closes again once `accepted` holds.
bool connect_once(int port, const std::function<bool()>& accepted) {
    // A raw socket rather than the Python peer: ok holds only if connect succeeds and accepted()
    // turns true within 5 s, and the socket is closed either way.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && wait_until(accepted, 5000);
    ::close(fd);
    return ok;
}

TEST(Listener, AcceptFailingForLackOfDescriptorsIsRetried) {
    log_capture log;
    auto pump = std::make_shared<service_pump>(2, true);
    {
        tcp_listener listener(pump);
        listener.set_server_addr(0, "127.0.0.1");
        // Failed accepts are retried every 20, which the log line below reads as 20 ms.
        listener.set_accept_retry_interval(20);
        ASSERT_TRUE(pump->start());
        const std::string target = "127.0.0.1:" + std::to_string(listener.get_listen_port());
        // One connection accepted and closed before the limit: the accept and
        // close paths have run once (the sanitizers' type checks that need a
        // descriptor of their own have seen them before none is left).
        ASSERT_TRUE(connect_once(listener.get_listen_port(), [&] { return listener.size() == 1; }));
        ASSERT_TRUE(wait_until([&] { return listener.size() == 0; }, 5000));
        // So have the session's destruction and a call on the log this
        // thread waits on below.
        ASSERT_TRUE(wait_until([&] { return listener.free_object(1) == 1 || listener.invalid_object_size() == 0; },
                               5000));
        // No accept may have failed before the limit is imposed.
        EXPECT_FALSE(log->contains("failed to accept"));

        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        // The clients connect after the limit below is in force.
        std::vector<std::string> argv{KEL_PEER_PYTHON, peer_script(), "--connect-tcp", target,
                                      "--clients", "4", "--hold", "0", "--delay", "0.5"};
        // Launched, and given 100 ms, while descriptors are still available, so starting the
        // process is not hit by the limit.
        peer_process client(argv);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rlimit low = saved;
        // No descriptor left: every accept fails until the limit is restored.
        low.rlim_cur = open_descriptors();
        // The soft limit now equals the descriptors already open.
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        bool failed = log->wait_for("failed to accept new connection because of Too many open files, will retry in 20 ms",
                                    10000);
        // The limit is restored before the result is checked, so a missing log line cannot leave
        // the process without descriptors for later tests.
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_TRUE(failed);
        // After the restore the retried accepts succeed and all four clients are echoed.
        EXPECT_EQ(client.read_line(30000), "CLIENTS OK 4");
        // The failures did not stop the listener.
        EXPECT_TRUE(listener.is_listening());
        pump->stop();
    }
}

TEST(Listener, StopListenCancelsQuietly) {
    log_capture log;
    auto pump = std::make_shared<service_pump>(2, true);
    {
        tcp_listener listener(pump);
        listener.set_server_addr(0, "127.0.0.1");
        ASSERT_TRUE(pump->start());
        // Stopping right after start cancels the pending accepts; the cancellation must not be
        // logged as an accept failure.
        listener.stop_listen();
        // Gives the cancelled accepts time to complete before the log is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(log->contains("failed to accept"));
        pump->stop();
    }
}

}  // namespace
