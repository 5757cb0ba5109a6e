/*
 * Tests two framing schemes: the length-prefixed packer and unpacker, and the pass-through stream
 * packer and unpacker. The helpers build raw byte strings and feed a stream to an unpacker the way
 * socket reads would arrive. Each read follows the same order of calls: prepare_next_recv offers
 * an area, bytes are copied into it, and parse_msg is told how many arrived. The tests cover the
 * header format, length limits, in-place framing into reserved headroom, and frames that arrive
 * merged or split. They also cover long frames that grow in their own block-cache buffer, and
 * reset in the middle of a frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer/block_cache.h"
#include "net/base/packer.h"
#include "net/base/stream_packer.h"
#include "net/base/stream_unpacker.h"
#include "net/base/unpacker.h"

namespace {

using kel::net::packer;
using kel::net::stream_packer;
using kel::net::stream_unpacker;
using kel::net::unpacker;

// Each int is narrowed to a char, so values from 128 to 255 keep their byte pattern: 0xFF becomes
// the byte 0xFF.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

// Feeds `data` to the unpacker in reads of `chunk` bytes; returns the messages
// and whether every parse succeeded.
template <typename Unpacker>
std::pair<std::vector<std::string>, bool> feed(Unpacker& u, const std::string& data, std::size_t chunk) {
    std::vector<std::string> out;
    bool ok = true;
    // The loop stops at the first failed parse, so no data after a refused header is fed.
    for (std::size_t pos = 0; pos < data.size() && ok;) {
        // Like a socket read: no more than the area the unpacker offers.
        auto area = u.prepare_next_recv();
        // If the unpacker offered an empty area, n would be zero and pos would never advance; the
        // expectation below flags that case.
        std::size_t n = std::min({chunk, data.size() - pos, area.size()});
        EXPECT_GT(n, 0u);
        std::memcpy(area.data(), data.data() + pos, n);
        pos += n;
        // Each read gets a fresh container, so out collects the messages in the order they arrive.
        typename Unpacker::container_type msgs;
        ok = u.parse_msg(n, msgs);
        out.insert(out.end(), msgs.begin(), msgs.end());
    }
    return {out, ok};
}

TEST(Packer, DefaultFrameCarriesTotalLengthLittleEndian) {
    packer p;
    // The length counts the 4-byte header as well as the payload, so 3 + 4 = 7, stored with the
    // lowest byte first.
    EXPECT_EQ(p.pack_msg("abc", 3), bytes({7, 0, 0, 0, 'a', 'b', 'c'}));
    // An empty payload and a heartbeat are both just a header that declares 4.
    EXPECT_EQ(p.pack_msg(nullptr, 0), bytes({4, 0, 0, 0}));
    EXPECT_EQ(p.pack_heartbeat(), bytes({4, 0, 0, 0}));
    EXPECT_EQ(p.get_header_size(), 4u);
    EXPECT_EQ(p.get_packer_type(), 0);

    std::string big(300, 'z');
    std::string framed = p.pack_msg(big.data(), big.size());
    ASSERT_EQ(framed.size(), 304u);
    // 300 + 4 = 304 = 0x130, which is written little-endian as 0x30 0x01 0x00 0x00.
    EXPECT_EQ(framed.substr(0, 4), bytes({0x30, 0x01, 0, 0}));
}

TEST(Packer, PayloadTooLargeForTheLengthFieldPacksToNothing) {
    packer p;
    const char byte = 'x';
    // The data is never read when the length cannot be framed.
    EXPECT_TRUE(p.pack_msg(&byte, (std::size_t(1) << 31) - 4).empty());
    // (1 << 31) - 4 plus the header totals 2^31, and 1 << 40 cannot fit in 32 bits at all; both
    // calls yield an empty string.
    EXPECT_TRUE(p.pack_msg(&byte, std::size_t(1) << 40).empty());
}

// A payload built after the packer's 4 free bytes is framed there, to the
// bytes pack_msg makes; another headroom or a payload too long for the
// length field is refused and left as it was.
TEST(Packer, FramesInPlaceAfterItsHeadroom) {
    packer p;
    EXPECT_EQ(p.frame_headroom(), 4u);
    const std::string payload(300, 'z');
    // Four placeholder bytes sit in front of the payload for the header to be written into.
    std::string msg = std::string(4, '?') + payload;
    ASSERT_TRUE(p.frame_in_place(msg, 4));
    EXPECT_EQ(msg, p.pack_msg(payload.data(), payload.size()));

    std::string other = std::string(2, '?') + payload;
    // The headroom of 2 differs from frame_headroom(), so the call fails and the next line checks
    // that the bytes are unchanged.
    EXPECT_FALSE(p.frame_in_place(other, 2));
    EXPECT_EQ(other, std::string(2, '?') + payload);
    std::string too_short = "??";
    // A string shorter than the headroom cannot hold a header.
    EXPECT_FALSE(p.frame_in_place(too_short, 4));
}

// The pass-through packer has no headroom: a message its sender built whole
// is taken as it is, and any headroom is refused.
TEST(StreamPacker, TakesWholeMessagesWithoutHeadroom) {
    stream_packer p;
    EXPECT_EQ(p.frame_headroom(), 0u);
    // A packer with zero headroom still frames in place because it declares that it takes whole
    // messages.
    EXPECT_TRUE(p.frames_in_place());
    std::string msg = "abc";
    EXPECT_TRUE(p.frame_in_place(msg, 0));
    EXPECT_EQ(msg, "abc");
    // A nonzero headroom is refused and the message is left as it was.
    EXPECT_FALSE(p.frame_in_place(msg, 4));
    EXPECT_EQ(msg, "abc");
}

// A packer frames in place when it has a headroom; without one only when it
// says it takes whole messages.
TEST(Packer, FramesInPlaceWithAHeadroomUnlessItSaysOtherwise) {
    packer framing;
    EXPECT_TRUE(framing.frames_in_place());
    // Only pack_msg is overridden here, so this packer neither reports headroom nor declares that
    // it takes whole messages.
    struct CopyingPacker : kel::net::i_packer<std::string> {
        std::string pack_msg(const char* data, std::size_t len) override { return std::string(data, len); }
    } copying;
    EXPECT_FALSE(copying.frames_in_place());
    std::string msg = "abc";
    // Even a headroom of 0 is refused by a packer that copies.
    EXPECT_FALSE(copying.frame_in_place(msg, 0));
}

TEST(Unpacker, CutsMergedAndSplitFrames) {
    // The stream is an 11-byte concatenation of a 7-byte frame and an empty 4-byte frame.
    const std::string stream = bytes({7, 0, 0, 0, 'a', 'b', 'c', 4, 0, 0, 0});
    struct Case {
        std::size_t chunk;
    } cases[] = {{stream.size()}, {1}, {2}, {5}};
    for (auto c : cases) {
        unpacker u;
        auto result = feed(u, stream, c.chunk);
        EXPECT_TRUE(result.second) << "chunk " << c.chunk;
        ASSERT_EQ(result.first.size(), 2u) << "chunk " << c.chunk;
        // Messages are handed out with their header included.
        EXPECT_EQ(result.first[0], bytes({7, 0, 0, 0, 'a', 'b', 'c'}));
        EXPECT_EQ(result.first[1], bytes({4, 0, 0, 0}));
    }
}

TEST(Unpacker, FrameSplitOneBytePerReadAppearsWithItsLastByte) {
    unpacker u;
    const std::string frame = bytes({7, 0, 0, 0, 'a', 'b', 'c'});
    for (std::size_t i = 0; i < frame.size(); ++i) {
        auto area = u.prepare_next_recv();
        static_cast<char*>(area.data())[0] = frame[i];
        unpacker::container_type msgs;
        ASSERT_TRUE(u.parse_msg(1, msgs));
        // Bytes 0 to 5 each return no message; the seventh byte completes the frame and returns
        // exactly one.
        EXPECT_EQ(msgs.size(), i + 1 == frame.size() ? 1u : 0u) << "byte " << i;
    }
}

TEST(Unpacker, InvalidLengthsFail) {
    // A declared length of 3 is shorter than the header itself. 0xFFFFFFFF and 0x80000000 have the
    // top bit set and are refused. With a max of 100, a length of 101 is refused while exactly 100
    // is accepted. A max of 0 keeps the default limit.
    struct Case {
        std::string header;
        std::size_t max;
        bool ok;
    } cases[] = {
        {bytes({3, 0, 0, 0}), 0, false},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0, false},
        {bytes({0, 0, 0, 0x80}), 0, false},
        {bytes({101, 0, 0, 0}), 100, false},
        {bytes({100, 0, 0, 0}), 100, true},
    };
    for (auto& c : cases) {
        unpacker u;
        if (c.max != 0) {
            u.set_packet_max_length(c.max);
        }
        auto result = feed(u, c.header, c.header.size());
        // The first header byte is printed as unsigned so that a failing case can be told apart.
        EXPECT_EQ(result.second, c.ok) << static_cast<int>(static_cast<unsigned char>(c.header[0]));
    }
}

TEST(Unpacker, DefaultsAndPushRawBuffer) {
    unpacker u;
    // The default limit is 64 MiB.
    EXPECT_EQ(u.get_packet_max_length(), std::size_t(64) << 20);
    EXPECT_EQ(u.prepare_next_recv().size(), 4096u);
    std::error_code none;
    // Before any byte has arrived the read may take up to 65536 bytes; after one byte, or on an
    // error, it returns 0, so the read completes.
    EXPECT_EQ(u.completion_condition(none, 0), 65536u);
    EXPECT_EQ(u.completion_condition(none, 1), 0u);
    EXPECT_EQ(u.completion_condition(std::make_error_code(std::errc::connection_reset), 0), 0u);
    std::string remaining = "keep";
    // With nothing pending, the call returns false and leaves its argument untouched.
    EXPECT_FALSE(u.get_remaining_content(remaining));
    EXPECT_EQ(remaining, "keep");

    const std::string frame = bytes({5, 0, 0, 0, 'q'});
    // The bytes are copied into the receive area as a read would place them, and parse_msg is then
    // told their count.
    u.push_raw_buffer(frame.data(), frame.size());
    unpacker::container_type msgs;
    ASSERT_TRUE(u.parse_msg(frame.size(), msgs));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs.front(), frame);
}

TEST(Unpacker, ResetInTheMiddleOfAFrameStartsOver) {
    unpacker u;
    // The header declares 9 bytes but only 5 arrive, so no message is produced. Without the reset,
    // the next frame's bytes would be taken as the missing 4.
    auto first = feed(u, bytes({9, 0, 0, 0, 'a'}), 5);
    EXPECT_TRUE(first.second);
    EXPECT_TRUE(first.first.empty());
    u.reset();
    auto second = feed(u, bytes({5, 0, 0, 0, 'b'}), 5);
    ASSERT_EQ(second.first.size(), 1u);
    EXPECT_EQ(second.first[0], bytes({5, 0, 0, 0, 'b'}));
}

std::string frame_of(const std::string& payload) {
    packer p;
    return p.pack_msg(payload.data(), payload.size());
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // Every byte depends on its index, so a dropped or shifted byte shows up as a mismatch.
        s[i] = static_cast<char>(i * 131 + i / 251);
    }
    return s;
}

// Frames longer than the receive area are read into their own string; the
// stream around them is cut as before, however the reads fall.
TEST(Unpacker, LongFramesArriveWholeWhateverTheReads) {
    const std::string small = frame_of("ab");
    // 4092 + 4 = 4096 fills the receive area exactly; longer is one step past it at 4101 bytes;
    // big is 1 MiB plus the header.
    const std::string exact = frame_of(pattern(4096 - 4));
    const std::string longer = frame_of(pattern(4097));
    const std::string big = frame_of(pattern(1 << 20));
    const std::string stream = small + big + longer + small + exact + big + bytes({4, 0, 0, 0});
    const std::vector<std::string> want = {small, big, longer, small, exact, big, bytes({4, 0, 0, 0})};
    // A chunk of 3 misaligns reads with headers. 4095 and 4096 straddle the area size, and the
    // last case delivers the whole stream in one read.
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(4095), std::size_t(4096),
                              std::size_t(65536), stream.size()}) {
        unpacker u;
        auto result = feed(u, stream, chunk);
        EXPECT_TRUE(result.second) << "chunk " << chunk;
        ASSERT_EQ(result.first.size(), want.size()) << "chunk " << chunk;
        for (std::size_t i = 0; i < want.size(); ++i) {
            // Comparing with == keeps a failure message to the chunk and index instead of printing
            // megabyte strings.
            EXPECT_TRUE(result.first[i] == want[i]) << "chunk " << chunk << ", frame " << i;
        }
        // After the last frame nothing is pending and the area is back to its 4096-byte default.
        EXPECT_FALSE(u.has_partial_message());
        EXPECT_EQ(u.prepare_next_recv().size(), 4096u);
    }
}

TEST(Unpacker, LongFrameRestIsReadInPlace) {
    unpacker u;
    // The frame is 100004 bytes, and its first read of 1000 already exceeds the 4096 area.
    const std::string frame = frame_of(pattern(100000));
    auto first = feed(u, frame.substr(0, 1000), 1000);
    EXPECT_TRUE(first.second);
    EXPECT_TRUE(first.first.empty());
    EXPECT_TRUE(u.has_partial_message());
    // The next read may take exactly the rest of the frame, not a byte more.
    EXPECT_EQ(u.prepare_next_recv().size(), frame.size() - 1000);
    std::error_code none;
    // The read condition also asks for exactly the remainder, 99004 bytes.
    EXPECT_EQ(u.completion_condition(none, 0), frame.size() - 1000);
    EXPECT_EQ(u.completion_condition(none, 1), 0u);

    // push_raw_buffer places bytes where a read would.
    u.push_raw_buffer(frame.data() + 1000, 500);
    unpacker::container_type msgs;
    ASSERT_TRUE(u.parse_msg(500, msgs));
    EXPECT_TRUE(msgs.empty());
    // The 500 pushed bytes shrink the remainder to 100004 - 1500.
    EXPECT_EQ(u.prepare_next_recv().size(), frame.size() - 1500);

    // Reads of up to 70000 bytes are capped by the area at the frame's remainder.
    auto rest = feed(u, frame.substr(1500), 70000);
    EXPECT_TRUE(rest.second);
    ASSERT_EQ(rest.first.size(), 1u);
    EXPECT_TRUE(rest.first[0] == frame);
    EXPECT_FALSE(u.has_partial_message());
}

// A header alone does not make the unpacker take the whole declared length.
TEST(Unpacker, LongFrameTakesMemoryAsItsBytesArrive) {
    unpacker u;
    const std::string frame = frame_of(pattern(3 * unpacker::kFrameStep));
    auto head = feed(u, frame.substr(0, 4), 4);
    EXPECT_TRUE(head.second);
    // After the header alone, the area holds one step minus the 4 header bytes, not the whole
    // declared length.
    EXPECT_EQ(u.prepare_next_recv().size(), unpacker::kFrameStep - 4);
    auto first = feed(u, frame.substr(4, unpacker::kFrameStep - 4), 65536);
    EXPECT_TRUE(first.first.empty());
    // Once the first step is filled, the area grows by exactly one further step.
    EXPECT_EQ(u.prepare_next_recv().size(), unpacker::kFrameStep);
    auto rest = feed(u, frame.substr(unpacker::kFrameStep), 65536);
    EXPECT_TRUE(rest.second);
    ASSERT_EQ(rest.first.size(), 1u);
    EXPECT_TRUE(rest.first[0] == frame);
}

TEST(Unpacker, LongFrameBeyondTheLimitIsRefusedAtItsHeader) {
    unpacker u;
    // The limit counts the header: a 5000-byte payload makes a 5004-byte frame, which is over the
    // limit.
    u.set_packet_max_length(5000);
    const std::string frame = frame_of(pattern(5000));
    auto result = feed(u, frame.substr(0, 4), 4);
    EXPECT_FALSE(result.second);
    // Nothing was taken for the refused frame: reads still go to the area.
    EXPECT_EQ(u.prepare_next_recv().size(), 4096u);

    unpacker at_limit;
    at_limit.set_packet_max_length(5000);
    // 4996 + 4 = 5000 equals the limit and is accepted, even when fed in 4-byte reads.
    const std::string fits = frame_of(pattern(4996));
    auto ok = feed(at_limit, fits, 4);
    EXPECT_TRUE(ok.second);
    ASSERT_EQ(ok.first.size(), 1u);
    EXPECT_TRUE(ok.first[0] == fits);
}

// A long frame is read into a block of the block cache: a block given back
// after the last frame serves the next one.
TEST(Unpacker, LongFramesReuseCachedBlocks) {
    // Emptying the cache first makes sure the only block available later is the one given at the
    // line below.
    kel::util::BlockCache::trim(true);
    unpacker u;
    const std::string frame = frame_of(pattern(200000));
    auto first = feed(u, frame, 65536);
    ASSERT_EQ(first.first.size(), 1u);
    EXPECT_TRUE(first.first[0] == frame);

    std::string spent = frame;
    // Reserving extra capacity makes the given block large enough to hold the whole frame again.
    spent.reserve(frame.size() + 1000);
    const char* storage = spent.data();
    kel::util::BlockCache::give(std::move(spent));
    auto head = feed(u, frame.substr(0, 10), 10);
    EXPECT_TRUE(head.first.empty());
    // The receive pointer minus the 10 bytes already received is the start of the given block,
    // which shows that the block was reused.
    EXPECT_EQ(static_cast<const char*>(u.prepare_next_recv().data()) - 10, storage);
    auto rest = feed(u, frame.substr(10), 65536);
    ASSERT_EQ(rest.first.size(), 1u);
    EXPECT_TRUE(rest.first[0] == frame);
    // Emptying the cache again keeps this block out of later tests.
    kel::util::BlockCache::trim(true);
}

TEST(Unpacker, ResetInTheMiddleOfALongFrameStartsOver) {
    unpacker u;
    const std::string frame = frame_of(pattern(10000));
    // 6000 of the 10004 bytes arrive, more than the area, so the frame is being built in its own
    // buffer when reset is called.
    auto first = feed(u, frame.substr(0, 6000), 6000);
    EXPECT_TRUE(first.first.empty());
    EXPECT_TRUE(u.has_partial_message());
    u.reset();
    EXPECT_FALSE(u.has_partial_message());
    EXPECT_EQ(u.prepare_next_recv().size(), 4096u);
    // After the reset, a small frame and the whole long frame are read from scratch in 4096-byte
    // reads.
    auto second = feed(u, frame_of("b") + frame, 4096);
    ASSERT_EQ(second.first.size(), 2u);
    EXPECT_EQ(second.first[0], frame_of("b"));
    EXPECT_TRUE(second.first[1] == frame);
}

TEST(StreamPacker, PassesBytesThrough) {
    stream_packer p;
    EXPECT_EQ(p.pack_msg("HELO x\r\n", 8), "HELO x\r\n");
    // A null pointer or a zero length gives an empty string, and there is no header.
    EXPECT_EQ(p.pack_msg(nullptr, 3), "");
    EXPECT_EQ(p.pack_msg("a", 0), "");
    EXPECT_EQ(p.pack_heartbeat(), "");
    EXPECT_EQ(p.get_header_size(), 0u);
}

TEST(StreamUnpacker, EveryReadIsOneMessage) {
    stream_unpacker u;
    // Two lines sent in one 14-byte read come out as a single message.
    auto merged = feed(u, "250 a\r\n250 b\r\n", 14);
    ASSERT_EQ(merged.first.size(), 1u);
    EXPECT_EQ(merged.first[0], "250 a\r\n250 b\r\n");
    // The same unpacker is reused; 8 bytes sent in 4-byte reads come out as two messages.
    auto split = feed(u, "250 ok\r\n", 4);
    ASSERT_EQ(split.first.size(), 2u);
    EXPECT_EQ(split.first[0], "250 ");
    EXPECT_EQ(split.first[1], "ok\r\n");

    // The constructor argument sets the packet length limit.
    stream_unpacker limited(123);
    EXPECT_EQ(limited.get_packet_max_length(), 123u);
}

}  // namespace
