/*
 * Drives the SOCKS4 and SOCKS5 client session managers through real proxy daemons on loopback:
 * dante for both protocols and microsocks for SOCKS5 with credentials, with a framed_peer as the
 * final target. Each test starts a manager, calls add_socket with the target endpoint, the proxy
 * address and port, the credentials and a time-out, and then waits for on_connect or
 * on_connect_fail through rpc_events. A successful connect is checked with one framed round trip
 * and a disconnect. Failure cases cover refused negotiations, targets a protocol cannot encode, a
 * proxy that never answers, and proxy addresses that are not IP literals.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "rpc/transports/tcp/rpc_client_session.h"
#include "transport_test_support.h"

namespace {

using namespace kel::rpc::test;
using kel::rpc::Endpoint;
using kel::rpc::tcp::client::session_socks4_manager;
using kel::rpc::tcp::client::session_socks5_manager;
using RpcSocksSessionTest = TransportTest;

// dante-server on a free loopback port, with a temporary configuration that
// allows CONNECT from loopback to anywhere except `blocked_port`.
class dante {
public:
    explicit dante(unsigned short blocked_port) : m_port(free_tcp_port()) {
        const std::string conf = m_dir.file("danted.conf");
        std::ofstream(conf) << "logoutput: stderr\n"
                            << "internal: 127.0.0.1 port = " << m_port << "\n"
                            << "external: 127.0.0.1\n"
                            << "clientmethod: none\n"
                            << "socksmethod: none\n"
                            << "user.privileged: root\n"
                            << "user.unprivileged: nobody\n"
                            << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                            << "socks block {\n  from: 0.0.0.0/0 to: 127.0.0.1/32 port = " << blocked_port << "\n}\n"
                            << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  protocol: tcp\n}\n";
        m_process.reset(new duplex_process({"danted", "-f", conf, "-N", "1"}));
        if (!wait_tcp_port(m_port, 10000)) {
            throw std::runtime_error("danted did not start: " + m_process->output());
        }
    }
    unsigned short port() const { return m_port; }

private:
    // Declared first, so the directory exists when the constructor writes into it. Destroyed last,
    // so the daemon in m_process is stopped before its configuration is removed.
    temp_dir m_dir;
    unsigned short m_port;
    std::unique_ptr<duplex_process> m_process;
};

// microsocks (SOCKS5) on a free loopback port, with credentials when given.
class microsocks {
public:
    // Credentials go on the command line only when a user is given; without them the proxy asks
    // for no authentication.
    explicit microsocks(const std::string& user = "", const std::string& password = "") : m_port(free_tcp_port()) {
        std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(m_port)};
        if (!user.empty()) {
            argv.insert(argv.end(), {"-u", user, "-P", password});
        }
        m_process.reset(new duplex_process(argv));
        if (!wait_tcp_port(m_port, 10000)) {
            throw std::runtime_error("microsocks did not start");
        }
    }
    unsigned short port() const { return m_port; }

private:
    unsigned short m_port;
    std::unique_ptr<duplex_process> m_process;
};

// Connects through the proxy, exchanges one frame and disconnects.
template <typename Session>
void check_round_trip(Session* session, rpc_events& events, const Endpoint& target) {
    // The session must report the target endpoint, not the proxy's, and one frame must echo back
    // before the disconnect reaches on_disconnect.
    ASSERT_TRUE(session);
    EXPECT_EQ(session->get_communication_type(), kel::rpc::kCommunicationTcp);
    EXPECT_EQ(session->get_endpoint().ip(), target.ip());
    EXPECT_EQ(session->get_endpoint().port(), target.port());
    ASSERT_TRUE(session->send_packet(std::string("through the proxy")));
    ASSERT_TRUE(events.wait_received(1));
    EXPECT_EQ(events.received_list()[0], "through the proxy");
    session->wrap_disconnect(0, false);
    ASSERT_TRUE(events.wait_disconnects(1));
}

TEST_F(RpcSocksSessionTest, Socks4AndSocks5ThroughDante) {
    framed_peer target("echo");
    // Blocks only port 1, so the echo target stays reachable.
    dante proxy(1);
    const Endpoint ep = make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", target.port());
    {
        auto& manager = make_manager<session_socks4_manager>();
        rpc_events& events = new_events();
        record_client(manager, events);
        start(manager);
        // SOCKS4 takes a single user field, left empty here. Success means the CONNECT was granted
        // and the session reached on_connect.
        ASSERT_TRUE(manager.add_socket(ep, "127.0.0.1", proxy.port(), "", false, 5000, false));
        ASSERT_TRUE(events.wait_connects(1));
        check_round_trip(manager.find(events.connect_list()[0]).get(), events, ep);
    }
    {
        auto& manager = make_manager<session_socks5_manager>();
        rpc_events& events = new_events();
        record_client(manager, events);
        start(manager);
        // SOCKS5 takes user and password separately, plus one more string; all three are empty, so
        // no authentication is attempted.
        ASSERT_TRUE(manager.add_socket(ep, "127.0.0.1", proxy.port(), "", "", "", false, 5000, false));
        ASSERT_TRUE(events.wait_connects(1));
        check_round_trip(manager.find(events.connect_list()[0]).get(), events, ep);
    }
    EXPECT_TRUE(log->contains("connected to the proxy server, begin to negotiate with it."));
    // Empty credentials with a proxy that needs none must not trigger the empty-credentials
    // complaint.
    EXPECT_FALSE(log->contains("usr and pwd must not be empty"));
}

TEST_F(RpcSocksSessionTest, Socks5WithCredentialsAndHostNamesThroughMicrosocks) {
    framed_peer target("echo");
    microsocks proxy("kel-user", "kel-secret");
    // Covers an IP literal and a host name; SOCKS5 can send the name for the proxy to resolve.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto& manager = make_manager<session_socks5_manager>();
        rpc_events& events = new_events();
        record_client(manager, events);
        start(manager);
        const Endpoint ep = make_endpoint(kel::rpc::kCommunicationTcp, host, target.port());
        ASSERT_TRUE(manager.add_socket(ep, "127.0.0.1", proxy.port(), "kel-user", "kel-secret", "", false, 5000,
                                       false));
        ASSERT_TRUE(events.wait_connects(1));
        check_round_trip(manager.find(events.connect_list()[0]).get(), events, ep);
    }
    // The password used for authentication must never appear in the log.
    EXPECT_FALSE(log->contains("kel-secret"));
}

// A negotiation the proxy refuses is a failed connection attempt: the owner
// sees on_connect_fail (never on_connect or on_disconnect) and the session
// leaves the pool.
TEST_F(RpcSocksSessionTest, RefusedNegotiationsFailTheConnect) {
    // dante blocks this target's port, so the SOCKS4 CONNECT is refused. The SOCKS5 attempt goes
    // to microsocks with a wrong password and fails at authentication.
    framed_peer blocked("echo");
    dante proxy(blocked.port());
    microsocks strict("kel-user", "kel-secret");
    const Endpoint ep = make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", blocked.port());

    auto& socks4 = make_manager<session_socks4_manager>();
    rpc_events& events4 = new_events();
    record_client(socks4, events4);
    start(socks4);
    ASSERT_TRUE(socks4.add_socket(ep, "127.0.0.1", proxy.port(), "", false, 5000, false));
    ASSERT_TRUE(events4.wait_fails(1));
    EXPECT_TRUE(log->contains(" socks4 server error: ["));

    auto& socks5 = make_manager<session_socks5_manager>();
    rpc_events& events5 = new_events();
    record_client(socks5, events5);
    start(socks5);
    ASSERT_TRUE(socks5.add_socket(ep, "127.0.0.1", strict.port(), "kel-user", "wrong", "", false, 5000, false));
    ASSERT_TRUE(events5.wait_fails(1));
    EXPECT_TRUE(log->contains(" socks5 auth error"));

    // Both failed sessions must leave their pools, and neither manager may report a connect or
    // disconnect.
    EXPECT_TRUE(wait_until([&] { return socks4.size() == 0 && socks5.size() == 0; }, 2000));
    EXPECT_EQ(events4.count_connects() + events5.count_connects(), 0u);
    EXPECT_EQ(events4.count_disconnects() + events5.count_disconnects(), 0u);
}

// Targets the protocol cannot carry fail the connect instead of leaving a
// bare connection to the proxy.
TEST_F(RpcSocksSessionTest, TargetsTheProtocolCannotCarryFailTheConnect) {
    microsocks proxy;
    // One character over the 57-character limit named in the expected log line.
    const std::string long_name(58, 'a');
    struct target_case {
        bool socks5;
        std::string ip;
        int port;
        std::string log_line;
    };
    // SOCKS4 cannot carry an IPv6 address, a host name or port 0. SOCKS5 cannot carry a name
    // longer than 57 characters or port 0. Each case must fail the connect with its own log line.
    const std::vector<target_case> cases = {
        {false, "::1", 8080, "socks4 cannot carry the target ::1:8080"},
        {false, "localhost", 8080, "socks4 cannot carry the target localhost:8080"},
        {false, "127.0.0.1", 0, "socks4 cannot carry the target 127.0.0.1:0"},
        {true, long_name, 8080, "too long (must <= 57) target domain " + long_name},
        {true, "127.0.0.1", 0, "socks5 cannot carry the target 127.0.0.1:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_line);
        rpc_events& events = new_events();
        const Endpoint ep = make_endpoint(kel::rpc::kCommunicationTcp, c.ip, c.port);
        if (c.socks5) {
            auto& manager = make_manager<session_socks5_manager>();
            record_client(manager, events);
            start(manager);
            ASSERT_TRUE(manager.add_socket(ep, "127.0.0.1", proxy.port(), "", "", "", false, 5000, false));
        } else {
            auto& manager = make_manager<session_socks4_manager>();
            record_client(manager, events);
            start(manager);
            ASSERT_TRUE(manager.add_socket(ep, "127.0.0.1", proxy.port(), "", false, 5000, false));
        }
        ASSERT_TRUE(events.wait_fails(1));
        EXPECT_TRUE(log->contains(c.log_line));
        EXPECT_EQ(events.count_connects(), 0u);
    }
    // Every case failed before any proxy negotiation began.
    EXPECT_FALSE(log->contains("connected to the proxy server"));
}

// The connect time-out also covers a negotiation the proxy never answers.
TEST_F(RpcSocksSessionTest, ConnectTimeoutCoversTheNegotiation) {
    // The "sink" peer accepts the connection but never replies, so the negotiation stalls.
    framed_peer silent_proxy("sink");
    auto& manager = make_manager<session_socks5_manager>();
    rpc_events& events = new_events();
    record_client(manager, events);
    start(manager);
    // Exactly 57 characters, the longest name allowed, so the length check passes and only the
    // time-out can end the attempt.
    const Endpoint ep = make_endpoint(kel::rpc::kCommunicationTcp, std::string(57, 'b'), 9000);
    // With a 300 ms time-out, the failure must come from the connect timer rather than from the
    // 5000 ms wait.
    ASSERT_TRUE(manager.add_socket(ep, "127.0.0.1", silent_proxy.port(), "", "", "", false, 300, false));
    ASSERT_TRUE(events.wait_fails(1, 5000));
    EXPECT_TRUE(log->contains("connect timeout, timer_id: 22 session_id: "));
    EXPECT_FALSE(log->contains("too long"));
    // The timed-out session must also leave the pool.
    EXPECT_TRUE(wait_until([&] { return manager.size() == 0; }, 2000));
}

// A host name or an empty proxy address is rejected by add_socket itself, which returns false and
// adds no session.
TEST_F(RpcSocksSessionTest, ProxyAddressMustBeALiteral) {
    auto& socks4 = make_manager<session_socks4_manager>();
    auto& socks5 = make_manager<session_socks5_manager>();
    const Endpoint ep = make_endpoint(kel::rpc::kCommunicationTcp, "127.0.0.1", 9000);
    EXPECT_FALSE(socks4.add_socket(ep, "proxy.example", 1080, "", false, 0, false));
    EXPECT_FALSE(socks5.add_socket(ep, "", 1080, "", "", "", false, 0, false));
    EXPECT_EQ(socks4.size() + socks5.size(), 0u);
}

}  // namespace
