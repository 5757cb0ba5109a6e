/*
 * Runs the ws_packer and ws_unpacker pair against real peers in both roles: a python websockets
 * client against a server loop in a thread, our client against a python echo server, and our
 * client against a hand-written server that answers with the wrong accept value. Data always
 * enters through read_into, which receives into the unpacker's own buffer and collects finished
 * messages. Data leaves through pack_msg, pack_ping or pack_close, after set_is_server has fixed
 * the side. On the client side the key from the handshake must be given to the unpacker before the
 * reply arrives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <string>
#include <thread>

#include "http/testing/peer.h"
#include "http/ws/ws_helper.h"
#include "http/ws/ws_packer.h"
#include "http/ws/ws_unpacker.h"

namespace kel {
namespace http {
namespace {

using testing::PeerProcess;
using testing::Socket;

// Reads once from `conn` into the unpacker; false on end of stream, time-out
// or an unpack failure.
bool read_into(Socket& conn, ws_unpacker& u, std::list<ws_message>& out) {
    // The unpacker supplies the receive area, and parse_msg is told how many bytes were written so
    // it can add any complete messages to out; one read may finish none, one or several.
    auto area = u.prepare_next_recv();
    const ssize_t n = conn.recv_some(static_cast<char*>(area.data()), area.size(), 10000);
    if (n <= 0) {
        return false;
    }
    return u.parse_msg(static_cast<size_t>(n), out);
}

bool send_frame(Socket& conn, ws_packer& p, const std::string& payload, opcode_t opcode) {
    std::string with_opcode = payload;
    // The opcode is placed in the byte just past the payload, and only payload.size() is passed as
    // the length, so the opcode travels outside the counted data.
    with_opcode.push_back(static_cast<char>(opcode));
    const ws_message m = p.pack_msg(with_opcode.data(), payload.size());
    return conn.send_all(m.data);
}

// Puts the packer and unpacker on the client side and sends our opening
// handshake for 127.0.0.1:`port`.
bool send_client_handshake(Socket& conn, int port, ws_packer& packer, ws_unpacker& unpacker) {
    packer.set_is_server(false);
    unpacker.set_is_server(false);
    std::string key;
    const std::string hello = ws::helper::build_client_handshake_string("127.0.0.1", port, "", &key);
    // The unpacker keeps the generated key so it can check the server's accept value in the reply.
    unpacker.set_client_key(key);
    return conn.send_all(packer.pack_msg(hello.data(), hello.size()).data);
}

// python3-websockets client against our server side (handshake, echo, ping).
TEST(WsPeerTest, PythonClientAgainstOurServer) {
    ASSERT_TRUE(testing::peer_exists(KEL_PEER_PYTHON)) << "python3 is missing";
    const int port = testing::free_port();
    Socket listener = Socket::listen_on(port);
    ASSERT_TRUE(listener.valid());
    std::atomic<int> echoed{0};
    std::atomic<bool> pinged{false};
    // Serves exactly one connection; if accept times out the thread ends, and the client's exit
    // code and output report the failure.
    std::thread server([&] {
        Socket conn = listener.accept(20000);
        if (!conn.valid()) {
            return;
        }
        ws_packer packer;
        ws_unpacker unpacker;
        packer.set_is_server(true);
        unpacker.set_is_server(true);
        bool open = true;
        while (open) {
            std::list<ws_message> msgs;
            const bool ok = read_into(conn, unpacker, msgs);
            for (auto& m : msgs) {
                // A close is answered with a close carrying code 1000, and the loop ends once this
                // batch of messages is handled.
                if (m.opcode == WS_OPCODE_CLOSE) {
                    conn.send_all(packer.pack_close(1000).data);
                    open = false;
                } else if (m.opcode == WS_OPCODE_PING) {
                    pinged = true;
                    send_frame(conn, packer, m.data, WS_OPCODE_PONG);
                } else if (!unpacker.handshake_done() || m.data.find("HTTP/1.1 101") == 0) {
                    const ws_message reply = packer.pack_msg(m.data.data(), m.data.size());
                    conn.send_all(reply.data);
                } else {
                    send_frame(conn, packer, m.data, m.opcode);
                    ++echoed;
                }
            }
            // ok is checked only after the batch, so messages parsed in the last read, a close
            // included, still get a reply.
            if (!ok) {
                break;
            }
        }
    });
    PeerProcess client({KEL_PEER_PYTHON, testing::source_path("tests/http/peers/ws_client.py"), std::to_string(port)},
                       testing::temp_path("ws_client.txt"));
    ASSERT_TRUE(client.started());
    const int rc = client.wait(60000);
    // Joined before the checks so the atomics hold their final values.
    server.join();
    EXPECT_EQ(0, rc) << client.output();
    EXPECT_NE(std::string::npos, client.output().find("echo ok")) << client.output();
    EXPECT_EQ(8, echoed.load());
    EXPECT_TRUE(pinged.load());
}

// Our client side (fresh key, masked frames, reply checked) against a
// python3-websockets echo server.
TEST(WsPeerTest, OurClientAgainstPythonServer) {
    ASSERT_TRUE(testing::peer_exists(KEL_PEER_PYTHON)) << "python3 is missing";
    const int port = testing::free_port();
    PeerProcess server({KEL_PEER_PYTHON, testing::source_path("tests/http/peers/ws_echo_server.py"),
                        std::to_string(port)},
                       testing::temp_path("ws_echo_server.txt"));
    ASSERT_TRUE(server.started());
    Socket conn = Socket::connect_to(port, 10000);
    ASSERT_TRUE(conn.valid()) << server.output();

    ws_packer packer;
    ws_unpacker unpacker;
    ASSERT_TRUE(send_client_handshake(conn, port, packer, unpacker));
    std::list<ws_message> msgs;
    while (msgs.empty()) {
        // The 101 reply may take several reads before the unpacker surfaces it as a whole message.
        ASSERT_TRUE(read_into(conn, unpacker, msgs)) << server.output();
    }
    ASSERT_TRUE(unpacker.handshake_done());
    EXPECT_EQ(0u, msgs.front().data.find("HTTP/1.1 101"));
    msgs.clear();

    // These sizes sit on the WebSocket length-field borders: up to 125 fits the short field, 126
    // to 65535 needs the 16-bit field, and 65536 or more needs the 64-bit field.
    for (size_t size : {0, 1, 125, 126, 65535, 65536, 150000}) {
        std::string text(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            text[i] = static_cast<char>('A' + i % 26);
        }
        ASSERT_TRUE(send_frame(conn, packer, text, WS_OPCODE_TEXT));
        // Larger frames arrive over several reads, so reading goes on until the echo is complete.
        while (msgs.empty()) {
            ASSERT_TRUE(read_into(conn, unpacker, msgs)) << size;
        }
        EXPECT_EQ(WS_OPCODE_TEXT, msgs.front().opcode);
        EXPECT_TRUE(msgs.front().data == text) << size;
        msgs.pop_front();
    }
    const std::string blob("\x00\x01\xfe\xff binary", 11);
    ASSERT_TRUE(send_frame(conn, packer, blob, WS_OPCODE_BINARY));
    while (msgs.empty()) {
        ASSERT_TRUE(read_into(conn, unpacker, msgs));
    }
    EXPECT_EQ(WS_OPCODE_BINARY, msgs.front().opcode);
    EXPECT_EQ(blob, msgs.front().data);
    msgs.clear();

    // A ping is answered with a pong; a close is answered with a close.
    ASSERT_TRUE(conn.send_all(packer.pack_ping().data));
    while (msgs.empty()) {
        ASSERT_TRUE(read_into(conn, unpacker, msgs));
    }
    EXPECT_EQ(WS_OPCODE_PONG, msgs.front().opcode);
    msgs.clear();
    // The two payload bytes are close code 3 * 256 + 232 = 1000 in network byte order.
    ASSERT_TRUE(send_frame(conn, packer, std::string("\x03\xe8", 2), WS_OPCODE_CLOSE));
    while (msgs.empty()) {
        ASSERT_TRUE(read_into(conn, unpacker, msgs));
    }
    EXPECT_EQ(WS_OPCODE_CLOSE, msgs.front().opcode);
}

// The python server refuses a client whose frames are not masked: ours are.
// A server reply whose accept value does not match our key is refused.
TEST(WsPeerTest, ClientRefusesAReplyForAnotherKey) {
    const int port = testing::free_port();
    Socket listener = Socket::listen_on(port);
    ASSERT_TRUE(listener.valid());
    std::thread server([&] {
        Socket conn = listener.accept(10000);
        char buf[2048];
        conn.recv_some(buf, sizeof(buf), 10000);
        // The accept value is built for a fixed key rather than the one the client sent, so the
        // client must reject this reply.
        conn.send_all(ws::helper::build_server_handshake_string("AAAAAAAAAAAAAAAAAAAAAA==", ""));
        // Keeps the connection open for up to two seconds so the client's read sees the bad reply
        // and not end of stream.
        conn.recv_some(buf, sizeof(buf), 2000);
    });
    Socket conn = Socket::connect_to(port, 10000);
    ws_packer packer;
    ws_unpacker unpacker;
    ASSERT_TRUE(send_client_handshake(conn, port, packer, unpacker));
    std::list<ws_message> msgs;
    bool ok = true;
    while (ok && msgs.empty()) {
        ok = read_into(conn, unpacker, msgs);
    }
    // The refusal shows up as a failed read that still yields exactly one close message, with the
    // handshake left unfinished.
    EXPECT_FALSE(ok);
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(WS_OPCODE_CLOSE, msgs.front().opcode);
    EXPECT_FALSE(unpacker.handshake_done());
    conn.close();
    server.join();
}

}  // namespace
}  // namespace http
}  // namespace kel
