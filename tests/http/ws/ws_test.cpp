/*
 * Exercises the WebSocket code end to end: frame encoding and decoding with format_message and
 * parse_one_msg, the stateful ws_unpacker fed in chunks of a chosen size, the handshake helpers on
 * both server and client sides, URI parsing and ws_packer. Most unpacker tests first pass a client
 * upgrade request through open_unpacker, because an unpacker starts out expecting the HTTP upgrade
 * exchange before any frame. Results arrive as ws_message entries appended to a list. A message
 * with opcode 8 is the close the unpacker emits when it gives up on the input, and in that case
 * feed returns false.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/testing/log_capture.h"
#include "http/ws/ws_frame.h"
#include "http/ws/ws_helper.h"
#include "http/ws/ws_packer.h"
#include "http/ws/ws_unpacker.h"

namespace kel {
namespace http {
namespace {

using namespace ws::helper;

// Builds a raw byte string from integer literals; each value is narrowed to char, so values from
// 128 to 255 are stored as the same bit pattern in a possibly signed char.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

// Feeds `data` to the unpacker in reads of at most `step` bytes.
bool feed(ws_unpacker& u, const std::string& data, std::list<ws_message>& out, size_t step = 1024) {
    // Holds the result of the last parse_msg call, so a failure in any chunk ends the loop and is
    // what the caller sees.
    bool ok = true;
    // The `pos == 0` clause makes empty input still perform one parse_msg call with n = 0, which
    // lets tests poke the unpacker without new bytes.
    for (size_t pos = 0; pos < data.size() || pos == 0; pos += step) {
        // Only the final chunk can be shorter than step: 10 bytes with step 7 are fed as 7 and
        // then 3.
        const size_t n = std::min(step, data.size() - pos);
        // Each chunk is copied into the area the unpacker hands out for its next receive and then
        // committed by passing its length to parse_msg, so prepare_next_recv must come first every
        // time.
        auto area = u.prepare_next_recv();
        std::memcpy(area.data(), data.data() + pos, n);
        ok = u.parse_msg(n, out);
        // Empty input is handled by the single pass above and must not loop again, because pos +=
        // step would never leave the pos == 0 case otherwise.
        if (!ok || data.empty()) {
            break;
        }
    }
    return ok;
}

// Returns a server-side unpacker that has already accepted a client upgrade request, so the caller
// can feed frames to it directly.
ws_unpacker open_unpacker() {
    ws_unpacker u;
    u.set_is_server(true);
    std::list<ws_message> out;
    std::string key;
    // The key out-parameter is filled but not checked here; only the server's acceptance of the
    // request matters.
    const std::string req = build_client_handshake_string("h", 1, "", &key);
    EXPECT_TRUE(feed(u, req, out));
    EXPECT_TRUE(u.handshake_done());
    return u;
}

TEST(WsFrameTest, Rfc6455Section57Examples) {
    struct Case {
        std::string frame;
        int opcode;
        std::string payload;
    };
    const Case cases[] = {
        {bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), 1, "Hello"},
        {bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), 1, "Hello"},
        {bytes({0x01, 0x03, 0x48, 0x65, 0x6c}), 1, "Hel"},
        {bytes({0x80, 0x02, 0x6c, 0x6f}), 0, "lo"},
        {bytes({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), 9, "Hello"},
        {bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), 10, "Hello"},
        {bytes({0x82, 0x7e, 0x01, 0x00}) + std::string(256, 'x'), 2, std::string(256, 'x')},
        {bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}) + std::string(65536, 'y'), 2, std::string(65536, 'y')},
    };
    for (const auto& c : cases) {
        std::string copy = c.frame;
        ws_msg_info_t info;
        // Parses a writable copy so that whatever parse_one_msg does to its buffer leaves c.frame
        // intact for the unpacker run below. The returned count must equal the whole frame, which
        // shows that nothing is left over.
        ASSERT_EQ(copy.size(), parse_one_msg(info, &copy[0], copy.size()));
        EXPECT_EQ(c.opcode, info.opcode);
        EXPECT_EQ(c.payload, std::string(info.payload, info.payload_len));
        // And all through the unpacker, in small reads.
        ws_unpacker u = open_unpacker();
        std::list<ws_message> out;
        // A step of 7 splits every case across reads: the 65546-byte frame, for example, arrives
        // in 9364 pieces and must still come out as exactly one message.
        ASSERT_TRUE(feed(u, c.frame, out, 7));
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(c.payload, out.front().data);
        EXPECT_EQ(c.opcode, out.front().opcode);
    }
    // Server frames written by format_message match the unmasked examples.
    std::string out;
    // The server frame for "Hello" is 7 bytes, a 2-byte head plus 5 payload bytes, and it must
    // equal the unmasked example above byte for byte.
    EXPECT_EQ(7u, format_message(out, "Hello", 5, 1, 5, true));
    EXPECT_EQ(cases[0].frame, out);
    // 260 bytes: with a 256-byte payload the head grows to 4 bytes, which matches the
    // extended-length example.
    EXPECT_EQ(260u, format_message(out, std::string(256, 'x').data(), 256, 2, 256, true));
    EXPECT_EQ(cases[6].frame, out);
}

TEST(WsFrameTest, HeadSizesAndMasking) {
    // Pairs of payload length and expected head size: up to 125 fits the 2-byte head, 126 through
    // 65535 take 4 bytes, and 65536 and beyond take 10.
    const std::pair<size_t, size_t> sizes[] = {{125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
    for (const auto& s : sizes) {
        const std::string payload(s.first, 'p');
        std::string server, client;
        EXPECT_EQ(s.first + s.second, format_message(server, payload.data(), payload.size(), 1, payload.size(), true));
        // Client frames are 4 bytes longer than server frames because of the masking key, for
        // example 125 + 2 + 4 = 131.
        EXPECT_EQ(s.first + s.second + 4, format_message(client, payload.data(), payload.size(), 1, payload.size(), false));
        // The high bit of the second byte flags a masked frame; every client frame must carry it.
        EXPECT_EQ(0x80, static_cast<unsigned char>(client[1]) & 0x80);
        ws_msg_info_t info;
        // Round trip: the parser must remove the client's mask and give back the original payload.
        ASSERT_EQ(client.size(), parse_one_msg(info, &client[0], client.size()));
        EXPECT_EQ(payload, std::string(info.payload, info.payload_len));
    }
    // Two client frames get different masking keys.
    std::string a, b;
    format_message(a, "x", 1, 1, 1, false);
    format_message(b, "x", 1, 1, 1, false);
    // With a 1-byte payload the head is 2 bytes, so bytes 2 through 5 are the masking key. Keys
    // drawn at random match only with a chance of 1 in 2^32.
    EXPECT_NE(a.substr(2, 4), b.substr(2, 4));
}

TEST(WsUnpackerTest, PartialFramesWait) {
    ws_unpacker u = open_unpacker();
    std::list<ws_message> out;
    // An empty close frame from a server is delivered as soon as its 2 bytes are there.
    ASSERT_TRUE(feed(u, bytes({0x88, 0x00}), out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(8, out.front().opcode);
    out.clear();
    // A head announcing the 16-bit extended length, but only the first of its two length bytes has
    // arrived; nothing may be delivered yet.
    ASSERT_TRUE(feed(u, bytes({0x81, 0x7e, 0x00}), out));
    EXPECT_TRUE(out.empty());
    // The missing length byte plus the 2 payload bytes complete the frame that was begun in the
    // previous read.
    ASSERT_TRUE(feed(u, bytes({0x02, 'h', 'i'}), out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("hi", out.front().data);
    out.clear();
    // A masked 1-byte frame whose 4-byte key is cut after 2 bytes, so the frame is still
    // incomplete.
    ASSERT_TRUE(feed(u, bytes({0x81, 0x81, 1, 2}), out));
    EXPECT_TRUE(out.empty());
    // The payload byte is 'a' XORed with the first key byte (1), so unmasking must yield "a".
    ASSERT_TRUE(feed(u, bytes({3, 4, 'a' ^ 1}), out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("a", out.front().data);
    out.clear();
    // Two frames and half a third.
    ASSERT_TRUE(feed(u, bytes({0x81, 1, 'x', 0x82, 1, 'y', 0x81, 3, 'z'}), out));
    ASSERT_EQ(2u, out.size());
    // The incomplete third frame stays in the buffer (3 bytes) until more data arrives.
    EXPECT_EQ(3u, u.buffered().size());
}

TEST(WsUnpackerTest, HandshakeThenFrameInOneRead) {
    // Left in its default role, this unpacker answers the upgrade request, and the first delivered
    // message is the 101 reply to send back.
    ws_unpacker u;
    std::list<ws_message> out;
    const std::string req = build_client_handshake_string("h", 1, "");
    // The upgrade request and a masked 2-byte frame arrive in a single read.
    ASSERT_TRUE(feed(u, req + bytes({0x81, 0x82, 0, 0, 0, 0, 'o', 'k'}), out));
    // The frame that shared the handshake's read is delivered with it: no
    // later read may come to release it.
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(0u, out.front().data.find("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_EQ("ok", out.back().data);
    out.clear();
    // A further call with no new bytes yields nothing, which shows that the frame was not also
    // kept back for later.
    ASSERT_TRUE(u.parse_msg(0, out));
    EXPECT_TRUE(out.empty());
}

TEST(WsUnpackerTest, HandshakeOverManyReadsWaits) {
    ws_unpacker u;
    std::list<ws_message> out;
    const std::string req = build_client_handshake_string("h", 1, "path");
    // The request arrives one byte per read; the reply must be produced exactly once, when the
    // header block completes.
    ASSERT_TRUE(feed(u, req, out, 1));
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(u.handshake_done());

    // An endless header block is given up past the cap.
    ws_unpacker v;
    std::list<ws_message> none;
    std::string endless = "GET / HTTP/1.1\r\n";
    // Keeps adding header lines without the blank line that ends the block, until the text passes
    // kMaxHandshakeSize.
    while (endless.size() <= ws_unpacker::kMaxHandshakeSize) {
        endless += "X-Filler: 0123456789012345678901234567890123456789\r\n";
    }
    // Oversized handshakes fail the stream, and the unpacker emits one close message (opcode 8)
    // instead of waiting any longer.
    EXPECT_FALSE(feed(v, endless, none));
    ASSERT_EQ(1u, none.size());
    EXPECT_EQ(8, none.back().opcode);
}

TEST(WsUnpackerTest, FramesAboveMaximumAreRefused) {
    ws_unpacker u = open_unpacker();
    // A limit of 100 payload bytes; the next frame, at exactly 100 bytes, is still accepted.
    u.set_packet_max_length(100);
    std::list<ws_message> out;
    ASSERT_TRUE(feed(u, bytes({0x81, 100}) + std::string(100, 'a'), out));
    ASSERT_EQ(1u, out.size());
    out.clear();
    // Refused from the head alone, before the payload is buffered.
    EXPECT_FALSE(feed(u, bytes({0x82, 0x7f, 0, 0, 0, 1, 0, 0, 0, 0}), out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(8, out.back().opcode);
    EXPECT_EQ(bytes({0x03, 0xf1}), out.back().data);  // 1009
    // A 64-bit length with the top bit set is refused under the default maximum.
    ws_unpacker w = open_unpacker();
    std::list<ws_message> top;
    // A fresh unpacker with the default maximum, so the refusal here comes from the top bit of the
    // length and not from a limit set by this test.
    EXPECT_FALSE(feed(w, bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}), top));
}

TEST(WsHandshakeTest, ServerSide) {
    const std::string base =
        "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\n";
    int parsed = 0;
    const std::string request = base + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                       "Sec-WebSocket-Protocol: chat, superchat\r\n\r\n";
    // on_handshake returns the reply text and sets parsed to the number of request bytes it
    // consumed; here that is the whole request. Of the offered "chat, superchat", the reply names
    // only "chat".
    const std::string reply = on_handshake(request.data(), static_cast<uint32_t>(request.size()), parsed, true);
    EXPECT_EQ(static_cast<int>(request.size()), parsed);
    EXPECT_EQ(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n"
        "Sec-WebSocket-Version: 13\r\nWebSocket-Server: kel-websockets\r\n\r\n",
        reply);
    // Each case pairs a key header with an expectation: -1 means an empty reply and n set to -1, 1
    // means a non-empty reply, and 0 means an empty reply with n left other than -1 because the
    // blank line has not arrived.
    const std::pair<std::string, int> cases[] = {
        {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=\r\n\r\n", -1},            // 23 characters
        {"Sec-WebSocket-Key: ************************\r\n\r\n", 1},             // 24, not Base64
        {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", 0},                 // incomplete
    };
    for (const auto& c : cases) {
        const std::string text = base + c.first;
        int n = 0;
        const std::string r = on_handshake(text.data(), static_cast<uint32_t>(text.size()), n, true);
        // A 24-character key made of non-Base64 characters is still answered.
        if (c.second == 1) {
            EXPECT_FALSE(r.empty());
        } else {
            EXPECT_TRUE(r.empty());
            // Separates a rejected request (n == -1) from one that simply needs more bytes.
            EXPECT_EQ(c.second == -1, n == -1) << c.first;
        }
    }
    // This request has "WebSocket" capitalised and no Connection or version header; it is rejected
    // with -1.
    const std::string caps = "GET / HTTP/1.1\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    int n = 0;
    EXPECT_TRUE(on_handshake(caps.data(), static_cast<uint32_t>(caps.size()), n, true).empty());
    EXPECT_EQ(-1, n);
    // A protocol list whose first entry is empty produces no protocol header in the reply.
    EXPECT_EQ(std::string::npos, build_server_handshake_string("k", ",x").find("Sec-WebSocket-Protocol"));
    // A 200-character protocol value is also left out of the reply.
    EXPECT_EQ(std::string::npos, build_server_handshake_string("k", std::string(200, 'p')).find("Sec-WebSocket-Protocol"));
}

TEST(WsHandshakeTest, ClientKeysAreFreshAndRepliesChecked) {
    std::string key1, key2;
    // The generated key is returned through the last argument; the second call shows that each
    // request gets a new key of 24 characters.
    const std::string req1 = build_client_handshake_string("10.0.0.1", 8080, "", &key1);
    build_client_handshake_string("10.0.0.1", 8080, "", &key2);
    EXPECT_NE(key1, key2);
    EXPECT_EQ(24u, key1.size());
    // Pins the exact request layout and header order, with the host written as "host:port".
    EXPECT_EQ(
        "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key1 +
            "\r\nHost: 10.0.0.1:8080\r\nSec-WebSocket-Version: 13\r\n\r\n",
        req1);
    // Builds a server reply with any status and accept value, so status and key can be tested
    // separately.
    auto reply = [](int status, const std::string& accept) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    };
    testing::LogCapture capture;
    int n = 0;
    const std::string wrong = reply(101, compute_accept_key("not-the-key"));
    // A 101 reply carrying the accept value of some other key is rejected with n = -1.
    EXPECT_TRUE(on_handshake(wrong.data(), static_cast<uint32_t>(wrong.size()), n, false, key1).empty());
    EXPECT_EQ(-1, n);
    const std::string not101 = reply(200, compute_accept_key(key1));
    // The right accept value with a status other than 101 is also rejected.
    EXPECT_TRUE(on_handshake(not101.data(), static_cast<uint32_t>(not101.size()), n, false, key1).empty());
    EXPECT_EQ(-1, n);
    const std::string good = reply(101, compute_accept_key(key1));
    // An accepted reply is returned unchanged.
    EXPECT_EQ(good, on_handshake(good.data(), static_cast<uint32_t>(good.size()), n, false, key1));
    // Without the key at hand, any key this process issued is accepted, once.
    const std::string good2 = reply(101, compute_accept_key(key2));
    EXPECT_EQ(good2, on_handshake(good2.data(), static_cast<uint32_t>(good2.size()), n, false));
    // The same reply a second time, again without a key, is rejected with n = -1.
    EXPECT_TRUE(on_handshake(good2.data(), static_cast<uint32_t>(good2.size()), n, false).empty());
    EXPECT_EQ(-1, n);
}

TEST(WsHandshakeTest, ParseUri) {
    bool secure = false;
    std::string host, path;
    int port = 0;
    // "wss" sets secure, the explicit port is used, and the path comes back without its leading
    // slash.
    ASSERT_TRUE(parse_uri("wss://example.com:8443/chat", secure, host, port, path));
    EXPECT_TRUE(secure);
    EXPECT_EQ("example.com", host);
    EXPECT_EQ(8443, port);
    EXPECT_EQ("chat", path);
    // Brackets around an IPv6 host are removed, and the default port follows the scheme: 80 for
    // ws, 443 for wss.
    ASSERT_TRUE(parse_uri("ws://[::1]", secure, host, port, path));
    EXPECT_FALSE(secure);
    EXPECT_EQ("::1", host);
    EXPECT_EQ(80, port);
    ASSERT_TRUE(parse_uri("wss://[::1]", secure, host, port, path));
    EXPECT_EQ(443, port);
    // Each of these fails: a wrong scheme, an empty host, an empty port, an unclosed bracket and a
    // non-numeric port.
    for (const char* bad : {"http://x", "ws://", "ws://h:/p", "ws://[::1", "ws://h:abc"}) {
        EXPECT_FALSE(parse_uri(bad, secure, host, port, path)) << bad;
    }
}

TEST(WsPackerTest, HandshakeThenFrames) {
    ws_packer p;
    p.set_is_server(true);
    const std::string hs = "HTTP/1.1 101 ...\r\n\r\n";
    // The first pack_msg on a fresh packer passes the handshake text through unframed.
    ws_message first = p.pack_msg(hs.data(), hs.size());
    EXPECT_EQ(hs, first.data);
    std::string payload = "abc";
    payload.push_back('\x02');  // the opcode after the payload
    // Only 3 bytes are framed; the byte just past that length selects the frame's opcode, here
    // giving a binary head (0x82), while the returned message reports opcode 1.
    ws_message second = p.pack_msg(payload.data(), 3);
    EXPECT_EQ(bytes({0x82, 0x03, 'a', 'b', 'c'}), second.data);
    EXPECT_EQ(1, second.opcode);
    EXPECT_EQ(bytes({0x89, 0x00}), p.pack_heartbeat().data);
    EXPECT_EQ(bytes({0x8a, 0x00}), p.pack_pong().data);
    // The close payload is the 2-byte status code taken from kWsCloseMessageTooBig.
    EXPECT_EQ(bytes({0x88, 0x02, 0x03, 0xf1}), p.pack_close(kWsCloseMessageTooBig).data);
    EXPECT_EQ(0u, p.get_header_size());
    // reset returns the packer to its handshake stage, so the next pack passes text through
    // unframed again.
    p.reset();
    EXPECT_EQ(hs, p.pack_msg(hs.data(), hs.size()).data);

    ws_packer c;
    c.set_is_server(false);
    // A client ping with no payload is 6 bytes: a 2-byte head plus a 4-byte mask key, with the
    // mask bit set in byte 1.
    EXPECT_EQ(6u, c.pack_ping().data.size());
    EXPECT_EQ(static_cast<char>(0x80), c.pack_ping().data[1]);
}

TEST(WsUnpackerTest, RefusedReplyClosesEveryTime) {
    ws_unpacker u;
    u.set_is_server(false);
    std::list<ws_message> out;
    // A 101 reply with no Sec-WebSocket-Accept header, so the client side must refuse it.
    const std::string bad = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
    EXPECT_FALSE(feed(u, bad, out));
    // The refusal persists: a later empty call fails again and adds a second close message.
    EXPECT_FALSE(u.parse_msg(0, out));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(8, out.front().opcode);
    EXPECT_TRUE(out.front().data.empty());
    // A client has no HTTP refusal to send back, so take_refusal returns an empty string.
    EXPECT_EQ("", u.take_refusal());
}

// A server refuses an upgrade request it cannot take with an HTTP reply that
// says why, handed to the session once; the stream stays refused.
TEST(WsUnpackerTest, RefusedUpgradeRequestsGetTheirReply) {
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
    // Reply for requests that are not a usable version-13 upgrade: a POST, version 8, or no
    // version header.
    const std::string upgrade_required =
        "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Reply for malformed upgrades: no key, a non-WebSocket upgrade, a control character in the
    // target, or "WebSocket" capitalised.
    const std::string bad_request = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {"POST / HTTP/1.1\r\n" + upgrade + key + v13 + "Content-Length: 0\r\n\r\n", upgrade_required},
        {"GET / HTTP/1.1\r\n" + upgrade + key + "Sec-WebSocket-Version: 8\r\n\r\n", upgrade_required},
        {"GET / HTTP/1.1\r\n" + upgrade + key + "\r\n", upgrade_required},
        {"GET / HTTP/1.1\r\n" + upgrade + v13 + "\r\n", bad_request},
        {"GET / HTTP/1.1\r\nUpgrade: h2c\r\n" + key + v13 + "\r\n", bad_request},
        {"GET /\x01 HTTP/1.1\r\n\r\n", bad_request},
        {"GET / HTTP/1.1\r\nUpgrade: WebSocket\r\n" + key + v13 + "\r\n", bad_request},
    };
    for (const auto& c : cases) {
        ws_unpacker u;
        std::list<ws_message> out;
        // A refused upgrade yields no close message, because no WebSocket stream exists yet; the
        // HTTP reply is fetched from take_refusal instead.
        EXPECT_FALSE(feed(u, c.first, out)) << c.first;
        EXPECT_TRUE(out.empty()) << c.first;
        EXPECT_EQ(c.second, u.take_refusal()) << c.first;
        // The refusal is handed out once; a second take returns an empty string.
        EXPECT_EQ("", u.take_refusal());
        EXPECT_FALSE(u.parse_msg(0, out));
        EXPECT_FALSE(u.handshake_done());
    }
    ws_unpacker u;
    std::list<ws_message> out;
    // The same headers with a version-13 key and a lower-case "websocket" are accepted, and no
    // refusal is left behind.
    EXPECT_TRUE(feed(u, "GET / HTTP/1.1\r\n" + upgrade + key + v13 + "\r\n", out));
    EXPECT_TRUE(u.handshake_done());
    EXPECT_EQ("", u.take_refusal());
}

// Control frames carry at most 125 bytes and are never fragmented: anything
// else fails the connection with 1002, from the frame head alone.
TEST(WsUnpackerTest, BadControlFramesAreRefused) {
    // Each case is refused from its first bytes: a ping without FIN, a 200-byte ping whose payload
    // is never sent, a 126-byte pong, and a close that uses the 64-bit length form.
    const std::string cases[] = {
        bytes({0x09, 0x84, 1, 2, 3, 4}) + "pppp",                   // ping without FIN
        bytes({0x89, 0xfe, 0, 200, 1, 2, 3, 4}),                    // 200-byte ping, head only
        bytes({0x8a, 0xfe, 0, 126}),                                // 126-byte pong
        bytes({0x88, 0xff, 0, 0, 0, 0, 0, 0, 0, 2}),                // close with a 64-bit length
    };
    for (const auto& frame : cases) {
        ws_unpacker u = open_unpacker();
        std::list<ws_message> out;
        EXPECT_FALSE(feed(u, frame, out));
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(8, out.back().opcode);
        EXPECT_EQ(bytes({0x03, 0xea}), out.back().data);  // 1002
    }
    ws_unpacker u = open_unpacker();
    std::list<ws_message> out;
    // A ping with a 125-byte payload, the largest allowed, is delivered and does not close the
    // stream.
    ASSERT_TRUE(feed(u, bytes({0x89, 0xfd, 1, 2, 3, 4}) + std::string(125, 'p'), out));  // 125 bytes pass
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(9, out.back().opcode);
}

}  // namespace
}  // namespace http
}  // namespace kel
