// The flow sender of the HTTP/2 codecs against a connection context whose
// receive side runs on another thread: the peer's SETTINGS change the frame
// size limit that the sender cuts replies by; what is sent is spent from the
// windows the receive side checks the peer's credits against.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/v2/h2_context.h"
#include "http/v2/h2_frame.h"
#include "http/v2/hpack/hpacker.h"
#include "rpc/codec/http/v2/h2_flow_sender.h"

namespace {

using kel::http::H2Context;
using kel::rpc::H2FlowSender;

std::string frame(int type, int flags, uint32_t stream, const std::string& payload) {
    char head[kel::http::FRAME_HEAD_SIZE];
    kel::http::serialize_frame_head(head, static_cast<uint32_t>(payload.size()),
                                    static_cast<kel::http::H2FrameType>(type), static_cast<uint8_t>(flags), stream);
    return std::string(head, sizeof(head)) + payload;
}

// A SETTINGS frame that sets only SETTINGS_MAX_FRAME_SIZE.
std::string max_frame_size_settings(uint32_t size) {
    char entry[6] = {0, 5};
    kel::http::save_uint32(entry + 2, size);
    return frame(kel::http::H2_FRAME_SETTINGS, 0, 0, std::string(entry, sizeof(entry)));
}

// Consumes every whole frame of `bytes`; false when the context fails.
bool consume_all(H2Context& context, const std::string& bytes) {
    kel::util::Buffer buffer;
    buffer.append(bytes);
    while (!buffer.empty()) {
        kel::util::BufferIterator it(&buffer);
        const std::size_t before = it.bytes_left();
        const kel::http::H2ConsumeResult result = context.consume(it);
        if (result.code != kel::http::H2_CONSUME_OK) {
            return false;
        }
        buffer.consume(before - it.bytes_left());
    }
    return true;
}

// The payload sizes of the DATA frames in `bytes`.
std::vector<uint32_t> data_frame_sizes(const kel::util::Buffer& bytes) {
    std::vector<uint32_t> sizes;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.read_addr());
    std::size_t pos = 0;
    while (pos + kel::http::FRAME_HEAD_SIZE <= bytes.readable_size()) {
        const uint32_t length = (static_cast<uint32_t>(p[pos]) << 16) | (p[pos + 1] << 8) | p[pos + 2];
        if (p[pos + 3] == kel::http::H2_FRAME_DATA) {
            sizes.push_back(length);
        }
        pos += kel::http::FRAME_HEAD_SIZE + length;
    }
    return sizes;
}

// Full DATA frames of the one limit or the other (16,384 or 32,768 bytes),
// then the rest, `total` bytes in all.
bool cut_by_a_limit(const std::vector<uint32_t>& sizes, uint32_t total) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const bool last = i + 1 == sizes.size();
        if (last ? sizes[i] == 0 || sizes[i] > 32768 : sizes[i] != 16384 && sizes[i] != 32768) {
            return false;
        }
        sum += sizes[i];
    }
    return sum == total;
}

// Waits until `done` holds, at most 10 s.
template <typename Pred>
bool wait_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A server connection whose peer has sent its preface and SETTINGS (frame
// size limit 16,384), and a flow sender with stream 1 open on it.
class FlowSenderOnAConnection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, context.init());
        context.set_writer([](const char*, std::size_t) { return 0; });
        ASSERT_TRUE(consume_all(context, kel::http::H2_CONNECTION_PREFACE_PREFIX));
        ASSERT_TRUE(consume_all(context, max_frame_size_settings(16384)));
        sender.open_stream(1);
    }

    H2Context context{nullptr, false};
    H2FlowSender sender{&context, [](const char*, std::size_t) { return true; }};
};

