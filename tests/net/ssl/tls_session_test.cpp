#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/base/i_matrix.h"
#include "net/base/packer.h"
#include "net/base/stream_packer.h"
#include "net/base/stream_unpacker.h"
#include "net/base/unpacker.h"
#include "net/ssl/client_session.h"
#include "net/ssl/peer_support.h"
#include "net/ssl/server_session.h"
#include "net/ssl/session_pool.h"
#include "net/ssl/verification.h"
#include "net/tcp/i_server.h"
#include "net/tcp/multi_client.h"
#include "net/tcp/server_tcp.h"

namespace {

using kel::net::i_matrix;
using kel::net::packer;
using kel::net::service_pump;
using kel::net::stream_packer;
using kel::net::stream_unpacker;
using kel::net::unpacker;
using kel::net::test::log_capture;
using kel::net::test::make_running_pump;
using kel::net::test::make_test_ca;
using kel::net::test::on_io_strand;
using kel::net::test::peer_dir;
using kel::net::test::peer_process;
using kel::net::test::ready_peer;
using kel::net::test::recording_client;
using kel::net::test::recording_session;
using kel::net::test::run_command;
using kel::net::test::session_events;
using kel::net::test::temp_dir;
using kel::net::test::wait_until;
namespace ssl = kel::net::ssl;
namespace tcp = kel::net::tcp;
using steady = std::chrono::steady_clock;

using stream_client = recording_client<ssl::client_session<stream_packer, stream_unpacker, i_matrix>>;

// A TLS client manager over the test's pump that counts del_socket calls.
class tls_manager : public tcp::multi_client<stream_client, ssl::session_pool<stream_client>, i_matrix> {
public:
    using base_type = tcp::multi_client<stream_client, ssl::session_pool<stream_client>, i_matrix>;

    explicit tls_manager(std::shared_ptr<service_pump> pump) : base_type(std::move(pump), asio::ssl::context::tlsv12_client) {}

    std::atomic<int> del_calls{0};

    bool del_socket(uint64_t id) override {
        ++del_calls;
        return base_type::del_socket(id);
    }

    // A session toward 127.0.0.1:port on the context named `key`.
    std::shared_ptr<stream_client> connect(unsigned short port, const std::string& key = "",
                                           const std::string& server_name = "", int connect_timeout = 0,
                                           bool reconnect = false) {
        auto s = create_object(key, static_cast<i_matrix&>(*this));
        s->set_addr(port, "127.0.0.1");
        s->set_server_name(server_name);
        s->set_connect_timeout(connect_timeout);
        s->set_reconnect(reconnect);
        EXPECT_TRUE(add_object(s));
        EXPECT_TRUE(s->start());
        m_made.push_back(s);
        return s;
    }

    void close_all() {
        for (auto& s : m_made) {
            s->shutdown_ssl(false);
            s->set_ssl_shutdown_timeout(200);
        }
        for (auto& s : m_made) {
            EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 8000)) << s->id();
        }
        m_made.clear();
    }

private:
    std::vector<std::shared_ptr<stream_client>> m_made;
};

bool wait_connected(stream_client& s, int timeout_ms = 8000) {
    return s.events.wait([](session_events& e) { return e.connects > 0 || e.connect_fails > 0; }, timeout_ms) &&
           s.events.connects > 0;
}

std::string received_text(stream_client& s) {
    std::lock_guard<std::mutex> lock(s.events.mutex);
    std::string all;
    for (auto& m : s.events.received) {
        all += m;
    }
    return all;
}

class TlsClient : public ::testing::Test {
protected:
    void SetUp() override {
        make_test_ca(m_dir);
        m_pump = make_running_pump(2, true);
        m_manager = std::make_shared<tls_manager>(m_pump);
        ssl::use_peer_verification(m_manager->get_context(), m_dir.file("ca.pem"));
    }
    void TearDown() override {
        m_manager->close_all();
        m_pump->stop();
        m_manager.reset();
    }

