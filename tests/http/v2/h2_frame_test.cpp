/*
 * Unit tests for the HTTP/2 frame helpers: error and stream-state names, the mapping from errors
 * to status codes, the 9-byte frame head, SETTINGS serialisation and parsing, settings validation
 * and atomic window subtraction. Parsing goes through a local helper that wraps a payload in a
 * Buffer, and log lines are checked through LogCapture.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "http/testing/log_capture.h"
#include "http/v2/h2_frame.h"

namespace kel {
namespace http {
namespace {

// Each int is truncated to a char, so the byte layouts below can be written as plain 0..255 lists.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

// The whole payload size is passed as the length, so the parser sees exactly these bytes and no
// more.
bool parse(H2Settings* s, const std::string& payload) {
    kel::util::Buffer b;
    b.append(payload);
    kel::util::BufferIterator it(&b);
    return parse_h2_settings(s, it, payload.size());
}

TEST(H2FrameTest, ErrorNamesAndStatus) {
    EXPECT_STREQ("NO_ERROR", h2_error_to_string(H2_NO_ERROR));
    EXPECT_STREQ("HTTP_1_1_REQUIRED", h2_error_to_string(H2_HTTP_1_1_REQUIRED));
    // Out-of-range values fall back to fixed names, and the table shows 14 mapping to status 500.
    EXPECT_STREQ("Unknown-H2Error", h2_error_to_string(static_cast<H2Error>(14)));
    const std::pair<int, int> statuses[] = {{0, 200}, {1, 500}, {4, 504}, {5, 400}, {7, 503}, {8, 503},
                                            {11, 503}, {12, 401}, {13, 505}, {14, 500}};
    for (const auto& s : statuses) {
        EXPECT_EQ(s.second, h2_error_to_status_code(static_cast<H2Error>(s.first))) << s.first;
    }
    EXPECT_STREQ("half-closed(remote)", h2_stream_state_to_string(H2_STREAM_HALF_CLOSED_REMOTE));
    EXPECT_STREQ("unknown(H2StreamState)", H2StreamState2Str(static_cast<H2StreamState>(9)));
}

TEST(H2FrameTest, FrameHead) {
    char head[9];
    // Expected layout, all big-endian: a 24-bit length 0x123456, type byte 0x01, flags 0x25, then
    // the 31-bit stream id.
    serialize_frame_head(head, 0x123456, H2_FRAME_HEADERS, 0x25, 0x7fffffff);
    EXPECT_EQ(bytes({0x12, 0x34, 0x56, 0x01, 0x25, 0x7f, 0xff, 0xff, 0xff}), std::string(head, 9));
}

TEST(H2SettingsTest, DefaultsSerialiseAsPushAndWindow) {
    H2Settings s;
    char out[H2_SETTINGS_FRAME_MAX_BYTE_SIZE];
    // Only values that differ from the protocol defaults are written, six bytes each: id 2 with 0,
    // and id 4 with 0x00040000 = 262144.
    ASSERT_EQ(12u, serialize_h2_settings(s, out));
    EXPECT_EQ(bytes({0, 2, 0, 0, 0, 0, 0, 4, 0, 4, 0, 0}), std::string(out, 12));
    // The frame is a 9-byte head, the 12-byte payload, then a 13-byte connection WINDOW_UPDATE (9
    // + 4), because the connection window differs from 65535.
    ASSERT_EQ(9u + 12 + 13, serialize_h2_settings_frame(s, out));
    EXPECT_EQ(bytes({0, 0, 12, 4, 0, 0, 0, 0, 0}), std::string(out, 9));
    // An increment of 0x000f0001 = 983041 = 1048576 - 65535 raises the connection window from its
    // default to conn_window_size.
    EXPECT_EQ(bytes({0, 0, 4, 8, 0, 0, 0, 0, 0, 0x00, 0x0f, 0x00, 0x01}), std::string(out + 21, 13));  // 983041

    H2Settings rfc;
    rfc.enable_push = true;
    rfc.stream_window_size = 65535;
    rfc.connection_window_size = 65535;
    // Every field equals its default, so there are no entries and no WINDOW_UPDATE, and only the
    // empty frame's head remains.
    EXPECT_EQ(0u, serialize_h2_settings(rfc, out));
    EXPECT_EQ(9u, serialize_h2_settings_frame(rfc, out));
    std::ostringstream os;
    os << s;
    EXPECT_EQ(
        "{header_table_size=4096 enable_push=0 max_concurrent_streams=4294967295 stream_window_size=262144 "
        "conn_window_size=1048576 max_frame_size=16384 max_header_list_size=4294967295}",
        os.str());
}

TEST(H2SettingsTest, ParseEntries) {
    testing::LogCapture capture;
    H2Settings s;
    EXPECT_TRUE(parse(&s, ""));
    // Entries are six bytes each, so a 7-byte payload is rejected and logged.
    EXPECT_FALSE(parse(&s, std::string(7, '\0')));
    EXPECT_TRUE(capture.contains("parse_h2_settings invalid payload_size=7"));
    // A first entry applied, then an invalid max frame size.
    H2Settings t;
    // Entries are applied in order, so header_table_size=0x1000 sticks even though the next entry,
    // max_frame_size 0x3fff = 16383, is below the 16384 minimum.
    EXPECT_FALSE(parse(&t, bytes({0, 1, 0, 0, 0x10, 0}) + bytes({0, 5, 0, 0, 0x3f, 0xff})));
    EXPECT_EQ(0x1000u, t.header_table_size);
    EXPECT_TRUE(capture.contains("parse_h2_settings invalid max_frame_size=16383"));
    H2Settings u;
    // Unknown ids are logged and skipped, while the window and concurrency entries that follow
    // them still apply.
    EXPECT_TRUE(parse(&u, bytes({0xfe, 0x03, 0, 0, 0, 1}) + bytes({0, 9, 0, 0, 0, 1}) + bytes({0, 4, 0, 0, 0xff, 0xff}) +
                              bytes({0, 3, 0, 0, 0, 100})));
    EXPECT_EQ(65535u, u.stream_window_size);
    EXPECT_EQ(100u, u.max_concurrent_streams);
    EXPECT_TRUE(capture.contains("parse_h2_settings unknown setting, id=9 value=1"));
    // enable_push accepts only 0 or 1, and a window of 0x80000000 exceeds 2^31 - 1.
    EXPECT_FALSE(parse(&u, bytes({0, 2, 0, 0, 0, 2})));
    EXPECT_FALSE(parse(&u, bytes({0, 4, 0x80, 0, 0, 0})));
}

TEST(H2SettingsTest, Validity) {
    testing::LogCapture capture;
    H2Settings s;
    EXPECT_TRUE(s.is_valid(true));
    s.connection_window_size = 100;
    EXPECT_FALSE(s.is_valid(true));
    EXPECT_TRUE(capture.contains("Invalid connection_window_size=100"));
    H2Settings f;
    // 1 << 24 = 16777216 is one above the largest allowed frame size.
    f.max_frame_size = 1 << 24;
    EXPECT_FALSE(f.is_valid(false));
}

TEST(H2WindowTest, MinusWindowSize) {
    std::atomic<int64_t> w(100);
    // Subtraction may drain the window to exactly zero, while a larger amount fails and leaves the
    // window unchanged.
    EXPECT_TRUE(minus_window_size(&w, 100));
    EXPECT_EQ(0, w.load());
    w = 100;
    EXPECT_FALSE(minus_window_size(&w, 101));
    EXPECT_EQ(100, w.load());
}

}  // namespace
}  // namespace http
}  // namespace kel