TEST_F(FlowSenderOnAConnection, RepliesFollowThePeersFrameSizeLimitWhileItsSettingsArriveOnTheReceiveThread) {

    // The reply thread sends 40,000-byte messages on stream 1 and gives the
    // windows back after each, as the peer's WINDOW_UPDATE would.
    constexpr uint32_t kMessage = 40000;
    const kel::util::Buffer body = [] {
        kel::util::Buffer b;
        b.append(std::string(kMessage, 'r'));
        return b;
    }();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::atomic<int> bad_cuts{0};
    std::thread replies([&] {
        while (!stop.load(std::memory_order_acquire)) {
            kel::util::Buffer headers;
            kel::util::Buffer trailers;
            const kel::util::Buffer out =
                sender.send(1, headers, body, trailers, false, H2FlowSender::Mode::kReturnWhole);
            if (!cut_by_a_limit(data_frame_sizes(out), kMessage)) {
                bad_cuts.fetch_add(1);
            }
            sender.on_window_update(0, kMessage);
            sender.on_window_update(1, kMessage);
            sent.fetch_add(1, std::memory_order_release);
        }
    });

    // The receive side takes the peer's SETTINGS while replies are cut; each
    // change waits for two replies cut after it.
    bool consumed = true;
    bool kept_pace = wait_until([&] { return sent.load(std::memory_order_acquire) > 0; });
    for (int i = 0; consumed && kept_pace && i < 20; ++i) {
        consumed = consume_all(context, max_frame_size_settings(i % 2 == 0 ? 32768 : 16384));
        const int before = sent.load(std::memory_order_acquire);
        kept_pace = wait_until([&] { return sent.load(std::memory_order_acquire) >= before + 2; });
    }
    consumed = consumed && consume_all(context, max_frame_size_settings(32768));
    stop.store(true, std::memory_order_release);
    replies.join();
    ASSERT_TRUE(consumed);
    EXPECT_TRUE(kept_pace);
    EXPECT_EQ(0, bad_cuts.load());

    // The last SETTINGS holds for the next reply.
    kel::util::Buffer headers;
    kel::util::Buffer trailers;
    const kel::util::Buffer out = sender.send(1, headers, body, trailers, true, H2FlowSender::Mode::kReturnWhole);
    EXPECT_EQ((std::vector<uint32_t>{32768, 7232}), data_frame_sizes(out));
}

// A connection WINDOW_UPDATE frame of `increment`.
std::string window_update(uint32_t increment) {
    char payload[4];
    kel::http::save_uint32(payload, increment);
    return frame(kel::http::H2_FRAME_WINDOW_UPDATE, 0, 0, std::string(payload, sizeof(payload)));
}

// What the sender sends is spent from the connection window the receive
// side checks the peer's WINDOW_UPDATE against: a peer that gives back every
// byte it received may raise the window to its largest, 2^31 - 1, and a
// connection carries more than 2 GiB (the peer's credits, added up, would
// otherwise pass the largest window and end the connection with
// FLOW_CONTROL_ERROR).
TEST_F(FlowSenderOnAConnection, ThePeersCreditsForWhatWasSentNeverPassTheLargestWindow) {

    kel::util::Buffer body;
    body.append(std::string(65535, 'w'));
    kel::util::Buffer headers;
    kel::util::Buffer trailers;
    const kel::util::Buffer out = sender.send(1, headers, body, trailers, false, H2FlowSender::Mode::kReturnWhole);
    ASSERT_EQ(65535u, [&] {
        uint32_t sum = 0;
        for (uint32_t size : data_frame_sizes(out)) {
            sum += size;
        }
        return sum;
    }());
    EXPECT_EQ(0, context.remote_window_left().load());

    // The peer received the whole window and opens it as far as it goes.
    constexpr uint32_t kLargest = 2147483647u;
    ASSERT_TRUE(consume_all(context, window_update(kLargest)));
    sender.on_window_update(0, kLargest);
    EXPECT_FALSE(context.is_closed());
    EXPECT_EQ(int64_t{kLargest}, context.remote_window_left().load());

    // One more credit than was sent is still the peer's error.
    const bool taken = consume_all(context, window_update(1));
    EXPECT_TRUE(!taken || context.is_closed());
}

