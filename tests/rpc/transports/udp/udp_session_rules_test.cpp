// The connection rules of the UDP client and server, seen from plain UDP
// sockets that play the other side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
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
        pump->start();
    }
    ~Server() { pump->stop(); }
    std::size_t disconnect_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnected.size();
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

// The peer table has a limit: a connect past it gets no answer and files no
// peer, one warning line tells of the drops (not one line per drop), and a
// plain-mode peer reconnecting from its own address is still served.
TEST(UdpServerRules, ConnectsPastThePeerLimitAreDroppedUnanswered) {
    EXPECT_EQ(udp::server::server_timing().max_peers, 10000u);
    auto& log = kel_test::LogCapture::instance();
    udp::server::server_timing timing;
    timing.max_peers = 3;
    for (bool kcp : {false, true}) {
        SCOPED_TRACE(kcp ? "kcp" : "plain");
        log.clear();
        Server s(kcp, timing);
        const uint16_t port = s.server->get_port();
        RawSocket clients[5];
        for (int i = 0; i < 3; ++i) {
            clients[i].send_to(port, udp::making_connect_packet());
            ASSERT_FALSE(clients[i].receive_with("udp_connect_back_package", 2000).empty()) << i;
        }
        ASSERT_TRUE(eventually([&] { return s.server->connections()->size() == 3u; }));
        clients[3].send_to(port, udp::making_connect_packet());
        clients[4].send_to(port, udp::making_connect_packet());
        // A datagram of an unknown peer marks the point where both connects
        // have been handled.
        RawSocket marker;
        marker.send_to(port, "udp_heartbeat_package 58");
        ASSERT_TRUE(log.wait_for(kel::util::logger::kError, "connection not exist with", 1,
                                 std::chrono::milliseconds(2000)));
        EXPECT_EQ(log.find(kel::util::logger::kWarning, "udp server peer table is full (3 peers): dropped 1 ").size(),
                  1u);
        EXPECT_EQ(log.find(kel::util::logger::kWarning, "peer table is full").size(), 1u);
        EXPECT_EQ(clients[3].receive(0), "");
        EXPECT_EQ(clients[4].receive(0), "");
        EXPECT_EQ(s.server->connections()->size(), 3u);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            EXPECT_EQ(s.connected.size(), 3u);
        }
        clients[0].send_to(port, udp::making_connect_packet());
        if (kcp) {
            // Every KCP connect asks for a new conversation: dropped as well.
            marker.send_to(port, "udp_heartbeat_package 58");
            ASSERT_TRUE(log.wait_for(kel::util::logger::kError, "connection not exist with", 2,
                                     std::chrono::milliseconds(2000)));
            // Only heartbeats of its peer may have come since, no new conversation.
            for (std::string d = clients[0].receive(0); !d.empty(); d = clients[0].receive(0)) {
                EXPECT_NE(d.rfind("udp_connect_back_package", 0), 0u) << d;
            }
        } else {
            EXPECT_FALSE(clients[0].receive_with("udp_connect_back_package", 2000).empty());
        }
        EXPECT_EQ(s.server->connections()->size(), 3u);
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
