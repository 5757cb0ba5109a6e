// The connection rules of the UDP client and server, seen from plain UDP
// sockets that play the other side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/base/service_pump.h"
#include "rpc/endpoint.h"
#include "rpc/transports/udp/connect_packet.h"
#include "rpc/transports/udp/rpc_client_session.h"
#include "rpc/transports/udp/rpc_server_session.h"
#include "support/log_capture.h"

namespace {

using kel::rpc::rpc_client_session;
using kel::rpc::rpc_server_session;
namespace udp = kel::rpc::udp;

// A loopback UDP socket of the test's own.
class RawSocket {
public:
    RawSocket() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    ~RawSocket() { ::close(m_fd); }
    uint16_t port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }
    void send_to(uint16_t port, const std::string& data) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // The next datagram within `ms` (empty when none) and its source port.
    std::string receive(int ms, uint16_t* from = nullptr) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) {
            return std::string();
        }
        char buffer[65536];
        sockaddr_in src{};
        socklen_t len = sizeof(src);
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&src), &len);
        if (from != nullptr) {
            *from = ntohs(src.sin_port);
        }
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // The next datagram starting with `prefix` within `ms`.
    std::string receive_with(const std::string& prefix, int ms, uint16_t* from = nullptr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            std::string d = receive(20, from);
            if (d.compare(0, prefix.size(), prefix) == 0 && !d.empty()) {
                return d;
            }
        }
        return std::string();
    }

private:
    int m_fd = -1;
};

template <typename F>
bool eventually(F&& done, int ms = 3000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

struct Server {
    // `on_connect`, when given, also runs for each new peer (I/O strand, under
    // the fixture's mutex); the callbacks are all set before the pump starts.
    explicit Server(bool kcp, udp::server::server_timing timing = udp::server::server_timing(),
                    std::function<void(rpc_server_session*)> on_connect = nullptr) {
        pump = std::make_shared<kel::net::service_pump>(1, true);
        server = std::make_shared<udp::server::single_server>(pump, kcp, timing);
        server->set_local_addr(0, "127.0.0.1");
        server->set_on_connect([this, on_connect](rpc_server_session* s) {
            std::lock_guard<std::mutex> lock(mutex);
            connected.push_back(s->wrap_id());
            EXPECT_EQ(s->get_communication_type(),
                      this->server->is_kcp() ? kel::rpc::kCommunicationKcp : kel::rpc::kCommunicationUdp);
            if (on_connect) {
                on_connect(s);
            }
        });
        server->set_on_disconnect([this](rpc_server_session* s) {
            std::lock_guard<std::mutex> lock(mutex);
            disconnected.push_back(s->wrap_id());
        });
        // Every message goes back to its sender: the service of the calls.
        server->set_on_receive([](rpc_server_session* s, const char* data, uint32_t len) {
            s->send_packet(std::string(data, len));
        });
        pump->start();
    }
    ~Server() { pump->stop(); }
    std::size_t disconnect_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnected.size();
    }
    // Peers the service was told of and not yet told the end of.
    std::size_t peers_the_service_holds() {
        std::lock_guard<std::mutex> lock(mutex);
        return connected.size() - disconnected.size();
    }

    std::shared_ptr<kel::net::service_pump> pump;
    std::shared_ptr<udp::server::single_server> server;
    std::mutex mutex;
    std::vector<uint64_t> connected;
    std::vector<uint64_t> disconnected;
};

uint32_t conv_of_reply(const std::string& reply) {
    return static_cast<uint32_t>(udp::grab_conv_from_send_back_conv_packet(reply.data(), reply.size()));
}

TEST(UdpServerRules, ConversationIdsAreRandomAndNeverReused) {
    Server s(true);
    RawSocket client;
    std::set<uint32_t> convs;
    for (int i = 0; i < 20; ++i) {
        client.send_to(s.server->get_port(), udp::making_connect_packet());
        const std::string reply = client.receive_with("udp_connect_back_package", 2000);
        ASSERT_FALSE(reply.empty());
        convs.insert(conv_of_reply(reply));
    }
    EXPECT_EQ(convs.size(), 20u);
    EXPECT_EQ(convs.count(0), 0u);
    // Not the counter 1, 2, 3 ... that would let a peer guess its neighbours.
    EXPECT_FALSE(convs.count(1) && convs.count(2) && convs.count(3));
    // The reply leaves just before the peer is filed.
    EXPECT_TRUE(eventually([&] { return s.server->connections()->size() == 20u; }));
}