    ready_peer tls_peer(const std::string& mode, const std::string& cert = "server") {
        return ready_peer({KEL_PEER_PYTHON, peer_dir() + "/tls_peer.py", "--mode", mode, "--cert",
                           m_dir.file(cert + ".pem"), "--key", m_dir.file(cert + ".key")});
    }

    temp_dir m_dir;
    std::shared_ptr<service_pump> m_pump;
    std::shared_ptr<tls_manager> m_manager;
    log_capture m_log;
};

// openssl s_server with a certificate of the test CA: the handshake succeeds,
// the name is checked, and bytes pass both ways.
TEST_F(TlsClient, HandshakeWithOpensslServerSucceedsAndCarriesBytes) {
    const unsigned short port = kel::net::test::free_tcp_port();
    peer_process server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                         m_dir.file("server.pem"), "-key", m_dir.file("server.key"), "-rev"});
    ASSERT_TRUE(kel::net::test::wait_tcp_port(port, 10000));

    auto s = m_manager->connect(port, "", "localhost");
    ASSERT_TRUE(wait_connected(*s));
    EXPECT_TRUE(s->is_ready());
    EXPECT_TRUE(m_log->contains("ssl handshake success. link:(" + std::to_string(s->id()) + ")"));
    EXPECT_FALSE(s->is_reconnect());

    const std::string line = "hello tls\n";
    ASSERT_TRUE(s->send_msg(line.data(), line.size(), false));
    EXPECT_TRUE(wait_until([&] { return received_text(*s).find("slt olleh") != std::string::npos; }, 8000))
        << received_text(*s);
}

// The server name goes out as SNI; an empty name sends none and the
// certificate is checked against the server address instead.
TEST_F(TlsClient, ServerNameIsSentAsSniOnlyWhenItIsAHostName) {
    struct Case {
        std::string server_name;
        std::string seen;
    };
    for (const Case& c : {Case{"localhost", "localhost"}, Case{"", "-"}, Case{"127.0.0.1", "-"}}) {
        auto peer = tls_peer("sni");
        auto s = m_manager->connect(peer.port(), "", c.server_name);
        ASSERT_TRUE(wait_connected(*s)) << c.server_name;
        EXPECT_EQ(peer.process().read_line(5000), c.seen) << c.server_name;
    }
}

// Verification is on by default: a certificate for another name, or one of a
// CA the context does not trust, fails the handshake; switching verification
// off accepts it.
TEST_F(TlsClient, PeerIsVerifiedUnlessVerificationIsSwitchedOff) {
    struct Case {
        const char* what;
        std::string cert;
        std::string key;
        bool verify;
        bool connects;
    };
    const Case cases[] = {
        {"other name", "other", "", true, false},
        {"untrusted CA", "server", "untrusted", true, false},
        {"verification off", "server", "untrusted", false, true},
        {"trusted", "server", "", true, true},
    };
    // A context that trusts nothing of the test CA.
    m_manager->create_context("untrusted")->set_verify_mode(asio::ssl::verify_peer);
    for (const Case& c : cases) {
        auto peer = tls_peer("echo", c.cert);
        m_manager->set_verify_peer(c.verify);
        auto s = m_manager->connect(peer.port(), c.key, "localhost");
        ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connects + e.connect_fails > 0; }, 8000))
            << c.what;
        EXPECT_EQ(s->events.connects, c.connects ? 1 : 0) << c.what;
        if (!c.connects) {
            EXPECT_TRUE(m_log->contains("ssl handshake failed: (")) << c.what;
            // The session reports the failure before it marks the connect
            // failed, both on its I/O strand: wait for the state.
            wait_until([&] { return s->get_link_state() == kel::net::connect_failed; }, 8000);
            EXPECT_EQ(s->get_link_state(), kel::net::connect_failed) << c.what;
        }
    }
    m_manager->set_verify_peer(true);
}

