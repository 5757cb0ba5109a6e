/*
 * Tests of the rpc client sessions over TCP, Unix sockets and WebSocket, run against helper peer
 * processes that echo, stay silent, never read, close or reset. Each test makes a manager on the
 * fixture's pump, hooks its callbacks to an rpc_events record with record_client, adds sockets by
 * endpoint and waits on that record with time limits. Session ids come from the manager's pool,
 * counting from 1, and several tests find sessions by those numbers. The cases cover framing,
 * heartbeat, delayed close, the send-queue limit, reconnect, refused connects, address checks and
 * peers that reset right after connecting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/base/stream_packer.h"
#include "net/base/stream_unpacker.h"
#include "rpc/transports/tcp/rpc_client_session.h"
#include "transport_test_support.h"

namespace {

using namespace kel::rpc::test;
using kel::rpc::Endpoint;
using kel::rpc::rpc_client_session;
using kel::rpc::tcp::client::session_base;
using kel::rpc::tcp::client::session_manager;
using kel::rpc::tcp::client::session_unix;
using kel::rpc::tcp::client::session_unix_manager;
using steady = std::chrono::steady_clock;

// A manager that also counts frames without payload.
template <typename Manager, typename Session>
class idle_counting : public Manager {
public:
    using Manager::Manager;
    // Bumped on the pump's thread and read on the test thread, hence atomic.
    std::atomic<int> idles{0};
    // Counts header-only frames, which never appear in the received list.
    void on_idle(Session*) override { ++idles; }
};
using tcp_idle_manager = idle_counting<session_manager, session_base>;
using unix_idle_manager = idle_counting<session_unix_manager, session_unix>;

using RpcClientSessionTest = TransportTest;

TEST_F(RpcClientSessionTest, NewSessionsCarryTheRpcSettings) {
    EXPECT_EQ(kel::rpc::tcp::kHeartbeatInterval, 5);
    EXPECT_EQ(kel::rpc::tcp::kHeartbeatMaxAbsence, 3);
    EXPECT_EQ(kel::rpc::tcp::kHeartbeatUnitMs, 1000u);
    EXPECT_EQ(kel::rpc::tcp::kMaxMsgNum, 4096u);
    EXPECT_EQ(kel::rpc::tcp::kSendRetryMs, 5);

    auto& manager = make_manager<session_manager>();
    EXPECT_EQ(manager.get_heartbeat_unit(), 1000u);
    Endpoint ep = make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", 65000);
    // The pump is never started here, so the session stays unconnected; a true third argument
    // shows up as is_short().
    ASSERT_TRUE(manager.add_socket(ep, "ctx-7", true, 0, false));
    // The first session in a fresh pool gets id 1.
    auto session = manager.find(1);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->is_reconnect());
    EXPECT_EQ(session->get_max_msg_num(), 4096u);
    EXPECT_EQ(session->get_communication_type(), kel::rpc::kCommunicationTcp);
    EXPECT_EQ(session->get_ctx_id(), "ctx-7");
    EXPECT_TRUE(session->is_short());
    EXPECT_EQ(session->wrap_id(), 1u);
    EXPECT_EQ(session->get_endpoint().ip(), "127.0.0.1");
    EXPECT_EQ(session->get_endpoint().port(), 65000);
    // get_shared_ptr points at the same object, seen as rpc_client_session.
    EXPECT_EQ(session->get_shared_ptr().get(), static_cast<rpc_client_session*>(session.get()));

    // Not connected yet: nothing is queued.
    EXPECT_FALSE(session->send_packet(std::string("early")));
    EXPECT_TRUE(log->contains("safe_send_msg error: is_not_ready"));

    auto& unix_manager = make_manager<session_unix_manager>();
    // For a Unix socket the endpoint's ip carries the socket path and its port is 0.
    ASSERT_TRUE(unix_manager.add_socket(make_endpoint(kel::rpc::kCommunicationUds, "/tmp/none.sock", 0), "", false,
                                        500, false));
    auto unix_session = unix_manager.find(1);
    ASSERT_TRUE(unix_session);
    EXPECT_EQ(unix_session->get_communication_type(), kel::rpc::kCommunicationUds);
    EXPECT_EQ(unix_session->get_endpoint().port(), 0);
    EXPECT_EQ(unix_session->get_endpoint().ip(), "/tmp/none.sock");
}

// The echo round trip and the connection's properties, for one kind.
template <typename Manager>
void check_echo(Manager& manager, rpc_events& events, kel::net::service_pump& pump, const Endpoint& ep) {
    // The pump starts only after add_socket, so the connect happens once it runs; replies must
    // come back in send order with the frame header removed.
    record_client(manager, events);
    ASSERT_TRUE(manager.add_socket(ep, "ctx", false, 3000, false));
    pump.start();
    ASSERT_TRUE(events.wait_connects(1));
    auto session = manager.find(events.connect_list()[0]);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->send_packet(buffer_of("hello")));
    EXPECT_TRUE(session->send_packet(std::string("world")));
    // A body of 70000 bytes, more than 65535, with a buffer and a string sent before it.
    EXPECT_TRUE(session->send_packet(std::string(70000, 'z')));
    ASSERT_TRUE(events.wait_received(3));
    EXPECT_EQ(events.received_list()[0], "hello");
    EXPECT_EQ(events.received_list()[1], "world");
    EXPECT_EQ(events.received_list()[2], std::string(70000, 'z'));
    EXPECT_EQ(session->get_endpoint().ip(), ep.ip());
    EXPECT_EQ(session->get_endpoint().port(), ep.port());

    // A zero delay closes at once; the connection must not have been reported as failed.
    session->wrap_disconnect(0, false);
    ASSERT_TRUE(events.wait_disconnects(1));
    EXPECT_EQ(events.count_fails(), 0u);
}

TEST_F(RpcClientSessionTest, TcpSessionEchoesFramesWithTheHeaderStripped) {
    framed_peer peer("echo");
    auto& manager = make_manager<session_manager>();
    check_echo(manager, new_events(), *pump, make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", peer.port()));
}

TEST_F(RpcClientSessionTest, UnixSessionEchoesFramesWithTheHeaderStripped) {
    const std::string path = temp_socket_path("rpc-echo");
    framed_peer peer("echo", {}, path);
    auto& manager = make_manager<session_unix_manager>();
    check_echo(manager, new_events(), *pump, make_endpoint(kel::rpc::kCommunicationUds, path, 0));
}

// Frames that arrive together or byte by byte reach the owner one by one, in
// order; a frame of only a header goes to on_idle.
TEST_F(RpcClientSessionTest, FramesReachTheOwnerInOrderAndEmptyFramesAreIdle) {
    const std::string frames = kel::net::test::to_hex(frame_of("a") + frame_of("") + frame_of("bc") + frame_of("d"));
    for (const char* mode : {"merged", "split"}) {
        SCOPED_TRACE(mode);
        framed_peer peer(mode, {"--frames", frames});
        // Each mode gets its own manager and events; the pump started in the first pass is reused
        // in the second, hence the is_started check.
        auto& manager = make_manager<tcp_idle_manager>();
        rpc_events& events = new_events();
        record_client(manager, events);
        if (!pump->is_started()) {
            pump->start();
        }
        ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", peer.port()), "",
                                       false, 0, false));
        ASSERT_TRUE(events.wait_received(3));
        // The empty frame is not in this list; idles counts it instead, exactly once.
        EXPECT_EQ(events.received_list(), (std::vector<std::string>{"a", "bc", "d"}));
        EXPECT_TRUE(wait_until([&] { return manager.idles.load() == 1; }, 2000));
        manager.find(events.connect_list()[0])->wrap_disconnect(0, false);
        ASSERT_TRUE(events.wait_disconnects(1));
    }
}

TEST_F(RpcClientSessionTest, HeartbeatKeepsAQuietLinkAndDropsASilentPeer) {
    framed_peer echo("echo");
    framed_peer silent("silent");
    auto& manager = make_manager<tcp_idle_manager>();
    manager.set_heartbeat_unit(20);  // one interval: 100 ms
    rpc_events& events = new_events();
    record_client(manager, events);
    pump->start();

    ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", echo.port()), "", false,
                                   0, false));
    ASSERT_TRUE(events.wait_connects(1));
    // The client's heartbeats (header-only frames) come back from the echo
    // peer and keep the link alive far beyond three intervals.
    EXPECT_TRUE(wait_until([&] { return manager.idles.load() >= 4; }, 3000));
    EXPECT_EQ(events.count_disconnects(), 0u);

    ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", silent.port()), "", false,
                                   0, false));
    ASSERT_TRUE(events.wait_connects(2));
    // The silent peer never echoes the heartbeats, so after kHeartbeatMaxAbsence (3) intervals of
    // 100 ms without data the session is dropped; 5000 ms leaves room for that.
    ASSERT_TRUE(events.wait_disconnects(1, 5000));
    // Only the second session, the silent one, is dropped; the echo link stays up.
    EXPECT_EQ(events.disconnects[0], events.connect_list()[1]);
    EXPECT_TRUE(log->contains("broke unexpectedly."));
}

TEST_F(RpcClientSessionTest, StoppedHeartbeatNeverDropsASilentPeer) {
    framed_peer silent("silent");
    auto& manager = make_manager<session_manager>();
    manager.set_heartbeat_unit(20);
    rpc_events& events = new_events();
    // The heartbeat is stopped from the connect hook, so 600 ms, six intervals and twice the
    // absence limit, pass without a drop.
    record_client(manager, events, [](rpc_client_session* s) { s->wrap_stop_heartbeat(); });
    pump->start();
    ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", silent.port()), "", false,
                                   0, false));
    ASSERT_TRUE(events.wait_connects(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(events.count_disconnects(), 0u);
}

TEST_F(RpcClientSessionTest, DelayedCloseWaitsForTheSendQueueUpToTheDelay) {
    framed_peer echo("echo");
    framed_peer sink("sink", {"--rcvbuf", "4096"});
    auto& manager = make_manager<session_manager>();
    rpc_events& events = new_events();
    record_client(manager, events);
    pump->start();

    // Nothing queued: closes at the first poll.
    ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", echo.port()), "", false,
                                   0, false));
    ASSERT_TRUE(events.wait_connects(1));
    auto begin = steady::now();
    // The 1000 ms delay is only an upper bound; with an empty queue the close must come within 800
    // ms.
    manager.find(events.connect_list()[0])->wrap_disconnect(1000, false);
    ASSERT_TRUE(events.wait_disconnects(1));
    EXPECT_LT(steady::now() - begin, std::chrono::milliseconds(800));
    EXPECT_TRUE(log->contains("try been shut down."));

    // A peer that never reads: the queue cannot drain, the delay ends it.
    ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", sink.port()), "", false,
                                   0, false));
    ASSERT_TRUE(events.wait_connects(2));
    auto session = manager.find(events.connect_list()[1]);
    // 64 messages of 256 KiB, 16 MiB in all, against a peer with a 4096-byte receive buffer that
    // never reads, so the queue is still full when the close starts.
    const std::string big(256 * 1024, 'q');
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(session->send_packet(big));
    }
    begin = steady::now();
    session->wrap_disconnect(300, false);
    ASSERT_TRUE(events.wait_disconnects(2));
    // The close must wait close to the full 300 ms delay; 250 ms leaves room for timer slack.
    EXPECT_GE(steady::now() - begin, std::chrono::milliseconds(250));
}

// An unpacker that keeps the rest of a read-to-close body.
class tail_unpacker : public kel::net::unpacker {
public:
    // Gives "rest" once and false after that, so the session delivers it a single time when the
    // stream ends.
    bool get_remaining_content(std::string& out) override {
        if (m_given) {
            return false;
        }
        m_given = true;
        out = "rest";
        return true;
    }

private:
    bool m_given = false;
};

// The eof peer sends one frame and closes; the replaced disconnect callback records how many
// messages had arrived, which must already include "rest".
TEST_F(RpcClientSessionTest, RemainingContentReachesTheOwnerBeforeTheDisconnect) {
    framed_peer peer("eof", {"--frames", kel::net::test::to_hex(frame_of("bye"))});
    auto& manager = make_manager<session_manager>();
    rpc_events& events = new_events();
    std::atomic<std::size_t> received_at_disconnect{0};
    record_client(manager, events, [](rpc_client_session* s) {
        EXPECT_TRUE(kel::rpc::tcp::client::set_packer_pair(s, std::make_shared<kel::net::packer>(),
                                                           std::make_shared<tail_unpacker>()));
    });
    // Replaces the callback set by record_client, so the disconnect is recorded here by hand.
    manager.m_disconnect_callback = [&](rpc_client_session* s) {
        received_at_disconnect = events.count_received();
        events.update([s](rpc_events& e) { e.disconnects.push_back(s->wrap_id()); });
    };
    pump->start();
    ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", peer.port()), "", false,
                                   0, false));
    ASSERT_TRUE(events.wait_disconnects(1));
    EXPECT_EQ(events.received_list(), (std::vector<std::string>{"bye", "rest"}));
    EXPECT_EQ(received_at_disconnect.load(), 2u);
}

// A codec may put its own packer pair on the default-frame kinds only.
TEST_F(RpcClientSessionTest, PackerPairIsReplaceableOnDefaultFrameSessionsOnly) {
    framed_peer peer("echo");
    auto& manager = make_manager<session_manager>();
    rpc_events& events = new_events();
    record_client(manager, events, [](rpc_client_session* s) {
        // A TCP session starts with an unpacker.
        EXPECT_TRUE(kel::rpc::tcp::client::get_unpacker(s));
        // Raw bytes both ways: the peer's echo comes back as the frame we sent.
        EXPECT_TRUE(kel::rpc::tcp::client::set_packer_pair(s, std::make_shared<kel::net::stream_packer>(),
                                                           std::make_shared<kel::net::stream_unpacker>()));
    });
    pump->start();
    ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", peer.port()), "", false,
                                   0, false));
    ASSERT_TRUE(events.wait_connects(1));
    // With raw stream packers the bytes of frame_of("raw") go out as they are and the echo comes
    // back as the same bytes, possibly split over several receives, hence the joining below.
    ASSERT_TRUE(manager.find(events.connect_list()[0])->send_packet(frame_of("raw")));
    ASSERT_TRUE(events.wait([](rpc_events& e) {
        std::string all;
        for (auto& r : e.received) {
            all += r;
        }
        return all == frame_of("raw");
    }));

    // This session only serves to check the accessors: it has no unpacker to get and refuses a new
    // pair, and a null session is refused too.
    auto& ws_manager = make_manager<kel::rpc::tcp::client::session_ws_manager>();
    ASSERT_TRUE(ws_manager.add_socket(make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", 1), "", false, 0, false));
    rpc_client_session* ws = ws_manager.find(1).get();
    EXPECT_FALSE(kel::rpc::tcp::client::get_unpacker(ws));
    EXPECT_FALSE(kel::rpc::tcp::client::set_packer_pair(ws, nullptr, nullptr));
    EXPECT_FALSE(kel::rpc::tcp::client::set_packer_pair(nullptr, nullptr, nullptr));
}

// With the queue at its limit the sender retries every 5 ms and forces the
// message in at the 100th retry.
TEST_F(RpcClientSessionTest, FullSendQueueBlocksTheSenderThenForcesTheMessageIn) {
    framed_peer sink("sink", {"--rcvbuf", "4096"});
    auto& manager = make_manager<session_manager>();
    rpc_events& events = new_events();
    record_client(manager, events);
    pump->start();
    ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", sink.port()), "", false,
                                   0, false));
    ASSERT_TRUE(events.wait_connects(1));
    auto session = manager.find(events.connect_list()[0]);
    // A write that cannot finish keeps the following messages queued.
    ASSERT_TRUE(session->send_packet(std::string(32 * 1024 * 1024, 'b')));
    // Waits until the 32 MiB write is in flight and the queue is empty, so the 4096 messages below
    // are all still queued.
    ASSERT_TRUE(wait_until([&] { return session->is_sending() && session->send_queue_size() == 0; }, 5000));
    for (std::size_t i = 0; i < kel::rpc::tcp::kMaxMsgNum; ++i) {
        ASSERT_TRUE(session->send_packet(std::string("q")));
    }
    EXPECT_EQ(session->send_queue_size(), 4096u);
    const auto begin = std::chrono::steady_clock::now();
    // The 4097th message: at kSendRetryMs (5 ms) per retry, 100 retries take about 500 ms; the
    // test asks for at least 400 ms to allow slack.
    EXPECT_TRUE(session->send_packet(std::string("over the limit")));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(400));
    // The forced message goes in above the limit: 4096 + 1.
    EXPECT_EQ(session->send_queue_size(), 4097u);
    EXPECT_TRUE(log->contains("safe_send_msg error: more than (100) retries"));
}

// The eof peer closes after one frame; with reconnect open the same session id connects again, and
// the disconnect in between carries that id.
TEST_F(RpcClientSessionTest, OpenReconnectConnectsTheSameSessionAgainAfterThePeerCloses) {
    framed_peer peer("eof", {"--frames", kel::net::test::to_hex(frame_of("bye"))});
    auto& manager = make_manager<session_manager>();
    rpc_events& events = new_events();
    record_client(manager, events, [](rpc_client_session* s) { s->wrap_open_reconnect(); });
    pump->start();
    ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", peer.port()), "", false,
                                   0, false));
    ASSERT_TRUE(events.wait_connects(2));
    ASSERT_GE(events.count_disconnects(), 1u);
    EXPECT_EQ(events.connect_list()[0], events.connect_list()[1]);
    EXPECT_EQ(events.disconnects[0], events.connect_list()[0]);
    EXPECT_EQ(events.count_fails(), 0u);
    // del_socket ends the cycle for good.
    EXPECT_TRUE(manager.del_socket(events.connect_list()[0]));
    // A second del_socket on the same id finds nothing and returns false.
    EXPECT_FALSE(manager.del_socket(events.connect_list()[0]));
}

TEST_F(RpcClientSessionTest, RefusedConnectReportsFailureAndLeavesThePool) {
    // A port with no listener, so the connect is refused.
    const unsigned short port = free_tcp_port();
    auto& manager = make_manager<session_manager>();
    rpc_events& events = new_events();
    record_client(manager, events);
    pump->start();
    ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", port), "", false, 1000,
                                   false));
    ASSERT_TRUE(events.wait_fails(1));
    EXPECT_TRUE(wait_until([&] { return manager.size() == 0; }, 2000));
    EXPECT_TRUE(log->contains("on_connect_fail cannot create socket"));
    // The short wait shows that no late connect or disconnect follows the failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(events.count_connects(), 0u);
    EXPECT_EQ(events.count_disconnects(), 0u);
    // The id of a session whose failure was reported is gone.
    EXPECT_FALSE(manager.del_socket(events.fails[0]));
}

// An ip that is not an address literal never becomes a session, so nothing
// connects to a default or earlier address.
TEST_F(RpcClientSessionTest, AddSocketRefusesAnIpThatIsNotALiteralAddress) {
    auto& manager = make_manager<session_manager>();
    pump->start();
    // A host name, an empty string, a dotted quad with a fifth part and a text with two double
    // colons.
    for (const char* ip : {"localhost", "", "127.0.0.1.5", "::1::2"}) {
        SCOPED_TRACE(ip);
        EXPECT_FALSE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationTcp, ip, 8080), "", false, 0, false));
    }
    EXPECT_EQ(manager.size(), 0u);
    EXPECT_TRUE(log->contains("invalid IP address localhost."));
}

TEST_F(RpcClientSessionTest, SessionsAddedBeforeThePumpStartsConnectWhenItStarts) {
    framed_peer peer("echo");
    auto& manager = make_manager<session_manager>();
    rpc_events& events = new_events();
    record_client(manager, events);
    const Endpoint ep = make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", peer.port());
    ASSERT_TRUE(manager.add_socket(ep, "", false, 0, false));
    ASSERT_TRUE(manager.add_socket(ep, "", false, 0, true));
    // Consecutive ids (the pool counts from 1; 0 means no session).
    EXPECT_TRUE(manager.find(1));
    EXPECT_TRUE(manager.find(2));
    // Nothing connects while the pump is stopped; both sessions connect once it starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(events.count_connects(), 0u);
    pump->start();
    ASSERT_TRUE(events.wait_connects(2));
}

TEST_F(RpcClientSessionTest, AManagerWithoutAReceiveCallbackDropsMessages) {
    framed_peer peer("echo");
    auto& manager = make_manager<session_manager>();
    rpc_events& events = new_events();
    record_client(manager, events);
    // Cleared after record_client; the session still reads, as recv_message_sum counting the ten
    // echoes shows, and the link stays up.
    manager.m_receive_callback = nullptr;
    pump->start();
    ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", peer.port()), "", false,
                                   0, false));
    ASSERT_TRUE(events.wait_connects(1));
    auto session = manager.find(events.connect_list()[0]);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(session->send_packet(std::string("x")));
    }
    EXPECT_TRUE(wait_until([&] { return session->get_statistic().recv_message_sum >= 10; }, 3000));
    EXPECT_EQ(events.count_disconnects(), 0u);
}

// Peers that reset right after the connect leave the I/O thread running: a
// later connection on the same single-thread pump still works.
template <typename Manager>
void check_resets(Manager& manager, rpc_events& events, kel::net::service_pump& pump, unsigned short reset_port,
                  unsigned short echo_port, kel::rpc::ProtocolType protocol) {
    // The 20 connects to the resetting peer take ids 1 to 20; each ends in a fail or a disconnect
    // and leaves the pool, so the echo session added next gets id 21.
    record_client(manager, events);
    pump.start();
    Endpoint reset_ep = make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", reset_port);
    reset_ep.set_protocol(protocol);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(manager.add_socket(reset_ep, "", false, 0, true));
    }
    EXPECT_TRUE(wait_until(
        [&] { return events.count_fails() + events.count_disconnects() >= 20 && manager.size() == 0; }, 10000));
    Endpoint echo_ep = make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", echo_port);
    echo_ep.set_protocol(protocol);
    ASSERT_TRUE(manager.add_socket(echo_ep, "", false, 0, false));
    // Id of the 21st session added to this fresh manager.
    const uint64_t id = 21;
    ASSERT_TRUE(events.wait([id](rpc_events& e) {
        return std::find(e.connects.begin(), e.connects.end(), id) != e.connects.end();
    }));
    ASSERT_TRUE(manager.find(id)->send_packet(std::string("still here")));
    ASSERT_TRUE(events.wait_received(1));
    EXPECT_EQ(events.received_list().back(), "still here");
}

TEST_F(RpcClientSessionTest, PeersResettingRightAfterConnectDoNotStopTheIoThread) {
    // A single I/O thread: if the resets stopped it, the echo session would never be served.
    pump = make_pump(1);
    kel::net::test::ready_peer resetter(
        {KEL_PEER_PYTHON, transport_peer_dir() + "/tcp_peer.py", "--serve", "--mode", "reset"});
    framed_peer echo("echo");
    check_resets(make_manager<session_manager>(), new_events(), *pump, resetter.port(), echo.port(),
                 kel::rpc::kProtocolDefault);
    EXPECT_FALSE(log->contains("service_pump on_error"));
    EXPECT_FALSE(log->contains("service thread failed"));
}

TEST_F(RpcClientSessionTest, PeersResettingRightAfterConnectDoNotStopTheIoThreadOfWebSocketSessions) {
    pump = make_pump(1);
    kel::net::test::ready_peer resetter(
        {KEL_PEER_PYTHON, transport_peer_dir() + "/tcp_peer.py", "--serve", "--mode", "reset"});
    // The echo session speaks WebSocket, and kProtocolWs is set on both the reset and the echo
    // endpoints.
    kel::net::test::ready_peer ws_echo({KEL_PEER_PYTHON, transport_peer_dir() + "/ws_peer.py", "--serve"});
    check_resets(make_manager<kel::rpc::tcp::client::session_ws_manager>(), new_events(), *pump, resetter.port(),
                 ws_echo.port(), kel::rpc::kProtocolWs);
    EXPECT_FALSE(log->contains("service_pump on_error"));
    EXPECT_FALSE(log->contains("service thread failed"));
}

}  // namespace
