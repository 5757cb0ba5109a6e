// The pure pieces of the Python module: the interpreter version check and
// the payload a client topic callback receives.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "pykel/rpc/topic_payload.h"
#include "pykel/rpc/version_check.h"

namespace {

// The compiled "3.9" must match the running major.minor exactly. Patch numbers, build text or "+"
// may follow, but "3.10", "3.90" and "3.1" do not count as matches, and an empty string fails.
TEST(PythonVersionCheck, AcceptsOnlyTheCompiledRelease) {
    struct Case {
        const char* running;
        bool accepted;
    };
    const Case cases[] = {
        {"3.9.7 (default, Sep 10 2021, 14:59:43) [GCC 11.2.0]", true},
        {"3.9.18 (main, May  9 2026, 07:33:49)", true},
        {"3.9", true},
        {"3.9+", true},
        {"3.10.2 (main, Jan 15 2022)", false},
        {"3.90.1", false},
        {"3.8.10", false},
        {"2.9.1", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pykel::rpc::is_compatible_python("3.9", c.running), c.accepted) << c.running;
    }
    EXPECT_TRUE(pykel::rpc::is_compatible_python("3.11", "3.11.2 (main)"));
    EXPECT_FALSE(pykel::rpc::is_compatible_python("3.11", "3.1.2"));
}

// Puts n in front as four raw bytes in host byte order, forming the head-length field followed by
// rest.
std::string typed_payload(int32_t n, const std::string& rest) {
    std::string out(sizeof(n), '\0');
    std::memcpy(&out[0], &n, sizeof(n));
    return out + rest;
}

TEST(TopicPayload, HandsOverTheBytesAfterTheHead) {
    // n = 10: nine characters of type name and the NUL, then the message.
    const std::string head = std::string("demo.News") + '\0';
    std::string out;
    // n = 10 covers the type name and its NUL exactly, so only the message bytes are
    // base64-encoded.
    ASSERT_TRUE(pykel::rpc::topic_payload_base64(typed_payload(10, head + "hello"), out));
    EXPECT_EQ(out, "aGVsbG8=");
    // Trailing zero bytes belong to the message.
    ASSERT_TRUE(pykel::rpc::topic_payload_base64(typed_payload(10, head + std::string("a\0\0", 3)), out));
    EXPECT_EQ(out, "YQAA");
    // k = 0: the empty text.
    out = "untouched";
    // With no message bytes, the previous contents of out are replaced by empty text.
    ASSERT_TRUE(pykel::rpc::topic_payload_base64(typed_payload(10, head), out));
    EXPECT_EQ(out, "");
}

TEST(TopicPayload, RefusesImplausibleHeads) {
    const std::string body = "0123456789abcdef";
    const int32_t length = static_cast<int32_t>(4 + body.size());
    // The body after the 4-byte field is 16 bytes. n = 2 and n = 16 pass, while 1, 17, 20 and
    // non-positive or extreme values fail, so n must lie within the bytes after the field.
    const int32_t refused[] = {1, 0, -1, -2147483647 - 1, length - 3, length, 2147483647};
    for (int32_t n : refused) {
        std::string out = "untouched";
        EXPECT_FALSE(pykel::rpc::topic_payload_base64(typed_payload(n, body), out)) << n;
        // A refusal leaves out unchanged.
        EXPECT_EQ(out, "untouched");
    }
    std::string out;
    EXPECT_TRUE(pykel::rpc::topic_payload_base64(typed_payload(2, body), out));
    // n equal to the whole body leaves no message, giving empty text.
    EXPECT_TRUE(pykel::rpc::topic_payload_base64(typed_payload(length - 4, body), out));
    EXPECT_EQ(out, "");
    // Input shorter than the four-byte field, or empty input, is refused.
    EXPECT_FALSE(pykel::rpc::topic_payload_base64(std::string("\x05\x00\x00", 3), out));
    EXPECT_FALSE(pykel::rpc::topic_payload_base64(std::string(), out));
}

}  // namespace
