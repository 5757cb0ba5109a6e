/*
 * Exercises the WebSocket layer of the rpc TCP transports, both plain and TLS, against an external
 * Python websockets peer and, for the server side, a hand-built socket client as well. Client
 * tests start the peer through ws_server, point a session_ws_manager at the port it prints, and
 * check delivery, ping/pong, close, reconnect and size limits through rpc_events counters and the
 * peer's printed lines. Server tests listen on an ephemeral port and either launch the peer in
 * client mode or write raw bytes with raw_ws_client to check refusals and exact frame bytes. Tests
 * wait on events or output lines with timeouts.
 */
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/transports/tcp/rpc_client_session.h"
#include "rpc/transports/tcp/rpc_server_session.h"
#include "transport_test_support.h"

namespace {

using namespace kel::rpc::test;
using kel::rpc::Endpoint;
using kel::rpc::rpc_client_session;
using kel::rpc::rpc_server_session;
using kel::rpc::ssl_conf;
using kel::rpc::ssl_verify;
namespace client = kel::rpc::tcp::client;
namespace server = kel::rpc::tcp::server;
using RpcWsSessionTest = TransportTest;

// Path of the Python script that plays both server and client, depending on its arguments.
std::string ws_peer() { return transport_peer_dir() + "/ws_peer.py"; }

// The python websockets server; `port()` once it printed READY.
class ws_server {
public:
    // Extra arguments are appended after --serve, for example {"--mode", "reject"} or the TLS
    // certificate and key paths.
    explicit ws_server(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {KEL_PEER_PYTHON, ws_peer(), "--serve"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_process.reset(new duplex_process(argv));
        // Both waits are needed: seeing "READY " alone does not mean the port digits that follow
        // have all been printed, so the parse below waits for the end of that line; a peer that
        // never gets there throws with its output for diagnosis.
        if (!m_process->wait_output("READY ", 15000) || !m_process->wait_output("\n", 1000)) {
            throw std::runtime_error("ws peer did not start: " + m_process->output());
        }
        const std::string& text = m_process->output();
        // The port starts right after "READY " (6 characters); for output "READY 40123\n" the
        // substring taken is "40123".
        const auto at = text.find("READY ") + 6;
        m_port = static_cast<unsigned short>(std::stoi(text.substr(at, text.find('\n', at) - at)));
    }
    unsigned short port() const { return m_port; }
    duplex_process& process() { return *m_process; }

private:
    std::unique_ptr<duplex_process> m_process;
    unsigned short m_port = 0;
};

// The type picks plain TCP or TLS, and the ws protocol on top makes the client manager send an
// upgrade request before any data.
Endpoint ws_endpoint(kel::rpc::CommunicationType type, unsigned short port) {
    Endpoint ep = make_endpoint(type, "127.0.0.1", port);
    ep.set_protocol(kel::rpc::kProtocolWs);
    return ep;
}

TEST_F(RpcWsSessionTest, ClientSendsMaskedTextFramesAndReceivesMessages) {
    ws_server peer;
    auto& manager = make_manager<client::session_ws_manager>();
    rpc_events& events = new_events();
    // Sent from inside on_connect: queued behind the upgrade request.
    record_client(manager, events, [](rpc_client_session* s) { EXPECT_TRUE(s->send_packet(std::string("first"))); });
    start(manager);
    ASSERT_TRUE(manager.add_socket(ws_endpoint(kel::rpc::kCommunicationTcp, peer.port()), "", false, 5000, false));
    ASSERT_TRUE(events.wait_connects(1));
    auto session = manager.find(events.connect_list()[0]);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->get_communication_type(), kel::rpc::kCommunicationTcp);
    ASSERT_TRUE(session->send_packet(buffer_of("second")));
    // The peer echoes each text message, so two received messages mean both were framed and
    // accepted in order.
    ASSERT_TRUE(events.wait_received(2));
    EXPECT_EQ(events.received_list(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(session->is_handshake_done());
    // The server accepted the frames, so they were masked text frames; the
    // upgrade named the server's address and carried a fresh key.
    EXPECT_TRUE(peer.process().wait_output("RECV TEXT second", 5000));
    // The peer prints the Host header it got; it must carry the address and the port that was
    // actually connected to.
    EXPECT_TRUE(peer.process().wait_output("HOST 127.0.0.1:" + std::to_string(peer.port()), 1000));
    EXPECT_TRUE(log->contains("handshake success!!!"));

    // A ping is answered; a close message ends the session for good, even
    // with reconnect switched on.
    session->wrap_open_reconnect();
    ASSERT_TRUE(session->send_packet(std::string("ping-me")));
    EXPECT_TRUE(peer.process().wait_output("PONG OK", 5000));
    ASSERT_TRUE(session->send_packet(std::string("close-me")));
    ASSERT_TRUE(events.wait_disconnects(1));
    // Gives any reconnect attempt time to happen; the connect count staying at 1 proves none did.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(events.count_connects(), 1u);
}

// A reconnect sends a new upgrade request and again takes the first message
// as the upgrade reply.
TEST_F(RpcWsSessionTest, ReconnectedClientUpgradesAgain) {
    ws_server peer;
    auto& manager = make_manager<client::session_ws_manager>();
    rpc_events& events = new_events();
    // Reconnect is enabled for every connect, including the one after the drop.
    record_client(manager, events, [](rpc_client_session* s) { s->wrap_open_reconnect(); });
    start(manager);
    ASSERT_TRUE(manager.add_socket(ws_endpoint(kel::rpc::kCommunicationTcp, peer.port()), "", false, 5000, false));
    ASSERT_TRUE(events.wait_connects(1));
    auto session = manager.find(events.connect_list()[0]);
    ASSERT_TRUE(session->send_packet(std::string("drop-me")));
    ASSERT_TRUE(events.wait_connects(2));
    // The reconnected session keeps its id, so the second connect event names the same session.
    EXPECT_EQ(events.connect_list()[1], events.connect_list()[0]);
    EXPECT_EQ(events.count_disconnects(), 1u);
    ASSERT_TRUE(session->send_packet(std::string("again")));
    ASSERT_TRUE(events.wait_received(1));
    // "drop-me" brought no reply before the link dropped, so "again" is the only message received,
    // and it could only arrive after a new upgrade.
    EXPECT_EQ(events.received_list(), (std::vector<std::string>{"again"}));
    ASSERT_TRUE(peer.process().wait_output("RECV TEXT again", 5000));
    const std::string& out = peer.process().output();
    const auto first = out.find("KEY ");
    const auto second = out.find("KEY ", first + 1);
    ASSERT_NE(second, std::string::npos);
    // 28 characters cover "KEY " plus a 24-character base64 key; the two handshakes must have used
    // different keys.
    EXPECT_NE(out.substr(first, 28), out.substr(second, 28));
    // Reconnect is on for this session, so the test ends it explicitly and waits for the second
    // disconnect.
    session->wrap_disconnect(0, false);
    ASSERT_TRUE(events.wait_disconnects(2));
}

TEST_F(RpcWsSessionTest, EmptyTextFramesReachNobody) {
    ws_server peer;
    auto& manager = make_manager<client::session_ws_manager>();
    rpc_events& events = new_events();
    record_client(manager, events);
    start(manager);
    ASSERT_TRUE(manager.add_socket(ws_endpoint(kel::rpc::kCommunicationTcp, peer.port()), "", false, 5000, false));
    ASSERT_TRUE(events.wait_connects(1));
    // On this message the peer sends an empty text frame followed by "after-empty".
    ASSERT_TRUE(manager.find(events.connect_list()[0])->send_packet(std::string("empty-me")));
    ASSERT_TRUE(events.wait_received(1));
    // Leaves time for any late delivery of the empty frame to show up before the list is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(events.received_list(), (std::vector<std::string>{"after-empty"}));
}

TEST_F(RpcWsSessionTest, RejectedUpgradeClosesTheClientSession) {
    // In reject mode the peer refuses the upgrade request.
    ws_server peer({"--mode", "reject"});
    auto& manager = make_manager<client::session_ws_manager>();
    rpc_events& events = new_events();
    record_client(manager, events);
    start(manager);
    ASSERT_TRUE(manager.add_socket(ws_endpoint(kel::rpc::kCommunicationTcp, peer.port()), "", false, 5000, false));
    // The connect event still fires, since the TCP link came up; the refused upgrade then closes
    // the session without delivering anything.
    ASSERT_TRUE(events.wait_connects(1));
    ASSERT_TRUE(events.wait_disconnects(1));
    EXPECT_EQ(events.count_received(), 0u);
}

// A frame over the unpacker's limit is answered with a 1009 close frame.
TEST_F(RpcWsSessionTest, ClientAnswersAnOversizedFrameWith1009) {
    ws_server peer;
    auto& manager = make_manager<client::session_ws_manager>();
    rpc_events& events = new_events();
    record_client(manager, events);
    start(manager);
    ASSERT_TRUE(manager.add_socket(ws_endpoint(kel::rpc::kCommunicationTcp, peer.port()), "", false, 5000, false));
    ASSERT_TRUE(events.wait_connects(1));
    auto session = manager.find(events.connect_list()[0]);
    // An 8-byte limit makes the 10-byte echo of "0123456789" too large to accept.
    session->get_unpacker()->set_packet_max_length(8);
    ASSERT_TRUE(session->send_packet(std::string("0123456789")));
    // The peer prints the close code it received; the stream operand shows its output if the wait
    // fails.
    EXPECT_TRUE(peer.process().wait_output("CONNECTION CLOSED 1009", 5000)) << peer.process().output();
    ASSERT_TRUE(events.wait_disconnects(1));
}

TEST_F(RpcWsSessionTest, SecureClientTalksToATlsWebSocketServer) {
    temp_dir dir;
    make_test_ca(dir);
    ws_server peer({"--tls", dir.file("server.pem"), dir.file("server.key")});
    // The peer's certificate is signed by the test CA, and ssl_verify loads that CA so the client
    // can check the chain.
    auto& manager = make_manager<client::session_ws_ssl_manager>(asio::ssl::context::tlsv12_client);
    ssl_conf conf;
    conf.m_ca = dir.file("ca.pem");
    ssl_verify(manager.get_context(), conf);
    rpc_events& events = new_events();
    record_client(manager, events);
    start(manager);
    ASSERT_TRUE(manager.add_socket(ws_endpoint(kel::rpc::kCommunicationSsl, peer.port()), "", false, 5000, false));
    ASSERT_TRUE(events.wait_connects(1));
    auto session = manager.find(events.connect_list()[0]);
    EXPECT_EQ(session->get_communication_type(), kel::rpc::kCommunicationSsl);
    ASSERT_TRUE(session->send_packet(std::string("secure")));
    ASSERT_TRUE(events.wait_received(1));
    EXPECT_EQ(events.received_list()[0], "secure");
    // As in the plain test, "close-me" makes the peer close the link, which must end the session.
    ASSERT_TRUE(session->send_packet(std::string("close-me")));
    ASSERT_TRUE(events.wait_disconnects(1));
}

// ---- server side -----------------------------------------------------------

void echo(rpc_server_session* s, const std::string& payload) { s->send_packet(payload); }

TEST_F(RpcWsSessionTest, ServerServesThePythonWebSocketClient) {
    // The same flow runs twice, once to a normal finish and once ending with an oversized frame,
    // on a fresh manager each time.
    for (bool too_big : {false, true}) {
        SCOPED_TRACE(too_big ? "oversized frame" : "echo");
        auto& manager = make_manager<server::session_ws_manager>();
        rpc_events& events = new_events();
        record_server(manager, events, echo);
        if (too_big) {
            // Replaces the connect callback so each accepted session gets a 500-byte limit; it
            // still records the connect, because the disconnect wait below depends on the event
            // lists.
            manager.m_connect_callback = [&events, &manager](rpc_server_session* s) {
                manager.find(s->wrap_id())->get_unpacker()->set_packet_max_length(500);
                events.update([s](rpc_events& e) { e.connects.push_back(s->wrap_id()); });
            };
        }
        // Port 0 asks for an ephemeral port, read back with get_listen_port for the peer's URI.
        ASSERT_TRUE(manager.set_server_addr(0, "127.0.0.1"));
        start(manager);
        std::vector<std::string> argv = {KEL_PEER_PYTHON, ws_peer(), "--connect",
                                         "ws://127.0.0.1:" + std::to_string(manager.get_listen_port()) + "/"};
        if (too_big) {
            argv.insert(argv.end(), {"--mode", "too-big"});
        }
        duplex_process client(argv);
        EXPECT_TRUE(client.wait_output("ECHO abc", 10000)) << client.output();
        EXPECT_TRUE(client.wait_output("PONG OK", 5000));
        // The peer sends a 200-byte message and prints its length once the echo is back; 200 is
        // under the 500 limit, so this passes in both modes.
        EXPECT_TRUE(client.wait_output("BIG 200", 5000));
        if (too_big) {
            // Only the too-big mode sends a message over 500 bytes, which the server answers with
            // close code 1009.
            EXPECT_TRUE(client.wait_output("CLOSED 1009", 5000)) << client.output();
        } else {
            EXPECT_TRUE(client.wait_output("DONE", 5000)) << client.output();
        }
        ASSERT_TRUE(events.wait_disconnects(1));
        EXPECT_EQ(events.received_list()[0], "abc");
        // Index 1 is the 200-character message; it was accepted, unlike the later oversized one.
        EXPECT_EQ(events.received_list()[1], std::string(200, 'x'));
    }
}

TEST_F(RpcWsSessionTest, SecureServerServesThePythonWebSocketClient) {
    temp_dir dir;
    make_test_ca(dir);
    auto& manager = make_manager<server::session_ws_ssl_manager>(asio::ssl::context::tlsv12_server);
    ssl_conf conf;
    // The server presents its certificate chain and key and does not ask the client for one.
    conf.m_without_ca = true;
    conf.m_cert_chain = dir.file("server.pem");
    conf.m_private_key = dir.file("server.key");
    ssl_verify(manager.get_context(), conf);
    rpc_events& events = new_events();
    record_server(manager, events, echo);
    ASSERT_TRUE(manager.set_server_addr(0, "127.0.0.1"));
    start(manager);
    duplex_process client({KEL_PEER_PYTHON, ws_peer(), "--connect",
                           "wss://127.0.0.1:" + std::to_string(manager.get_listen_port()) + "/", "--ca",
                           dir.file("ca.pem")});
    EXPECT_TRUE(client.wait_output("ECHO abc", 10000)) << client.output();
    EXPECT_TRUE(client.wait_output("DONE", 10000)) << client.output();
    ASSERT_TRUE(events.wait_disconnects(1));
    // The normal-mode peer sends exactly "abc" and the 200-character message before printing DONE.
    EXPECT_EQ(events.received_list(), (std::vector<std::string>{"abc", std::string(200, 'x')}));
}

// A refused upgrade over TLS gets the same reply as on a plain link (426 or
// 400) before the TLS shutdown, and an oversized frame its 1009 close frame.
TEST_F(RpcWsSessionTest, SecureServerRefusalsReachThePythonWebSocketClient) {
    temp_dir dir;
    make_test_ca(dir);
    auto& manager = make_manager<server::session_ws_ssl_manager>(asio::ssl::context::tlsv12_server);
    ssl_conf conf;
    conf.m_without_ca = true;
    conf.m_cert_chain = dir.file("server.pem");
    conf.m_private_key = dir.file("server.key");
    ssl_verify(manager.get_context(), conf);
    rpc_events& events = new_events();
    record_server(manager, events, echo);
    // The 500-byte limit gives the too-big case something to exceed; the refusal cases fail at the
    // upgrade and never reach it.
    manager.m_connect_callback = [&events, &manager](rpc_server_session* s) {
        manager.find(s->wrap_id())->get_unpacker()->set_packet_max_length(500);
        events.update([s](rpc_events& e) { e.connects.push_back(s->wrap_id()); });
    };
    ASSERT_TRUE(manager.set_server_addr(0, "127.0.0.1"));
    start(manager);
    const std::string uri = "wss://127.0.0.1:" + std::to_string(manager.get_listen_port()) + "/";
    const std::pair<std::string, std::string> cases[] = {
        {"bad-version", "REFUSED 426"},
        {"bad-key", "REFUSED 400"},
        {"too-big", "CLOSED 1009"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        duplex_process client({KEL_PEER_PYTHON, ws_peer(), "--connect", uri, "--ca", dir.file("ca.pem"), "--mode",
                               c.first});
        EXPECT_TRUE(client.wait_output(c.second, 10000)) << client.output();
        // The peer must exit cleanly after seeing the expected refusal or close.
        EXPECT_EQ(client.wait_exit(10000), 0) << client.output();
    }
    // Every refused or closed session has to be removed from the manager.
    EXPECT_TRUE(wait_until([&] { return manager.size() == 0; }, 5000));
}

// Raw checks of the server's upgrade and framing on a plain socket.
class raw_ws_client {
public:
    // The socket connects in the constructor and uses its own io_context, independent of the
    // manager's threads.
    explicit raw_ws_client(unsigned short port) : m_socket(m_context) {
        m_socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void write(const std::string& bytes) { asio::write(m_socket, asio::buffer(bytes)); }
    // Reads until `n` bytes arrived or the server closed; what arrived.
    std::string read(std::size_t n) {
        std::string data(n, '\0');
        std::error_code ec;
        // With an error code, asio::read returns what it got before a close instead of throwing,
        // so the result is trimmed to that count.
        const std::size_t got = asio::read(m_socket, asio::buffer(&data[0], n), ec);
        data.resize(got);
        return data;
    }
    // Everything until the server closes.
    std::string read_to_end() {
        std::string data;
        std::error_code ec;
        char chunk[1024];
        for (;;) {
            // read_some ends with an error once the server closes, which is what ends the loop;
            // bytes read before that are kept.
            const std::size_t n = m_socket.read_some(asio::buffer(chunk), ec);
            if (ec) {
                return data;
            }
            data.append(chunk, n);
        }
    }
    std::string read_head() {
        std::string head;
        char c = 0;
        std::error_code ec;
        // Reads one byte at a time so nothing after the blank line that ends the HTTP head is
        // consumed, keeping any frames that follow for later reads.
        while (head.find("\r\n\r\n") == std::string::npos && asio::read(m_socket, asio::buffer(&c, 1), ec) == 1) {
            head += c;
        }
        return head;
    }

private:
    asio::io_context m_context;
    asio::ip::tcp::socket m_socket;
};

// The Upgrade header line is given whole so tests can vary its name and value case; version 13 is
// fixed here.
std::string upgrade(const std::string& upgrade_header, const std::string& key) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade_header + "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
           key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A masked client frame (mask 01 02 03 04).
std::string masked_frame(unsigned char opcode, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    // Only the one-byte length form is written, so the payload must be at most 125 bytes.
    frame += static_cast<char>(0x80 | payload.size());
    const char mask[4] = {1, 2, 3, 4};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Each payload byte is XORed with the mask byte at its position modulo 4, as masked client
        // frames require.
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    return frame;
}

TEST_F(RpcWsSessionTest, ServerUpgradeChecksAndFraming) {
    auto& manager = make_manager<server::session_ws_manager>();
    rpc_events& events = new_events();
    record_server(manager, events, [](rpc_server_session* s, const std::string& payload) {
        // "abc" gets a 200-byte reply so the test can see the 16-bit length form; anything else is
        // echoed.
        s->send_packet(payload == "abc" ? std::string(200, 'r') : payload);
    });
    ASSERT_TRUE(manager.set_server_addr(0, "127.0.0.1"));
    start(manager);
    const unsigned short port = manager.get_listen_port();
    // The server must answer with the Sec-WebSocket-Accept value derived from this key, checked
    // after the refusal cases.
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";

    // Refused upgrades: the reply says why, then the connection closes.
    const std::string bad_request = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string upgrade_required =
        "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::string version8 = upgrade("Upgrade: websocket", key);
    // Replaces the 11 characters "Version: 13" to make an otherwise valid request with an
    // unsupported version.
    version8.replace(version8.find("Version: 13"), 11, "Version: 8");
    const std::pair<std::string, std::string> refusals[] = {
        {upgrade("Upgrade: WebSocket", key), bad_request},
        {upgrade("Upgrade: websocket", key.substr(1)), bad_request},
        {version8, upgrade_required},
    };
    for (const auto& bad : refusals) {
        raw_ws_client raw(port);
        raw.write(bad.first);
        // The whole reply must match byte for byte and be followed by the close.
        EXPECT_EQ(raw.read_to_end(), bad.second);
    }
    {
        // A control frame over 125 bytes fails the link with a 1002 close frame.
        raw_ws_client raw(port);
        raw.write(upgrade("Upgrade: websocket", key));
        raw.read_head();
        // Ping header: FIN plus opcode 9, mask bit plus the 126 marker, a 16-bit length of 200,
        // then the mask 01 02 03 04.
        std::string ping("\x89\xfe\x00\xc8\x01\x02\x03\x04", 8);
        ping.append(200, 'p');
        raw.write(ping);
        // The expected reply is an unmasked close frame with a 2-byte payload holding code 1002,
        // and then the connection ends.
        EXPECT_EQ(raw.read_to_end(), std::string("\x88\x02\x03\xea", 4));
    }

    raw_ws_client raw(port);
    raw.write(upgrade("UPGRADE: websocket", key));
    const std::string head = raw.read_head();
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;

    raw.write(masked_frame(0x1, "abc"));
    // 4 header bytes plus the 200-byte payload; read returns fewer only if the server closed
    // first.
    const std::string reply = raw.read(4 + 200);
    ASSERT_EQ(reply.size(), 204u);
    EXPECT_EQ(static_cast<unsigned char>(reply[0]), 0x81);  // FIN, text
    EXPECT_EQ(static_cast<unsigned char>(reply[1]), 126);   // unmasked, 16-bit length
    EXPECT_EQ(static_cast<unsigned char>(reply[2]), 0);
    EXPECT_EQ(static_cast<unsigned char>(reply[3]), 200);
    EXPECT_EQ(reply.substr(4), std::string(200, 'r'));

    // An empty text frame reaches nobody; a ping gets an empty unmasked pong;
    // a pong changes nothing.
    raw.write(masked_frame(0x1, ""));
    raw.write(masked_frame(0xA, ""));
    raw.write(masked_frame(0x9, ""));
    // Only the ping produces output; if the empty text frame or the pong did, these two bytes
    // would differ.
    const std::string pong = raw.read(2);
    EXPECT_EQ(pong, std::string("\x8a\x00", 2));
    EXPECT_EQ(events.received_list(), (std::vector<std::string>{"abc"}));

    // A close frame ends the connection without a close frame back.
    raw.write(masked_frame(0x8, std::string("\x03\xe8", 2)));
    EXPECT_EQ(raw.read_to_end(), "");
    ASSERT_TRUE(events.wait_disconnects(1));
    // Three refused upgrades, the control-frame link and this link: each accepted TCP connection
    // counts as a connect, so 5.
    EXPECT_EQ(events.count_connects(), 5u);
}

}  // namespace
