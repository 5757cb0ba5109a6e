#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/base/packer.h"
#include "net/base/stream_packer.h"
#include "net/base/stream_unpacker.h"
#include "net/base/unpacker.h"

namespace {

using kel::net::packer;
using kel::net::stream_packer;
using kel::net::stream_unpacker;
using kel::net::unpacker;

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
    for (std::size_t pos = 0; pos < data.size() && ok; pos += chunk) {
        std::size_t n = std::min(chunk, data.size() - pos);
        auto area = u.prepare_next_recv();
        EXPECT_GE(area.size(), n);
        std::memcpy(area.data(), data.data() + pos, n);
        typename Unpacker::container_type msgs;
        ok = u.parse_msg(n, msgs);
        out.insert(out.end(), msgs.begin(), msgs.end());
    }
    return {out, ok};
}

TEST(Packer, DefaultFrameCarriesTotalLengthLittleEndian) {
    packer p;
    EXPECT_EQ(p.pack_msg("abc", 3), bytes({7, 0, 0, 0, 'a', 'b', 'c'}));
    EXPECT_EQ(p.pack_msg(nullptr, 0), bytes({4, 0, 0, 0}));
    EXPECT_EQ(p.pack_heartbeat(), bytes({4, 0, 0, 0}));
    EXPECT_EQ(p.get_header_size(), 4u);
    EXPECT_EQ(p.get_packer_type(), 0);

    std::string big(300, 'z');
    std::string framed = p.pack_msg(big.data(), big.size());
    ASSERT_EQ(framed.size(), 304u);
    EXPECT_EQ(framed.substr(0, 4), bytes({0x30, 0x01, 0, 0}));
}

TEST(Packer, PayloadTooLargeForTheLengthFieldPacksToNothing) {
    packer p;
    const char byte = 'x';
    // The data is never read when the length cannot be framed.
    EXPECT_TRUE(p.pack_msg(&byte, (std::size_t(1) << 31) - 4).empty());
    EXPECT_TRUE(p.pack_msg(&byte, std::size_t(1) << 40).empty());
}

TEST(Unpacker, CutsMergedAndSplitFrames) {
    const std::string stream = bytes({7, 0, 0, 0, 'a', 'b', 'c', 4, 0, 0, 0});
    struct Case {
        std::size_t chunk;
    } cases[] = {{stream.size()}, {1}, {2}, {5}};
    for (auto c : cases) {
        unpacker u;
        auto result = feed(u, stream, c.chunk);
        EXPECT_TRUE(result.second) << "chunk " << c.chunk;
        ASSERT_EQ(result.first.size(), 2u) << "chunk " << c.chunk;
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
        EXPECT_EQ(msgs.size(), i + 1 == frame.size() ? 1u : 0u) << "byte " << i;
    }
}

TEST(Unpacker, InvalidLengthsFail) {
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
        EXPECT_EQ(result.second, c.ok) << static_cast<int>(static_cast<unsigned char>(c.header[0]));
    }
}

TEST(Unpacker, DefaultsAndPushRawBuffer) {
    unpacker u;
    EXPECT_EQ(u.get_packet_max_length(), std::size_t(64) << 20);
    EXPECT_EQ(u.prepare_next_recv().size(), 4096u);
    std::error_code none;
    EXPECT_EQ(u.completion_condition(none, 0), 65536u);
    EXPECT_EQ(u.completion_condition(none, 1), 0u);
    EXPECT_EQ(u.completion_condition(std::make_error_code(std::errc::connection_reset), 0), 0u);
    std::string remaining = "keep";
    EXPECT_FALSE(u.get_remaining_content(remaining));
    EXPECT_EQ(remaining, "keep");

    const std::string frame = bytes({5, 0, 0, 0, 'q'});
    u.push_raw_buffer(frame.data(), frame.size());
    unpacker::container_type msgs;
    ASSERT_TRUE(u.parse_msg(frame.size(), msgs));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs.front(), frame);
}

TEST(Unpacker, ResetInTheMiddleOfAFrameStartsOver) {
    unpacker u;
    auto first = feed(u, bytes({9, 0, 0, 0, 'a'}), 5);
    EXPECT_TRUE(first.second);
    EXPECT_TRUE(first.first.empty());
    u.reset();
    auto second = feed(u, bytes({5, 0, 0, 0, 'b'}), 5);
    ASSERT_EQ(second.first.size(), 1u);
    EXPECT_EQ(second.first[0], bytes({5, 0, 0, 0, 'b'}));
}

TEST(StreamPacker, PassesBytesThrough) {
    stream_packer p;
    EXPECT_EQ(p.pack_msg("HELO x\r\n", 8), "HELO x\r\n");
    EXPECT_EQ(p.pack_msg(nullptr, 3), "");
    EXPECT_EQ(p.pack_msg("a", 0), "");
    EXPECT_EQ(p.pack_heartbeat(), "");
    EXPECT_EQ(p.get_header_size(), 0u);
}

TEST(StreamUnpacker, EveryReadIsOneMessage) {
    stream_unpacker u;
    auto merged = feed(u, "250 a\r\n250 b\r\n", 14);
    ASSERT_EQ(merged.first.size(), 1u);
    EXPECT_EQ(merged.first[0], "250 a\r\n250 b\r\n");
    auto split = feed(u, "250 ok\r\n", 4);
    ASSERT_EQ(split.first.size(), 2u);
    EXPECT_EQ(split.first[0], "250 ");
    EXPECT_EQ(split.first[1], "ok\r\n");

    stream_unpacker limited(123);
    EXPECT_EQ(limited.get_packet_max_length(), 123u);
}

}  // namespace