TEST(UdpServerRules, APeerThatNeverSpeaksIsRemovedAndToldSo) {
    udp::server::server_timing timing;
    timing.recv_timeout_ms = 200;
    timing.heartbeat_period_ms = 50;
    for (bool kcp : {false, true}) {
        Server s(kcp, timing);
        RawSocket client;
        client.send_to(s.server->get_port(), udp::making_connect_packet());
        const uint32_t conv = conv_of_reply(client.receive_with("udp_connect_back_package", 2000));
        // The server's heartbeat comes first, then (no reply from us) the end.
        EXPECT_EQ(client.receive_with("udp_heartbeat_package", 1000), udp::making_heartbeat_packet(conv));
        EXPECT_EQ(client.receive_with("udp_disconnect_package", 2000), udp::making_disconnect_packet(conv));
        ASSERT_TRUE(eventually([&] { return s.disconnect_count() == 1; }));
        EXPECT_EQ(s.disconnected.front(), conv);
        EXPECT_EQ(s.server->connections()->size(), 0u);
    }
}

TEST(UdpServerRules, DatagramsOfUnknownPeersAreLoggedAndDropped) {
    auto& log = kel_test::LogCapture::instance();
    log.clear();
    Server plain(false);
    Server kcp(true);
    RawSocket stranger;
    stranger.send_to(plain.server->get_port(), "hello");
    std::string segment(24, '\0');
    segment[0] = 0x39;  // conv 57
    stranger.send_to(kcp.server->get_port(), segment);
    stranger.send_to(kcp.server->get_port(), "udp_heartbeat_package 58");
    EXPECT_TRUE(log.wait_for(kel::util::logger::kError, "connection not exist with ep: 127.0.0.1:", 1,
                             std::chrono::milliseconds(2000)));
    EXPECT_TRUE(log.wait_for(kel::util::logger::kError, "connection not exist with conv: 57", 1,
                             std::chrono::milliseconds(2000)));
    EXPECT_TRUE(log.wait_for(kel::util::logger::kError, "connection not exist with conv: 58", 1,
                             std::chrono::milliseconds(2000)));
    EXPECT_EQ(plain.server->connections()->size(), 0u);
}

