/*
 * Exercises the server-side TCP and Unix-domain session managers end to end over loopback. Each
 * test builds a manager through the TransportTest fixture, routes its callbacks into an rpc_events
 * recorder with record_server, calls set_server_addr and any access settings before start, and
 * then drives it from outside processes (socat, nc, a Python peer). Traffic uses the 4-byte
 * length-prefixed frames made by frame_of. Results are checked through the recorded events, the
 * bytes the client process read, and lines in the fixture's captured log. Covered: echo, empty
 * frames reported as idle, delayed close, heartbeat, IP admission, stale Unix socket files, bind
 * conflicts, frame callbacks, maximum frame length and resets on a single I/O thread.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpc/transports/tcp/rpc_server_session.h"
#include "transport_test_support.h"

namespace {

using namespace kel::rpc::test;
using kel::rpc::rpc_server_session;
using kel::rpc::tcp::server::session_base;
using kel::rpc::tcp::server::session_manager;
using kel::rpc::tcp::server::session_unix;
using kel::rpc::tcp::server::session_unix_manager;
using steady = std::chrono::steady_clock;
using RpcServerSessionTest = TransportTest;

// A manager that counts empty frames and lets the test reach the admission
// check directly.
class open_manager : public session_manager {
public:
    using session_manager::session_manager;
    // Atomic because on_idle runs on the I/O thread while the test polls the count from its own
    // thread through wait_until.
    std::atomic<int> idles{0};
    // Called once per empty frame; tests that send exactly one header-only frame expect the count
    // to reach exactly 1.
    void on_idle(session_base*) override { ++idles; }
    using session_manager::create_session;
    using session_manager::on_accept;
};

// Echoes every payload back on the same session.
void echo(rpc_server_session* s, const std::string& payload) { s->send_packet(payload); }

std::vector<std::string> socat_tcp(const std::string& ip, unsigned short port) {
    const std::string target = ip.find(':') == std::string::npos
                                   ? "TCP4:" + ip + ":" + std::to_string(port)
                                   : "TCP6:[" + ip + "]:" + std::to_string(port);
    // "-t 0.2" makes socat wait 0.2 s after one direction reaches EOF before closing, so replies
    // already on the way still reach the output.
    return {"socat", "-t", "0.2", "-", target};
}

// Sends ping, an empty frame and x in one write. Only the two non-empty payloads reach the payload
// callback and are echoed. The empty frame becomes one on_idle call but still counts toward the
// session's received-message total.
TEST_F(RpcServerSessionTest, EchoesFramesForSocatAndReportsEmptyFramesAsIdle) {
    auto& manager = make_manager<open_manager>();
    rpc_events& events = new_events();
    // Holds a shared_ptr to the first session so it can still be queried after the peer has
    // disconnected.
    std::shared_ptr<rpc_server_session> kept;
    record_server(manager, events, [&](rpc_server_session* s, const std::string& payload) {
        if (!kept) {
            kept = s->get_shared_ptr();
        }
        echo(s, payload);
    });
    // Port 0 lets the system pick a free port; get_listen_port reads back the one it chose.
    ASSERT_TRUE(manager.set_server_addr(0, "127.0.0.1"));
    start(manager);
    const unsigned short port = manager.get_listen_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(log->contains("listen success, port: " + std::to_string(port)));
    // Address reuse is off by default, which the bind-conflict test depends on.
    EXPECT_FALSE(manager.is_reuse_address());

    duplex_process socat(socat_tcp("127.0.0.1", port));
    ASSERT_TRUE(events.wait_connects(1));
    // All three frames go in a single write, so the server has to split them out of one byte
    // stream.
    ASSERT_TRUE(socat.write(frame_of("ping") + frame_of("") + frame_of("x")));
    // Waits for 2, not 3, because the empty frame never reaches the payload callback.
    ASSERT_TRUE(events.wait_received(2));
    EXPECT_EQ(events.received_list(), (std::vector<std::string>{"ping", "x"}));
    EXPECT_TRUE(wait_until([&] { return manager.idles.load() == 1; }, 2000));
    const std::string expected = frame_of("ping") + frame_of("x");
    ASSERT_TRUE(socat.wait_bytes(0, expected.size(), 5000));
    EXPECT_EQ(socat.output(), expected);

    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->get_communication_type(), kel::rpc::kCommunicationTcp);
    std::string ip;
    int peer_port = 0;
    EXPECT_TRUE(kept->get_endpoint(ip, peer_port));
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_GT(peer_port, 0);
    const auto stat = kept->get_session_statistic();
    // 3 counts the empty frame as well, unlike the payload callback's 2.
    EXPECT_EQ(stat.recv_message_sum, 3u);
    EXPECT_EQ(stat.send_queue_size, 0u);
    // Sends 4 raw bytes outside the payload callback; they still go out as one framed message.
    EXPECT_TRUE(kept->safe_send_pack("late", 4));
    // 8 bytes past the earlier echoes: 4 length bytes plus the 4 bytes of "late".
    ASSERT_TRUE(socat.wait_bytes(expected.size(), 8, 5000));
    EXPECT_EQ(socat.output().substr(expected.size()), frame_of("late"));

    // The peer goes: on_disconnect, and the address stays what it was.
    socat.close_stdin();
    // The sentinels "unchanged" and 7 show that after the disconnect get_endpoint still returns
    // true but leaves both outputs untouched.
    ASSERT_TRUE(events.wait_disconnects(1));
    std::string kept_ip = "unchanged";
    int kept_port = 7;
    EXPECT_TRUE(kept->get_endpoint(kept_ip, kept_port));
    EXPECT_EQ(kept_ip, "unchanged");
    EXPECT_EQ(kept_port, 7);
}

// The callback queues a header-only frame and a reply, then asks for a disconnect with 1000. The
// disconnect must arrive in under 800 ms, so the close follows as soon as the queue is written
// rather than waiting out the full delay. The peer still reads both frames before EOF.
TEST_F(RpcServerSessionTest, DelayedCloseLetsTheReplyOutFirst) {
    auto& manager = make_manager<session_manager>();
    rpc_events& events = new_events();
    record_server(manager, events, [](rpc_server_session* s, const std::string& payload) {
        s->send_packet(kel::util::Buffer());  // an empty payload: a header-only frame
        s->send_packet(buffer_of("re:" + payload));
        s->wrap_disconnect(1000);
    });
    ASSERT_TRUE(manager.set_server_addr(0, "127.0.0.1"));
    start(manager);
    duplex_process socat(socat_tcp("127.0.0.1", manager.get_listen_port()));
    ASSERT_TRUE(socat.write(frame_of("q")));
    const auto begin = steady::now();
    ASSERT_TRUE(events.wait_disconnects(1));
    EXPECT_LT(steady::now() - begin, std::chrono::milliseconds(800));
    EXPECT_TRUE(socat.wait_eof(5000));
    EXPECT_EQ(socat.output(), frame_of("") + frame_of("re:q"));
    EXPECT_TRUE(log->contains("try been shut down."));
}

// Runs twice with a silent client. With the heartbeat running, the server sends header-only frames
// and then drops the client. With it stopped, the client stays connected and receives nothing.
TEST_F(RpcServerSessionTest, HeartbeatDropsASilentClientUnlessStopped) {
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "heartbeat stopped" : "heartbeat running");
        auto& manager = make_manager<session_manager>();
        manager.set_heartbeat_unit(20);  // one interval: 100 ms
        rpc_events& events = new_events();
        record_server(manager, events);
        if (stop) {
            // Replacing m_connect_callback discards the one set by record_server, so this callback
            // must record the connect itself or wait_connects would never succeed.
            manager.m_connect_callback = [&events](rpc_server_session* s) {
                s->wrap_stop_heartbeat();
                events.update([s](rpc_events& e) { e.connects.push_back(s->wrap_id()); });
            };
        }
        ASSERT_TRUE(manager.set_server_addr(0, "127.0.0.1"));
        start(manager);
        // "nc -d" never reads its stdin, so the client sends no bytes at all.
        duplex_process nc({"nc", "-d", "127.0.0.1", std::to_string(manager.get_listen_port())});
        ASSERT_TRUE(events.wait_connects(1));
        if (stop) {
            // 600 ms is six 100 ms heartbeat intervals, which is enough for the running case to
            // have dropped the client.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            EXPECT_EQ(events.count_disconnects(), 0u);
            EXPECT_TRUE(nc.output().empty());
        } else {
            ASSERT_TRUE(events.wait_disconnects(1, 5000));
            EXPECT_TRUE(log->contains("broke unexpectedly."));
            // The server's heartbeats (header-only frames) went out meanwhile.
            EXPECT_TRUE(nc.wait_eof(5000));
            // The first 4 bytes the client read match a header-only frame, which is the heartbeat.
            EXPECT_EQ(nc.output().substr(0, 4), frame_of(""));
        }
    }
}

// One admission scenario: listener address, access mode (an int, so invalid modes can be tried),
// the addresses appended to the list, the client's source address, and whether it should be
// admitted.
struct admission_case {
    const char* listen_ip;
    int mode;
    std::set<std::string> listed;
    const char* client_ip;
    bool admitted;
};

// Allow and deny lists on IPv4, IPv6 and dual-stack listeners; nc connects.
TEST_F(RpcServerSessionTest, AdmissionByAllowAndDenyLists) {
    // kAccessIPNone ignores the list. Allow with an empty list refuses everyone. Deny with an
    // empty list admits everyone. An unknown mode (7) refuses. IPv6 spellings are compared after
    // canonicalisation, so "0:0:0:0:0:0:0:1" in a deny list blocks "::1".
    const std::vector<admission_case> cases = {
        {"127.0.0.1", kel::rpc::kAccessIPNone, {"10.1.1.1"}, "127.0.0.1", true},
        {"127.0.0.1", kel::rpc::kAccessIPAllow, {}, "127.0.0.1", false},
        {"127.0.0.1", kel::rpc::kAccessIPAllow, {"127.0.0.1"}, "127.0.0.1", true},
        {"127.0.0.1", kel::rpc::kAccessIPDeny, {}, "127.0.0.1", true},
        {"127.0.0.1", kel::rpc::kAccessIPDeny, {"127.0.0.1"}, "127.0.0.1", false},
        {"127.0.0.1", 7, {"127.0.0.1"}, "127.0.0.1", false},
        {"::1", kel::rpc::kAccessIPAllow, {"::1"}, "::1", true},
        {"::1", kel::rpc::kAccessIPAllow, {"127.0.0.1"}, "::1", false},
        {"::1", kel::rpc::kAccessIPDeny, {"::1"}, "::1", false},
        {"::1", kel::rpc::kAccessIPDeny, {"0:0:0:0:0:0:0:1"}, "::1", false},
        // An IPv4 client of a dual-stack listener is matched as plain IPv4.
        {"::", kel::rpc::kAccessIPAllow, {"127.0.0.1"}, "127.0.0.1", true},
        {"::", kel::rpc::kAccessIPAllow, {"::ffff:127.0.0.1"}, "127.0.0.1", true},
        {"::", kel::rpc::kAccessIPDeny, {"127.0.0.1"}, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listen_ip) + " mode " + std::to_string(c.mode) + " client " + c.client_ip);
        auto& manager = make_manager<session_manager>();
        rpc_events& events = new_events();
        record_server(manager, events);
        ASSERT_TRUE(manager.set_server_addr(0, c.listen_ip));
        manager.set_access_ip_mode(c.mode);
        for (const auto& ip : c.listed) {
            manager.append_access_ip(ip);
        }
        start(manager);
        // Cleared after start so the log checks only see this case's admission lines.
        log->clear();
        duplex_process nc({"nc", "-d", c.client_ip, std::to_string(manager.get_listen_port())});
        if (c.admitted) {
            EXPECT_TRUE(events.wait_connects(1));
            // The connection must still be open 100 ms later; a refused client would see EOF.
            EXPECT_FALSE(nc.wait_eof(100));
        } else {
            EXPECT_TRUE(nc.wait_eof(5000));
            EXPECT_TRUE(log->wait_for("connection not permitted", 2000));
            EXPECT_TRUE(log->contains("this ip.(" + kel::rpc::tcp::server::canonical_access_ip(c.client_ip) +
                                      ") in list, connection not permitted"));
            // A short pause lets any late connect or disconnect callback land before the counts
            // are checked for zero.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(events.count_connects(), 0u);
            EXPECT_EQ(events.count_disconnects(), 0u);
            // A refused connection never enters the manager's session set.
            EXPECT_EQ(manager.size(), 0u);
        }
        nc.stop();
    }
}

// With a mode set, a peer whose address cannot be read is refused.
TEST_F(RpcServerSessionTest, AdmissionFailsClosedForAnUnreadablePeerAddress) {
    // create_session returns a session with no peer, so get_endpoint fails. on_accept then admits
    // it only under kAccessIPNone; both Allow (even with a matching entry) and Deny refuse it.
    auto& manager = make_manager<open_manager>();
    ASSERT_TRUE(manager.set_server_addr(0, "127.0.0.1"));
    start(manager);
    auto unconnected = manager.create_session();
    ASSERT_TRUE(unconnected);
    std::string ip;
    int port = 0;
    EXPECT_FALSE(unconnected->get_endpoint(ip, port));

    manager.set_access_ip_mode(kel::rpc::kAccessIPNone);
    EXPECT_TRUE(manager.on_accept(unconnected));
    manager.set_access_ip_mode(kel::rpc::kAccessIPAllow);
    manager.append_access_ip("127.0.0.1");
    EXPECT_FALSE(manager.on_accept(unconnected));
    manager.set_access_ip_mode(kel::rpc::kAccessIPDeny);
    EXPECT_FALSE(manager.on_accept(unconnected));
}

// IPv4-mapped IPv6 addresses become dotted IPv4 whatever the case of "ffff". Long-form IPv6 is
// compressed. Text that does not parse as an address comes back unchanged.
TEST_F(RpcServerSessionTest, CanonicalAccessIpTexts) {
    using kel::rpc::tcp::server::canonical_access_ip;
    EXPECT_EQ(canonical_access_ip("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(canonical_access_ip("::ffff:127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(canonical_access_ip("::FFFF:10.0.0.2"), "10.0.0.2");
    EXPECT_EQ(canonical_access_ip("0:0:0:0:0:0:0:1"), "::1");
    EXPECT_EQ(canonical_access_ip("not an address"), "not an address");
}

// A socket file at `path` that nobody listens on any more.
void make_stale_socket(const std::string& path) {
    // Binding creates the socket file, and closing without unlink leaves that file on disk with no
    // listener behind it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most size-1 bytes into a zeroed struct, so the path stays NUL-terminated even if
    // it is too long.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
}

// Three paths: a stale socket file is removed and the listener starts; a regular file at the path
// blocks the bind and is kept; a socket with a live listener blocks the bind and keeps serving its
// owner.
TEST_F(RpcServerSessionTest, UnixListenerReplacesAStaleSocketFileOnly) {
    temp_dir dir;
    // A stale socket: removed, and the listener serves.
    {
        const std::string path = dir.file("stale.sock");
        make_stale_socket(path);
        auto& manager = make_manager<session_unix_manager>();
        rpc_events& events = new_events();
        record_server(manager, events, echo);
        manager.set_server_addr(path);
        // Unix-domain peers are admitted whatever the mode.
        manager.set_access_ip_mode(kel::rpc::kAccessIPAllow);
        start(manager);
        EXPECT_TRUE(manager.is_started());
        EXPECT_TRUE(log->contains("removed stale unix socket " + path));
        EXPECT_TRUE(log->contains("listen success."));
        duplex_process socat({"socat", "-t", "0.2", "-", "UNIX-CONNECT:" + path});
        ASSERT_TRUE(events.wait_connects(1));
        ASSERT_TRUE(socat.write(frame_of("over unix")));
        ASSERT_TRUE(socat.wait_bytes(0, frame_of("over unix").size(), 5000));
        EXPECT_EQ(socat.output(), frame_of("over unix"));
        std::string ip;
        int port = 0;
        auto session = manager.find(events.connect_list()[0]);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->get_communication_type(), kel::rpc::kCommunicationUds);
        // Unix-domain sessions have no IP endpoint, so get_endpoint fails.
        EXPECT_FALSE(session->get_endpoint(ip, port));
    }
    // A regular file is never removed: the bind fails.
    {
        const std::string path = dir.file("regular");
        // Writes a regular, non-socket file at the listen path.
        std::ofstream(path) << "data";
        auto& manager = make_manager<session_unix_manager>();
        manager.set_server_addr(path);
        start(manager);
        EXPECT_FALSE(manager.is_started());
        EXPECT_TRUE(log->contains("bind failed"));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The failed start left the file in place and still a regular file.
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    // A socket somebody listens on is left alone: the bind fails.
    {
        const std::string path = dir.file("live.sock");
        // A live echo peer already listening on the path.
        framed_peer peer("echo", {}, path);
        auto& manager = make_manager<session_unix_manager>();
        manager.set_server_addr(path);
        // Cleared so the "removed stale unix socket" check below only sees this start attempt.
        log->clear();
        start(manager);
        EXPECT_FALSE(manager.is_started());
        EXPECT_TRUE(log->contains("bind failed"));
        EXPECT_FALSE(log->contains("removed stale unix socket"));
        duplex_process socat({"socat", "-t", "0.2", "-", "UNIX-CONNECT:" + path});
        ASSERT_TRUE(socat.write(frame_of("still the peer")));
        // The existing listener still answers, so its socket file was not replaced.
        EXPECT_TRUE(socat.wait_bytes(0, frame_of("still the peer").size(), 5000));
    }
}

// Neither manager enables address reuse, so the second bind to the same address and port fails and
// the manager reports not started.
TEST_F(RpcServerSessionTest, SecondListenerOnTheSamePortFailsToBind) {
    auto& first = make_manager<session_manager>();
    ASSERT_TRUE(first.set_server_addr(0, "127.0.0.1"));
    start(first);
    auto& second = make_manager<session_manager>();
    ASSERT_TRUE(second.set_server_addr(first.get_listen_port(), "127.0.0.1"));
    start(second);
    EXPECT_FALSE(second.is_started());
    EXPECT_TRUE(log->contains("bind failed"));
}

// Whole frames go to the frame callback when one is set, which may take
// them: the payload starts after the 4 length bytes, a frame longer than the
// receive area comes whole, and empty frames are still idle.
TEST_F(RpcServerSessionTest, WholeFramesGoToTheFrameCallbackWhichMayTakeThem) {
    auto& manager = make_manager<open_manager>();
    rpc_events& events = new_events();
    record_server(manager, events);
    // The frame arrives whole, including its 4 length bytes, with offset 4 marking where the
    // payload starts. Moving the string out takes the frame; the recorded entry is "offset:frame".
    manager.m_receive_frame_callback = [&events](rpc_server_session* s, std::string& frame, std::size_t offset) {
        std::string taken = std::move(frame);
        const uint64_t id = s->wrap_id();
        events.update([&](rpc_events& e) {
            e.received.push_back(std::to_string(offset) + ":" + taken);
            e.received_ids.push_back(id);
        });
    };
    ASSERT_TRUE(manager.set_server_addr(0, "127.0.0.1"));
    start(manager);
    duplex_process socat(socat_tcp("127.0.0.1", manager.get_listen_port()));
    ASSERT_TRUE(events.wait_connects(1));
    const std::string big(300000, 'B');
    ASSERT_TRUE(socat.write(frame_of("ping") + frame_of("") + frame_of(big) + frame_of("x")));
    ASSERT_TRUE(events.wait_received(3));
    // Each entry carries the full frame with its header. The 300000-byte frame arrives as a single
    // callback, and the empty frame does not appear here.
    const std::vector<std::string> want = {"4:" + frame_of("ping"), "4:" + frame_of(big), "4:" + frame_of("x")};
    EXPECT_TRUE(events.received_list() == want);
    // The empty frame still goes to on_idle even though a frame callback is set.
    EXPECT_TRUE(wait_until([&] { return manager.idles.load() == 1; }, 2000));
}

// A per-session length limit of 16 passes "short" but makes the 100-byte frame unparsable. The
// server logs this and closes the connection after delivering only the first payload.
TEST_F(RpcServerSessionTest, OversizedFrameClosesTheConnection) {
    auto& manager = make_manager<session_manager>();
    rpc_events& events = new_events();
    record_server(manager, events);
    manager.m_connect_callback = [&events](rpc_server_session* s) {
        // Set in the connect callback, and the client writes only after the connect is recorded,
        // so the limit is in place before any frame from this peer is parsed.
        kel::rpc::tcp::server::set_unpacker_max_length(s, 16);
        events.update([s](rpc_events& e) { e.connects.push_back(s->wrap_id()); });
    };
    ASSERT_TRUE(manager.set_server_addr(0, "127.0.0.1"));
    start(manager);
    duplex_process socat(socat_tcp("127.0.0.1", manager.get_listen_port()));
    ASSERT_TRUE(events.wait_connects(1));
    ASSERT_TRUE(socat.write(frame_of("short") + frame_of(std::string(100, 'L'))));
    ASSERT_TRUE(events.wait_disconnects(1));
    EXPECT_EQ(events.received_list(), (std::vector<std::string>{"short"}));
    EXPECT_TRUE(log->contains("can not unpack msg."));
}

// Clients that reset right after connecting leave the single I/O thread
// running: a later client is still served.
TEST_F(RpcServerSessionTest, ClientsResettingRightAfterConnectDoNotStopTheIoThread) {
    // A pump with one I/O thread, so any error that ended that thread would stop all service on
    // this manager.
    pump = make_pump(1);
    auto& manager = make_manager<session_manager>();
    rpc_events& events = new_events();
    record_server(manager, events, echo);
    ASSERT_TRUE(manager.set_server_addr(0, "127.0.0.1"));
    start(manager);
    const std::string where = "127.0.0.1:" + std::to_string(manager.get_listen_port());
    // The Python peer connects 50 times and resets each connection immediately, then prints "DONE
    // 50".
    duplex_process resetter(
        {KEL_PEER_PYTHON, transport_peer_dir() + "/tcp_peer.py", "--connect", where, "--mode", "reset", "--count",
         "50"});
    ASSERT_TRUE(resetter.wait_output("DONE 50", 10000));
    // Every reset session must have left the manager.
    EXPECT_TRUE(wait_until([&] { return manager.size() == 0; }, 5000));

    duplex_process socat(socat_tcp("127.0.0.1", manager.get_listen_port()));
    ASSERT_TRUE(socat.write(frame_of("after the resets")));
    ASSERT_TRUE(socat.wait_bytes(0, frame_of("after the resets").size(), 5000));
    // Neither pump-level error may appear, and the echo above shows the single thread still serves
    // new clients.
    EXPECT_FALSE(log->contains("service_pump on_error"));
    EXPECT_FALSE(log->contains("service thread failed"));
}

}  // namespace
