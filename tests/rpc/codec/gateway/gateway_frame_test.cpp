// The gateway frame on the wire: cutting frames out of a receive buffer,
// heartbeats, the header checks, and the packer.

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "core/buffer/buffer.h"
#include "rpc/codec/gateway/gateway_frame.h"
#include "rpc/codec/gateway/gateway_packer.h"
#include "rpc/rpc_exception.h"

namespace {

using kel::rpc::gw::cut_frame;
using kel::rpc::gw::heartbeat_frame;
using kel::rpc::gw::write_frame;
using kel::util::Buffer;

// The largest 32-bit value, passed as the length limit so that no total length in these tests goes
// over it.
constexpr std::size_t kNoLimit = 0xFFFFFFFFu;

// Builds one complete frame through write_frame, with the three bytes after the packet type fixed
// at 1, 0, 0; the result is the exact wire bytes that cut_frame must take back apart.
std::string frame_bytes(uint8_t packet, const std::string& meta, const std::string& data, char head = 0x0D) {
    Buffer out;
    write_frame(out, head, packet, 1, 0, 0, meta, data);
    return out.to_string();
}

// Hand-writes only the 13-byte header: head, total length as four little-endian bytes, packet
// type, three fixed bytes and meta length as four little-endian bytes, so tests can state lengths
// that write_frame would never produce.
std::string header(uint32_t total, uint8_t packet, uint32_t meta_len, char head = 0x0D) {
    std::string h;
    h.push_back(head);
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((total >> (8 * i)) & 0xFF));
    h.push_back(static_cast<char>(packet));
    // Matches the 1, 0, 0 that frame_bytes hands to write_frame, so a header built here differs
    // from a real one only in the fields a case sets.
    h.append(std::string("\x01\x00\x00", 3));
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((meta_len >> (8 * i)) & 0xFF));
    return h;
}

// Returns 0 both when cut_frame succeeds and when it only waits for more bytes, so a nonzero
// result always comes from a thrown std::system_error.
int decode_fail_code(Buffer& buffer, std::string& text, std::size_t limit = kNoLimit) {
    try {
        cut_frame(buffer, 0x0D, limit);
    } catch (const std::system_error& e) {
        text = e.what();
        return e.code().value();
    }
    return 0;
}

TEST(GatewayFrame, HeaderLayoutIsLittleEndian) {
    const std::string bytes = frame_bytes(7, "meta", std::string(25, 'd'));
    // 13 header bytes plus 4 of meta plus 25 of data give 42, which is 0x2A in the first
    // total-length byte and shows the low byte comes first.
    ASSERT_EQ(bytes.size(), 42u);
    EXPECT_EQ(bytes.substr(0, 13), std::string("\x0D\x2A\x00\x00\x00\x07\x01\x00\x00\x04\x00\x00\x00", 13));
    Buffer buffer;
    buffer.append(bytes);
    auto raw = cut_frame(buffer, 0x0D, kNoLimit);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->total_length, 42u);
    EXPECT_EQ(raw->meta, "meta");
    EXPECT_EQ(raw->data, std::string(25, 'd'));
    EXPECT_TRUE(buffer.empty());
}

TEST(GatewayFrame, PartialFrameWaitsAndKeepsItsBytes) {
    const std::string bytes = frame_bytes(7, "m", "payload");
    Buffer buffer;
    // Twelve bytes are one short of the header, so cut_frame returns nothing and must leave all 12
    // in the buffer.
    buffer.append(bytes.substr(0, 12));
    EXPECT_FALSE(cut_frame(buffer, 0x0D, kNoLimit));
    EXPECT_EQ(buffer.readable_size(), 12u);
    // At 17 bytes the header is complete but the frame needs 13 + 1 + 7 = 21, so it still waits.
    buffer.append(bytes.substr(12, 5));
    EXPECT_FALSE(cut_frame(buffer, 0x0D, kNoLimit));
    buffer.append(bytes.substr(17));
    auto raw = cut_frame(buffer, 0x0D, kNoLimit);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->data, "payload");
}