// The peer table has a limit. A connect that finds it full pushes out the
// oldest peer that has not spoken since its connect (which is told so, and
// so is the service); peers that have spoken stay. Once every peer has
// spoken, a connect gets no answer and files no peer, and one warning line
// tells of the drops (not one line per drop); a plain-mode peer reconnecting
// from its own address is still served.
TEST(UdpServerRules, AFullTablePushesOutItsOldestSilentPeerAndKeepsThoseThatSpoke) {
    EXPECT_EQ(udp::server::server_timing().max_peers, 10000u);
    auto& log = kel_test::LogCapture::instance();
    udp::server::server_timing timing;
    timing.max_peers = 3;
    timing.recv_timeout_ms = 60000;  // no peer leaves by silence during the test
    for (bool kcp : {false, true}) {
        SCOPED_TRACE(kcp ? "kcp" : "plain");
        log.clear();
        Server s(kcp, timing);
        const uint16_t port = s.server->get_port();
        const auto& table = s.server->connections();
        RawSocket clients[6];
        uint32_t conv[6] = {};
        auto connect = [&](int i) {
            clients[i].send_to(port, udp::making_connect_packet());
            const std::string reply = clients[i].receive_with("udp_connect_back_package", 2000);
            conv[i] = conv_of_reply(reply);
            return !reply.empty();
        };
        // A heartbeat names the conversation in both modes.
        auto speak = [&](int i) { clients[i].send_to(port, udp::making_heartbeat_packet(conv[i])); };
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(connect(i)) << i;
        }
        ASSERT_TRUE(eventually([&] { return table->size() == 3u && table->silent_size() == 3u; }));
        speak(1);
        ASSERT_TRUE(eventually([&] { return table->silent_size() == 2u; }));

        // Full: client 0, the oldest silent peer, makes way for client 3,
        // then client 2 (client 1 has spoken) for client 4.
        ASSERT_TRUE(connect(3));
        EXPECT_EQ(clients[0].receive_with("udp_disconnect_package", 2000), udp::making_disconnect_packet(conv[0]));
        ASSERT_TRUE(connect(4));
        EXPECT_EQ(clients[2].receive_with("udp_disconnect_package", 2000), udp::making_disconnect_packet(conv[2]));
        ASSERT_TRUE(eventually([&] { return s.disconnect_count() == 2u; }));
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            EXPECT_EQ(s.disconnected, (std::vector<uint64_t>{conv[0], conv[2]}));
        }
        EXPECT_EQ(table->size(), 3u);
        // One warning a second at most: the second push-out is counted in
        // the next line when it comes that much later.
        const auto warned = log.find(kel::util::logger::kWarning, "pushed out");
        ASSERT_FALSE(warned.empty());
        EXPECT_NE(warned.front().find("udp server peer table is full (3 peers): pushed out 1 peer(s) silent since "
                                      "their connect, the last with conv " + std::to_string(conv[0])),
                  std::string::npos)
            << warned.front();
        EXPECT_LE(warned.size(), 2u);

        // Every peer has spoken now: the next connect is dropped unanswered.
        speak(3);
        speak(4);
        ASSERT_TRUE(eventually([&] { return table->silent_size() == 0u; }));
        clients[5].send_to(port, udp::making_connect_packet());
        // A datagram of an unknown peer marks the point where the connect
        // has been handled.
        RawSocket marker;
        marker.send_to(port, "udp_heartbeat_package 58");
        ASSERT_TRUE(log.wait_for(kel::util::logger::kError, "connection not exist with", 1,
                                 std::chrono::milliseconds(2000)));
        EXPECT_EQ(log.find(kel::util::logger::kWarning, "udp server peer table is full (3 peers): dropped 1 ").size(),
                  1u);
        EXPECT_EQ(clients[5].receive(0), "");
        EXPECT_EQ(table->size(), 3u);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            EXPECT_EQ(s.connected.size(), 5u);
        }
        // The peers that spoke were never told to go.
        for (int i : {1, 3, 4}) {
            for (std::string d = clients[i].receive(0); !d.empty(); d = clients[i].receive(0)) {
                EXPECT_NE(d.rfind("udp_disconnect_package", 0), 0u) << i << ": " << d;
            }
        }

        clients[1].send_to(port, udp::making_connect_packet());
        if (kcp) {
            // Every KCP connect asks for a new conversation: dropped as well.
            marker.send_to(port, "udp_heartbeat_package 58");
            ASSERT_TRUE(log.wait_for(kel::util::logger::kError, "connection not exist with", 2,
                                     std::chrono::milliseconds(2000)));
            for (std::string d = clients[1].receive(0); !d.empty(); d = clients[1].receive(0)) {
                EXPECT_NE(d.rfind("udp_connect_back_package", 0), 0u) << d;
            }
        } else {
            EXPECT_FALSE(clients[1].receive_with("udp_connect_back_package", 2000).empty());
        }
        EXPECT_EQ(table->size(), 3u);
    }
}

// Connect requests from many loopback sources (127.0.0.2 to 127.0.0.201,
// ports picked by the system), each from a socket of its own closed at once:
// to the server, sources that never speak again, as forged ones would be.
class ConnectFlood {
public:
    explicit ConnectFlood(uint16_t port) : m_port(port) {}
    ~ConnectFlood() { stop(); }

    void send(int n) {
        for (int i = 0; i < n; ++i) {
            send_one();
        }
    }
    // Goes on from a thread of its own, one connect every `gap`, calling
    // `after_each` after each one, until stop().
    void start(std::chrono::milliseconds gap, std::function<void()> after_each) {
        m_thread = std::thread([this, gap, after_each] {
            while (!m_stop.load()) {
                send_one();
                after_each();
                std::this_thread::sleep_for(gap);
            }
        });
    }
    void stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    int sent() const { return m_sent.load(); }

private:
    void send_one() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(m_sent.load() % 200));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request = udp::making_connect_packet();
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
        EXPECT_EQ(::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(request.size()));
        ::close(fd);
        ++m_sent;
    }

    uint16_t m_port;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
    std::thread m_thread;
};

