/*
 * Runs the TLS session managers against real peers: openssl s_server and s_client child processes,
 * and a Python MySQL peer that switches to TLS. Each test makes a manager on the fixture's pump
 * and applies an ssl_conf to its default context, or to a keyed context, with ssl_verify. It then
 * binds the callbacks to an rpc_events record and starts the manager. The test thread waits on
 * that record for connects, fails, disconnects and payloads, and checks the captured log. The
 * suite's temp directory holds the test CA and the server and other key pairs that every peer
 * reads by path.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/transports/tcp/rpc_client_session.h"
#include "rpc/transports/tcp/rpc_client_session_mysql.h"
#include "rpc/transports/tcp/rpc_server_session.h"
#include "transport_test_support.h"

namespace {

using namespace kel::rpc::test;
using kel::rpc::rpc_client_session;
using kel::rpc::rpc_server_session;
using kel::rpc::ssl_conf;
using kel::rpc::ssl_verify;
using client_ssl_manager = kel::rpc::tcp::client::session_ssl_manager;
using client_mysqls_manager = kel::rpc::tcp::client::session_mysqls_manager;
using server_ssl_manager = kel::rpc::tcp::server::session_ssl_manager;

// `openssl s_server` on a free loopback port: what the client sends appears
// on its output, what is written to its input goes to the client.
class s_server {
public:
    // `extra`: more s_server switches (a second certificate chosen by SNI).
    s_server(const temp_dir& dir, const std::string& name, const std::vector<std::string>& extra = {})
        : m_port(free_tcp_port()) {
        // -quiet keeps session details off the output, so only the client's bytes appear there.
        std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-accept", std::to_string(m_port),
                                         "-cert", dir.file(name + ".pem"), "-key", dir.file(name + ".key")};
        // Extra switches go after the certificate and key.
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_process.reset(new duplex_process(argv));
        // Returns only once the port accepts, so a client added right after can connect; after 10
        // s the constructor throws.
        if (!wait_tcp_port(m_port, 10000)) {
            throw std::runtime_error("openssl s_server did not start");
        }
    }
    unsigned short port() const { return m_port; }
    duplex_process& process() { return *m_process; }

private:
    unsigned short m_port;
    // Destroying the s_server destroys the process, whose destructor stops it.
    std::unique_ptr<duplex_process> m_process;
};

class RpcTlsSessionTest : public TransportTest {
protected:
    // The CA files are made once; the openssl and Python peers read them by path.
    static void SetUpTestSuite() {
        s_dir = new temp_dir();
        make_test_ca(*s_dir);
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    // A client TLS manager whose default context is configured from `conf`.
    client_ssl_manager& make_client(const ssl_conf& conf, rpc_events& events) {
        // The fixture keeps the manager alive until TearDown has stopped the pump.
        auto& manager = make_manager<client_ssl_manager>(asio::ssl::context::tlsv12_client);
        // The context is configured and the callbacks bound before start, so the first connection
        // already uses them.
        ssl_verify(manager.get_context(), conf);
        record_client(manager, events);
        start(manager);
        return manager;
    }

    // Trusts the test CA; m_verify_peer stays at its default of on.
    static ssl_conf with_ca() {
        ssl_conf conf;
        conf.m_ca = s_dir->file("ca.pem");
        return conf;
    }

    static temp_dir* s_dir;
};
temp_dir* RpcTlsSessionTest::s_dir = nullptr;

TEST_F(RpcTlsSessionTest, VerifiedClientExchangesFramesWithOpensslServer) {
    s_server server(*s_dir, "server");
    rpc_events& events = new_events();
    auto& manager = make_client(with_ca(), events);
    ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationSsl, "127.0.0.1", server.port()), "", false,
                                   5000, false));
    ASSERT_TRUE(events.wait_connects(1));
    // The id from the connect callback finds the session.
    auto session = manager.find(events.connect_list()[0]);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->get_communication_type(), kel::rpc::kCommunicationSsl);
    // False because wrap_open_reconnect was never called on this session.
    EXPECT_FALSE(session->is_reconnect());
    ASSERT_TRUE(session->send_packet(buffer_of("over tls")));
    // The session frames the payload and s_server prints raw bytes, so the framed form is awaited.
    EXPECT_TRUE(server.process().wait_output(frame_of("over tls"), 5000));
    // Bytes written to s_server's stdin reach the client, which unframes them into "from the
    // server".
    ASSERT_TRUE(server.process().write(frame_of("from the server")));
    ASSERT_TRUE(events.wait_received(1));
    EXPECT_EQ(events.received_list()[0], "from the server");
    EXPECT_TRUE(log->contains("ssl handshake success. link:("));

    // The server goes away: on_disconnect.
    server.process().stop();
    ASSERT_TRUE(events.wait_disconnects(1));
    // A peer that shuts down counts as a disconnect, not a failed connect.
    EXPECT_EQ(events.count_fails(), 0u);
}

// server_cert picks s_server's key pair, use_ca trusts the test CA, and host goes on the endpoint;
// an empty host leaves the ip as the name.
struct verify_case {
    const char* name;
    const char* server_cert;
    bool use_ca;
    bool verify;
    const char* host;
    bool connects;
};

// Verification is on by default (system trust store, name from the host or
// the ip) and can be switched off explicitly.
TEST_F(RpcTlsSessionTest, ClientVerifiesTheServerUnlessSwitchedOff) {
    const std::vector<verify_case> cases = {
        {"test CA unknown to the system", "server", false, true, "", false},
        {"verification switched off", "server", false, false, "", true},
        {"certificate for 127.0.0.1", "server", true, true, "", true},
        {"certificate for localhost, host given", "server", true, true, "localhost", true},
        {"certificate for another name", "other", true, true, "", false},
        {"certificate for another name, host names it", "other", true, true, "elsewhere.test", true},
        {"certificate for another name, verification off", "other", true, false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh s_server per case, on a new port.
        s_server server(*s_dir, c.server_cert);
        ssl_conf conf = c.use_ca ? with_ca() : ssl_conf();
        conf.m_verify_peer = c.verify;
        rpc_events& events = new_events();
        auto& manager = make_client(conf, events);
        ASSERT_TRUE(manager.add_socket(
            make_endpoint(kel::rpc::kCommunicationSsl, "127.0.0.1", server.port(), c.host), "", false, 5000, false));
        // Waits for either outcome, and then the counts show which one happened.
        ASSERT_TRUE(events.wait([](rpc_events& e) { return !e.connects.empty() || !e.fails.empty(); }));
        EXPECT_EQ(events.count_connects(), c.connects ? 1u : 0u);
        EXPECT_EQ(events.count_fails(), c.connects ? 0u : 1u);
        if (!c.connects) {
            EXPECT_TRUE(log->contains("ssl handshake failed"));
            // A session whose handshake failed is removed from the manager.
            EXPECT_TRUE(wait_until([&] { return manager.size() == 0; }, 2000));
        }
    }
}

// The endpoint's host picks a keyed context; an unknown key falls back to the
// default context.
TEST_F(RpcTlsSessionTest, EndpointHostPicksTheKeyedContext) {
    s_server server(*s_dir, "other");
    rpc_events& events = new_events();
    auto& manager = make_client(ssl_conf(), events);  // default: system trust only
    // Only this keyed context trusts the test CA; the default one does not.
    ssl_verify(*manager.create_context("elsewhere.test"), with_ca());

    ASSERT_TRUE(manager.add_socket(
        make_endpoint(kel::rpc::kCommunicationSsl, "127.0.0.1", server.port(), "elsewhere.test"), "", false, 5000,
        false));
    ASSERT_TRUE(events.wait_connects(1));
    auto session = manager.find(events.connect_list()[0]);
    // A second create_context with the same key returns the same context the session's SSL object
    // uses.
    EXPECT_EQ(::SSL_get_SSL_CTX(session->get_socket().native_handle()),
              manager.create_context("elsewhere.test")->native_handle());
    // The record has no server name, so the host is used.
    EXPECT_EQ(session->get_server_name(), "elsewhere.test");
    // s_server serves one connection at a time.
    session->wrap_disconnect(0, false);
    ASSERT_TRUE(events.wait_disconnects(1));

    // No context is keyed by "unknown.test", so the default context is used; its system trust
    // rejects the test CA's certificate.
    ASSERT_TRUE(manager.add_socket(
        make_endpoint(kel::rpc::kCommunicationSsl, "127.0.0.1", server.port(), "unknown.test"), "", false, 5000,
        false));
    ASSERT_TRUE(events.wait_fails(1));
    // Still 1: the failed attempt adds no connect.
    EXPECT_EQ(events.count_connects(), 1u);
    EXPECT_TRUE(log->contains("ssl handshake failed"));
}

struct server_name_case {
    const char* name;
    const char* server_name;  // of the keyed record
    bool connects;
};

// The endpoint's host only picks the settings ("backend" is no certificate's
// name); the record's server name is sent as SNI and checked. s_server
// answers SNI "elsewhere.test" with that name's certificate and any other
// (or none) with its localhost certificate.
TEST_F(RpcTlsSessionTest, RecordServerNameIsSentAndVerified) {
    // Row 2 sends "wrong.test", gets the localhost certificate, and the name check fails. Row 3
    // has no name, so "backend" is checked, and no certificate carries that name.
    const std::vector<server_name_case> cases = {
        {"server name of the record", "elsewhere.test", true},
        {"wrong server name", "wrong.test", false},
        {"no server name: the host is checked", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // -servername with -cert2 and -key2 makes s_server answer that SNI with the other key
        // pair.
        s_server server(*s_dir, "server",
                        {"-servername", "elsewhere.test", "-cert2", s_dir->file("other.pem"), "-key2",
                         s_dir->file("other.key")});
        rpc_events& events = new_events();
        // The default context stays untouched; only "backend" is keyed.
        auto& manager = make_client(ssl_conf(), events);
        ssl_conf keyed = with_ca();
        keyed.m_server_name = c.server_name;
        ssl_verify(*manager.create_context("backend"), keyed);
        ASSERT_TRUE(manager.add_socket(
            make_endpoint(kel::rpc::kCommunicationSsl, "127.0.0.1", server.port(), "backend"), "", false, 5000,
            false));
        ASSERT_TRUE(events.wait([](rpc_events& e) { return !e.connects.empty() || !e.fails.empty(); }));
        EXPECT_EQ(events.count_connects(), c.connects ? 1u : 0u);
        if (c.connects) {
            auto session = manager.find(events.connects[0]);
            ASSERT_TRUE(session);
            // The session reports the record's name, not the endpoint's host.
            EXPECT_EQ(session->get_server_name(), c.server_name);
            ASSERT_TRUE(session->send_packet(buffer_of("named")));
            EXPECT_TRUE(server.process().wait_output(frame_of("named"), 5000));
        } else {
            EXPECT_TRUE(log->contains("ssl handshake failed"));
        }
    }
}

// A TLS session never retries a failed connect: with reconnect on, the lost
// server is not reached again and the attempt is reported failed.
TEST_F(RpcTlsSessionTest, ReconnectingTlsSessionGivesUpAtTheFirstFailure) {
    // Held by pointer so it can be destroyed partway through the test.
    auto server = std::make_unique<s_server>(*s_dir, "server");
    rpc_events& events = new_events();
    auto& manager = make_manager<client_ssl_manager>(asio::ssl::context::tlsv12_client);
    ssl_verify(manager.get_context(), with_ca());
    // Turns reconnect on from inside the connect callback, on the I/O thread.
    record_client(manager, events, [](rpc_client_session* s) { s->wrap_open_reconnect(); });
    start(manager);
    ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationSsl, "127.0.0.1", server->port()), "",
                                   false, 5000, false));
    ASSERT_TRUE(events.wait_connects(1));
    // Destroying the s_server stops the peer and drops the connection.
    server.reset();
    ASSERT_TRUE(events.wait_disconnects(1));
    // The single reconnect attempt is refused and reported as a fail.
    ASSERT_TRUE(events.wait_fails(1));
    EXPECT_TRUE(log->contains("reconnectiong abandon."));
    // The abandoned session is removed within 2 s.
    EXPECT_TRUE(wait_until([&] { return manager.size() == 0; }, 2000));
    EXPECT_EQ(events.count_connects(), 1u);
}

// A MySQL stand-in that upgrades to TLS (the codec tests' peer) on a
// fixed port, so that it can come back where it was.
std::unique_ptr<duplex_process> mysql_tls_peer(const temp_dir& dir, unsigned short port) {
    // The port is passed in, so a restarted peer listens where the session reconnects.
    auto peer = std::make_unique<duplex_process>(std::vector<std::string>{
        KEL_PEER_PYTHON, std::string(KEL_SOURCE_DIR) + "/tests/rpc/codec/mysql/peers/mysql_tls_peer.py", "--cert",
        dir.file("server.pem"), "--key", dir.file("server.key"), "--password", "pw", "--port",
        std::to_string(port)});
    if (!wait_tcp_port(port, 10000)) {
        throw std::runtime_error("the MySQL TLS peer did not start");
    }
    return peer;
}

// Unlike other TLS sessions, a MySQL-over-TLS session told to reconnect
// tries a refused connect again every reconnect interval, until the server
// is back; the new connection runs the whole sequence (greeting, SSL
// request, handshake) and hands its own greeting on.
TEST_F(RpcTlsSessionTest, MysqlTlsSessionReconnectsOnceTheServerIsBack) {
    // Chosen once and reused for both peer runs.
    const unsigned short port = free_tcp_port();
    auto server = mysql_tls_peer(*s_dir, port);
    rpc_events& events = new_events();
    auto& manager = make_manager<client_mysqls_manager>(asio::ssl::context::tlsv12_client);
    ssl_verify(manager.get_context(), with_ca());
    record_client(manager, events, [](rpc_client_session* s) {
        s->wrap_open_reconnect();
        // The reference cast throws std::bad_cast if the session is not a session_mysqls.
        dynamic_cast<kel::rpc::tcp::client::session_mysqls&>(*s).set_reconnect_interval(20);
    });
    start(manager);
    ASSERT_TRUE(manager.add_socket(make_endpoint(kel::rpc::kCommunicationSsl, "127.0.0.1", port), "", false, 5000,
                                   false));
    ASSERT_TRUE(events.wait_connects(1));
    server.reset();
    ASSERT_TRUE(events.wait_disconnects(1));
    // Refused connects meanwhile are retried, not given up.
    ASSERT_TRUE(wait_until([&] { return log->count("begin connecting...") >= 4; }, 5000));
    server = mysql_tls_peer(*s_dir, port);
    // The second connect comes from the same session after the peer returns.
    ASSERT_TRUE(events.wait_connects(2));
    EXPECT_FALSE(log->contains("reconnectiong abandon."));
    EXPECT_EQ(events.count_fails(), 0u);
    const std::vector<uint64_t> connects = events.connect_list();
    // Both connects carry the same id, so one session reconnected rather than a new session being
    // created.
    EXPECT_EQ(connects[0], connects[1]);
    // Each connection handed its own greeting on.
    EXPECT_TRUE(wait_until(
        [&] {
            // Read under the record's lock, since no helper counts with a timeout here.
            std::lock_guard<std::mutex> lock(events.mutex);
            return events.received.size() >= 2;
        },
        5000));
    // Removes the session by id while the pump still runs.
    manager.del_socket(connects[0]);
}

// The TLS listener against `openssl s_client`.
TEST_F(RpcTlsSessionTest, TlsListenerServesOpensslClient) {
    // Each round makes its own manager and event record.
    for (bool require_client_cert : {false, true}) {
        SCOPED_TRACE(require_client_cert ? "client certificate required" : "no client certificate asked");
        auto& manager = make_manager<server_ssl_manager>(asio::ssl::context::tlsv12_server);
        ssl_conf conf;
        conf.m_without_ca = true;
        conf.m_cert_chain = s_dir->file("server.pem");
        conf.m_private_key = s_dir->file("server.key");
        if (require_client_cert) {
            // A CA on a server record turns on peer verification that fails without a client
            // certificate (the "peer" mode in the ssl_conf cases).
            conf.m_ca = s_dir->file("ca.pem");
        }
        ssl_verify(manager.get_context(), conf);
        rpc_events& events = new_events();
        record_server(manager, events, [](rpc_server_session* s, const std::string& payload) {
            // Echoes on the same session, so the client sees the reply.
            s->send_packet("echo:" + payload);
        });
        // Port 0 lets the system choose; get_listen_port reads the chosen port back.
        ASSERT_TRUE(manager.set_server_addr(0, "127.0.0.1"));
        start(manager);
        const std::string where = "127.0.0.1:" + std::to_string(manager.get_listen_port());

        if (require_client_cert) {
            // Cleared so the handshake-failure wait matches only this attempt.
            log->clear();
            duplex_process anonymous(
                {"openssl", "s_client", "-quiet", "-connect", where, "-CAfile", s_dir->file("ca.pem")});
            // Without a client certificate the server rejects the handshake, and s_client's output
            // closes.
            EXPECT_TRUE(anonymous.wait_eof(10000));
            EXPECT_TRUE(log->wait_for("ssl handshake failed", 5000));
            EXPECT_EQ(events.count_connects(), 0u);
        }

        // -verify_return_error makes s_client abort if the server's certificate fails against the
        // test CA.
        std::vector<std::string> argv = {"openssl", "s_client", "-quiet", "-verify_return_error", "-connect", where,
                                         "-CAfile", s_dir->file("ca.pem")};
        if (require_client_cert) {
            // The server's pair serves as the client certificate, since the test CA signed it.
            argv.insert(argv.end(), {"-cert", s_dir->file("server.pem"), "-key", s_dir->file("server.key")});
        }
        duplex_process client(argv);
        ASSERT_TRUE(events.wait_connects(1));
        auto session = manager.find(events.connect_list()[0]);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->get_communication_type(), kel::rpc::kCommunicationSsl);
        ASSERT_TRUE(client.write(frame_of("hello tls")));
        // The reply comes back framed, carrying the echo prefix.
        EXPECT_TRUE(client.wait_output(frame_of("echo:hello tls"), 5000));
        EXPECT_EQ(events.received_list(), (std::vector<std::string>{"hello tls"}));
        client.stop();
        ASSERT_TRUE(events.wait_disconnects(1));
        // Still 1, so the rejected anonymous attempt was never counted as a connect.
        EXPECT_EQ(events.count_connects(), 1u);
    }
}

}  // namespace
