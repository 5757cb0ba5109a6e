// The control datagrams of the UDP transports, byte for byte.

#include <string>

#include <gtest/gtest.h>

#include "rpc/transports/udp/connect_packet.h"

namespace {

namespace udp = kel::rpc::udp;

// The request carries its own trailing zero byte, so it is built with an explicit length of 29; a
// plain literal would stop at the zero and give 28. The heartbeat is its 22-byte prefix
// "udp_heartbeat_package " plus the one digit of 7, giving 23 bytes.
TEST(ConnectPacket, MadeByteForByte) {
    const std::string request = udp::making_connect_packet();
    EXPECT_EQ(request, std::string("udp_connect_package get_conv\0", 29));
    EXPECT_EQ(udp::making_heartbeat_packet(7), "udp_heartbeat_package 7");
    EXPECT_EQ(udp::making_heartbeat_packet(7).size(), 23u);
    // 4294967295 is the largest uint32_t, so this is the longest reply: the 35-byte prefix
    // "udp_connect_back_package get_conv: " plus 10 digits gives 45 bytes.
    const std::string reply = udp::making_send_back_conv_packet(4294967295u);
    EXPECT_EQ(reply, "udp_connect_back_package get_conv: 4294967295");
    EXPECT_EQ(reply.size(), 45u);
    EXPECT_EQ(udp::making_disconnect_packet(12), "udp_disconnect_package 12");
}

// Each case lists a datagram and the verdict all four recognisers must give. Only the 29-byte
// connect request is accepted by is_connect_packet. A reply needs at least one byte after its
// 35-byte prefix. A heartbeat is accepted at 23 bytes whatever follows "udp_heartbeat_package". A
// disconnect needs a byte after its 23-byte prefix.
TEST(ConnectPacket, RecognisedByPrefixAndLength) {
    struct Case {
        std::string datagram;
        bool connect, reply, heartbeat, disconnect;
    };
    const Case cases[] = {
        {std::string("udp_connect_package get_conv\0", 29), true, false, false, false},
        {"udp_connect_package get_conv", false, false, false, false},       // no zero byte
        {"udp_connect_package get_convX", true, false, false, false},       // 29th byte not examined
        {"udp_connect_back_package get_conv: ", false, false, false, false},  // 35 bytes: no digit
        {"udp_connect_back_package get_conv: 5", false, true, false, false},
        {"udp_heartbeat_package ", false, false, false, false},  // 22 bytes
        {"udp_heartbeat_packageXY", false, false, true, false},  // any two bytes
        {"udp_disconnect_package 9", false, false, false, true},
        {"udp_disconnect_package ", false, false, false, false},
        {"", false, false, false, false},
    };
    for (const Case& c : cases) {
        // Data and size are passed separately, so the zero byte in the first case counts toward
        // its 29 bytes.
        const char* d = c.datagram.data();
        const std::size_t n = c.datagram.size();
        EXPECT_EQ(udp::is_connect_packet(d, n), c.connect) << c.datagram;
        EXPECT_EQ(udp::is_send_back_conv_packet(d, n), c.reply) << c.datagram;
        EXPECT_EQ(udp::is_heartbeat_packet(d, n), c.heartbeat) << c.datagram;
        EXPECT_EQ(udp::is_disconnect_packet(d, n), c.disconnect) << c.datagram;
    }
}

TEST(ConnectPacket, NumbersAreReadUpToTheFirstNonDigitOrTheEnd) {
    const std::string reply = udp::making_send_back_conv_packet(123456);
    EXPECT_EQ(udp::grab_conv_from_send_back_conv_packet(reply.data(), reply.size()), 123456);
    const std::string max = udp::making_send_back_conv_packet(4294967295u);
    // The parsed value is compared through uint32_t, so the test only requires that all 32 bits
    // come back.
    EXPECT_EQ(static_cast<uint32_t>(udp::grab_conv_from_send_back_conv_packet(max.data(), max.size())),
              4294967295u);
    // Not zero-terminated: the number ends with the datagram.
    const std::string cut = "udp_disconnect_package 77";
    // The length given is one short, which hides the second 7. The parser must stop at the given
    // end, so it reads 7 and not 77.
    EXPECT_EQ(udp::grab_conv_from_disconnect_packet(cut.data(), cut.size() - 1), 7);
    const std::string beat = "udp_heartbeat_package 42x9";
    // Reading stops at the first non-digit 'x', so 42 is returned and the trailing 9 is ignored.
    EXPECT_EQ(udp::grab_conv_from_heartbeat_packet(beat.data(), beat.size()), 42);
}

}  // namespace