// Our own UDP/KCP client making calls to the echoing server: each call is a
// fresh session (connect request, one message once connected, its echo), as
// a new client meets the server.
class EchoCaller {
public:
    explicit EchoCaller(bool kcp) : m_kcp(kcp) {
        m_pump = std::make_shared<kel::net::service_pump>(1, true);
        m_manager = std::make_unique<udp::client::session_udp_manager>(m_pump, kcp);
        m_manager->set_on_connect([this](rpc_client_session* s) {
            const std::string message = s->get_ctx_id();
            s->send_packet(message);
        });
        m_manager->set_on_receive([this](rpc_client_session* s, const char* data, uint32_t len) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_answers[s->get_ctx_id()] = std::string(data, len);
            m_cond.notify_all();
        });
        m_manager->set_on_connect_fail([this](rpc_client_session* s) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_failed.insert(s->get_ctx_id());
            m_cond.notify_all();
        });
        m_pump->start();
    }
    ~EchoCaller() { m_pump->stop(); }

    // True when the call named `name` got its echo.
    bool call(uint16_t port, const std::string& name) {
        const std::string scheme = m_kcp ? "kcp" : "udp";
        if (!m_manager->add_socket(kel::rpc::endpoint_from_string(scheme + "://127.0.0.1:" + std::to_string(port)),
                                   name, 3000)) {
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::seconds(10),
                        [&] { return m_answers.count(name) != 0 || m_failed.count(name) != 0; });
        return m_answers.count(name) != 0 && m_answers[name] == name;
    }

private:
    bool m_kcp;
    std::shared_ptr<kel::net::service_pump> m_pump;
    std::unique_ptr<udp::client::session_udp_manager> m_manager;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<std::string, std::string> m_answers;
    std::set<std::string> m_failed;
};

// A flood of connects from silent sources fills the peer table; new clients
// are still served while it goes on and right after it, and the table never
// grows past its limit. A real client's peer is pushed out only when a full
// table's worth of connects arrive before its first message; the paced part
// of the flood leaves it more than a second for that.
TEST(UdpServerFlood, RealClientsAreServedDuringAndRightAfterAConnectFlood) {
    udp::server::server_timing timing;
    timing.max_peers = 128;
    // No flood peer expires during the test: only the table's own rules can
    // let a new client in.
    timing.recv_timeout_ms = 60000;
    for (bool kcp : {false, true}) {
        SCOPED_TRACE(kcp ? "kcp" : "plain");
        Server s(kcp, timing);
        const uint16_t port = s.server->get_port();
        const auto& table = s.server->connections();
        std::atomic<std::size_t> largest{0};
        auto sample = [&] {
            const std::size_t now = table->size();
            std::size_t seen = largest.load();
            while (now > seen && !largest.compare_exchange_weak(seen, now)) {
            }
        };
        ConnectFlood flood(port);
        // Fill the table, in small bursts the socket's receive buffer takes.
        while (flood.sent() < 2 * static_cast<int>(timing.max_peers) || table->size() < timing.max_peers) {
            ASSERT_LT(flood.sent(), 100 * static_cast<int>(timing.max_peers));
            flood.send(16);
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(table->size(), timing.max_peers);

        EchoCaller caller(kcp);
        flood.start(std::chrono::milliseconds(10), sample);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(caller.call(port, "during the flood " + std::to_string(i)));
            sample();
        }
        flood.stop();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(caller.call(port, "after the flood " + std::to_string(i)));
            sample();
        }
        EXPECT_LE(largest.load(), timing.max_peers);
        EXPECT_EQ(table->size(), timing.max_peers);
        // Every peer that left the table was handed back by the service.
        EXPECT_TRUE(eventually([&] { return s.peers_the_service_holds() == table->size(); }));
    }
}