// Fills the payload places of a laid-out message with `body`.
void fill(std::string& wire, const std::vector<H2FlowSender::Piece>& pieces, const std::string& body) {
    std::size_t at = 0;
    for (const H2FlowSender::Piece& piece : pieces) {
        wire.replace(piece.offset, piece.len, body, at, piece.len);
        at += piece.len;
    }
    ASSERT_EQ(at, body.size());
}

// A header block and trailers standing in for HPACK output.
kel::util::Buffer block_of(std::size_t size, char c) {
    kel::util::Buffer b;
    b.append(std::string(size, c));
    return b;
}

struct LayOutCase {
    const char* name;
    std::size_t headers;
    std::size_t body;
    std::size_t trailers;
    bool end_stream;
};

const std::vector<LayOutCase> kLayOutCases = {
    {"headers_body_trailers", 30, 100, 15, true},
    {"empty_body_with_trailers", 30, 0, 15, true},
    {"headers_and_empty_body_without_end", 30, 0, 0, false},
    {"body_of_exactly_a_frame", 30, 16384, 15, true},
    {"body_of_a_frame_and_a_byte", 0, 16385, 15, true},
    {"body_without_end", 30, 40000, 15, false},
    {"body_ending_without_trailers", 0, 40000, 0, true},
    {"header_block_past_a_frame", 16385, 10, 15, true},
    {"a_whole_window", 30, 65535, 15, true},
};

class LaidOut : public FlowSenderOnAConnection, public ::testing::WithParamInterface<LayOutCase> {};

// A message laid out, filled and committed is, byte for byte, what send()
// returns whole for it on a sender in the same state.
TEST_P(LaidOut, IsWhatSendReturnsWhole) {
    const LayOutCase& c = GetParam();
    H2FlowSender twin{&context, [](const char*, std::size_t) { return true; }};
    twin.open_stream(1);
    const std::string body(c.body, 'b');
    kel::util::Buffer headers = block_of(c.headers, 'h');
    kel::util::Buffer trailers = block_of(c.trailers, 't');

    std::string wire;
    std::vector<H2FlowSender::Piece> pieces;
    ASSERT_TRUE(sender.would_fit(1, c.body));
    const uint32_t frame_size = sender.lay_out(1, headers, c.body, trailers, c.end_stream, wire, pieces);
    EXPECT_EQ(16384u, frame_size);
    EXPECT_EQ(c.headers, headers.readable_size()) << "the blocks are left as they are";
    EXPECT_EQ(c.trailers, trailers.readable_size());
    fill(wire, pieces, body);
    ASSERT_TRUE(sender.commit_laid_out(1, c.body, frame_size, c.end_stream, wire));

    kel::util::Buffer whole_body;
    whole_body.append(body);
    const kel::util::Buffer whole =
        twin.send(1, headers, whole_body, trailers, c.end_stream, H2FlowSender::Mode::kReturnWhole);
    EXPECT_EQ(whole.to_string(), wire);
    EXPECT_EQ(c.end_stream, !sender.has_stream(1));
}

INSTANTIATE_TEST_SUITE_P(Messages, LaidOut, ::testing::ValuesIn(kLayOutCases),
                         [](const ::testing::TestParamInfo<LayOutCase>& info) { return std::string(info.param.name); });

TEST_F(FlowSenderOnAConnection, LaidOutMessageIsNotSentWhenTheWindowShrankMeanwhile) {
    kel::util::Buffer headers = block_of(30, 'h');
    kel::util::Buffer trailers = block_of(15, 't');
    std::string wire;
    std::vector<H2FlowSender::Piece> pieces;
    const uint32_t frame_size = sender.lay_out(1, headers, 60000, trailers, true, wire, pieces);
    kel::util::Buffer body = block_of(10000, 'b');
    kel::util::Buffer none;
    sender.send(1, none, body, none, false, H2FlowSender::Mode::kReturnWhole);
    EXPECT_FALSE(sender.would_fit(1, 60000));
    EXPECT_FALSE(sender.commit_laid_out(1, 60000, frame_size, true, wire));
    EXPECT_TRUE(sender.has_stream(1));
    // Nothing was spent: what is left of the window still goes at once.
    EXPECT_TRUE(sender.would_fit(1, 65535 - 10000));
}