// A plain TCP server fails the handshake once; the session gives up although
// it was set to reconnect, marks the connect failed and asks its owner to
// drop it. The owner's close then finds nothing left to shut down.
TEST_F(TlsClient, PlainServerFailsTheHandshakeOnceWithoutRetry) {
    auto peer = tls_peer("plain-reply");
    auto s = m_manager->connect(peer.port(), "", "localhost", 0, true);
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connect_fails > 0; }, 8000));
    // The connect is marked failed and handed to the owner after the
    // failure is reported; then a while for a retry that must not come.
    wait_until([&] { return m_manager->del_calls.load() > 0; }, 8000);
    // The owner's close runs on the I/O strand after del_socket was called.
    on_io_strand(*s, [] { return 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(s->events.connect_fails, 1);
    EXPECT_EQ(s->events.connects, 0);
    EXPECT_FALSE(s->is_reconnect());
    EXPECT_EQ(m_manager->del_calls.load(), 1);
    EXPECT_EQ(s->get_link_state(), kel::net::connect_failed);
    EXPECT_TRUE(m_log->contains("ssl handshake failed: ("));
    EXPECT_EQ(m_log->count("client link: (" + std::to_string(s->id()) + ")"), 0u);
}

// A server that accepts TCP and never answers the handshake is cut by the
// connect time-out, which covers the handshake.
TEST_F(TlsClient, SilentServerIsCutByTheConnectTimeout) {
    auto peer = tls_peer("mute");
    const auto begin = steady::now();
    auto s = m_manager->connect(peer.port(), "", "localhost", 300);
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connect_fails > 0; }, 8000));
    EXPECT_GE(steady::now() - begin, std::chrono::milliseconds(300));
    EXPECT_EQ(s->events.last_connect_fail.value(), 110);
    EXPECT_TRUE(m_log->contains("connect timeout, timer_id: 22"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(s->events.connect_fails, 1);
    EXPECT_FALSE(s->started());
}

// Synchronous shutdown: the caller returns once the peer answered the close
// notification, and the link then closes through its read.
TEST_F(TlsClient, SynchronousShutdownWaitsForThePeer) {
    auto peer = tls_peer("echo");
    auto s = m_manager->connect(peer.port(), "", "localhost");
    ASSERT_TRUE(wait_connected(*s));
    s->set_ssl_shutdown_timeout(10000);
    const auto begin = steady::now();
    s->shutdown_ssl(true);
    EXPECT_LT(steady::now() - begin, std::chrono::milliseconds(5000));
    EXPECT_NE(s->get_link_state(), kel::net::graceful_closing);
    EXPECT_TRUE(s->events.wait([](session_events& e) { return e.closes > 0; }, 5000));
    EXPECT_TRUE(m_log->contains("ssl link: (" + std::to_string(s->id())));
    EXPECT_TRUE(m_log->contains("been shut down."));
    EXPECT_FALSE(m_log->contains("failed (maybe intentionally"));
    EXPECT_FALSE(m_log->contains("timed out"));
}

// Asynchronous shutdown: the call returns at once with the link closing
// gracefully; the peer's answer then closes it.
TEST_F(TlsClient, AsynchronousShutdownClosesWhenThePeerAnswers) {
    auto peer = tls_peer("echo");
    auto s = m_manager->connect(peer.port(), "", "localhost");
    ASSERT_TRUE(wait_connected(*s));
    s->shutdown_ssl(false);
    EXPECT_FALSE(s->is_ready());
    EXPECT_TRUE(m_log->contains("been shutting down."));
    EXPECT_TRUE(s->events.wait([](session_events& e) { return e.closes > 0; }, 5000));
    EXPECT_FALSE(m_log->contains("failed (maybe intentionally"));
}

// A peer that never answers the close notification is closed by the shutdown
// time-out, and stopping the pump does not hang on it.
TEST_F(TlsClient, SilentPeerIsClosedByTheShutdownTimeout) {
    auto peer = tls_peer("silent");
    auto s = m_manager->connect(peer.port(), "", "localhost");
    ASSERT_TRUE(wait_connected(*s));
    s->set_ssl_shutdown_timeout(200);
    s->shutdown_ssl(false);
    EXPECT_EQ(s->get_link_state(), kel::net::graceful_closing);
    EXPECT_TRUE(s->events.wait([](session_events& e) { return e.closes > 0; }, 5000));
    EXPECT_TRUE(m_log->contains("timed out after 200 ms"));

    // Through the manager: its stop closes a session on a silent peer too.
    auto pump = std::make_shared<service_pump>(1, false);
    auto manager = std::make_shared<tls_manager>(pump);
    ssl::use_peer_verification(manager->get_context(), m_dir.file("ca.pem"));
    auto other = manager->create_object(std::string(), static_cast<i_matrix&>(*manager));
    other->set_addr(peer.port(), "127.0.0.1");
    other->set_reconnect(false);
    other->set_ssl_shutdown_timeout(300);
    ASSERT_TRUE(manager->add_object(other));
    ASSERT_TRUE(pump->start());
    ASSERT_TRUE(wait_connected(*other));
    const auto begin = steady::now();
    pump->stop();
    EXPECT_LT(steady::now() - begin, std::chrono::milliseconds(5000));
    EXPECT_TRUE(m_log->contains("timed out after 300 ms"));
}

// Shutting down a session that never connected closes it without a TLS
// exchange and without reconnecting.
TEST_F(TlsClient, ShutdownOfAnUnconnectedSessionClosesAtOnce) {
    auto s = m_manager->create_object(std::string(), static_cast<i_matrix&>(*m_manager));
    s->set_addr(kel::net::test::free_tcp_port(), "127.0.0.1");
    s->set_reconnect(true);
    ASSERT_TRUE(s->start());
    s->shutdown_ssl(true);
    EXPECT_FALSE(s->is_reconnect());
    EXPECT_TRUE(wait_until([&] { return !s->started(); }, 5000));
    EXPECT_TRUE(m_log->wait_for("client link: (" + std::to_string(s->id()) + ")", 5000));
    EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 5000));
}

