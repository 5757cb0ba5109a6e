/*
 * Tests stream, the growable character buffer that << and append write into. It checks the text
 * for each scalar type, double printing against RapidJSON's writer and a strtod round trip, the
 * integer routines against printf, and the rules for growth, reserve, resize and the terminator.
 * text_of formats one value into a fresh stream. rapidjson_text and matches_rapidjson decide when
 * a double's text agrees with RapidJSON, allowing the single last-digit difference described
 * below.
 */
#include "core/string/stream.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/buffer/buffer.h"
#include "core/string/string_view.h"

using kel::util::stream;

namespace {

template <class T>
std::string text_of(T v) {
    // A fresh stream for each value means the result holds only that value's text.
    stream s;
    s << v;
    return s.to_string();
}

// What RapidJSON's writer prints for a finite double; it keeps the sign of
// -0.0, which the stream prints as "0.0".
std::string rapidjson_text(double v) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> writer(sb);
    EXPECT_TRUE(writer.Double(v));
    std::string text(sb.GetString(), sb.GetSize());
    // -0.0 is mapped to 0.0 so that the comparison ignores this one known difference.
    return text == "-0.0" ? "0.0" : text;
}

// The stream's text equals RapidJSON's, or differs only where the packaged
// RapidJSON (1.1.0) skips the closing round-weed step after nine fractional
// digits: same length and exactly one differing character, the last generated
// digit, moved down towards the exact value.
::testing::AssertionResult matches_rapidjson(double v, const std::string& got) {
    std::string expected = rapidjson_text(v);
    if (got == expected) return ::testing::AssertionSuccess();
    size_t differing = 0, pos = 0;
    // Texts of different lengths leave differing at 0, which fails below.
    if (got.size() == expected.size()) {
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i] != expected[i]) {
                ++differing;
                pos = i;
            }
        }
    }
    // Accepted only when exactly one character differs, both characters are digits and the
    // stream's digit is the lower one; for example, 0.30000000000000004 against RapidJSON's
    // 0.30000000000000007.
    if (differing == 1 && std::isdigit(static_cast<unsigned char>(got[pos])) &&
        std::isdigit(static_cast<unsigned char>(expected[pos])) && got[pos] < expected[pos])
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "stream " << got << " rapidjson " << expected;
}

}  // namespace

TEST(StreamTest, ScalarsPrintTheirText) {
    EXPECT_EQ(text_of(true), "true");
    EXPECT_EQ(text_of(false), "false");
    EXPECT_EQ(text_of('A'), "A");
    // unsigned char prints as a number, while char prints as a character.
    EXPECT_EQ(text_of(static_cast<unsigned char>(65)), "65");
    EXPECT_EQ(text_of(static_cast<unsigned char>(255)), "255");
    EXPECT_EQ(text_of(static_cast<short>(-32768)), "-32768");
    EXPECT_EQ(text_of(static_cast<unsigned short>(65535)), "65535");
    EXPECT_EQ(text_of(INT_MIN), "-2147483648");
    EXPECT_EQ(text_of(INT_MAX), "2147483647");
    EXPECT_EQ(text_of(0), "0");
    EXPECT_EQ(text_of(4294967295u), "4294967295");
    EXPECT_EQ(text_of(LONG_MIN), "-9223372036854775808");
    EXPECT_EQ(text_of(LLONG_MAX), "9223372036854775807");
    EXPECT_EQ(text_of(18446744073709551615ULL), "18446744073709551615");
    EXPECT_EQ(text_of(18446744073709551615UL), "18446744073709551615");
    EXPECT_EQ(text_of("text"), "text");
    // The embedded null is copied, so the text keeps all three bytes.
    EXPECT_EQ(text_of(std::string("a\0b", 3)), std::string("a\0b", 3));
    // Pointers print in lower-case hex with 0x and no leading zeros, and null gives 0x0.
    EXPECT_EQ(text_of(static_cast<const void*>(nullptr)), "0x0");
    EXPECT_EQ(text_of(reinterpret_cast<const void*>(0x1000)), "0x1000");
    EXPECT_EQ(text_of(reinterpret_cast<const void*>(0xdeadbeefcafeULL)), "0xdeadbeefcafe");
}

