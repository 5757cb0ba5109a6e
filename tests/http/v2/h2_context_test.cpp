/*
 * Drives H2Context, the HTTP/2 connection state machine, with hand-built frames and checks both
 * what it writes back and the stream messages it hands out. The fixture feeds bytes through
 * consume, collects every frame the context writes into one string, and encodes request header
 * blocks with a separate HPACK encoder standing in for the peer, whose dynamic table must stay in
 * step with the context's decoder across blocks. Completed streams leave the context's table and
 * are owned by the test, which deletes them through unique_ptr. Later tests cover flow-control
 * credit, GOAWAY, RST_STREAM, client stream ids and the frame packer, including packing on a
 * second thread while SETTINGS arrive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/testing/log_capture.h"
#include "http/v2/h2_context.h"
#include "http/v2/h2_message_packer.h"

namespace kel {
namespace http {
namespace {

// Builds a frame from a 9-byte head (24-bit length, type, flags, 31-bit stream id) and the
// payload; the explicit len lets a head claim a length the payload does not have.
std::string frame(uint32_t len, int type, int flags, uint32_t stream, const std::string& payload) {
    char head[9];
    serialize_frame_head(head, len, static_cast<H2FrameType>(type), static_cast<uint8_t>(flags), stream);
    return std::string(head, 9) + payload;
}

std::string frame(int type, int flags, uint32_t stream, const std::string& payload) {
    return frame(static_cast<uint32_t>(payload.size()), type, flags, stream, payload);
}

// Four bytes of v in the order payload_u32 reads them back.
std::string u32(uint32_t v) {
    char b[4];
    save_uint32(b, v);
    return std::string(b, 4);
}

struct Frame {
    uint32_t len;
    int type;
    int flags;
    uint32_t stream;
    std::string payload;
};

// Splits written bytes into frames; a trailing piece shorter than a head is ignored, and a short
// payload is cut off by substr.
std::vector<Frame> split_frames(const std::string& bytes) {
    std::vector<Frame> out;
    size_t pos = 0;
    while (pos + 9 <= bytes.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
        Frame f;
        f.len = (p[0] << 16) | (p[1] << 8) | p[2];
        f.type = p[3];
        f.flags = p[4];
        // The mask drops the reserved top bit of the stream id.
        f.stream = (static_cast<uint32_t>(p[5]) << 24 | p[6] << 16 | p[7] << 8 | p[8]) & 0x7fffffffu;
        f.payload = bytes.substr(pos + 9, f.len);
        out.push_back(f);
        pos += 9 + f.len;
    }
    return out;
}

uint32_t payload_u32(const std::string& p, size_t off) {
    const auto* b = reinterpret_cast<const unsigned char*>(p.data() + off);
    return (static_cast<uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

// A context whose control frames are collected in `written`.
class H2Fixture : public ::testing::Test {
protected:
    void make(bool client) {
        // The context gets a null first argument; every byte it writes goes to `written` through
        // the writer, which always returns 0.
        ctx.reset(new H2Context(nullptr, client));
        ASSERT_EQ(0, ctx->init());
        ctx->set_writer([this](const char* d, size_t n) {
            written.append(d, n);
            return 0;
        });
        // A fresh encoder per context keeps its table matched to the new decoder.
        encoder.reset(new HPacker);
        ASSERT_EQ(0, encoder->init(4096));
    }

    // Feeds bytes (appended to what is pending) and consumes until more is needed.
    std::vector<H2ConsumeResult> feed(const std::string& bytes) {
        // Bytes not yet consumed stay in pending, so a frame split over two calls is joined.
        pending.append(bytes);
        std::vector<H2ConsumeResult> results;
        for (;;) {
            kel::util::BufferIterator it(&pending);
            const size_t before = it.bytes_left();
            H2ConsumeResult r = ctx->consume(it);
            // On MORE nothing is dropped from pending and the loop stops; the result is still
            // recorded.
            if (r.code == H2_CONSUME_MORE) {
                results.push_back(r);
                break;
            }
            // Only the bytes the iterator advanced over are dropped from pending.
            pending.consume(before - it.bytes_left());
            results.push_back(r);
            if (r.code != H2_CONSUME_OK) {
                break;
            }
            // After a message one more round runs even with nothing pending; the loop ends once
            // pending is empty and no message came out.
            if (pending.empty() && r.msg == nullptr) {
                break;
            }
        }
        return results;
    }

    void server_ready() {
        make(false);
        // The server needs the client preface before any frame; its reply is discarded so tests
        // see only later output.
        feed(H2_CONNECTION_PREFACE_PREFIX);
        written.clear();
    }

    std::string block(const std::vector<HPackHeader>& hs) {
        kel::util::Buffer out;
        HPackOptions o;
        for (const auto& h : hs) {
            encoder->encode(&out, h, o);
        }
        return out.to_string();
    }

    // A response header block from a server's own encoder, every field never indexed.
    static std::string response_block(const std::vector<HPackHeader>& hs) {
        // A fresh encoder for every block carries no table between calls, so each block depends
        // only on its own fields.
        HPacker server;
        EXPECT_EQ(0, server.init(4096));
        kel::util::Buffer out;
        HPackOptions never;
        never.indexing = 2;
        for (const auto& h : hs) {
            server.encode(&out, h, never);
        }
        return out.to_string();
    }

    std::string request_block(const std::string& path) {
        // Every request carries the same six fields, so blocks after the first can refer to table
        // entries the earlier ones added.
        return block({{":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "h:1"},
                      {"content-type", "application/grpc"}, {"x-custom", "some value"}});
    }

    // A result's message is the stream context itself.
    static H2StreamContext* stream_of(const H2ConsumeResult& r) { return static_cast<H2StreamContext*>(r.msg); }

    std::unique_ptr<H2Context> ctx;
    std::unique_ptr<HPacker> encoder;
    kel::util::Buffer pending;
    std::string written;
};

TEST_F(H2Fixture, ServerPreface) {
    make(false);
    // 16 bytes of the preface are not enough to decide, so the context asks for more; HTTP/1 text
    // instead reports NOT_H2.
    auto r = feed(std::string(H2_CONNECTION_PREFACE_PREFIX, 16));
    EXPECT_EQ(H2_CONSUME_MORE, r.back().code);
    pending.clear();
    make(false);
    r = feed("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(H2_CONSUME_NOT_H2, r.back().code);
    pending.clear();
    make(false);
    r = feed(H2_CONNECTION_PREFACE_PREFIX);
    EXPECT_EQ(H2_CONSUME_OK, r.front().code);
    // The reply is one SETTINGS and one WINDOW_UPDATE for the connection.
    const auto frames = split_frames(written);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(4, frames[0].type);
    // enable_push 0, max_concurrent_streams (the server's limit), initial window.
    ASSERT_EQ(18u, frames[0].len);
    EXPECT_EQ(std::string("\0\x03", 2), frames[0].payload.substr(6, 2));
    EXPECT_EQ(kH2DefaultMaxConcurrentStreams, payload_u32(frames[0].payload, 8));
    EXPECT_EQ(8, frames[1].type);
    // 983,041 added to the default 65,535 gives a connection window of 1,048,576.
    EXPECT_EQ(983041u, payload_u32(frames[1].payload, 0));
}

TEST_F(H2Fixture, FrameHeadChecks) {
    server_ready();
    testing::LogCapture capture;
    // Head complete, payload one byte short: nothing runs.
    auto r = feed(frame(8, 6, 0, 0, std::string(7, 'p')));
    EXPECT_EQ(H2_CONSUME_MORE, r.back().code);
    EXPECT_TRUE(written.empty());
    pending.clear();
    // Length 16,385 is one past the 16,384 maximum and fails from the head alone.
    r = feed(frame(16385, 0, 0, 1, ""));
    EXPECT_EQ(H2_CONSUME_FAIL, r.back().code);
    EXPECT_TRUE(capture.contains("Too large frame length=16385 max=16384"));
    pending.clear();
    server_ready();
    // Type 10 is past the frame types the context accepts.
    r = feed(frame(10, 0, 0, ""));
    EXPECT_EQ(H2_CONSUME_FAIL, r.back().code);
    EXPECT_TRUE(capture.contains("Invalid frame type=10"));
    pending.clear();
    server_ready();
    // Byte 5 is the top byte of the stream id; 0x80 sets its reserved bit on a zero-length type-0
    // head with flags 6 for stream 0, and the context fails.
    r = feed(frame(0, 0, 6, 0, std::string()) .replace(5, 1, 1, '\x80'));
    EXPECT_EQ(H2_CONSUME_FAIL, r.back().code);
}

TEST_F(H2Fixture, SettingsAckPingAndWindowUpdate) {
    server_ready();
    // The peer's first SETTINGS (no window entry) leaves the send window at 65535.
    feed(frame(4, 0, 0, std::string()));
    auto frames = split_frames(written);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(4, frames[0].type);
    EXPECT_EQ(1, frames[0].flags);
    EXPECT_EQ(65535, ctx->remote_window_left().load());
    EXPECT_EQ(65535u, ctx->remote_settings().stream_window_size);
    written.clear();

    // A PING with ACK is skipped cleanly, then a PING is answered.
    feed(frame(6, 1, 0, "ackackac") + frame(6, 0, 0, "pingpong"));
    frames = split_frames(written);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(6, frames[0].type);
    EXPECT_EQ(1, frames[0].flags);
    EXPECT_EQ("pingpong", frames[0].payload);
    written.clear();

    // A WINDOW_UPDATE of 1,000 on stream 0 raises the connection send window from 65,535 to
    // 66,535.
    feed(frame(8, 0, 0, u32(1000)));
    EXPECT_EQ(66535, ctx->remote_window_left().load());
    // SETTINGS ACK copies the sent settings.
    feed(frame(4, 1, 0, ""));
    // 262,144 is the stream window the context sends by default; it becomes local only once
    // acknowledged.
    EXPECT_EQ(262144u, ctx->local_settings().stream_window_size);
}

TEST_F(H2Fixture, ServerRequestWithBody) {
    server_ready();
    // HEADERS with END_HEADERS (flags 4) but no END_STREAM, so the stream waits for a body.
    feed(frame(1, 4, 1, request_block("/svc/Echo?x=1")));
    const std::string body(100, 'b');
    auto r = feed(frame(0, 0, 1, body.substr(0, 40)));
    ASSERT_NE(nullptr, r.front().msg);  // the partial message, still in the table
    EXPECT_FALSE(r.front().msg->completed());
    EXPECT_EQ(1u, ctx->stream_count());
    // The last 60 bytes carry END_STREAM: the stream is complete, leaves the context's table and
    // is owned by the test from here.
    r = feed(frame(0, 1, 1, body.substr(40)));
    H2StreamContext* s = stream_of(r.front());
    ASSERT_NE(nullptr, s);
    std::unique_ptr<H2StreamContext> owned(s);
    EXPECT_TRUE(s->completed());
    EXPECT_EQ(0u, ctx->stream_count());
    EXPECT_EQ(HTTP_METHOD_POST, s->header().method());
    EXPECT_EQ("/svc/Echo", s->header().uri().path());
    EXPECT_EQ("x=1", s->header().uri().query());
    // The :authority "h:1" fills host and port.
    EXPECT_EQ("h", s->header().uri().host());
    EXPECT_EQ(1, s->header().uri().port());
    EXPECT_EQ("application/grpc", s->header().content_type());
    EXPECT_EQ("some value", s->header().get_header("x-custom"));
    EXPECT_EQ(body, s->body().to_string());
    EXPECT_TRUE(s->header().is_http2());
}

TEST_F(H2Fixture, HeaderBlockCutAtEveryByte) {
    server_ready();
    int stream = 1;
    // The encoder is reset after measuring so the first block in the loop has this size; later
    // blocks are shorter as the table fills, hence the min below.
    const size_t first_block_size = request_block("/cut").size();
    encoder.reset(new HPacker);
    ASSERT_EQ(0, encoder->init(4096));
    // Cuts run from an empty HEADERS payload to an empty CONTINUATION; stream ids step by 2 to
    // stay odd and rising.
    for (size_t cut = 0; cut <= first_block_size; ++cut, stream += 2) {
        SCOPED_TRACE(cut);
        // A fresh block each time: the encoder's table changes what is written.
        const std::string blk = request_block("/cut");
        const size_t at = std::min(cut, blk.size());
        const std::string first = blk.substr(0, at);
        const std::string rest = blk.substr(at);
        feed(frame(1, 1, stream, first));  // END_STREAM, no END_HEADERS
        // CONTINUATION (type 9) with END_HEADERS carries the rest and completes the stream.
        auto r = feed(frame(9, 4, stream, rest));
        H2StreamContext* s = stream_of(r.front());
        ASSERT_EQ(H2_CONSUME_OK, r.front().code);
        ASSERT_NE(nullptr, s);
        std::unique_ptr<H2StreamContext> owned(s);
        EXPECT_TRUE(s->completed());
        EXPECT_EQ("/cut", s->header().uri().path());
        EXPECT_EQ("some value", s->header().get_header("x-custom"));
    }
    // Three CONTINUATION frames of one byte each work as well.
    const std::string blk = request_block("/three");
    feed(frame(1, 1, stream, blk.substr(0, blk.size() - 3)));
    feed(frame(9, 0, stream, blk.substr(blk.size() - 3, 1)));
    feed(frame(9, 0, stream, blk.substr(blk.size() - 2, 1)));
    auto r = feed(frame(9, 4, stream, blk.substr(blk.size() - 1)));
    std::unique_ptr<H2StreamContext> owned(stream_of(r.front()));
    ASSERT_NE(nullptr, owned);
    EXPECT_EQ("/three", owned->header().uri().path());
    // No frame was written: the cuts caused neither an error nor a window update.
    EXPECT_TRUE(written.empty());
}

TEST_F(H2Fixture, HeaderBlockIsCapped) {
    server_ready();
    testing::LogCapture capture;
    // Each frame fits the 16,384 limit, but the block keeps growing with no END_HEADERS.
    const std::string chunk(16000, 'x');
    feed(frame(1, 0, 1, chunk));
    feed(frame(9, 0, 1, chunk));
    feed(frame(9, 0, 1, chunk));
    feed(frame(9, 0, 1, chunk));
    // Only the fifth frame, 80,000 bytes in all, brings a reply: GOAWAY (type 7) with
    // ENHANCE_YOUR_CALM as its error code at offset 4.
    auto r = feed(frame(9, 0, 1, chunk));
    EXPECT_EQ(H2_CONSUME_FAIL, r.back().code);
    auto frames = split_frames(written);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(7, frames[0].type);
    EXPECT_EQ(static_cast<uint32_t>(H2_ENHANCE_YOUR_CALM), payload_u32(frames[0].payload, 4));
}

TEST_F(H2Fixture, InterleavedFrameInsideHeaderBlockIsConnectionError) {
    server_ready();
    const std::string blk = request_block("/x");
    // A HEADERS without END_HEADERS opens a block that only CONTINUATION on stream 1 may follow;
    // the PING breaks it.
    feed(frame(1, 0, 1, blk.substr(0, 5)));
    auto r = feed(frame(6, 0, 0, "pingpong"));
    EXPECT_EQ(H2_CONSUME_FAIL, r.back().code);
    EXPECT_TRUE(ctx->is_closed());
}

TEST_F(H2Fixture, ConnectionErrorSendsGoawayAndStops) {
    server_ready();
    testing::LogCapture capture;
    auto first = feed(frame(1, 5, 1, request_block("/one")));
    ASSERT_NE(nullptr, stream_of(first.front()));
    std::unique_ptr<H2StreamContext> owned(stream_of(first.front()));
    written.clear();
    // Stream 2 is even, which a client may not open; the PING in the same chunk comes after it.
    auto r = feed(frame(1, 4, 2, request_block("/even")) + frame(6, 0, 0, "pingpong"));
    EXPECT_EQ(H2_CONSUME_FAIL, r.back().code);
    EXPECT_TRUE(capture.contains("stream_id=2 created by client is not odd"));
    auto frames = split_frames(written);
    ASSERT_EQ(1u, frames.size());  // GOAWAY only: the PING after it is not parsed
    EXPECT_EQ(7, frames[0].type);
    // GOAWAY's last stream id is 1, the last stream opened, and its error code is 1
    // (PROTOCOL_ERROR).
    EXPECT_EQ(1u, payload_u32(frames[0].payload, 0));
    EXPECT_EQ(1u, payload_u32(frames[0].payload, 4));
    // A failed context keeps failing, even on empty input.
    r = feed("");
    EXPECT_EQ(H2_CONSUME_FAIL, r.back().code);
}

TEST_F(H2Fixture, StreamsPastTheLimitAreRefusedAndTheHeaderTableStaysInStep) {
    make(false);
    ctx->set_max_concurrent_streams(2);
    feed(H2_CONNECTION_PREFACE_PREFIX);
    written.clear();
    testing::LogCapture capture;
    // Streams 1 and 3 open; 5 (one frame) and 7 (a block cut into HEADERS
    // and CONTINUATION) are refused. Every block indexes its fields, so a
    // block skipped without decoding would break the ones after it.
    feed(frame(1, 4, 1, request_block("/svc/One")));
    feed(frame(1, 4, 3, request_block("/svc/Three")));
    auto r = feed(frame(1, 5, 5, request_block("/svc/Five")));
    EXPECT_EQ(H2_CONSUME_OK, r.back().code);
    const std::string seven = request_block("/svc/Seven");
    feed(frame(1, 0, 7, seven.substr(0, 3)));
    r = feed(frame(9, 4, 7, seven.substr(3)));
    EXPECT_EQ(H2_CONSUME_OK, r.back().code);
    EXPECT_FALSE(ctx->is_closed());
    // Only streams 1 and 3 are in the table.
    EXPECT_EQ(2u, ctx->stream_count());
    auto frames = split_frames(written);
    ASSERT_EQ(2u, frames.size());
    for (size_t i = 0; i < 2; ++i) {
        // Each refusal is an RST_STREAM (type 3) on its stream with REFUSED_STREAM.
        EXPECT_EQ(3, frames[i].type);
        EXPECT_EQ(i == 0 ? 5u : 7u, frames[i].stream);
        EXPECT_EQ(static_cast<uint32_t>(H2_REFUSED_STREAM), payload_u32(frames[i].payload, 0));
    }
    EXPECT_TRUE(capture.contains("stream_id=5 refused: max_concurrent_streams=2"));
    EXPECT_FALSE(capture.contains("stream_id=7 refused"));  // logged once per connection
    written.clear();

    // Stream 1 ends: a slot is free, and stream 9 decodes right.
    r = feed(frame(0, 1, 1, "body"));
    std::unique_ptr<H2StreamContext> one(stream_of(r.front()));
    ASSERT_NE(nullptr, one);
    EXPECT_EQ("/svc/One", one->header().uri().path());
    r = feed(frame(1, 5, 9, request_block("/svc/Nine")));
    std::unique_ptr<H2StreamContext> nine(stream_of(r.front()));
    ASSERT_NE(nullptr, nine);
    EXPECT_EQ("/svc/Nine", nine->header().uri().path());
    EXPECT_EQ("some value", nine->header().get_header("x-custom"));
    EXPECT_TRUE(written.empty());
    // A refused stream stays closed: HEADERS on it again ends the connection.
    r = feed(frame(1, 4, 5, request_block("/svc/Again")));
    EXPECT_EQ(H2_CONSUME_FAIL, r.back().code);
}

TEST_F(H2Fixture, DataOnUnknownStreamIsResetAndCounted) {
    server_ready();
    testing::LogCapture capture;
    // DATA for stream 9, which was never opened.
    feed(frame(0, 0, 9, std::string(1000, 'd')));
    auto frames = split_frames(written);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(3, frames[0].type);
    EXPECT_EQ(9u, frames[0].stream);
    // Code 5 is STREAM_CLOSED in HTTP/2.
    EXPECT_EQ(5u, payload_u32(frames[0].payload, 0));
    // The 1,000 bytes still used the connection window, so they are held as deferred credit to be
    // returned later rather than lost to the peer.
    EXPECT_EQ(1000, ctx->deferred_window_update().load());
    EXPECT_TRUE(capture.contains("on_data fail to find stream_id=9"));
}

TEST_F(H2Fixture, PaddedDataSizeChecks) {
    // Flags 8 is PADDED: the empty payload lacks the pad-length byte, and pad length 5 is more
    // than the 4 bytes after it.
    for (const std::string& payload : {std::string(), std::string(1, '\x05') + "abcd"}) {
        server_ready();
        feed(frame(1, 4, 1, request_block("/p")));
        written.clear();
        auto r = feed(frame(0, 8, 1, payload));
        EXPECT_EQ(H2_CONSUME_FAIL, r.back().code);
        auto frames = split_frames(written);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(7, frames[0].type);
        // Error code 6 at offset 4 is FRAME_SIZE_ERROR.
        EXPECT_EQ(6u, payload_u32(frames[0].payload, 4));
        pending.clear();
    }
    server_ready();
    feed(frame(1, 4, 1, request_block("/p")));
    // Flags 9 adds END_STREAM; pad length 2 leaves "ab" as data and drops "zz".
    auto r = feed(frame(0, 9, 1, std::string(1, '\x02') + "ab" + "zz"));
    std::unique_ptr<H2StreamContext> owned(stream_of(r.front()));
    ASSERT_NE(nullptr, owned);
    EXPECT_EQ("ab", owned->body().to_string());
}

TEST_F(H2Fixture, StreamWindowUpdatesAfterHalfWindow) {
    server_ready();
    feed(frame(1, 4, 1, request_block("/big")));
    written.clear();
    // Eight frames of 16,384 make 131,072, half the 262,144 stream window, which is when credit
    // goes back.
    const std::string chunk(16384, 'c');
    for (int i = 0; i < 8; ++i) {
        auto r = feed(frame(0, 0, 1, chunk));
        ASSERT_EQ(H2_CONSUME_OK, r.front().code);
    }
    auto frames = split_frames(written);
    ASSERT_EQ(2u, frames.size());
    // Two WINDOW_UPDATE frames of 13 bytes (9 of head, 4 of increment): one for stream 1, one for
    // the connection, each returning 131,072.
    EXPECT_EQ(26u, written.size());
    EXPECT_EQ(1u, frames[0].stream);
    EXPECT_EQ(131072u, payload_u32(frames[0].payload, 0));
    EXPECT_EQ(0u, frames[1].stream);
    EXPECT_EQ(131072u, payload_u32(frames[1].payload, 0));
}

// A stream's received bytes go back to the peer once they reach half the
// window, so only a frame that carries the count from below half to past
// the whole window overruns it: a window smaller than two frames of the
// largest size. With a window of 16,384 (acknowledged by the peer): 8,000
// bytes, then 8,384 fill it exactly, 8,385 overrun it. The connection's
// bytes go back either way.
TEST_F(H2Fixture, BytesBeyondTheWholeStreamWindowAreAFlowControlErrorOfTheStream) {
    struct Case {
        uint32_t second;
        bool overrun;
    };
    for (const Case& c : {Case{8384, false}, Case{8385, true}}) {
        SCOPED_TRACE(c.second);
        written.clear();
        pending.clear();
        make(false);
        // Sets 16,384 as the window to offer; it becomes the local stream window only after the
        // peer's ACK below.
        ASSERT_TRUE(ctx->set_stream_window_size(16384));
        feed(H2_CONNECTION_PREFACE_PREFIX);
        auto frames = split_frames(written);
        ASSERT_FALSE(frames.empty());
        // SETTINGS id 4 is the initial window size entry.
        EXPECT_NE(std::string::npos, frames[0].payload.find(std::string("\0\x04", 2) + u32(16384)));
        feed(frame(4, 1, 0, ""));  // the peer's ACK
        ASSERT_EQ(16384u, ctx->local_settings().stream_window_size);
        feed(frame(1, 4, 1, request_block("/over")));
        written.clear();
        testing::LogCapture capture;
        feed(frame(0, 0, 1, std::string(8000, 'd')));
        // 8,000 is below half of 16,384 (8,192), so nothing is returned yet.
        EXPECT_TRUE(written.empty());
        const auto r = feed(frame(0, 0, 1, std::string(c.second, 'd')));
        EXPECT_EQ(H2_CONSUME_OK, r.front().code);
        EXPECT_FALSE(ctx->is_closed());
        frames = split_frames(written);
        ASSERT_EQ(2u, frames.size());
        if (c.overrun) {
            EXPECT_EQ(8, frames[0].type);
            EXPECT_EQ(0u, frames[0].stream);
            // Overrun: the connection gets back all 8,000 + 8,385 = 16,385 bytes, then stream 1 is
            // reset with FLOW_CONTROL_ERROR and removed while the connection stays open.
            EXPECT_EQ(8000u + c.second, payload_u32(frames[0].payload, 0));
            EXPECT_EQ(3, frames[1].type);
            EXPECT_EQ(1u, frames[1].stream);
            EXPECT_EQ(static_cast<uint32_t>(H2_FLOW_CONTROL_ERROR), payload_u32(frames[1].payload, 0));
            EXPECT_TRUE(capture.contains("Fail to satisfy the stream-level flow control policy"));
            EXPECT_EQ(0u, ctx->stream_count());
        } else {
            // Exact fill: 16,384 goes back both on stream 1 and on the connection, and the stream
            // stays.
            for (size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(8, frames[i].type);
                EXPECT_EQ(i == 0 ? 1u : 0u, frames[i].stream);
                EXPECT_EQ(16384u, payload_u32(frames[i].payload, 0));
            }
            EXPECT_FALSE(capture.contains("Fail to satisfy"));
            EXPECT_EQ(1u, ctx->stream_count());
        }
    }
}

TEST(H2ContextSettings, AStreamWindowAboveTheProtocolsLargestIsRefused) {
    H2Context ctx(nullptr, false);
    // 2^31 is past the protocol's largest window, 2^31 - 1; the refused value leaves the default
    // 262,144 in place.
    EXPECT_FALSE(ctx.set_stream_window_size(2147483648u));
    EXPECT_EQ(262144u, ctx.sent_settings().stream_window_size);
    EXPECT_TRUE(ctx.set_stream_window_size(2147483647u));
    EXPECT_EQ(2147483647u, ctx.sent_settings().stream_window_size);
}

// A peer spreads its connection window over many streams, none of which
// gets to half a stream window: the connection's credit still comes back
// (on the connection's own count), or the peer could never send again.
TEST_F(H2Fixture, ConnectionWindowComesBackWhenDataIsSpreadOverManyStreams) {
    server_ready();
    constexpr int kStreams = 16;
    // Sixteen streams take 16 × 16,384 = 262,144 bytes, while each stream holds 16,384, short of
    // half its 262,144 window (131,072).
    for (int i = 0; i < kStreams; ++i) {
        feed(frame(1, 4, 1 + 2 * i, request_block("/many")));
    }
    written.clear();
    const std::string chunk(16384, 'c');
    for (int i = 0; i < kStreams; ++i) {
        ASSERT_EQ(H2_CONSUME_OK, feed(frame(0, 0, 1 + 2 * i, chunk)).front().code);
    }
    uint64_t returned = 0;
    for (const auto& f : split_frames(written)) {
        EXPECT_EQ(8, f.type);
        EXPECT_EQ(0u, f.stream);
        returned += payload_u32(f.payload, 0);
    }
    // All 262,144 bytes come back on stream 0, over however many updates, and none is left
    // deferred.
    EXPECT_EQ(static_cast<uint64_t>(kStreams) * 16384, returned);
    EXPECT_EQ(0, ctx->deferred_window_update().load());
    // Padding counts too: 1 length byte, 10 data bytes and 89 of padding.
    ASSERT_EQ(H2_CONSUME_OK,
              feed(frame(0, 8, 1, std::string(1, '\x59') + std::string(10, 'd') + std::string(89, '\0'))).front().code);
    // The 100 bytes are held as deferred credit rather than sent at once.
    EXPECT_EQ(100, ctx->deferred_window_update().load());
}

TEST_F(H2Fixture, GoawayCompletesEveryClientStream) {
    make(true);
    feed("");  // the client side starts ready
    std::vector<int> ids;
    for (int i = 0; i < 4; ++i) {
        const int id = ctx->allocate_client_streamId();
        auto* s = new H2StreamContext(false);
        s->init(ctx.get(), id);
        // A distinct ctx id per stream shows which stream objects come back.
        s->set_ctx_id(100 + id);
        ASSERT_EQ(0, ctx->try_insert_stream(id, s));
        ids.push_back(id);
    }
    EXPECT_EQ((std::vector<int>{1, 3, 5, 7}), ids);
    // GOAWAY with last stream id 3 and error code 0: streams 5 and 7, above it, are completed with
    // status 503 and handed back, while 1 and 3 stay.
    auto r = feed(frame(7, 0, 0, u32(3) + u32(0) + "debug data"));
    std::vector<std::unique_ptr<H2StreamContext>> done;
    for (const auto& x : r) {
        if (x.msg != nullptr) {
            done.emplace_back(stream_of(x));
        }
    }
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ(5, done[0]->stream_id());
    EXPECT_EQ(7, done[1]->stream_id());
    for (const auto& s : done) {
        EXPECT_EQ(503, s->header().status_code());
        EXPECT_TRUE(s->completed());
        EXPECT_EQ(static_cast<uint64_t>(100 + s->stream_id()), s->ctx_id());
    }
    EXPECT_EQ(2u, ctx->stream_count());
    auto* late = new H2StreamContext(false);
    late->init(ctx.get(), 9);
    // After GOAWAY a new odd stream is refused with 1.
    EXPECT_EQ(1, ctx->try_insert_stream(9, late));
    delete late;
    auto* ok = new H2StreamContext(false);
    ok->init(ctx.get(), 2);
    // The even id 2 is accepted with 0.
    EXPECT_EQ(0, ctx->try_insert_stream(2, ok));
    // Id 3 is already in the table, giving -1.
    EXPECT_EQ(-1, ctx->try_insert_stream(3, ok));
}

TEST_F(H2Fixture, ClientResponseAndReset) {
    make(true);
    feed("");
    auto* s = new H2StreamContext(false);
    s->init(ctx.get(), 1);
    ASSERT_EQ(0, ctx->try_insert_stream(1, s));
    // HEADERS with flags 5, END_STREAM and END_HEADERS, completes the response in one frame.
    auto r = feed(frame(1, 5, 1, response_block({{":status", "404"}, {"grpc-status", "5"}})));
    std::unique_ptr<H2StreamContext> owned(stream_of(r.front()));
    ASSERT_NE(nullptr, owned);
    EXPECT_EQ(404, owned->header().status_code());
    EXPECT_EQ("5", owned->header().get_header("grpc-status"));

    auto* t = new H2StreamContext(false);
    t->init(ctx.get(), 3);
    ASSERT_EQ(0, ctx->try_insert_stream(3, t));
    // RST_STREAM with code 8 (CANCEL) completes stream 3 with status 503.
    r = feed(frame(3, 0, 3, u32(8)));
    std::unique_ptr<H2StreamContext> reset(stream_of(r.front()));
    ASSERT_NE(nullptr, reset);
    EXPECT_EQ(503, reset->header().status_code());
}

// RST_STREAM may carry codes this side does not know: they read as
// INTERNAL_ERROR (500), never as a value outside the error enum.
TEST_F(H2Fixture, ResetWithUnknownCodeReadsAsInternalError) {
    make(true);
    feed("");
    for (const uint32_t code : {0xeu, 0xdeadbeefu, 0xffffffffu}) {
        auto* s = new H2StreamContext(false);
        // 2 * code is even whatever code is, so each id is odd, as a client stream id must be.
        const int id = static_cast<int>(2 * code % 1000 + 1);
        s->init(ctx.get(), id);
        ASSERT_EQ(0, ctx->try_insert_stream(id, s));
        auto r = feed(frame(3, 0, static_cast<uint32_t>(id), u32(code)));
        std::unique_ptr<H2StreamContext> reset(stream_of(r.front()));
        ASSERT_NE(nullptr, reset);
        EXPECT_EQ(500, reset->header().status_code());
    }
}

// A :status must be three digits from 100 to 599; anything else fails the
// response instead of becoming a status value.
TEST_F(H2Fixture, ResponseStatusOutsideTheRangeFails) {
    for (const char* status : {"1111", "-5", "99", "600", "2x0", ""}) {
        make(true);
        feed("");
        auto* s = new H2StreamContext(false);
        s->init(ctx.get(), 1);
        ASSERT_EQ(0, ctx->try_insert_stream(1, s));
        testing::LogCapture capture;
        auto r = feed(frame(1, 5, 1, response_block({{":status", status}})));
        // A failure either ends consumption with a non-OK code or yields no message; both leave
        // owned empty.
        std::unique_ptr<H2StreamContext> owned(r.back().code == H2_CONSUME_OK ? stream_of(r.back()) : nullptr);
        EXPECT_EQ(nullptr, owned) << status;
        EXPECT_TRUE(capture.contains("Invalid status=")) << status;
    }
}

TEST_F(H2Fixture, VerboseStreamDumpMasksCredentials) {
    make(true);
    feed("");
    // true turns on the dump of received headers to the log.
    auto* s = new H2StreamContext(true);
    s->init(ctx.get(), 1);
    ASSERT_EQ(0, ctx->try_insert_stream(1, s));
    const std::string blk =
        response_block({{":status", "200"}, {"cookie", "sid=topsecret"}, {"x-plain", "visible"}});
    testing::LogCapture capture;
    auto r = feed(frame(1, 5, 1, blk));
    std::unique_ptr<H2StreamContext> owned(stream_of(r.front()));
    ASSERT_NE(nullptr, owned);
    const std::string log = capture.text();
    // The dump starts with an H2 RESPONSE line, lists each field after '<', and shows the cookie
    // value as <masked>.
    EXPECT_NE(std::string::npos, log.find("[ H2 RESPONSE @127.0.0.1 ]\n< :status = 200\n< cookie = <masked>\n< x-plain = visible"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("topsecret"));
}

TEST_F(H2Fixture, ClientStreamIdsAndWindows) {
    make(true);
    EXPECT_EQ(1, ctx->allocate_client_streamId());
    EXPECT_EQ(3, ctx->allocate_client_streamId());
    // Run the counter out.
    for (int i = 0; i < 1073741822; ++i) {
        ctx->allocate_client_streamId();
    }
    EXPECT_TRUE(ctx->run_out_streams());
    EXPECT_EQ(1, ctx->allocate_client_streamId());
    EXPECT_EQ(3, ctx->allocate_client_streamId());

    auto* s = new H2StreamContext(false);
    s->init(ctx.get(), 1);
    ASSERT_EQ(0, ctx->try_insert_stream(1, s));
    // Before any peer SETTINGS the connection send window here starts at 2,147,483,647.
    EXPECT_TRUE(s->consume_window_size(1000));
    EXPECT_EQ(2147483647 - 1000, ctx->remote_window_left().load());
    // The peer's first SETTINGS sets the stream window to 4,096 and the connection window to
    // 65,535, both less the 1,000 already used.
    feed(frame(4, 0, 0, std::string("\x00\x04\x00\x00\x10\x00", 6)));  // stream window 4096
    EXPECT_EQ(4096 - 1000, s->remote_window_left());
    EXPECT_EQ(65535 - 1000, ctx->remote_window_left().load());
    // 4,096 is more than the 3,096 left, so the call fails and takes nothing from the connection
    // window.
    EXPECT_FALSE(s->consume_window_size(4096));
    EXPECT_EQ(65535 - 1000, ctx->remote_window_left().load());
}

TEST(H2PackTest, FramesCutAtMaxFrameSize) {
    H2Context ctx(nullptr, true);
    ASSERT_EQ(0, ctx.init());
    kel::util::Buffer headers, trailers, body, out;
    headers.append(std::string(100, 'h'));
    // 100 header bytes with no body or trailers: one HEADERS with flags 5.
    pack_h2_message(&out, headers, trailers, body, 1, &ctx, true, true);
    auto frames = split_frames(out.to_string());
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(1, frames[0].type);
    EXPECT_EQ(5, frames[0].flags);

    out.clear();
    headers.append(std::string(16384, 'h'));
    body.append(std::string(40000, 'b'));
    trailers.append("tt");
    // 16,384 header bytes fill one HEADERS (flags 4, END_HEADERS only) and empty the buffer;
    // 40,000 body bytes split into 16,384 + 16,384 + 7,232 with no END_STREAM; the trailers close
    // with HEADERS flags 5.
    pack_h2_message(&out, headers, trailers, body, 3, &ctx, true, true);
    frames = split_frames(out.to_string());
    ASSERT_EQ(5u, frames.size());
    EXPECT_EQ(4, frames[0].flags);
    EXPECT_EQ(16384u, frames[0].len);
    EXPECT_TRUE(headers.empty());
    EXPECT_EQ(16384u, frames[1].len);
    EXPECT_EQ(16384u, frames[2].len);
    EXPECT_EQ(7232u, frames[3].len);
    EXPECT_EQ(0, frames[3].flags);
    EXPECT_EQ(1, frames[4].type);
    EXPECT_EQ(5, frames[4].flags);

    out.clear();
    headers.append(std::string(16385, 'h'));
    // 16,385 header bytes need a HEADERS of 16,384 and a CONTINUATION of 1 carrying END_HEADERS;
    // the three DATA frames carry no flags.
    pack_h2_message(&out, headers, trailers, body, 5, &ctx, false, true);
    frames = split_frames(out.to_string());
    ASSERT_EQ(5u, frames.size());
    EXPECT_EQ(1, frames[0].type);
    EXPECT_EQ(0, frames[0].flags);
    EXPECT_EQ(9, frames[1].type);
    EXPECT_EQ(1u, frames[1].len);
    EXPECT_EQ(4, frames[1].flags);
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(0, frames[i].type);
        EXPECT_EQ(0, frames[i].flags);
    }

    out.clear();
    kel::util::Buffer none;
    ctx.deferred_window_update().store(777);
    // With nothing to pack, the deferred 777 bytes go out as a WINDOW_UPDATE.
    pack_h2_message(&out, none, none, none, 7, &ctx, true, false);
    frames = split_frames(out.to_string());
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(8, frames[0].type);
    EXPECT_EQ(777u, payload_u32(frames[0].payload, 0));
}

// A sending thread cuts messages while the receive thread takes the peer's
// SETTINGS: every frame is cut by one limit or the other, and the last
// SETTINGS holds for the next message.
TEST_F(H2Fixture, PackingOnASendingThreadFollowsThePeersFrameSizeLimitAsSettingsArrive) {
    server_ready();
    // SETTINGS id 5 is the peer's largest frame size.
    auto max_frame_size = [](uint32_t size) { return frame(4, 0, 0, std::string("\0\x05", 2) + u32(size)); };
    feed(max_frame_size(16384));
    kel::util::Buffer body;
    body.append(std::string(40000, 'b'));
    auto data_sizes = [](const kel::util::Buffer& out) {
        std::vector<uint32_t> sizes;
        for (const auto& f : split_frames(out.to_string())) {
            sizes.push_back(f.len);
        }
        return sizes;
    };
    // Full frames of either limit, then the rest.
    auto cut_by_a_limit = [](const std::vector<uint32_t>& sizes) {
        uint32_t total = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            // Every frame but the last must be a full 16,384 or 32,768; the last must be non-empty
            // and at most 32,768; together they hold the 40,000 bytes.
            if (i + 1 < sizes.size() ? sizes[i] != 16384 && sizes[i] != 32768 : sizes[i] == 0 || sizes[i] > 32768) {
                return false;
            }
            total += sizes[i];
        }
        return total == 40000;
    };
    std::atomic<bool> stop{false};
    std::atomic<int> packed{0};
    std::atomic<int> bad_cuts{0};
    std::thread sender([&] {
        while (!stop.load(std::memory_order_acquire)) {
            kel::util::Buffer none, out;
            // Packs on the sender thread while the main thread's feed applies new SETTINGS to the
            // same context.
            pack_h2_message(&out, none, none, body, 1, ctx.get(), false, false);
            const std::vector<uint32_t> sizes = data_sizes(out);
            if (!cut_by_a_limit(sizes)) {
                bad_cuts.fetch_add(1);
            }
            packed.fetch_add(1, std::memory_order_release);
        }
    });
    // Each change waits for two messages cut after it, at most 10 s.
    auto packed_past = [&packed](int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (packed.load(std::memory_order_acquire) < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    };
    bool kept_pace = packed_past(1);
    for (int i = 0; kept_pace && i < 20; ++i) {
        feed(max_frame_size(i % 2 == 0 ? 32768 : 16384));
        // Each switch waits for two more messages, so at least one is packed wholly after the new
        // limit took effect.
        kept_pace = packed_past(packed.load(std::memory_order_acquire) + 2);
    }
    feed(max_frame_size(32768));
    stop.store(true, std::memory_order_release);
    sender.join();
    EXPECT_TRUE(kept_pace);
    EXPECT_EQ(0, bad_cuts.load());
    EXPECT_FALSE(ctx->is_closed());
    kel::util::Buffer none, out;
    pack_h2_message(&out, none, none, body, 1, ctx.get(), true, false);
    // After the last SETTINGS of 32,768, the 40,000 bytes split into 32,768 + 7,232.
    EXPECT_EQ((std::vector<uint32_t>{32768, 7232}), data_sizes(out));
}

}  // namespace
}  // namespace http
}  // namespace kel
