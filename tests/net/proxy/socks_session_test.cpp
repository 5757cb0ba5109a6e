/*
 * Tests the SOCKS4 and SOCKS5 client sessions against real proxy processes (dante, microsocks)
 * started on free loopback ports, with a framed echo peer as the target behind them. The fixture
 * builds each session on a shared running pump with reconnect off. For each session it registers a
 * closer that force-shuts it down at teardown. expect_echo and expect_refused then judge a session
 * only by its recorded events and the captured log. This is why setters are called before start,
 * and closers run before the pump stops.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/base/i_matrix.h"
#include "net/base/packer.h"
#include "net/base/unpacker.h"
#include "net/ssl/peer_support.h"
#include "net/tcp/proxy/socks4_client_session.h"
#include "net/tcp/proxy/socks5_client_session.h"

namespace {

using kel::net::i_matrix;
using kel::net::packer;
using kel::net::service_pump;
using kel::net::unpacker;
using kel::net::test::frame_of;
using kel::net::test::framed_peer;
using kel::net::test::free_tcp_port;
using kel::net::test::log_capture;
using kel::net::test::make_running_pump;
using kel::net::test::peer_process;
using kel::net::test::recording_client;
using kel::net::test::session_events;
using kel::net::test::temp_dir;
using kel::net::test::wait_tcp_port;
using kel::net::test::wait_until;
namespace proxy = kel::net::tcp::proxy;

using socks4_session = recording_client<proxy::socks4::client_session<packer, unpacker, i_matrix>>;
using socks5_session = recording_client<proxy::socks5::client_session<packer, unpacker, i_matrix>>;

// dante on a free loopback port, SOCKS4 and SOCKS5 without authentication;
// connections to `blocked_port` are refused by rule.
class dante_proxy {
public:
    // The port is picked before the configuration is written, because both the internal address
    // and the process arguments need it; the block rule for `blocked_port` is written ahead of the
    // general pass rule.
    dante_proxy(const temp_dir& dir, unsigned short blocked_port) : m_port(free_tcp_port()) {
        const std::string conf = dir.file("danted.conf");
        std::ofstream out(conf);
        out << "logoutput: stderr\n"
            << "internal: 127.0.0.1 port = " << m_port << "\n"
            << "external: 127.0.0.1\n"
            << "clientmethod: none\n"
            << "socksmethod: none\n"
            << "user.privileged: root\n"
            << "user.unprivileged: nobody\n"
            << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            << "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " << blocked_port << " }\n"
            << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
        // Closing flushes the file, so danted never reads a partly written configuration.
        out.close();
        m_process.reset(new peer_process({"danted", "-f", conf, "-p", dir.file("danted.pid"), "-N", "1"}));
        // Throws rather than returning, so a proxy that fails to start aborts the test instead of
        // letting sessions time out one by one.
        if (!wait_tcp_port(m_port, 10000)) {
            throw std::runtime_error("danted did not start");
        }
    }
    unsigned short port() const { return m_port; }

private:
    // Declared before m_process, so the port is known when the process is built.
    unsigned short m_port;
    std::unique_ptr<peer_process> m_process;
};

// microsocks with user name and password.
class microsocks_proxy {
public:
    microsocks_proxy() : m_port(free_tcp_port()) {
        m_process.reset(new peer_process(
            {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(m_port), "-u", "kel-user", "-P", "kel-secret"}));
        if (!wait_tcp_port(m_port, 10000)) {
            throw std::runtime_error("microsocks did not start");
        }
    }
    unsigned short port() const { return m_port; }

private:
    unsigned short m_port;
    std::unique_ptr<peer_process> m_process;
};

class Socks : public ::testing::Test {
protected:
    // Two I/O threads; the pump is already running when a test starts sessions.
    void SetUp() override { m_pump = make_running_pump(2, true); }
    // Closers run before the pump stops, since each one waits up to 5000 ms for its session to
    // become obsoleted while the pump is still running.
    void TearDown() override {
        for (auto& s : m_closers) {
            s();
        }
        m_pump->stop();
    }

    template <typename Session>
    std::shared_ptr<Session> make(unsigned short proxy_port) {
        auto s = std::make_shared<Session>(m_pump->get_io_context());
        s->set_addr(proxy_port, "127.0.0.1");
        // With reconnect off, a refused negotiation ends in a close instead of a retry, which
        // expect_refused relies on.
        s->set_reconnect(false);
        s->set_connect_timeout(5000);
        // The lambda holds a shared_ptr, keeping the session alive until teardown even after the
        // test body drops it.
        m_closers.push_back([s]() {
            s->force_shutdown(false, 0);
            EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 5000));
        });
        return s;
    }

    // Connects, sends one frame and expects it echoed through the proxy.
    template <typename Session>
    void expect_echo(Session& s, const std::string& payload) {
        ASSERT_TRUE(s.start());
        // Stops on whichever comes first, so a failed negotiation does not use up the whole 10 s;
        // the next assertion then demands exactly one connect.
        ASSERT_TRUE(s.events.wait([](session_events& e) { return e.connects > 0 || e.closes > 0; }, 10000));
        ASSERT_EQ(s.events.connects, 1);
        ASSERT_TRUE(s.send_msg(payload.data(), payload.size(), false));
        ASSERT_TRUE(s.events.wait([](session_events& e) { return !e.received.empty(); }, 10000));
        std::lock_guard<std::mutex> lock(s.events.mutex);
        EXPECT_EQ(s.events.received.front(), frame_of(payload));
    }

    // Expects the negotiation to fail with that log line and close the session.
    template <typename Session>
    void expect_refused(Session& s, const std::string& line) {
        ASSERT_TRUE(s.start());
        EXPECT_TRUE(s.events.wait([](session_events& e) { return e.closes > 0; }, 10000)) << line;
        // A connect event counts only after negotiation succeeded, so a refusal leaves it at zero
        // even though TCP to the proxy worked.
        EXPECT_EQ(s.events.connects, 0) << line;
        EXPECT_TRUE(m_log->contains(line)) << line;
        EXPECT_FALSE(s.is_reconnect());
    }

    std::shared_ptr<service_pump> m_pump;
    std::vector<std::function<void()>> m_closers;
    log_capture m_log;
    temp_dir m_dir;
};

TEST_F(Socks, Socks5WithUserAndPasswordThroughMicrosocks) {
    framed_peer echo("echo");
    microsocks_proxy proxy;
    auto s = make<socks5_session>(proxy.port());
    ASSERT_TRUE(s->set_target_addr(echo.port(), "127.0.0.1"));
    ASSERT_TRUE(s->set_auth("kel-user", "kel-secret"));
    expect_echo(*s, "through microsocks");
    EXPECT_TRUE(m_log->contains("connected to the proxy server, begin to negotiate with it."));
}

TEST_F(Socks, Socks5RefusalsOfMicrosocks) {
    framed_peer echo("echo");
    microsocks_proxy proxy;

    auto wrong = make<socks5_session>(proxy.port());
    wrong->set_target_addr(echo.port(), "127.0.0.1");
    wrong->set_auth("kel-user", "wrong");
    // The expected log line is prefixed with the session's id, which keeps it from matching
    // another session's line.
    expect_refused(*wrong, std::to_string(wrong->id()) + " socks5 auth error");

    // Without credentials the proxy offers no acceptable method (0xFF).
    auto anonymous = make<socks5_session>(proxy.port());
    anonymous->set_target_addr(echo.port(), "127.0.0.1");
    expect_refused(*anonymous, " unsupported socks5 auth \xff");
}

TEST_F(Socks, Socks5ThroughDanteToANumericAndANamedTarget) {
    framed_peer echo("echo");
    // A fresh free port is blocked, so no rule affects the echo target.
    dante_proxy proxy(m_dir, free_tcp_port());
    for (const char* target : {"127.0.0.1", "localhost"}) {
        auto s = make<socks5_session>(proxy.port());
        ASSERT_TRUE(s->set_target_addr(echo.port(), target));
        expect_echo(*s, std::string("through dante to ") + target);
    }
}

TEST_F(Socks, Socks4ThroughDante) {
    framed_peer echo("echo");
    dante_proxy proxy(m_dir, free_tcp_port());
    auto s = make<socks4_session>(proxy.port());
    ASSERT_TRUE(s->set_target_addr(echo.port(), "127.0.0.1"));
    // A numeric IPv4 target prepares a 12-byte request at once.
    EXPECT_EQ(s->get_req_len(), 12u);
    expect_echo(*s, "socks4 through dante");
}

TEST_F(Socks, DanteRefusesABlockedTarget) {
    framed_peer echo("echo");
    // The echo's own port is blocked, so the proxy refuses the real target.
    const unsigned short blocked = echo.port();
    dante_proxy proxy(m_dir, blocked);

    auto s4 = make<socks4_session>(proxy.port());
    s4->set_target_addr(blocked, "127.0.0.1");
    expect_refused(*s4, std::to_string(s4->id()) + " socks4 server error: [");

    auto s5 = make<socks5_session>(proxy.port());
    s5->set_target_addr(blocked, "127.0.0.1");
    expect_refused(*s5, std::to_string(s5->id()) + " socks5 server error");
}

// A SOCKS4 target that is not a numeric IPv4 address prepares no request:
// the session is a plain client of the proxy's address.
TEST_F(Socks, Socks4WithoutARequestConnectsPlainly) {
    framed_peer echo("echo");
    // The "proxy" address is the echo peer itself: with no request prepared, the session talks to
    // it directly.
    auto s = make<socks4_session>(echo.port());
    // Rejected because the name is not numeric IPv4; the next call is rejected because the port is
    // 0.
    EXPECT_FALSE(s->set_target_addr(echo.port(), "localhost"));
    EXPECT_FALSE(s->set_target_addr(0, "127.0.0.1"));
    EXPECT_EQ(s->get_req_len(), 0u);
    expect_echo(*s, "no proxy at all");
    // No negotiation message proves no SOCKS bytes were sent before the payload.
    EXPECT_FALSE(m_log->contains("begin to negotiate"));
}

TEST_F(Socks, Socks5SettersCheckTheirLimits) {
    // Only the setters are exercised; the session is never started, so nothing listens on this
    // port.
    auto s = make<socks5_session>(free_tcp_port());
    struct Target {
        unsigned short port;
        std::string addr;
        bool ok;
    };
    // Domain length limit is 57: 57 passes, 58 fails; a zero port or empty address fails; "::1"
    // passes.
    const Target targets[] = {
        {80, std::string(57, 'a'), true},
        {80, std::string(58, 'a'), false},
        {0, "127.0.0.1", false},
        {80, "", false},
        {80, "::1", true},
    };
    for (const auto& t : targets) {
        EXPECT_EQ(s->set_target_addr(t.port, t.addr), t.ok) << t.addr.size() << " " << t.port;
        // Each call resets the step: 0 after an accepted target, -1 after a rejected one, even
        // right after an accepted one.
        EXPECT_EQ(s->get_step(), t.ok ? 0 : -1);
    }
    EXPECT_TRUE(m_log->contains("too long (must <= 57) target domain "));

    // The limit is on the sum: 30 + 30 = 60 passes, 31 + 30 = 61 fails, and an empty user fails
    // regardless of length.
    EXPECT_TRUE(s->set_auth(std::string(30, 'u'), std::string(30, 'p')));
    EXPECT_FALSE(s->set_auth(std::string(31, 'u'), std::string(30, 'p')));
    EXPECT_FALSE(s->set_auth("", "p"));
    EXPECT_TRUE(m_log->contains("usr and pwd must not be empty and the sum of them must <= 60 characters."));
}

}  // namespace