TEST_F(FlowSenderOnAConnection, LaidOutMessageIsNotSentWhenThePeersFrameSizeChangedMeanwhile) {
    kel::util::Buffer headers = block_of(30, 'h');
    kel::util::Buffer trailers = block_of(15, 't');
    std::string wire;
    std::vector<H2FlowSender::Piece> pieces;
    const uint32_t frame_size = sender.lay_out(1, headers, 40000, trailers, true, wire, pieces);
    ASSERT_TRUE(consume_all(context, max_frame_size_settings(32768)));
    EXPECT_FALSE(sender.commit_laid_out(1, 40000, frame_size, true, wire));
    EXPECT_TRUE(sender.would_fit(1, 40000));
}

TEST_F(FlowSenderOnAConnection, LaidOutMessageOfAClosedStreamIsNotSent) {
    kel::util::Buffer headers = block_of(30, 'h');
    kel::util::Buffer trailers = block_of(15, 't');
    std::string wire;
    std::vector<H2FlowSender::Piece> pieces;
    const uint32_t frame_size = sender.lay_out(1, headers, 100, trailers, true, wire, pieces);
    sender.close_stream(1);
    EXPECT_FALSE(sender.would_fit(1, 100));
    EXPECT_FALSE(sender.commit_laid_out(1, 100, frame_size, true, wire));
}

// What the sender sends on a stream is spent from that stream's window as
// the receive side keeps it, on either side of the connection and on every
// way DATA goes out: a peer that advertises the largest initial window
// (2^31 - 1) and gives back every byte it received must not raise the
// window past it (before, its first stream credit ended the connection with
// FLOW_CONTROL_ERROR).
enum class SendPath { kReturnedWhole, kWrittenHoldingTheEnd, kLaidOut, kQueuedForWindow };

struct SpendCase {
    const char* name;
    bool client;
    SendPath path;
};

void PrintTo(const SpendCase& c, std::ostream* os) { *os << c.name; }

const std::vector<SpendCase> kSpendCases = {
    {"client_written_holding_the_end", true, SendPath::kWrittenHoldingTheEnd},
    {"client_queued_for_window", true, SendPath::kQueuedForWindow},
    {"client_returned_whole", true, SendPath::kReturnedWhole},
    {"server_returned_whole", false, SendPath::kReturnedWhole},
    {"server_laid_out", false, SendPath::kLaidOut},
    {"server_queued_for_window", false, SendPath::kQueuedForWindow},
    {"server_written_holding_the_end", false, SendPath::kWrittenHoldingTheEnd},
};

// A WINDOW_UPDATE frame of `increment` for `stream`.
std::string window_update(uint32_t stream, uint32_t increment) {
    char payload[4];
    kel::http::save_uint32(payload, increment);
    return frame(kel::http::H2_FRAME_WINDOW_UPDATE, 0, stream, std::string(payload, sizeof(payload)));
}

class StreamWindowSpent : public ::testing::TestWithParam<SpendCase> {};

