/*
 * Exercises the heartbeat of TCP client and server sessions against scripted local peers. The
 * fixture runs a two-thread pump and connects one recording client per test, with the heartbeat
 * unit shortened to 20 ms. In teardown it forces that client shut and waits for it to become
 * obsolete before stopping the pump. Each test starts the heartbeat with an interval and a maximum
 * absence count, both in units. It then waits on recorded session events (received frames,
 * heartbeat errors, closes) and on captured log lines. One case lets a listener's own session
 * watch a Python client, and a death test checks the asserts on the two counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/base/i_matrix.h"
#include "net/base/packer.h"
#include "net/base/session_pool.h"
#include "net/base/unpacker.h"
#include "net/support/net_test_support.h"
#include "net/tcp/client_session.h"
#include "net/tcp/generic_server_session.h"
#include "net/tcp/i_server.h"
#include "net/tcp/server_tcp.h"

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
using kel::net::test::peer_script;
using kel::net::test::recording_client;
using kel::net::test::recording_session;
using kel::net::test::session_events;
using kel::net::test::wait_until;
namespace tcp = kel::net::tcp;
using steady = std::chrono::steady_clock;

using client_type = recording_client<tcp::client_session<packer, unpacker, i_matrix>>;
// The stream session tests expect these same four bytes for frame_of(""), so each heartbeat the
// echo peer returns is counted as an empty-payload frame.
const std::string kHeartbeat("\x04\0\0\0", 4);

class Heartbeat : public ::testing::Test {
protected:
    void SetUp() override { m_pump = make_running_pump(2, true); }
    void TearDown() override {
        // The session is closed and seen obsolete, polled for up to 5 s, before the pump that runs
        // its handlers is stopped.
        if (m_session) {
            m_session->force_shutdown(false, 0);
            EXPECT_TRUE(wait_until([&] { return m_session->obsoleted(); }, 5000));
        }
        m_pump->stop();
    }
    // Connected to a peer; heartbeat units of 20 ms instead of seconds.
    std::shared_ptr<client_type> connect_to(const framed_peer& peer) {
        m_session = std::make_shared<client_type>(m_pump->get_io_context());
        // No reconnect, so a broken link stays closed and the close counts the tests check stay at
        // one.
        m_session->set_reconnect(false);
        // One unit becomes 20 ms. With start_heartbeat(1, 3) a heartbeat goes out every 20 ms, and
        // silence is given up on after 3 × 20 = 60 ms.
        m_session->set_heartbeat_unit(20);
        m_session->set_addr(peer.port(), "127.0.0.1");
        EXPECT_TRUE(m_session->start());
        // Returns only after the connect callback has run once, so the heartbeat is started on a
        // ready link.
        EXPECT_TRUE(m_session->events.wait([](session_events& e) { return e.connects == 1; }, 5000));
        return m_session;
    }
    std::shared_ptr<service_pump> m_pump;
    std::shared_ptr<client_type> m_session;
};

TEST_F(Heartbeat, DefaultsAndTheTimerPeriod) {
    auto s = std::make_shared<client_type>(m_pump->get_io_context());
    EXPECT_TRUE(s->is_heartbeat_enabled());
    // Without set_heartbeat_unit a unit is a second: 5 units become a 5000 ms period on timer 3,
    // the timer the heartbeat runs on.
    s->start_heartbeat(5, 3);
    ASSERT_NE(s->find_timer(3), nullptr);
    EXPECT_EQ(s->find_timer(3)->interval_ms.load(), 5000u);
    s->start_heartbeat(2, 3);  // replaces the first
    EXPECT_EQ(s->find_timer(3)->interval_ms.load(), 2000u);
    // Stopping its timers is all this never-started session needs to become obsolete.
    s->stop_all_timer();
    EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 2000));
}

TEST_F(Heartbeat, AQuietLinkSendsHeartbeatsThatThePeerEchoes) {
    framed_peer peer("echo");
    auto s = connect_to(peer);
    // While the echoes keep arriving within three 20 ms units, no heartbeat error may be raised.
    s->start_heartbeat(1, 3);
    ASSERT_TRUE(s->events.wait(
        [](session_events& e) {
            return std::count(e.received.begin(), e.received.end(), kHeartbeat) >= 3;
        },
        5000));
    EXPECT_EQ(s->events.heartbeat_errors, 0);
    // Heartbeats are counted as sent messages in the statistic.
    EXPECT_TRUE(wait_until([&] { return s->get_statistic().send_message_sum >= 3; }, 2000));
    EXPECT_TRUE(s->is_ready());
}

TEST_F(Heartbeat, DisabledHeartbeatSendsNothingButStillWatches) {
    framed_peer peer("echo");
    auto s = connect_to(peer);
    // Disabling stops only the sending; the check still runs, so the echo peer, having nothing to
    // echo, looks silent and one heartbeat error follows.
    s->enable_heartbeat(false);
    s->start_heartbeat(1, 3);
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.heartbeat_errors == 1; }, 5000));
    EXPECT_EQ(s->get_statistic().send_message_sum, 0u);
}

TEST_F(Heartbeat, SilentPeerIsDetectedAfterMaxAbsenceIntervals) {
    log_capture log;
    framed_peer peer("silent");
    auto s = connect_to(peer);
    // Timed from the connect, so the gap must cover the 3 × 20 ms absence, less 1 ms of slack.
    const auto connected = steady::now();
    s->start_heartbeat(1, 3);
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.heartbeat_errors == 1; }, 5000));
    const auto detected = steady::now();
    EXPECT_GE(detected - connected, std::chrono::milliseconds(59));
    EXPECT_TRUE(s->events.wait([](session_events& e) { return e.closes == 1; }, 5000));
    // A failed heartbeat is logged as an unexpected break of the client link, followed by the
    // session statistic.
    EXPECT_TRUE(log->contains(") broke unexpectedly.", 1));
    EXPECT_TRUE(log->contains("client link: (", 1));
    EXPECT_TRUE(log->contains("session_statistic:", 1));
    // The silent peer got our heartbeats meanwhile.
    EXPECT_GE(s->get_statistic().send_message_sum, 1u);
    // Timer 3 is gone once the check has failed.
    EXPECT_FALSE(s->is_timer(3));
}

// A peer that keeps a frame incomplete by trickling its bytes satisfies the
// heartbeat but not the partial-read time-out, which drops the link.
TEST_F(Heartbeat, TricklingAnIncompleteFrameIsDroppedAfterTheReadTimeOut) {
    log_capture log;
    framed_peer peer("trickle");
    auto s = std::make_shared<client_type>(m_pump->get_io_context());
    // The partial-read limit defaults to 60000 ms; 300 ms lets it fire long before the heartbeat's
    // 25 × 20 × 3 = 1500 ms could.
    EXPECT_EQ(s->get_partial_read_timeout(), 60000u);
    s->set_reconnect(false);
    s->set_heartbeat_unit(20);
    s->set_partial_read_timeout(300);
    s->set_addr(peer.port(), "127.0.0.1");
    // Stored in the fixture before start, so teardown shuts it down even if an assertion below
    // fails.
    m_session = s;
    // Measured from start(), so at least the 300 ms limit must have passed when the error comes.
    const auto started = steady::now();
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connects == 1; }, 5000));
    s->start_heartbeat(25, 3);  // 1.5 s of silence would be needed
    // The partial-read time-out is reported through the same heartbeat error callback.
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.heartbeat_errors == 1; }, 5000));
    EXPECT_GE(steady::now() - started, std::chrono::milliseconds(299));
    EXPECT_TRUE(log->contains("a message stayed incomplete for more than 300 ms", 2));
    EXPECT_TRUE(s->events.wait([](session_events& e) { return e.closes == 1; }, 5000));
    // The trickled frame never completes, so nothing reaches the received list.
    EXPECT_TRUE(s->events.received.empty());
}

// A server session that watches its client with the injected short unit.
class watching_server : public recording_session<tcp::generic_server_session<packer, unpacker, tcp::i_server>> {
public:
    using base_type = recording_session<tcp::generic_server_session<packer, unpacker, tcp::i_server>>;
    // Answers each frame with its payload, the 4 header bytes cut off, so that send_msg frames it
    // again.
    explicit watching_server(tcp::i_server& server) : base_type(server) {
        on_message = [](base_type& s, const std::string& frame) { s.send_msg(frame.data() + 4, frame.size() - 4, true); };
    }

protected:
    // Unit and heartbeat are set per connection, after the base has recorded the connect; a client
    // that then sends nothing for 3 × 20 ms breaks the link.
    void on_connect() override {
        base_type::on_connect();
        set_heartbeat_unit(20);
        start_heartbeat(1, 3);
    }
};

TEST(ServerHeartbeat, SilentClientIsDroppedByTheListenerSession) {
    using listener_type = tcp::server_tcp<watching_server, session_pool<watching_server>, tcp::i_server>;
    log_capture log;
    auto pump = std::make_shared<service_pump>(2, true);
    {
        // Scoped in the block so the listener is gone before the pump is destroyed.
        listener_type listener(pump);
        listener.set_server_addr(0, "127.0.0.1");
        ASSERT_TRUE(pump->start());
        // The Python peer connects one client and holds it for 2 s, far longer than the server
        // session's 60 ms absence limit.
        std::vector<std::string> argv{KEL_PEER_PYTHON, peer_script(), "--connect-tcp",
                                      "127.0.0.1:" + std::to_string(listener.get_listen_port()),
                                      "--clients", "1", "--hold", "2"};
        peer_process client(argv);
        EXPECT_EQ(client.read_line(10000), "CLIENTS OK 1");
        EXPECT_TRUE(log->wait_for(") broke unexpectedly.", 5000));
        EXPECT_TRUE(log->contains("server link: (", 1));
        // The broken session must leave the pool well before the client's hold ends.
        EXPECT_TRUE(wait_until([&] { return listener.size() == 0; }, 5000));
        pump->stop();
    }
}

TEST(HeartbeatDeathTest, NonPositiveIntervalsAreProgrammingErrors) {
    // No I/O thread: the death tests fork a single-threaded process.
    auto s = std::make_shared<client_type>(std::make_shared<asio::io_context>());
    // Either count being zero must abort with the assertion text.
    EXPECT_DEATH(s->start_heartbeat(0, 3), "interval > 0 && max_absence > 0");
    EXPECT_DEATH(s->check_heartbeat(1, 0), "interval > 0 && max_absence > 0");
}

}  // namespace