// A client manager whose sessions' events are counted.
struct ClientSide {
    explicit ClientSide(bool kcp) {
        pump = std::make_shared<kel::net::service_pump>(1, true);
        manager = std::make_unique<udp::client::session_udp_manager>(pump, kcp);
        udp::client::client_timing timing;
        timing.heartbeat_unit_ms = 20;
        manager->set_timing(timing);
        manager->set_on_connect([this](rpc_client_session* s) {
            session = s->get_shared_ptr();
            ++connects;
        });
        manager->set_on_disconnect([this](rpc_client_session*) { ++disconnects; });
        manager->set_on_connect_fail([this](rpc_client_session*) { ++fails; });
        manager->set_on_receive([this](rpc_client_session*, const char*, uint32_t) { ++received; });
        pump->start();
    }
    ~ClientSide() {
        session.reset();
        pump->stop();
    }
    std::shared_ptr<kel::net::service_pump> pump;
    std::unique_ptr<udp::client::session_udp_manager> manager;
    std::shared_ptr<rpc_client_session> session;
    std::atomic<int> connects{0}, disconnects{0}, fails{0}, received{0};
};

TEST(UdpClientRules, OnlyTheServerIsHeardAndASecondReplyChangesNothing) {
    RawSocket fake_server;
    RawSocket intruder;
    ClientSide c(false);
    ASSERT_TRUE(c.manager->add_socket(
        kel::rpc::endpoint_from_string("udp://127.0.0.1:" + std::to_string(fake_server.port())), "", 2000));
    uint16_t client_port = 0;
    ASSERT_EQ(fake_server.receive(2000, &client_port), udp::making_connect_packet());
    // A reply from anyone else is not taken.
    intruder.send_to(client_port, udp::making_send_back_conv_packet(99));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(c.connects.load(), 0);
    fake_server.send_to(client_port, udp::making_send_back_conv_packet(5));
    ASSERT_TRUE(eventually([&] { return c.connects.load() == 1; }));
    fake_server.send_to(client_port, udp::making_send_back_conv_packet(6));
    fake_server.send_to(client_port, "payload");
    ASSERT_TRUE(eventually([&] { return c.received.load() == 1; }));
    EXPECT_EQ(c.connects.load(), 1);
    auto* session = static_cast<udp::client::session_base*>(c.session.get());
    EXPECT_EQ(session->get_conv(), 5u);
    // The client's heartbeat names its conversation.
    EXPECT_EQ(fake_server.receive_with("udp_heartbeat_package", 1000), udp::making_heartbeat_packet(5));
    // A disconnect from elsewhere is ignored; the server's own ends the link.
    intruder.send_to(client_port, udp::making_disconnect_packet(5));
    intruder.send_to(client_port, "payload");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(c.disconnects.load(), 0);
    EXPECT_EQ(c.received.load(), 1);
    fake_server.send_to(client_port, udp::making_disconnect_packet(5));
    ASSERT_TRUE(eventually([&] { return c.disconnects.load() == 1; }));
    EXPECT_FALSE(c.session->send_packet(std::string("late")));
    EXPECT_EQ(c.fails.load(), 0);
}

TEST(UdpClientRules, ASilentServerEndsTheLink) {
    RawSocket fake_server;
    ClientSide c(true);
    ASSERT_TRUE(c.manager->add_socket(
        kel::rpc::endpoint_from_string("kcp://127.0.0.1:" + std::to_string(fake_server.port())), "", 2000));
    uint16_t client_port = 0;
    ASSERT_EQ(fake_server.receive(2000, &client_port), udp::making_connect_packet());
    fake_server.send_to(client_port, udp::making_send_back_conv_packet(8));
    ASSERT_TRUE(eventually([&] { return c.connects.load() == 1; }));
    // Nine silent heartbeat units (20 ms each here) end it.
    ASSERT_TRUE(eventually([&] { return c.disconnects.load() == 1; }, 3000));
    EXPECT_EQ(c.manager->size(), 0u);
}

TEST(UdpServerRules, APeerThatOutlivesItsServerSendsNothingAndDoesNotCrash) {
    std::shared_ptr<rpc_server_session> kept;
    {
        Server s(false, udp::server::server_timing(),
                 [&](rpc_server_session* peer) { kept = peer->get_shared_ptr(); });
        RawSocket client;
        client.send_to(s.server->get_port(), udp::making_connect_packet());
        ASSERT_FALSE(client.receive_with("udp_connect_back_package", 2000).empty());
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(s.mutex);
            return kept != nullptr;
        }));
    }
    // The server is gone: sending fails, disconnecting and releasing are harmless.
    EXPECT_FALSE(kept->send_packet(std::string("late")));
    kept->wrap_disconnect(0);
    kept.reset();
}

}  // namespace