TEST(StreamTest, DoublesPrintShortestRoundTripText) {
    // -0.0 loses its sign, integral values keep a .0, and exponent form starts at 1e21 and below
    // 1e-6, as the neighbouring cases show.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "0.0"},
        {-2.5, "-2.5"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {12300.0, "12300.0"},
        {123.456, "123.456"},
        {0.5, "0.5"},
        {0.001234, "0.001234"},
        {1.0 / 3, "0.3333333333333333"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e20, "100000000000000000000.0"},
        {1e21, "1e21"},
        {1e22, "1e22"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.234e-7, "1.234e-7"},
        {-1.0000000000000002e-6, "-0.0000010000000000000002"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {-1e100, "-1e100"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(c.value), c.text) << c.text;
    // 0.1f is promoted to double, so the digits are those of the float's exact value, not of 0.1.
    EXPECT_EQ(text_of(0.1f), "0.10000000149011612");
    // 25 characters is the longest text in the table, and GrowthFollowsHalfAgainPlusNeed relies on
    // that length.
    EXPECT_EQ(std::strlen("-0.0000010000000000000002"), 25u);
}

TEST(StreamTest, DoublesMatchRapidJsonOnRandomValues) {
    // A fixed seed keeps the values the same on every run.
    std::mt19937_64 rng(20240506);
    std::uniform_real_distribution<double> small(-1e6, 1e6);
    int checked = 0;
    int identical = 0;
    auto check = [&](double v) {
        // Random bits can form NaN or infinity, which are skipped and not counted.
        if (!std::isfinite(v)) return;
        ++checked;
        std::string got = text_of(v);
        ASSERT_TRUE(matches_rapidjson(v, got)) << std::hexfloat << v;
        // Besides matching RapidJSON, the text must parse back to the same double.
        ASSERT_EQ(std::strtod(got.c_str(), nullptr), v) << got;
        if (got == rapidjson_text(v)) ++identical;
    };
    for (int i = 0; i < 300000; ++i) {
        // Reinterpreting random 64-bit patterns covers every exponent, subnormals included.
        uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof(v));
        check(v);
        check(small(rng));
        // A random int64 divided by 2 to a random power from 0 to 62 gives values with many
        // fractional bits.
        check(static_cast<double>(static_cast<int64_t>(rng())) / static_cast<double>(1ULL << (rng() % 63)));
        // Values with at most three decimals, from 0 up to 99.999.
        check(static_cast<double>(rng() % 100000) / 1000);
    }
    // Edge values: both zeros, the smallest subnormal of each sign, the smallest normal, the
    // largest finite value, and values near the limit of exact integers.
    for (double v : {-0.0, 0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e15,
                     1e16, 1e17, 123456789012345680.0, 9007199254740993.0})
        check(v);
    // About 1.2 million checks run, fewer only for skipped non-finite values, and more than half
    // must match RapidJSON exactly.
    EXPECT_GT(checked, 1000000);
    EXPECT_GT(identical, checked / 2);
}

TEST(StreamTest, LastDigitMovesTowardsTheExactValue) {
    // 0.1 + 0.2 is 0.3000000000000000444...; the digits stop inside the
    // rounding interval and the last one is weeded down to the closest.
    EXPECT_EQ(text_of(0.30000000000000004), "0.30000000000000004");
    EXPECT_EQ(rapidjson_text(0.30000000000000004), "0.30000000000000007");
    // The stream prints the shortest text that round-trips, 16 significant digits here, not the 17
    // of the literal.
    EXPECT_EQ(text_of(-914.81203912556634), "-914.8120391255663");
}

TEST(StreamTest, NanAndInfinitiesPrintAText) {
    EXPECT_EQ(text_of(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(text_of(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(text_of(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(StreamTest, IntegerRoutinesWriteDigitsWithoutTerminator) {
    struct Case {
        // Each routine returns the number of characters it wrote.
        int (*fn)(uint64_t, char*);
        uint64_t value;
        const char* text;
    };
    auto u32 = [](uint64_t v, char* o) { return kel::util::u32toa(static_cast<uint32_t>(v), o); };
    auto u64 = [](uint64_t v, char* o) { return kel::util::u64toa(v, o); };
    auto i32 = [](uint64_t v, char* o) { return kel::util::i32toa(static_cast<int32_t>(v), o); };
    auto i64 = [](uint64_t v, char* o) { return kel::util::i64toa(static_cast<int64_t>(v), o); };
    auto h32 = [](uint64_t v, char* o) { return kel::util::u32toh(static_cast<uint32_t>(v), o); };
    auto h64 = [](uint64_t v, char* o) { return kel::util::u64toh(v, o); };
    // The hex routines add 0x and drop leading zeros, so 0x0f00 and 0xf00 print alike and zero
    // prints as 0x0.
    const Case cases[] = {
        {u32, 0, "0"},
        {u32, 7, "7"},
        {u32, 10, "10"},
        {u32, 999, "999"},
        {u32, 1000, "1000"},
        {u32, 10000, "10000"},
        {u32, 100010001, "100010001"},
        {u32, 4294967295u, "4294967295"},
        {u64, 0, "0"},
        {u64, 10000000000000000ULL, "10000000000000000"},
        {u64, 18446744073709551615ULL, "18446744073709551615"},
        {i32, static_cast<uint64_t>(-1), "-1"},
        {i32, static_cast<uint64_t>(static_cast<int64_t>(INT32_MIN)), "-2147483648"},
        {i64, static_cast<uint64_t>(INT64_MIN), "-9223372036854775808"},
        {i64, static_cast<uint64_t>(INT64_MAX), "9223372036854775807"},
        {h32, 0, "0x0"},
        {h32, 0x0f00, "0xf00"},
        {h32, 0xf00, "0xf00"},
        {h32, 0x10, "0x10"},
        {h32, 0xffffffffu, "0xffffffff"},
        {h64, 0, "0x0"},
        {h64, 0x0123456789abcdefULL, "0x123456789abcdef"},
        {h64, 0xffffffffffffffffULL, "0xffffffffffffffff"},
    };
    for (const auto& c : cases) {
        char out[32];
        // Filling with # shows whether anything, such as a terminator, was written after the text.
        std::memset(out, '#', sizeof(out));
        int n = c.fn(c.value, out);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.text);
        // The byte right after the text must still be #, so no terminator is written.
        EXPECT_EQ(out[n], '#') << "wrote past the text of " << c.text;
    }
}

TEST(StreamTest, IntegerRoutinesMatchPrintfOnRandomValues) {
    std::mt19937_64 rng(7);
    char out[32], expected[32];
    for (int i = 0; i < 200000; ++i) {
        // Shifting by a random 0 to 63 bits spreads values over every digit count, which plain
        // 64-bit draws would rarely reach.
        uint64_t v = rng() >> (rng() % 64);
        int n = kel::util::u64toa(v, out);
        std::snprintf(expected, sizeof(expected), "%" PRIu64, v);
        ASSERT_EQ(std::string(out, n), expected);
        n = kel::util::i64toa(static_cast<int64_t>(v), out);
        std::snprintf(expected, sizeof(expected), "%" PRId64, static_cast<int64_t>(v));
        ASSERT_EQ(std::string(out, n), expected);
        // The casts keep only the low 32 bits, so the 32-bit routines get varied values from the
        // same draw.
        n = kel::util::u32toa(static_cast<uint32_t>(v), out);
        std::snprintf(expected, sizeof(expected), "%" PRIu32, static_cast<uint32_t>(v));
        ASSERT_EQ(std::string(out, n), expected);
        n = kel::util::i32toa(static_cast<int32_t>(v), out);
        std::snprintf(expected, sizeof(expected), "%" PRId32, static_cast<int32_t>(v));
        ASSERT_EQ(std::string(out, n), expected);
        n = kel::util::u64toh(v, out);
        std::snprintf(expected, sizeof(expected), "0x%" PRIx64, v);
        ASSERT_EQ(std::string(out, n), expected);
        n = kel::util::u32toh(static_cast<uint32_t>(v), out);
        std::snprintf(expected, sizeof(expected), "0x%" PRIx32, static_cast<uint32_t>(v));
        ASSERT_EQ(std::string(out, n), expected);
    }
}

TEST(StreamTest, GrowthFollowsHalfAgainPlusNeed) {
    stream s;
    // An empty stream owns no buffer.
    EXPECT_EQ(s.capacity(), 0u);
    EXPECT_EQ(s.data(), nullptr);
    s.append("0123456789", 10);
    // New capacity is the old capacity plus half of it plus the bytes needed: 0 + 0 + 10 gives 10,
    // then one more byte gives 10 + 5 + 1 = 16.
    EXPECT_EQ(s.capacity(), 10u);
    s.append('x');
    EXPECT_EQ(s.capacity(), 16u);

    stream line(128);
    EXPECT_EQ(line.capacity(), 128u);
    EXPECT_EQ(line.size(), 0u);
    line.append(std::string(120, 'a'));
    line.append(std::string(20, 'b'));
    // The 20 extra bytes overflow 128, so capacity becomes 128 + 64 + 20 = 212.
    EXPECT_EQ(line.capacity(), 212u);

    // Numbers secure their room first: an int asks for 12 bytes.
    stream n;
    n << 5;
    // The 12 bytes are reserved before writing, so one digit leaves size 1 and capacity 12.
    EXPECT_EQ(n.capacity(), 12u);
    EXPECT_EQ(n.size(), 1u);
    stream d;
    d << 1.5;
    // A double reserves 24 bytes in the same way.
    EXPECT_EQ(d.capacity(), 24u);
    stream longest;
    longest << -1.0000000000000002e-6;
    EXPECT_EQ(longest.size(), 25u);
    // The 25-character text, the longest in the doubles table, ends with capacity exactly 25.
    EXPECT_EQ(longest.capacity(), 25u);
}

TEST(StreamTest, ReserveResizeAndClearAllocateExactly) {
    stream s;
    s.reserve(50);
    EXPECT_EQ(s.capacity(), 50u);
    s.reserve(10);
    // reserve never shrinks the capacity.
    EXPECT_EQ(s.capacity(), 50u);
    s.resize(70);
    EXPECT_EQ(s.capacity(), 70u);
    EXPECT_EQ(s.size(), 70u);
    s.resize(3);
    EXPECT_EQ(s.size(), 3u);
    // Shrinking the size keeps the capacity, and clear keeps it as well.
    EXPECT_EQ(s.capacity(), 70u);
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.capacity(), 70u);
}

TEST(StreamTest, CStrTerminatesWithoutChangingTheSize) {
    stream s;
    EXPECT_STREQ(s.c_str(), "");
    // c_str on an empty stream allocates one byte for the terminator without counting it in size.
    EXPECT_EQ(s.capacity(), 1u);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(s.size(), 0u);
    s << "abc";
    EXPECT_STREQ(s.c_str(), "abc");
    EXPECT_EQ(s.size(), 3u);
}

TEST(StreamTest, AppendFormsAndAccessors) {
    stream s;
    // append('a', 3) and append(2, 'b') both repeat a character with their arguments in opposite
    // order; each call returns the stream, so the calls chain.
    s.append('a', 3).append(2, 'b').append("cd").append(std::string("e"));
    stream other;
    other << "f";
    // other is appended twice, once through append and once through <<, which gives the two
    // trailing f characters.
    s.append(other) << other;
    EXPECT_EQ(s.to_string(), "aaabbcdeff");
    EXPECT_EQ(s.front(), 'a');
    EXPECT_EQ(s.back(), 'f');
    s[0] = 'z';
    EXPECT_EQ(s[0], 'z');

    stream a, b;
    a << "left";
    b << "right";
    a.swap(b);
    EXPECT_EQ(a.to_string(), "right");
    EXPECT_EQ(b.to_string(), "left");
    // swap accepts a temporary, so swapping with an empty stream hands a's buffer to it.
    a.swap(stream());
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.capacity(), 0u);

    stream moved(std::move(b));
    EXPECT_EQ(moved.to_string(), "left");
    // The moved-from stream is left without a buffer.
    EXPECT_EQ(b.data(), nullptr);
}

TEST(StreamTest, BufferAppendsUnreadBytesWithoutConsuming) {
    kel::util::Buffer buffer;
    buffer.append("headbody");
    buffer.consume(4);
    stream s;
    s << "[" << buffer << "]";
    // Only the four unread bytes after consume are written, and the buffer's size is unchanged
    // afterwards.
    EXPECT_EQ(s.to_string(), "[body]");
    EXPECT_EQ(buffer.size(), 4u);
}

TEST(StreamTest, StringViewAppendsItsCharacters) {
    stream s;
    std::string text = "service.method";
    // substr(0, 7) gives service, and a default string_view adds nothing.
    s << kel::util::string_view(text).substr(0, 7) << '/' << kel::util::string_view();
    EXPECT_EQ(s.to_string(), "service/");
}