TEST_P(StreamWindowSpent, BySentDataSoThatThePeersCreditsForItAreAccepted) {
    const SpendCase& c = GetParam();
    constexpr uint32_t kLargest = 2147483647u;
    constexpr std::size_t kBody = 100000;
    H2Context context{nullptr, c.client};
    ASSERT_EQ(0, context.init());
    context.set_writer([](const char*, std::size_t) { return 0; });
    H2FlowSender sender{&context, [](const char*, std::size_t) { return true; }};

    // The peer's SETTINGS: the largest initial stream window.
    char entry[6] = {0, 4};
    kel::http::save_uint32(entry + 2, kLargest);
    const std::string settings = frame(kel::http::H2_FRAME_SETTINGS, 0, 0, std::string(entry, sizeof(entry)));
    if (c.client) {
        ASSERT_TRUE(consume_all(context, settings));
        // As the client codec opens a request's stream.
        auto* opened = new kel::http::H2StreamContext(false);
        opened->init(&context, 1);
        ASSERT_EQ(0, context.try_insert_stream(1, opened));
    } else {
        // A request still arriving on stream 1 (HEADERS without END_STREAM).
        kel::http::HPacker packer;
        ASSERT_EQ(0, packer.init(4096));
        kel::http::HPackOptions never;
        never.indexing = 2;
        kel::util::Buffer block;
        for (const auto& field : std::vector<std::pair<std::string, std::string>>{
                 {":method", "POST"}, {":scheme", "http"}, {":path", "/kel.Svc/Call"}, {":authority", "kel"}}) {
            packer.encode(&block, kel::http::HPackHeader(field.first, field.second), never);
        }
        ASSERT_TRUE(consume_all(context, std::string(kel::http::H2_CONNECTION_PREFACE_PREFIX) + settings +
                                             frame(kel::http::H2_FRAME_HEADERS, kel::http::H2_FLAGS_END_HEADERS,
                                                   1, block.to_string())));
    }
    kel::http::H2StreamContext* stream = context.find_stream(1);
    ASSERT_NE(nullptr, stream);
    ASSERT_EQ(int64_t{kLargest}, stream->remote_window_left());
    sender.on_initial_window(kLargest);
    sender.open_stream(1);
    if (c.path != SendPath::kQueuedForWindow) {
        // Room on the connection for the whole body at once.
        ASSERT_TRUE(consume_all(context, window_update(0, kBody)));
        sender.on_window_update(0, kBody);
    }

    const std::string body(kBody, 'd');
    kel::util::Buffer headers = block_of(30, 'h');
    kel::util::Buffer trailers;
    switch (c.path) {
        case SendPath::kReturnedWhole:
            EXPECT_FALSE(sender.send(1, headers, body.data(), body.size(), trailers, false,
                                     H2FlowSender::Mode::kReturnWhole)
                             .empty());
            break;
        case SendPath::kWrittenHoldingTheEnd:
        case SendPath::kQueuedForWindow:
            EXPECT_FALSE(sender.send(1, headers, body.data(), body.size(), trailers, true,
                                     H2FlowSender::Mode::kWriteHoldEnd)
                             .empty());
            break;
        case SendPath::kLaidOut: {
            std::string wire;
            std::vector<H2FlowSender::Piece> pieces;
            const uint32_t frame_size = sender.lay_out(1, headers, kBody, trailers, false, wire, pieces);
            fill(wire, pieces, body);
            ASSERT_TRUE(sender.commit_laid_out(1, kBody, frame_size, false, wire));
            break;
        }
    }
    if (c.path == SendPath::kQueuedForWindow) {
        // The connection window let 65,535 bytes go; the rest waits for credit.
        EXPECT_EQ(int64_t{kLargest} - 65535, stream->remote_window_left());
        EXPECT_EQ(kBody - 65535, sender.waiting_bytes());
        ASSERT_TRUE(consume_all(context, window_update(0, 65535)));
        sender.on_window_update(0, 65535);
        EXPECT_EQ(0u, sender.waiting_bytes());
    }
    EXPECT_EQ(int64_t{kLargest} - int64_t{kBody}, stream->remote_window_left());

    // The peer gives back every byte it received: the window is the largest again.
    EXPECT_TRUE(consume_all(context, window_update(1, kBody)));
    EXPECT_FALSE(context.is_closed());
    EXPECT_EQ(int64_t{kLargest}, stream->remote_window_left());
    // One more credit than was sent is still the peer's error.
    const bool taken = consume_all(context, window_update(1, 1));
    EXPECT_TRUE(!taken || context.is_closed());
}

INSTANTIATE_TEST_SUITE_P(EverySendingSide, StreamWindowSpent, ::testing::ValuesIn(kSpendCases),
                         [](const ::testing::TestParamInfo<SpendCase>& info) { return std::string(info.param.name); });

}  // namespace
