// The KCP sessions of the UDP transports: against an independent KCP peer
// written in python3 from the segment layout (both directions), and between
// our client and server through a relay that drops, duplicates and
// reorders datagrams.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/base/service_pump.h"
#include "rpc/endpoint.h"
#include "rpc/transports/udp/kcp/ikcp.h"
#include "rpc/transports/udp/rpc_client_session.h"
#include "rpc/transports/udp/rpc_server_session.h"
#include "rpc/transports/udp/udp_relay.h"
#include "support/peer_process.h"
#include "support/scratch.h"

namespace {

using kel::rpc::rpc_client_session;
using kel::rpc::rpc_server_session;
using kel::rpc::udp::client::session_udp_manager;
using kel::rpc::udp::server::single_server;
using kel_test::UdpRelay;

// The payload bytes of one segment at the default MTU, used below for fragment-boundary sizes.
constexpr std::size_t kMss = kel::rpc::kcp::IKCP_MTU_DEF - kel::rpc::kcp::IKCP_OVERHEAD;

// What one side received, in order, with a wait for a count.
class Inbox {
public:
    void push(const char* data, uint32_t len) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.emplace_back(data, len);
        m_cond.notify_all();
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, limit, [&] { return m_messages.size() >= n; });
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_messages;
};

// A UDP client manager on a running pump, with its sessions' events kept.
struct ClientRig {
    // The callbacks run on pump threads and write under the mutex. A connect stores the session's
    // shared pointer, and each failure bumps the count.
    explicit ClientRig(bool kcp) {
        pump = std::make_shared<kel::net::service_pump>(2, true);
        manager = std::make_unique<session_udp_manager>(pump, kcp);
        manager->set_on_connect([this](rpc_client_session* s) {
            std::lock_guard<std::mutex> lock(mutex);
            session = s->get_shared_ptr();
            cond.notify_all();
        });
        manager->set_on_connect_fail([this](rpc_client_session*) {
            std::lock_guard<std::mutex> lock(mutex);
            ++failed;
            cond.notify_all();
        });
        manager->set_on_receive([this](rpc_client_session*, const char* data, uint32_t len) { inbox.push(data, len); });
        pump->start();
    }
    ~ClientRig() {
        // The session is dropped before the pump stops.
        session.reset();
        pump->stop();
    }
    std::shared_ptr<rpc_client_session> connect(uint16_t port, int timeout_ms = 2000) {
        const kel::rpc::Endpoint ep = kel::rpc::endpoint_from_string(
            std::string(manager->is_kcp() ? "kcp" : "udp") + "://127.0.0.1:" + std::to_string(port));
        EXPECT_TRUE(manager->add_socket(ep, "", timeout_ms));
        std::unique_lock<std::mutex> lock(mutex);
        // The wait allows 2000 ms beyond the connect timeout, so a failure reported at the timeout
        // is still seen.
        cond.wait_for(lock, std::chrono::milliseconds(timeout_ms + 2000), [&] { return session || failed > 0; });
        return session;
    }

    std::shared_ptr<kel::net::service_pump> pump;
    std::unique_ptr<session_udp_manager> manager;
    std::mutex mutex;
    std::condition_variable cond;
    std::shared_ptr<rpc_client_session> session;
    int failed = 0;
    Inbox inbox;
};

// A KCP or plain UDP server on 127.0.0.1 with an ephemeral port.
struct ServerRig {
    using reply_function = std::function<void(rpc_server_session*, const std::string&)>;

    // Port 0 asks for an ephemeral port, and port() reads the one chosen. If a reply function is
    // given, it runs after each message is recorded.
    explicit ServerRig(bool kcp, reply_function reply = nullptr) : m_reply(std::move(reply)) {
        pump = std::make_shared<kel::net::service_pump>(2, true);
        server = std::make_shared<single_server>(pump, kcp);
        server->set_local_addr(0, "127.0.0.1");
        server->set_on_receive([this](rpc_server_session* peer, const char* data, uint32_t len) {
            inbox.push(data, len);
            if (m_reply) {
                m_reply(peer, std::string(data, len));
            }
        });
        pump->start();
    }
    ~ServerRig() { pump->stop(); }
    uint16_t port() const { return server->get_port(); }

