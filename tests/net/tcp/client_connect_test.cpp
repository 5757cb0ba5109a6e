/*
 * Tests how TCP and Unix client sessions connect: defaults, address parsing, refused or
 * unresolvable targets, local binds, timed-out connects and reconnects after a lost link.
 * ClientConnect builds free-standing sessions on its own running pump and force-shuts each one in
 * TearDown. ManagedConnect tests put sessions in a test_manager that counts del_socket calls, so a
 * failed session's removal from the pool can be awaited. Outcomes are read from session_events and
 * the captured log. The time-out test re-runs its own binary inside a fresh network namespace,
 * where one address never answers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/base/i_matrix.h"
#include "net/base/packer.h"
#include "net/base/session_pool.h"
#include "net/base/single_session_service.h"
#include "net/base/unpacker.h"
#include "net/support/net_test_support.h"
#include "net/tcp/client_session.h"
#include "net/tcp/multi_client.h"
#include "net/tcp/unix_client_session.h"

namespace {

using kel::net::i_matrix;
using kel::net::packer;
using kel::net::service_pump;
using kel::net::session_pool;
using kel::net::unpacker;
using kel::net::test::framed_peer;
using kel::net::test::log_capture;
using kel::net::test::make_running_pump;
using kel::net::test::peer_process;
using kel::net::test::recording_client;
using kel::net::test::session_events;
using kel::net::test::temp_socket_path;
using kel::net::test::wait_until;
namespace tcp = kel::net::tcp;
using steady = std::chrono::steady_clock;

// A TCP client session that records every failed attempt and can give up
// after a number of them (as a TLS session gives up at once).
template <typename Base>
class attempt_recording : public recording_client<Base> {
public:
    using recording_client<Base>::recording_client;

    // Guards failures, which are written on the session's threads and read by the test.
    std::mutex attempt_mutex;
    std::vector<steady::time_point> failures;
    // Starts at the largest int, so a session gives up only when a test lowers this.
    std::atomic<int> give_up_after{std::numeric_limits<int>::max()};
    std::atomic<bool> timeout_timer_seen{false};

    // Each call records one failed attempt and returns -1 once the count reaches give_up_after;
    // otherwise it returns the base delay. Example: with give_up_after 5, calls one to four return
    // the base delay and the fifth returns -1. Timer 22 is the one the log names in its connect
    // time-out line.
    int prepare_reconnect(const std::error_code& ec) override {
        if (this->is_timer(22)) {
            timeout_timer_seen = true;
        }
        std::size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(attempt_mutex);
            failures.push_back(steady::now());
            n = failures.size();
        }
        if (static_cast<int>(n) >= give_up_after.load()) {
            return -1;
        }
        return Base::prepare_reconnect(ec);
    }
};

using tcp_session = attempt_recording<tcp::client_session<packer, unpacker, i_matrix>>;
using unix_session = recording_client<tcp::unix_client_session<packer, unpacker, i_matrix>>;

// A client manager over i_matrix that counts del_socket calls.
template <typename Session>
class test_manager : public tcp::multi_client<Session, session_pool<Session>, i_matrix> {
public:
    using base_type = tcp::multi_client<Session, session_pool<Session>, i_matrix>;
    using base_type::base_type;

    // Atomic because del_socket runs on pump threads while the test polls.
    std::atomic<int> del_calls{0};

    // Counted once the session has left the pool, so a test that sees the
    // count also sees the pool without it.
    bool del_socket(uint64_t id) override {
        const bool removed = base_type::del_socket(id);
        ++del_calls;
        return removed;
    }
    // Creates a session tied to this manager, turns reconnect off and adds it to the pool.
    // Starting is optional, so sessions can be added before the pump runs.
    std::shared_ptr<Session> add(bool start) {
        auto s = this->create_object(static_cast<i_matrix&>(*this));
        s->set_reconnect(false);
        EXPECT_TRUE(this->add_object(s));
        if (start) {
            EXPECT_TRUE(s->start());
        }
        return s;
    }
};

// A loopback port nobody listens on.
unsigned short refused_port() {
    // Port 0 lets the system choose a free port. The acceptor closes on return, leaving that port
    // with no listener, so connects to it are refused.
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

class ClientConnect : public ::testing::Test {
protected:
    void SetUp() override { m_pump = make_running_pump(2, true); }
    void TearDown() override {
        // Each session is force-shut and awaited until obsoleted, so none still uses the pump when
        // it stops.
        for (auto& s : m_sessions) {
            s->force_shutdown(false, 0);
            EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 5000)) << s->id();
        }
        m_sessions.clear();
        m_pump->stop();
    }
    std::shared_ptr<tcp_session> make_session() {
        auto s = std::make_shared<tcp_session>(m_pump->get_io_context());
        m_sessions.push_back(s);
        return s;
    }
    std::shared_ptr<service_pump> m_pump;
    std::vector<std::shared_ptr<tcp_session>> m_sessions;
};

TEST_F(ClientConnect, DefaultsAsSpecified) {
    auto s = make_session();
    EXPECT_EQ(s->get_server_addr(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5050));
    EXPECT_EQ(s->get_local_addr(), asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
    EXPECT_TRUE(s->is_reconnect());
    EXPECT_EQ(s->get_connect_timeout(), 0);
    EXPECT_EQ(s->get_reconnect_interval(), 500);
    // With give_up_after at its maximum, the base interval of 500 ms comes back.
    EXPECT_EQ(s->prepare_reconnect(std::error_code()), 500);
    EXPECT_EQ(s->get_max_msg_num(), 1024u);
    EXPECT_EQ(s->get_delay_close(), 0);
    EXPECT_EQ(s->get_link_state(), kel::net::broken);

    unix_session u(m_pump->get_io_context());
    EXPECT_EQ(u.get_server_addr().path(), "./kel-unix-socket");
}

TEST_F(ClientConnect, SetAddrTakesNumericAddressesOnly) {
    log_capture log;
    auto s = make_session();
    EXPECT_TRUE(s->set_addr(80, ""));
    EXPECT_EQ(s->get_server_addr(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 80));
    EXPECT_TRUE(s->set_addr(8080, "::1"));
    EXPECT_TRUE(s->get_server_addr().address().is_v6());
    // A host name is refused and logged at level 3, and the ::1 endpoint set before stays.
    EXPECT_FALSE(s->set_addr(9, "example"));
    EXPECT_TRUE(log->contains("invalid IP address example.", 3));
    EXPECT_EQ(s->get_server_addr(), asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 8080));
    EXPECT_TRUE(s->set_addr(7, "10.1.2.3"));
    EXPECT_EQ(s->get_server_addr().address().to_string(), "10.1.2.3");
}

TEST_F(ClientConnect, RefusedConnectIsRetriedAtTheReconnectIntervalUntilItGivesUp) {
    log_capture log;
    auto s = make_session();
    s->set_addr(refused_port(), "127.0.0.1");
    s->set_reconnect_interval(40);
    s->set_connect_timeout(1000);  // each failed attempt ends its own time-out
    // The fifth failure makes prepare_reconnect return -1, which the log reports with the abandon
    // line awaited below.
    s->give_up_after = 5;
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(log->wait_for(std::to_string(s->id()) + " reconnectiong abandon.", 5000));
    {
        std::lock_guard<std::mutex> lock(s->attempt_mutex);
        ASSERT_EQ(s->failures.size(), 5u);
        // Consecutive failures should be about 40 ms apart: at least 39 ms to allow timer
        // rounding, and under 400 ms.
        for (std::size_t i = 1; i < s->failures.size(); ++i) {
            auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(s->failures[i] - s->failures[i - 1]);
            EXPECT_GE(gap.count(), 39) << i;
            EXPECT_LT(gap.count(), 400) << i;
        }
    }
    EXPECT_EQ(log->count("begin connecting... session_id: "), 5u);
    // A refusal ends the attempt before the 1000 ms time-out, so timer 22 is expected not to be
    // armed when a reconnect is prepared.
    EXPECT_FALSE(s->timeout_timer_seen.load());
    // Refusals that are retried are expected not to reach on_connect_fail, and giving up should
    // bring exactly one close.
    EXPECT_EQ(s->events.connect_fails, 0);
    EXPECT_TRUE(s->events.wait([](session_events& e) { return e.closes == 1; }, 2000));
    EXPECT_FALSE(s->is_reconnect());
    EXPECT_FALSE(s->started());
}

TEST_F(ClientConnect, IpServerAddressOpensASocketOfItsFamily) {
    framed_peer peer("echo");
    auto s = make_session();
    s->set_reconnect(false);
    s->set_addr(peer.port(), "127.0.0.1");
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connects == 1; }, 5000));
    // The socket is read on the I/O strand, where the session uses it.
    EXPECT_TRUE(on_io_strand(*s, [&] {
        std::error_code ec;
        return s->lowest_layer().local_endpoint(ec).address().is_v4();
    }));
}

TEST_F(ClientConnect, LocalAddressIsBoundBeforeConnecting) {
    framed_peer peer("echo");
    auto s = make_session();
    s->set_reconnect(false);
    s->set_addr(peer.port(), "127.0.0.1");
    ASSERT_TRUE(s->set_local_addr(0, "127.0.0.2"));
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connects == 1; }, 5000));
    std::error_code ec;
    EXPECT_EQ(on_io_strand(*s, [&] { return s->lowest_layer().local_endpoint(ec).address().to_string(); }),
              "127.0.0.2");
}

TEST_F(ClientConnect, ForceShutdownWithReconnectStartsABrokenStoppedSession) {
    framed_peer peer("echo");
    auto s = make_session();
    s->set_addr(peer.port(), "127.0.0.1");
    // force_shutdown with reconnect set, on a session never started, is expected to start it and
    // connect.
    s->force_shutdown(true, 0);
    EXPECT_TRUE(s->started());
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connects == 1; }, 5000));
}

TEST_F(ClientConnect, LostLinkIsReconnectedThroughTheClose) {
    const std::string hello = kel::net::test::frame_of("hello");
    // The eof peer sends the hello frame and then ends each connection. With reconnect on by
    // default, the session keeps reconnecting, so three connects imply at least two closes and two
    // received frames.
    framed_peer peer("eof", {"--frames", kel::net::test::to_hex(hello)});
    auto s = make_session();
    s->set_addr(peer.port(), "127.0.0.1");
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connects >= 3; }, 10000));
    EXPECT_GE(s->events.closes, 2);
    EXPECT_GE(s->events.received_count(), 2u);
}

class ManagedConnect : public ::testing::Test {
protected:
    template <typename Session>
    void finish(test_manager<Session>& manager) {
        manager.force_shutdown(false);
        for (auto& s : manager.snapshot()) {
            EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 5000));
        }
    }
};

TEST_F(ManagedConnect, RefusedConnectWithoutReconnectFailsOnceAndLeavesThePool) {
    auto pump = make_running_pump(2, true);
    {
        test_manager<tcp_session> manager(pump);
        pump->start_service(&manager);
        auto s = manager.create_object(static_cast<i_matrix&>(manager));
        s->set_reconnect(false);
        s->set_addr(refused_port(), "127.0.0.1");
        ASSERT_TRUE(manager.add_object(s));
        ASSERT_TRUE(s->start());
        ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connect_fails == 1; }, 5000));
        EXPECT_EQ(s->events.last_connect_fail, asio::error::connection_refused);
        // Removal from the pool is awaited through the count, which rises only after the pool has
        // dropped the session.
        EXPECT_TRUE(wait_until([&] { return manager.del_calls.load() == 1; }, 2000));
        EXPECT_EQ(s->get_link_state(), kel::net::connect_failed);
        EXPECT_FALSE(s->started());
        EXPECT_EQ(manager.size(), 0u);
        // The session moves to the invalid list, so a second del_socket by the same id finds
        // nothing.
        EXPECT_EQ(manager.invalid_object_size(), 1u);
        EXPECT_FALSE(manager.del_socket(s->id()));
        EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 2000));
        // The pause shows that no late second failure arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(s->events.connect_fails, 1);
        // The test drops its own reference first so the manager can free the session. The largest
        // count is passed and exactly one is expected back.
        s.reset();
        EXPECT_EQ(manager.free_object(std::numeric_limits<std::size_t>::max()), 1u);
        manager.stop_service();
    }
    pump->stop();
}

TEST_F(ManagedConnect, AddressThatIsNotAnIpFailsTheSessionInsteadOfUsingTheDefault) {
    log_capture log;
    auto pump = make_running_pump(2, true);
    {
        test_manager<tcp_session> manager(pump);
        pump->start_service(&manager);
        auto s = manager.create_object(static_cast<i_matrix&>(manager));
        s->set_reconnect(true);  // an unusable address is final even then
        // set_addr refuses the host name. The session is then expected to fail with host_not_found
        // and never log an attempt, rather than connect to the default address.
        EXPECT_FALSE(s->set_addr(8080, "no-such-host.invalid"));
        ASSERT_TRUE(manager.add_object(s));
        ASSERT_TRUE(s->start());
        ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connect_fails == 1; }, 5000));
        EXPECT_EQ(s->events.last_connect_fail, asio::error::host_not_found);
        EXPECT_EQ(s->events.connects, 0);
        EXPECT_FALSE(log->contains("begin connecting"));
        EXPECT_TRUE(wait_until([&] { return manager.del_calls.load() == 1; }, 2000));
        EXPECT_EQ(s->get_link_state(), kel::net::connect_failed);
        finish(manager);
        manager.stop_service();
    }
    pump->stop();
}

TEST_F(ManagedConnect, FailedLocalBindIsAConnectFailure) {
    log_capture log;
    framed_peer peer("echo");
    auto pump = make_running_pump(2, true);
    {
        test_manager<tcp_session> manager(pump);
        pump->start_service(&manager);
        auto s = manager.create_object(static_cast<i_matrix&>(manager));
        s->set_reconnect(false);
        s->set_addr(peer.port(), "127.0.0.1");
        ASSERT_TRUE(s->set_local_addr(peer.port(), "127.0.0.1"));  // held by the peer's listener
        ASSERT_TRUE(manager.add_object(s));
        ASSERT_TRUE(s->start());
        ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connect_fails == 1; }, 5000));
        EXPECT_EQ(s->events.last_connect_fail, asio::error::address_in_use);
        EXPECT_TRUE(log->contains("cannot bind socket: Address already in use", 3));
        EXPECT_TRUE(wait_until([&] { return manager.del_calls.load() == 1; }, 2000));
        EXPECT_EQ(s->get_link_state(), kel::net::connect_failed);
        EXPECT_EQ(manager.size(), 0u);
        finish(manager);
        manager.stop_service();
    }
    pump->stop();
}

TEST_F(ManagedConnect, UnixClientToAMissingPathFailsWithoutTimers) {
    auto pump = make_running_pump(2, true);
    {
        test_manager<unix_session> manager(pump);
        pump->start_service(&manager);
        auto s = manager.create_object(static_cast<i_matrix&>(manager));
        s->set_reconnect(false);
        s->set_server_addr(temp_socket_path("missing"));
        ASSERT_TRUE(manager.add_object(s));
        ASSERT_TRUE(s->start());
        ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connect_fails == 1; }, 5000));
        // A missing path fails at once with ENOENT and leaves timer 22 unarmed.
        EXPECT_EQ(s->events.last_connect_fail.value(), ENOENT);
        EXPECT_FALSE(s->is_timer(22));
        finish(manager);
        manager.stop_service();
    }
    pump->stop();
}

TEST_F(ManagedConnect, SessionsAddedBeforeThePumpStartsConnectWithIt) {
    log_capture log;
    framed_peer peer("echo");
    // The pump is not started yet, so the sessions added below must not connect.
    auto pump = std::make_shared<service_pump>(2, true);
    {
        test_manager<tcp_session> manager(pump);
        std::vector<std::shared_ptr<tcp_session>> sessions;
        for (int i = 0; i < 3; ++i) {
            auto s = manager.add(false);
            s->set_addr(peer.port(), "127.0.0.1");
            sessions.push_back(s);
        }
        // 30 ms gives a wrongly early connect time to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (auto& s : sessions) {
            EXPECT_EQ(s->events.connects, 0);
        }
        ASSERT_TRUE(pump->start());
        for (auto& s : sessions) {
            EXPECT_TRUE(s->events.wait([](session_events& e) { return e.connects == 1; }, 5000));
        }
        EXPECT_FALSE(manager.del_socket(12345));
        // The manager's timer 1 runs while the pump runs and ends with pump->stop().
        EXPECT_TRUE(manager.is_timer(1));
        pump->stop();  // uninit: the sweep ends and every session is shut down
        EXPECT_FALSE(manager.is_timer(1));
        // Each session is shut down by uninit (and once more when its read then
        // fails and it asks to be removed).
        EXPECT_GE(log->count(") been shut down."), 3u);
        for (auto& s : sessions) {
            EXPECT_FALSE(s->started());
        }
    }
}

TEST(SingleSessionService, StartsWithThePumpAndClosesGracefully) {
    using service_type = kel::net::single_session_service<recording_client<tcp::client_session<packer, unpacker, i_matrix>>>;
    log_capture log;
    framed_peer peer("echo");
    auto pump = std::make_shared<service_pump>(1, true);
    {
        auto service = std::make_shared<service_type>(pump);
        // A single-session service is expected to report id 0.
        EXPECT_EQ(service->id(), 0u);
        service->set_reconnect(false);
        service->set_addr(peer.port(), "127.0.0.1");
        ASSERT_TRUE(pump->start());
        EXPECT_TRUE(service->is_started());
        ASSERT_TRUE(service->events.wait([](session_events& e) { return e.connects == 1; }, 5000));
        pump->stop();
        // Level 1 carries the graceful-shutdown line, and no failure line may appear.
        EXPECT_TRUE(log->contains("being shut down gracefully.", 1));
        EXPECT_FALSE(log->contains("failed to graceful shutdown"));
        EXPECT_FALSE(service->is_started());
    }
}

// The connect time-out needs an address that never answers: inside a network
// namespace of its own, a route on lo swallows every packet to 198.51.100.0/24.
TEST(ClientConnectTimeout, TimesOutWithError110InsideANetworkNamespace) {
    // Outer run: re-executes this test binary under unshare -rn, a new user and network namespace
    // with only lo. The script brings lo up, routes the test range into it and execs the binary
    // with KEL_NET_IN_NETNS set, so the inner run takes the branch below.
    if (std::getenv("KEL_NET_IN_NETNS") == nullptr) {
        char self[4096] = {0};
        // readlink adds no terminator; the zeroed buffer and the size minus one keep one.
        ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        const std::string script = std::string("ip link set lo up && ip route add 198.51.100.0/24 dev lo && ") +
                                   "exec env KEL_NET_IN_NETNS=1 '" + self +
                                   "' --gtest_filter=ClientConnectTimeout.TimesOutWithError110InsideANetworkNamespace";
        peer_process child({"unshare", "-rn", "sh", "-c", script});
        std::string output;
        const auto deadline = steady::now() + std::chrono::seconds(60);
        // Collects output until the child closes stdout or 60 s pass; each read waits at most 1 s.
        while (!child.at_end() && steady::now() < deadline) {
            output += child.read_line(1000) + "\n";
        }
        int status = child.wait_exit(30000);
        EXPECT_EQ(status, 0) << "the namespace run failed (is unshare -rn permitted here?):\n" << output;
        // Exit status 0 alone would also come from a filter that matched nothing, so the gtest
        // summary must show one passed test.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }

    log_capture log;
    auto pump = make_running_pump(2, true);
    {
        test_manager<tcp_session> manager(pump);
        pump->start_service(&manager);
        auto s = manager.create_object(static_cast<i_matrix&>(manager));
        s->set_reconnect(false);
        s->set_connect_timeout(300);
        // Inside the namespace, packets to this range vanish on lo, so only the 300 ms time-out
        // can end the attempt.
        s->set_addr(80, "198.51.100.7");
        ASSERT_TRUE(manager.add_object(s));
        auto begin = steady::now();
        ASSERT_TRUE(s->start());
        ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connect_fails == 1; }, 5000));
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - begin).count();
        EXPECT_GE(spent, 300);
        EXPECT_LT(spent, 2000);
        // 110 is ETIMEDOUT on Linux. The level-2 log line must name timer 22, the session and the
        // 300 ms.
        EXPECT_EQ(s->events.last_connect_fail, std::error_code(110, std::system_category()));
        EXPECT_TRUE(log->contains("connect timeout, timer_id: 22 session_id: " + std::to_string(s->id()) + " ms: 300", 2));
        EXPECT_TRUE(wait_until([&] { return manager.del_calls.load() == 1; }, 2000));
        EXPECT_EQ(s->get_link_state(), kel::net::connect_failed);
        // The aborted connect completes afterwards and reports nothing more.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(s->events.connect_fails, 1);
        EXPECT_EQ(manager.del_calls.load(), 1);
        // The session must still reach obsoleted after the late completion.
        EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 2000));
        manager.stop_service();
    }
    pump->stop();
}

}  // namespace
