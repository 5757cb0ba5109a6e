/*
 * Exercises the UDP session against real sockets on the loopback interface. The fixture runs a
 * service pump and builds recording sessions bound to 127.0.0.1. On teardown it force-shuts each
 * session and waits for it to become obsoleted, then stops the pump. Each recording session
 * appends every delivered datagram and its sender to a list guarded by a mutex. The tests poll
 * that list with wait_until from the test thread while the pump fills it. Peers are either an
 * external socat echo process or plain asio sockets whose sends are synchronous.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/base/i_matrix.h"
#include "net/base/session_pool.h"
#include "net/base/stream_packer.h"
#include "net/base/stream_unpacker.h"
#include "net/ssl/peer_support.h"
#include "net/udp/multi_service_base.h"
#include "net/udp/session_udp.h"

namespace {

using kel::net::i_matrix;
using kel::net::service_pump;
using kel::net::session_pool;
using kel::net::stream_packer;
using kel::net::stream_unpacker;
using kel::net::test::free_udp_port;
using kel::net::test::log_capture;
using kel::net::test::make_running_pump;
using kel::net::test::peer_process;
using kel::net::test::wait_until;
namespace udp = kel::net::udp;
using udp_endpoint = asio::ip::udp::endpoint;

// Builds an IPv4 loopback endpoint; port 0 lets the OS choose a free port when the endpoint is
// used to bind a socket.
udp_endpoint loopback(unsigned short port) { return udp_endpoint(asio::ip::make_address("127.0.0.1"), port); }

// A UDP session that records the datagrams it receives, with their senders.
class recording_udp : public udp::session_udp<stream_packer, stream_unpacker, i_matrix> {
public:
    using base_type = udp::session_udp<stream_packer, stream_unpacker, i_matrix>;
    using base_type::base_type;

    // Returns a copy taken under the lock, so callers can iterate it while the pump keeps
    // appending.
    std::vector<std::pair<std::string, udp_endpoint>> received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.size();
    }
    using base_type::close;

protected:
    // Handles each delivered batch: it keeps every message's content and peer, empties the batch
    // and returns the original count, so the whole batch counts as handled.
    std::size_t on_msg_sync_handle(in_container_type& msgs) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& m : msgs) {
            m_received.emplace_back(m.content, m.peer);
        }
        const std::size_t n = msgs.size();
        msgs.clear();
        return n;
    }

private:
    // Guards m_received, which handlers on the pump write and the test thread reads.
    std::mutex m_mutex;
    std::vector<std::pair<std::string, udp_endpoint>> m_received;
};

class Udp : public ::testing::Test {
protected:
    void SetUp() override { m_pump = make_running_pump(2, true); }
    // Every session made by make must reach obsoleted within five seconds after force_shutdown,
    // and only then is the pump stopped.
    void TearDown() override {
        for (auto& s : m_sessions) {
            s->force_shutdown();
            EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 5000));
        }
        m_pump->stop();
    }
    std::shared_ptr<recording_udp> make(unsigned short local_port = 0, bool start = true) {
        auto s = std::make_shared<recording_udp>(m_pump->get_io_context());
        EXPECT_TRUE(s->set_local_addr(local_port, "127.0.0.1"));
        if (start) {
            EXPECT_TRUE(s->start());
        }
        m_sessions.push_back(s);
        return s;
    }

    std::shared_ptr<service_pump> m_pump;
    std::vector<std::shared_ptr<recording_udp>> m_sessions;
    log_capture m_log;
};

TEST_F(Udp, DatagramsComeBackFromSocatEcho) {
    const unsigned short port = free_udp_port();
    // socat echoes each datagram back through PIPE, so replies come from the port it listens on.
    peer_process echo({"socat", "UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "PIPE"});
    auto s = make();
    // socat listens once it runs; resend until the first echo arrives.
    ASSERT_TRUE(wait_until(
        [&] {
            s->send_msg(loopback(port), "ping", 4, false);
            return wait_until([&] { return s->count() > 0; }, 200);
        },
        10000));
    // A 1400-byte payload checks that a larger datagram comes back whole as one message.
    const std::string big(1400, 'x');
    ASSERT_TRUE(s->send_msg(loopback(port), big.data(), big.size(), false));
    ASSERT_TRUE(wait_until([&] { return s->received().back().first == big; }, 5000));
    // Every reply, including repeats caused by the resend loop, must come from socat's port.
    for (auto& item : s->received()) {
        EXPECT_EQ(item.second, loopback(port));
    }
    // At least the first ping and the big datagram were sent.
    EXPECT_GE(s->get_statistic().send_message_sum, 2u);
}

TEST_F(Udp, TwoSendersArriveAsTwoMessagesWithTheirOwnPeers) {
    auto s = make();
    // get_bound_addr gives the port the OS picked for local port 0.
    const auto target = s->get_bound_addr();
    asio::io_context context;
    // Two sockets on OS-chosen ports give two distinct senders to tell apart.
    asio::ip::udp::socket a(context, loopback(0));
    asio::ip::udp::socket b(context, loopback(0));
    a.send_to(asio::buffer(std::string("from a")), target);
    b.send_to(asio::buffer(std::string("from b")), target);
    ASSERT_TRUE(wait_until([&] { return s->count() == 2; }, 5000));
    for (auto& item : s->received()) {
        EXPECT_EQ(item.second, item.first == "from a" ? a.local_endpoint() : b.local_endpoint());
    }
}

TEST_F(Udp, AZeroLengthDatagramIsNoMessage) {
    auto s = make();
    asio::io_context context;
    asio::ip::udp::socket a(context, loopback(0));
    // The empty datagram goes first; had it produced a message, front() would hold an empty string
    // instead of "after".
    a.send_to(asio::buffer("", 0), s->get_bound_addr());
    a.send_to(asio::buffer(std::string("after")), s->get_bound_addr());
    ASSERT_TRUE(wait_until([&] { return s->count() >= 1; }, 5000));
    EXPECT_EQ(s->received().front().first, "after");
}

// With the send queue at its limit send_msg refuses unless overflow is
// allowed; everything queued is sent once the strand is free again.
TEST_F(Udp, FullSendQueueRefusesUnlessOverflowIsAllowed) {
    auto receiver = make();
    auto s = make();
    s->set_max_msg_num(2);
    std::promise<void> release;
    std::promise<void> holding;
    auto released = release.get_future().share();
    // Blocks the session's strand until release is set, so the sends below can only queue.
    asio::post(s->get_io_strand(), [&holding, released]() {
        holding.set_value();
        released.wait();
    });
    // Waits until the blocker really occupies the strand before anything is queued.
    holding.get_future().wait();
    const auto to = receiver->get_bound_addr();
    EXPECT_TRUE(s->send_msg(to, "1", 1, false));
    EXPECT_TRUE(s->send_msg(to, "2", 1, false));
    // With max_msg_num 2 the third send is refused, and the fourth is accepted only because
    // overflow is allowed, leaving three queued.
    EXPECT_FALSE(s->send_msg(to, "3", 1, false));
    EXPECT_TRUE(s->send_msg(to, "4", 1, true));
    EXPECT_EQ(s->send_queue_size(), 3u);
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return receiver->count() == 3; }, 5000));
    std::string order;
    for (auto& item : receiver->received()) {
        order += item.first;
    }
    // Message 3 never entered the queue; the rest keep their queued order.
    EXPECT_EQ(order, "124");
}

// An ICMP port-unreachable report surfaces as ECONNREFUSED on a receive; the
// receive is armed again, so later datagrams still arrive.
TEST_F(Udp, RefusedPortReportDoesNotEndReceiving) {
    auto s = make();
    int on = 1;
    // IP_RECVERR makes the kernel report ICMP errors on this socket, so the pending receive fails
    // with the refusal.
    ASSERT_EQ(::setsockopt(s->get_socket().native_handle(), SOL_IP, IP_RECVERR, &on, sizeof(on)), 0);
    // Nobody listens on a freshly found free port, so this datagram draws a port-unreachable
    // report.
    ASSERT_TRUE(s->send_msg(loopback(free_udp_port()), "anyone?", 7, false));
    ASSERT_TRUE(m_log->wait_for("recv msg error (111", 5000));
    asio::io_context context;
    asio::ip::udp::socket a(context, loopback(0));
    a.send_to(asio::buffer(std::string("still here")), s->get_bound_addr());
    ASSERT_TRUE(wait_until([&] { return s->count() == 1; }, 5000));
    EXPECT_EQ(s->received().front().first, "still here");
}

TEST_F(Udp, SetAddrTakesNumericAddressesOnly) {
    struct Case {
        std::string ip;
        bool ok;
        std::string expected;
    };
    // An empty ip yields the IPv4 any-address and an IPv6 literal is accepted; a host name is
    // rejected because it is not numeric.
    const Case cases[] = {
        {"", true, "0.0.0.0:7"}, {"127.0.0.1", true, "127.0.0.1:7"}, {"::1", true, "::1:7"}, {"localhost", false, ""}};
    for (const auto& c : cases) {
        udp_endpoint ep;
        EXPECT_EQ(recording_udp::set_addr(ep, 7, c.ip), c.ok) << c.ip;
        if (c.ok) {
            EXPECT_EQ(recording_udp::endpoint_to_string(ep), c.expected);
        }
    }
    EXPECT_TRUE(m_log->contains("invalid IP address localhost."));
}

TEST_F(Udp, BindingAnAlreadyBoundSocketCountsAsBound) {
    const unsigned short port = free_udp_port();
    auto s = make(port, false);
    // The socket is opened and bound before start, so start must treat the existing bind as
    // success.
    s->get_socket().open(asio::ip::udp::v4());
    s->get_socket().bind(loopback(port));
    EXPECT_TRUE(s->start());
    EXPECT_TRUE(s->is_ready());

    auto clash = make(port, false);
    asio::io_context context;
    asio::ip::udp::socket holder(context, loopback(0));
    // holder keeps that port bound, so clash cannot bind it and must end up not ready.
    clash->set_local_addr(holder.local_endpoint().port(), "127.0.0.1");
    EXPECT_FALSE(clash->start());
    EXPECT_FALSE(clash->is_ready());
    EXPECT_TRUE(m_log->contains("cannot bind socket: "));
}

TEST_F(Udp, SafeSendOnASessionThatIsNotReadyFails) {
    auto s = make(0, false);
    // The session was never started, so it is not ready; safe_send_msg fails and logs the reason
    // with zero messages queued.
    EXPECT_FALSE(s->safe_send_msg(loopback(9), "x", 1, false, 1000));
    EXPECT_TRUE(m_log->contains("safe_send_msg error: is_not_ready, msg_num:(0)"));
}

// Stopping the service closes every pooled session on its strand.
TEST_F(Udp, ServiceStopShutsEverySessionDown) {
    using manager_type = udp::multi_service_base<recording_udp, session_pool<recording_udp>, i_matrix>;
    // A pump of its own, so stopping it leaves the fixture's pump and sessions alone.
    auto pump = std::make_shared<service_pump>(1, true);
    auto manager = std::make_shared<manager_type>(pump);
    std::vector<std::shared_ptr<recording_udp>> made;
    for (int i = 0; i < 2; ++i) {
        auto s = manager->create_object(static_cast<i_matrix&>(*manager));
        s->set_local_addr(0, "127.0.0.1");
        ASSERT_TRUE(manager->add_object(s));
        made.push_back(s);
    }
    // Both sessions are added before the pump starts and must become ready once it runs.
    ASSERT_TRUE(pump->start());
    EXPECT_TRUE(wait_until([&] { return made[0]->is_ready() && made[1]->is_ready(); }, 5000));
    pump->stop();
    // Exactly one shutdown log line is expected for each of the two pooled sessions.
    EXPECT_EQ(m_log->count("been shutting down."), 2u);
}

}  // namespace