// Named contexts are made once and reused; a session made with a name uses
// that context, any other name (or none) the default one.
TEST_F(TlsClient, NamedContextsAreReused) {
    auto a = m_manager->create_context("a");
    EXPECT_EQ(a, m_manager->create_context("a"));
    EXPECT_NE(a, m_manager->create_context("b"));

    // Only context "a" trusts the test CA; the default context trusts nothing.
    ssl::use_peer_verification(*a, m_dir.file("ca.pem"));
    auto pump = make_running_pump(1, true);
    tls_manager bare(pump);
    bare.get_context().set_verify_mode(asio::ssl::verify_peer);
    auto named = bare.create_context("a");
    ssl::use_peer_verification(*named, m_dir.file("ca.pem"));

    auto peer = tls_peer("echo");
    struct Case {
        std::string key;
        bool connects;
    };
    for (const Case& c : {Case{"a", true}, Case{"", false}, Case{"nope", false}}) {
        auto s = bare.connect(peer.port(), c.key, "localhost");
        ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connects + e.connect_fails > 0; }, 8000));
        EXPECT_EQ(s->events.connects, c.connects ? 1 : 0) << "key '" << c.key << "'";
    }
    bare.close_all();
    pump->stop();
}

// ---------------------------------------------------------------- server side

using server_session_base = ssl::server_session<stream_packer, stream_unpacker, tcp::i_server>;