TEST(GatewayFrame, TwoFramesOfOneChunkComeOneByOne) {
    Buffer buffer;
    buffer.append(frame_bytes(7, "a", "1") + frame_bytes(8, "b", "2"));
    auto first = cut_frame(buffer, 0x0D, kNoLimit);
    auto second = cut_frame(buffer, 0x0D, kNoLimit);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->packet_type, 7);
    EXPECT_EQ(second->packet_type, 8);
    EXPECT_FALSE(cut_frame(buffer, 0x0D, kNoLimit));
}

TEST(GatewayFrame, HeartbeatInFrontDoesNotHideTheRequestBehindIt) {
    Buffer buffer;
    // Leading heartbeats are consumed and skipped in the same call that returns the request; a
    // lone heartbeat yields nothing yet still leaves the buffer empty.
    buffer.append(heartbeat_frame(0x0D) + heartbeat_frame(0x0D) + frame_bytes(7, "m", "x"));
    auto raw = cut_frame(buffer, 0x0D, kNoLimit);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->packet_type, 7);
    EXPECT_TRUE(buffer.empty());
    buffer.append(heartbeat_frame(0x0D));
    EXPECT_FALSE(cut_frame(buffer, 0x0D, kNoLimit));
    EXPECT_TRUE(buffer.empty());
}

TEST(GatewayFrame, HeaderFaultsAreDecodeFailures) {
    struct Case {
        std::string bytes;
        std::size_t limit;
        std::string text;
    };
    // Each case has a readable header that breaks one rule: a wrong head byte, a meta length of 8
    // with only 7 bytes after the header, totals of 5 and 0 below the 13-byte header, a total of
    // 100 over a limit of 64, and 13 header bytes plus a meta length of 0xFFFFFFF3 coming to 2^32,
    // one past the largest total.
    const Case cases[] = {
        {header(13, 7, 0, 0x0C), kNoLimit, "unpack_raw_data failed, because beign is error."},
        {header(20, 7, 8) + std::string(7, 'x'), kNoLimit, "unpack_raw_data failed, because meta_len is error."},
        {header(5, 7, 0), kNoLimit, "unpack_raw_data failed, because total_len is error."},
        {header(0, 7, 0), kNoLimit, "unpack_raw_data failed, because total_len is error."},
        {header(100, 7, 0), 64, "unpack_raw_data failed, because total_len is error."},
        // An impossible meta length fails before the frame is complete.
        {header(0xFFFFFFFFu, 7, 0xFFFFFFF3u), kNoLimit, "unpack_raw_data failed, because meta_len is error."},
    };
    for (const Case& c : cases) {
        Buffer buffer;
        buffer.append(c.bytes);
        std::string text;
        EXPECT_EQ(decode_fail_code(buffer, text, c.limit), kel::rpc::DecodeFail) << c.text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        // A failed cut leaves every byte in place, since the readable size still equals what was
        // appended.
        EXPECT_EQ(buffer.readable_size(), c.bytes.size());
    }
}

TEST(GatewayFrame, MetaFillingTheWholeFrameLeavesNoData) {
    Buffer buffer;
    // A total of 20 minus the 13-byte header leaves exactly the 7 meta bytes, so data is empty
    // instead of negative.
    buffer.append(header(20, 7, 7) + std::string(7, 'm'));
    auto raw = cut_frame(buffer, 0x0D, kNoLimit);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->meta, std::string(7, 'm'));
    EXPECT_TRUE(raw->data.empty());
}

TEST(GatewayPacker, HeartbeatIsTheHeaderOnlyFrameOfItsOwnHeadByte) {
    kel::rpc::gw_packer packer;
    // The total length equals the 13-byte header size, so the frame carries no meta and no data.
    EXPECT_EQ(packer.pack_heartbeat(), std::string("\x0D\x0D\x00\x00\x00\x06\x01\x00\x01\x00\x00\x00\x00", 13));
    EXPECT_EQ(packer.get_header_size(), 0u);
    EXPECT_EQ(packer.get_packer_type(), 0);
    EXPECT_EQ(packer.pack_msg("abc", 3), "abc");
    kel::rpc::gw_packer other;
    // The head byte belongs to each packer, so changing it on one packer leaves the other's
    // heartbeats starting with 0x0D.
    other.set_protocol_head(0x0E);
    EXPECT_EQ(other.pack_heartbeat()[0], '\x0E');
    EXPECT_EQ(packer.pack_heartbeat()[0], '\x0D');
}

}  // namespace
