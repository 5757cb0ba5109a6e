#include "core/crypto/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "support/command.h"

using kel::util::Base64;
using kel_test::command_output;

namespace {

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 engine(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(engine() & 0xff);
    return out;
}

std::string without(std::string text, char c) {
    std::string out;
    for (char x : text) {
        if (x != c) out.push_back(x);
    }
    return out;
}

}  // namespace

TEST(Base64, KnownTexts) {
    EXPECT_EQ("YWJj", Base64::encode("abc"));
    EXPECT_EQ("YQ==", Base64::encode("a", 0, false));
    EXPECT_EQ("YWI=", Base64::encode("ab", Base64::kStandard, false));
    EXPECT_EQ("", Base64::encode(""));
    EXPECT_EQ("", Base64::decode(""));
    EXPECT_EQ("ab", Base64::decode("YWI"));
    EXPECT_EQ("ab", Base64::decode("YWI="));
    EXPECT_EQ("a", Base64::decode("YQ=="));
    EXPECT_EQ("a", Base64::decode("YQ", 0));
}

TEST(Base64, EncodeMatchesBase64Command) {
    for (size_t length : {1, 2, 3, 56, 57, 58, 114, 1000}) {
        const std::string data = random_bytes(length, static_cast<unsigned>(length));
        const std::string expected = command_output("base64 -w 0", data);
        EXPECT_EQ(expected, Base64::encode(data)) << length;
        EXPECT_EQ(data, command_output("base64 -d", Base64::encode(data))) << length;
    }
}

TEST(Base64, LineBreaksEvery76Characters) {
    const std::string data57 = random_bytes(57, 1);
    const std::string text57 = Base64::encode(data57, Base64::kStandard, true);
    ASSERT_EQ(78u, text57.size());
    EXPECT_EQ("\r\n", text57.substr(76));

    const std::string data58 = random_bytes(58, 2);
    const std::string text58 = Base64::encode(data58, Base64::kStandard, true);
    ASSERT_EQ(82u, text58.size());
    EXPECT_EQ("\r\n", text58.substr(76, 2));

    // The lines are those of the base64 command (which ends lines with LF alone).
    for (size_t length : {58, 200, 570, 1001}) {
        const std::string data = random_bytes(length, static_cast<unsigned>(length));
        std::string expected = command_output("base64 -w 76", data);
        std::string ours = without(Base64::encode(data, 0, true), '\r');
        while (!expected.empty() && expected.back() == '\n') expected.pop_back();
        while (!ours.empty() && ours.back() == '\n') ours.pop_back();
        EXPECT_EQ(expected, ours) << length;
        EXPECT_EQ(data, Base64::decode(Base64::encode(data, 0, true))) << length;
    }
}

TEST(Base64, DecodesBase64CommandOutputWithLineFeeds) {
    const std::string data = random_bytes(700, 5);
    const std::string wrapped = command_output("base64 -w 64", data);
    EXPECT_EQ(data, Base64::decode(wrapped));
}

TEST(Base64, LenientDecoding) {
    // A character outside the alphabet counts as 0.
    EXPECT_EQ(Base64::decode("AAAA"), Base64::decode("A AA"));
    EXPECT_EQ(std::string("\0\0\0", 3), Base64::decode("A AA"));
    // Line breaks between groups are skipped.
    EXPECT_EQ("abcab", Base64::decode("YWJj\r\nYWI="));
}

TEST(Base64, PointerForms) {
    const unsigned char data[] = {'a', 'b', 'c', 'd'};
    char text[16];
    EXPECT_EQ(8, Base64::encode(data, 4, text, Base64::kStandard, false));
    EXPECT_STREQ("YWJjZA==", text);
    EXPECT_EQ(8, Base64::encode(data, 4, text, 0, false));

    unsigned char out[16];
    EXPECT_EQ(4, Base64::decode(text, 8, out, Base64::kStandard));
    EXPECT_EQ(0, std::memcmp(out, "abcd\0", 5));
    out[0] = 'x';
    EXPECT_EQ(0, Base64::decode(text, 0, out, 0));
    EXPECT_EQ('\0', out[0]);
}

TEST(Base64, UrlSafeAlphabetForOtherModes) {
    const std::string data = "\xfb\xff\xbf";
    EXPECT_EQ("+/+/", Base64::encode(data));
    EXPECT_EQ("-_-_", Base64::encode(data, Base64::kUrlSafe));
    EXPECT_EQ(data, Base64::decode("-_-_", Base64::kUrlSafe));
}