// Echoes what it receives; answers an HTTP request with a small page.
class echo_server_session : public recording_session<server_session_base> {
public:
    using recording_session<server_session_base>::recording_session;

protected:
    std::size_t on_msg_sync_handle(in_container_type& msgs) override {
        for (auto& m : msgs) {
            m_request += m;
            if (m_request.rfind("GET ", 0) == 0) {
                if (m_request.find("\r\n\r\n") != std::string::npos) {
                    const std::string page = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nhello tls\n";
                    this->send_msg(page.data(), page.size(), true);
                }
            } else {
                this->send_msg(m.data(), m.size(), true);
                m_request.clear();
            }
        }
        return recording_session<server_session_base>::on_msg_sync_handle(msgs);
    }

private:
    std::string m_request;
};

class tls_listener : public tcp::server_tcp<echo_server_session, ssl::session_pool<echo_server_session>, tcp::i_server> {
public:
    using base_type = tcp::server_tcp<echo_server_session, ssl::session_pool<echo_server_session>, tcp::i_server>;
    explicit tls_listener(std::shared_ptr<service_pump> pump) : base_type(std::move(pump), asio::ssl::context::tlsv12_server) {}
};

class TlsServer : public ::testing::Test {
protected:
    void SetUp() override {
        make_test_ca(m_dir);
        m_pump = std::make_shared<service_pump>(2, true);
        m_listener = std::make_shared<tls_listener>(m_pump);
        auto& context = m_listener->get_context();
        context.use_certificate_chain_file(m_dir.file("server.pem"));
        context.use_private_key_file(m_dir.file("server.key"), asio::ssl::context::pem);
        m_listener->set_server_addr(0, "127.0.0.1");
        m_listener->set_handshake_timeout(300);
        ASSERT_TRUE(m_pump->start());
        m_port = m_listener->get_listen_port();
        ASSERT_NE(m_port, 0);
    }
    void TearDown() override {
        m_pump->stop();
        m_listener.reset();
    }

    temp_dir m_dir;
    std::shared_ptr<service_pump> m_pump;
    std::shared_ptr<tls_listener> m_listener;
    unsigned short m_port = 0;
    log_capture m_log;
};

TEST_F(TlsServer, OpensslClientVerifiesTheServerAndGetsItsEcho) {
    {
        std::ofstream input(m_dir.file("input.txt"));
        input << "ping over tls\n";
    }
    peer_process client({"/bin/sh", "-c",
                         "exec openssl s_client -connect 127.0.0.1:" + std::to_string(m_port) + " -CAfile " +
                             m_dir.file("ca.pem") + " -verify_return_error -verify_hostname localhost -quiet < " +
                             m_dir.file("input.txt") + " 2>/dev/null"});
    EXPECT_EQ(client.read_line(10000), "ping over tls");
    EXPECT_TRUE(m_log->wait_for("ssl handshake success. link:(", 5000));
}

TEST_F(TlsServer, CurlFetchesAPageOverTheVerifiedLink) {
    std::string output;
    const int rc = run_command({"curl", "-sS", "--max-time", "10", "--cacert", m_dir.file("ca.pem"),
                                "https://localhost:" + std::to_string(m_port) + "/"},
                               &output);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("hello tls"), std::string::npos) << output;
}

// A client that connects and never starts the handshake is closed when the
// server's handshake time-out runs out.
TEST_F(TlsServer, HandshakeThatNeverStartsIsCutByItsTimeout) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_port));
    const auto begin = steady::now();
    char byte = 0;
    std::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_GE(steady::now() - begin, std::chrono::milliseconds(250));
    EXPECT_TRUE(m_log->wait_for("ssl handshake timeout, link:(", 5000));
    EXPECT_TRUE(m_log->wait_for("ssl handshake failed: (", 5000));
}

// A failed client handshake (the client does not trust the server) removes
// the session.
TEST_F(TlsServer, FailedHandshakeRemovesTheSession) {
    std::string output;
    run_command({"curl", "-sS", "--max-time", "10", "https://localhost:" + std::to_string(m_port) + "/"}, &output);
    EXPECT_TRUE(m_log->wait_for("ssl handshake failed: (", 5000));
    EXPECT_TRUE(wait_until([&] { return m_listener->size() == 0; }, 5000));
}

}  // namespace