    std::shared_ptr<kel::net::service_pump> pump;
    std::shared_ptr<single_server> server;
    Inbox inbox;

private:
    reply_function m_reply;
};

// The bytes depend on both the index and the position, so swapped, shifted or mixed-up messages
// fail to compare. Index 1 gives 07 08 09 and so on.
std::string pattern_message(int index, std::size_t size) {
    std::string m(size, '\0');
    for (std::size_t j = 0; j < size; ++j) {
        m[j] = static_cast<char>((index * 7 + j) & 0xFF);
    }
    return m;
}

std::vector<std::string> interop_messages() {
    // The sizes sit on fragment boundaries up to the 127-fragment maximum, followed by a small
    // message after the largest.
    const std::size_t sizes[] = {1, 100, kMss, kMss + 1, 5000, 50000, 127 * kMss, 3};
    std::vector<std::string> out;
    int i = 0;
    for (std::size_t n : sizes) {
        out.push_back(pattern_message(i++, n));
    }
    return out;
}

std::string reversed(std::string s) { return std::string(s.rbegin(), s.rend()); }

std::string python_peer() { return std::string(KEL_SOURCE_DIR) + "/tests/rpc/transports/udp/peers/kcp_peer.py"; }

// Waits for the peer's "listening <port>" line.
int listening_port(kel_test::PeerProcess& peer) {
    for (int i = 0; i < 400; ++i) {
        const std::string out = peer.output();
        const auto at = out.find("listening ");
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
            return std::stoi(out.substr(at + 10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// The test expects the Python server to send each message back reversed, and the session's conv to
// be the 3141592 the peer was started with.
TEST(KcpWire, OurClientAndAPythonKcpServerExchangeMessages) {
    kel_test::Scratch scratch;
    kel_test::PeerProcess peer({KEL_PEER_PYTHON, python_peer(), "server", "--conv", "3141592"},
                               scratch.path("peer.log"));
    ASSERT_TRUE(peer.started());
    const int port = listening_port(peer);
    ASSERT_GT(port, 0) << peer.output();

    ClientRig client(true);
    auto session = client.connect(static_cast<uint16_t>(port));
    ASSERT_TRUE(session) << peer.output();
    const auto messages = interop_messages();
    for (const auto& m : messages) {
        ASSERT_TRUE(session->send_packet(m));
    }
    ASSERT_TRUE(client.inbox.wait_for(messages.size(), std::chrono::seconds(20))) << peer.output();
    const auto got = client.inbox.messages();
    ASSERT_EQ(got.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(got[i], reversed(messages[i])) << "message " << i << " of " << messages[i].size() << " bytes";
    }
    EXPECT_EQ(std::static_pointer_cast<kel::rpc::udp::client::session_base>(session)->get_conv(), 3141592u);
}

TEST(KcpWire, APythonKcpClientAndOurServerExchangeMessages) {
    // Our server replies to each message with its reverse. The Python client must exit with 0 and
    // print "ok ".
    ServerRig server(true, [](rpc_server_session* peer, const std::string& m) { peer->send_packet(reversed(m)); });
    ASSERT_GT(server.port(), 0);
    kel_test::Scratch scratch;
    kel_test::PeerProcess peer({KEL_PEER_PYTHON, python_peer(), "client", "--port", std::to_string(server.port())},
                               scratch.path("peer.log"));
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(peer.wait(30000), 0) << peer.output();
    EXPECT_NE(peer.output().find("ok "), std::string::npos) << peer.output();
    const auto got = server.inbox.messages();
    const auto messages = interop_messages();
    ASSERT_EQ(got.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(got[i], messages[i]) << "message " << i;
    }
}

TEST(KcpLoss, TenThousandMessagesArriveCompleteAndInOrderThroughALossyRelay) {
    ServerRig server(true);
    UdpRelay::Faults faults;
    faults.drop = 0.10;
    faults.duplicate = 0.05;
    faults.reorder = 0.05;
    // A fixed seed makes the drops, duplicates and reorders repeat from run to run.
    faults.seed = 20261212;
    UdpRelay relay(server.port(), faults);
    ClientRig client(true);
    auto session = client.connect(relay.port());
    ASSERT_TRUE(session);

    // Mostly small messages; every 250th one is fragmented, growing up to
    // the 127-fragment bound.
    constexpr int kCount = 10000;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < kCount; ++i) {
        std::size_t size = 16 + static_cast<std::size_t>(i % 200);
        if (i % 250 == 0) {
            // For i = 250k with k from 0 to 39, the size is 1 + k*126/39 segments: k=0 gives 1,
            // k=13 gives 43 and k=39 gives 127.
            size = kMss * (1 + static_cast<std::size_t>(i / 250) * 126 / 39);
        }
        sizes.push_back(size);
    }
    // The last message is forced to the full 127 fragments.
    sizes[kCount - 1] = 127 * kMss;
    for (int i = 0; i < kCount; ++i) {
        std::string m = pattern_message(i, sizes[i]);
        // The first 8 bytes become the 4-byte index in native byte order followed by "msg:". Every
        // size is at least 16, so this replacement always fits.
        m.replace(0, 8, std::string(reinterpret_cast<const char*>(&i), sizeof(i)) + "msg:");
        ASSERT_TRUE(session->send_packet(m)) << i;
    }
    // 128 fragments are refused at send, and the link goes on.
    EXPECT_FALSE(session->send_packet(std::string(127 * kMss + 1, 'x')));

    // The receive wait allows 100 seconds, since the relay drops one datagram in ten.
    ASSERT_TRUE(server.inbox.wait_for(kCount, std::chrono::seconds(100)))
        << server.inbox.messages().size() << " of " << kCount;
    const auto got = server.inbox.messages();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        std::string m = pattern_message(i, sizes[i]);
        m.replace(0, 8, std::string(reinterpret_cast<const char*>(&i), sizeof(i)) + "msg:");
        ASSERT_EQ(got[i], m) << "message " << i;
    }
    // These checks show the relay really injected each kind of fault.
    EXPECT_GT(relay.dropped(), 0u);
    EXPECT_GT(relay.duplicated(), 0u);
    EXPECT_GT(relay.reordered(), 0u);
}

TEST(UdpClientSession, ConnectTimeOutFailsOnceAndNeverConnects) {
    // A bound socket that never answers.
    UdpRelay silent(1);  // forwards to port 1, where nothing listens
    ClientRig client(false);
    // The connect timeout is only 200 ms, and a null session means no connection was made.
    auto session = client.connect(silent.port(), 200);
    EXPECT_FALSE(session);
    // Waiting past the timeout makes sure the failure is reported just once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> lock(client.mutex);
    EXPECT_EQ(client.failed, 1);
}

TEST(UdpClientSession, ReportsItsRealCommunicationType) {
    // Each mode gets its own server and client, and the session must report the matching type and
    // the server's port.
    for (bool kcp : {false, true}) {
        ServerRig server(kcp);
        ClientRig client(kcp);
        auto session = client.connect(server.port());
        ASSERT_TRUE(session);
        EXPECT_EQ(session->get_communication_type(),
                  kcp ? kel::rpc::kCommunicationKcp : kel::rpc::kCommunicationUdp);
        EXPECT_EQ(session->get_endpoint().port(), server.port());
        ASSERT_TRUE(session->send_packet(std::string("ping")));
        ASSERT_TRUE(server.inbox.wait_for(1, std::chrono::seconds(5)));
    }
}

}  // namespace
