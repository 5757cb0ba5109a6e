/*
 * Tests the free functions in kel::util::string_util: the split variants, trimming, replacing,
 * ASCII case changes, searches and predicates, number readers that return zero instead of failing,
 * and URL percent encoding. Most checks are tables of worked cases. The URL tests also compare
 * against Python's urllib run as a peer process: command_output feeds the input to that process's
 * standard input and returns what it writes.
 */
#include "core/string/string_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "support/command.h"

namespace su = kel::util::string_util;
using kel_test::command_output;

namespace {

using Pieces = std::vector<std::string>;

// Bytes 0 through 255 in order, so the URL tests cover every byte value, including null and the
// high half.
std::string all_bytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

}  // namespace

TEST(StringUtilSplit, CharacterSeparatorTable) {
    struct Case {
        std::string text;
        size_t max;
        Pieces expected;
    };
    // A trailing separator drops the final empty piece unless the limit has been reached. "a,"
    // gives {"a"} with no limit but {"a", ""} with max 2, and ",," gives two empty pieces, not
    // three. The limit counts pieces, so the last piece keeps the rest, as in "c,d".
    const Case cases[] = {
        {"a,,b", su::kNoLimit, {"a", "", "b"}},
        {",a", su::kNoLimit, {"", "a"}},
        {"a,", su::kNoLimit, {"a"}},
        {"", su::kNoLimit, {}},
        {"abc", su::kNoLimit, {"abc"}},
        {"a,b,c,d", 3, {"a", "b", "c,d"}},
        {"a,", 2, {"a", ""}},
        {",,", su::kNoLimit, {"", ""}},
    };
    for (const Case& c : cases) {
        Pieces out;
        // out starts empty here, so the returned count equals the number of pieces produced.
        const uint32_t n = su::split(out, c.text, ',', c.max);
        EXPECT_EQ(c.expected, out) << "text [" << c.text << "] max " << c.max;
        EXPECT_EQ(c.expected.size(), n);
        EXPECT_EQ(c.expected, su::split(c.text, ',', c.max));
    }
}

TEST(StringUtilSplit, VectorFormAppendsAndCountsWhatWasThere) {
    Pieces out = {"x", "y"};
    // The vector form appends after the two existing elements and returns the total size, 4; with
    // max 3 it adds only "a" and "b,c" here.
    EXPECT_EQ(4u, su::split(out, std::string("a,b,c"), ',', 3));
    EXPECT_EQ((Pieces{"x", "y", "a", "b,c"}), out);
}

TEST(StringUtilSplit, MinusOneMeansNoLimit) {
    Pieces out;
    // -1 cast to size_t is the largest value and acts as no limit; the string-separator overload
    // accepts -1 directly.
    su::split(out, "a|b|c|d", '|', static_cast<size_t>(-1));
    EXPECT_EQ((Pieces{"a", "b", "c", "d"}), out);
    EXPECT_EQ((Pieces{"1", "2", "3"}), su::split("1::2::3", "::", -1));
}

TEST(StringUtilSplit, WhiteSpaceTable) {
    struct Case {
        std::string text;
        size_t max;
        Pieces expected;
    };
    // Tab, newline and carriage return separate pieces but vertical tab does not; the
    // trailing-separator and limit rules are the same as in the character form.
    const Case cases[] = {
        {"a  b", su::kNoLimit, {"a ", "b"}},
        {" a", su::kNoLimit, {"", "a"}},
        {"a ", su::kNoLimit, {"a"}},
        {"", su::kNoLimit, {}},
        {"a\tb\nc\rd", su::kNoLimit, {"a", "b", "c", "d"}},
        {"a\vb", su::kNoLimit, {"a\vb"}},
        {"a b c d", 3, {"a", "b", "c d"}},
        {"a ", 2, {"a", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, su::split(c.text, c.max)) << "text [" << c.text << "]";
    }
}

TEST(StringUtilSplit, StringSeparatorTable) {
    struct Case {
        std::string text;
        std::string separator;
        Pieces expected;
    };
    // Separators match left to right without overlap: in "a:::b" the first "::" splits and the
    // leftover ":" starts the second piece. A lone ":" is not a separator.
    const Case cases[] = {
        {"a::b", "::", {"a", "b"}},
        {"a:::b", "::", {"a", ":b"}},
        {"a:", "::", {"a:"}},
        {"::a", "::", {"", "a"}},
        {"a::", "::", {"a"}},
        {"", "::", {}},
        {"a\r\nb\r\n", "\r\n", {"a", "b"}},
    };
    for (const Case& c : cases) {
        Pieces out;
        EXPECT_EQ(c.expected.size(), su::split(out, c.text, c.separator, su::kNoLimit));
        EXPECT_EQ(c.expected, out) << "text [" << c.text << "]";
    }
    EXPECT_EQ((Pieces{"a", "b::c"}), su::split("a::b::c", std::string("::"), 2));
}

TEST(StringUtilSplit, ChunkSplit) {
    // The last chunk holds whatever is left and may be shorter than the size; empty input gives no
    // chunks.
    EXPECT_EQ((Pieces{"abc", "def", "g"}), su::chunk_split("abcdefg", 3));
    EXPECT_EQ((Pieces{"ab", "cd"}), su::chunk_split("abcd", 2));
    EXPECT_TRUE(su::chunk_split("", 3).empty());
}

TEST(StringUtilTrim, WhiteSpaceAndSets) {
    // s is reset before each call because the trim forms work on it and return it; trim_copy takes
    // a temporary instead.
    std::string s = " \t\r\n\v\fab c \t";
    EXPECT_EQ("ab c", su::trim(s));
    s = " \t \t";
    EXPECT_EQ("", su::trim(s));
    s = "  x  ";
    EXPECT_EQ("x  ", su::ltrim(s));
    s = "  x  ";
    EXPECT_EQ("  x", su::rtrim(s));
    EXPECT_EQ("x", su::trim_copy("\n x \n"));

    // Bytes 0x80..0xFF are never white space (0x85 and 0xA0 are space in Latin-1).
    s = "\x85\xa0x\xa0\x85";
    EXPECT_EQ("\x85\xa0x\xa0\x85", su::trim(s));

    s = "xxaxx";
    EXPECT_EQ("xxa", su::rtrim(s, 'x'));
    s = "-=ab=-";
    // With a std::string argument the text is a set of bytes, and any of them is removed from the
    // edge, so "=-" also strips "-=". The null-byte set needs std::string's explicit length, since
    // "\0" as a C string would be empty.
    EXPECT_EQ("ab", su::trim(s, std::string("=-")));
    s = "-=ab=-";
    EXPECT_EQ("ab=-", su::ltrim(s, std::string("=-")));
    s = "-=ab=-";
    EXPECT_EQ("-=ab", su::rtrim(s, std::string("=-")));
    s = "aaa";
    EXPECT_EQ("", su::trim(s, std::string("a")));
    s = std::string("\0a\0", 3);
    EXPECT_EQ("a", su::trim(s, std::string("\0", 1)));
}

TEST(StringUtilReplace, AllFirstLastAndChar) {
    std::string s = "a";
    // Inserted text is not searched again, so "a" to "aa" gives "aa". Matches do not overlap, so
    // "aaa" with "aa" gives "ba". An empty pattern replaces nothing.
    EXPECT_EQ("aa", su::replace(s, "a", "aa"));
    s = "abcabc";
    EXPECT_EQ("xbcxbc", su::replace(s, "a", "x"));
    s = "aaa";
    EXPECT_EQ("ba", su::replace(s, "aa", "b"));
    s = "line\r\nnext\r\n";
    EXPECT_EQ("linenext", su::replace(s, "\r\n", ""));
    s = "abc";
    EXPECT_EQ("abc", su::replace(s, "", "x"));
    s = "a.b.c";
    EXPECT_EQ("a/b/c", su::replace(s, '.', '/'));

    s = "abab";
    // replace_first and replace_last report whether anything changed. Unlike replace, they match
    // an empty pattern at the start or end, which turns "abc" into "<abc" and then "<abc>".
    EXPECT_TRUE(su::replace_first(s, "ab", "X"));
    EXPECT_EQ("Xab", s);
    s = "abab";
    EXPECT_TRUE(su::replace_last(s, "ab", "X"));
    EXPECT_EQ("abX", s);
    s = "abc";
    EXPECT_FALSE(su::replace_first(s, "z", "X"));
    EXPECT_FALSE(su::replace_last(s, "z", "X"));
    EXPECT_EQ("abc", s);
    EXPECT_TRUE(su::replace_first(s, "", "<"));
    EXPECT_EQ("<abc", s);
    EXPECT_TRUE(su::replace_last(s, "", ">"));
    EXPECT_EQ("<abc>", s);
}

TEST(StringUtilCase, AsciiOnly) {
    // Only ASCII letters change case; the high bytes pass through unchanged.
    std::string s = "aZ9\xe4\xc4";
    EXPECT_EQ("AZ9\xe4\xc4", su::toupper(s));
    EXPECT_EQ("az9\xe4\xc4", su::tolower(s));
    s = "aBc";
    EXPECT_EQ("AbC", su::swapcase(s));
}

TEST(StringUtilSearch, ContainsAndCount) {
    EXPECT_TRUE(su::contains("abc", 'b'));
    EXPECT_FALSE(su::contains("abc", 'z'));
    EXPECT_TRUE(su::contains("abc", "bc"));
    EXPECT_TRUE(su::contains("abc", std::string()));
    EXPECT_TRUE(su::contains("abc", ""));

    // count counts overlapping matches (2 in "aaa") and count_all non-overlapping ones (1). An
    // empty pattern counts every position from 0 to the size, which is 4 for "abc".
    EXPECT_EQ(2u, su::count("aaa", "aa"));
    EXPECT_EQ(1u, su::count_all("aaa", "aa"));
    EXPECT_EQ(4u, su::count("abc", ""));
    EXPECT_EQ(0u, su::count("abc", "z"));
    EXPECT_EQ(2u, su::count_all("abab", "ab"));
}

TEST(StringUtilTests, PrefixSuffixAndClasses) {
    EXPECT_TRUE(su::start_with("abc", "ab"));
    EXPECT_FALSE(su::start_with("ab", "abc"));
    EXPECT_TRUE(su::start_with("abc", ""));
    EXPECT_TRUE(su::end_with("abc", "bc"));
    EXPECT_FALSE(su::end_with("bc", "abc"));
    EXPECT_TRUE(su::end_with("abc", ""));

    struct Case {
        std::string text;
        bool alnum, alpha, numeric, lower, upper;
    };
    // Every predicate is false on empty text. is_alnum accepts letters and digits mixed, while
    // is_alpha and is_numeric need all of one kind. A sign is not a digit, and a digit makes
    // is_lower and is_upper fail.
    const Case cases[] = {
        {"", false, false, false, false, false},
        {"abc", true, true, false, true, false},
        {"ABC", true, true, false, false, true},
        {"123", true, false, true, false, false},
        {"-12", false, false, false, false, false},
        {"a1", true, false, false, false, false},
        {"\xe4", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.alnum, su::is_alnum(c.text)) << c.text;
        EXPECT_EQ(c.alpha, su::is_alpha(c.text)) << c.text;
        EXPECT_EQ(c.numeric, su::is_numeric(c.text)) << c.text;
        EXPECT_EQ(c.lower, su::is_lower(c.text)) << c.text;
        EXPECT_EQ(c.upper, su::is_upper(c.text)) << c.text;
    }
}

TEST(StringUtilTests, CaseInsensitiveEquality) {
    EXPECT_TRUE(su::compare_no_case("Content-Type", "content-type"));
    EXPECT_FALSE(su::compare_no_case("abc", "abcd"));

    const std::string upper = "Keep-Alive";
    const std::string lower = "keep-alive";
    EXPECT_TRUE(su::is_equal(upper, lower));
    EXPECT_TRUE(su::is_equal(upper.c_str(), lower.c_str()));
    EXPECT_TRUE(su::is_equal(upper, "KEEP-ALIVE"));
    EXPECT_TRUE(su::is_equal("KEEP-ALIVE", lower));
    EXPECT_FALSE(su::is_equal(std::string("keep"), lower));
    EXPECT_FALSE(su::is_equal(upper, "close"));
    // With a count, only the first n bytes are compared, ignoring case: "KEEPxx" and "keepyy"
    // agree on four bytes, while "Keep-Alive" and "kept" differ in the fourth.
    EXPECT_TRUE(su::is_equal(std::string("KEEPxx"), lower, 4));
    EXPECT_TRUE(su::is_equal("KEEPxx", "keepyy", 4));
    EXPECT_TRUE(su::is_equal("KEEPxx", lower, 4));
    EXPECT_TRUE(su::is_equal(upper, "keepyy", 4));
    EXPECT_FALSE(su::is_equal(upper, "kept", 4));
}

TEST(StringUtilOther, IntegerRepeatDelNum) {
    struct Case {
        std::string text;
        int64_t value;
    };
    // integer accepts one optional sign followed by digits and stops at the first other byte. A
    // leading space, a second sign or no digits gives 0.
    const Case cases[] = {
        {"-12x", -12},   {"+-5", 0},  {" 5", 0},  {"", 0},
        {"+7", 7},       {"abc", 0},  {"123456789012", 123456789012LL},
        {"18446744073709551617", 1},  // wraps modulo 2^64
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, su::integer(c.text)) << c.text;

    using su::operator*;
    EXPECT_EQ("ababab", std::string("ab") * 3);
    // A repeat count of 0 gives an empty string.
    EXPECT_EQ("", std::string("ab") * 0);

    std::string s = "a1b22c333";
    EXPECT_EQ("abc", su::del_num(s));
}

TEST(StringUtilOther, RandomStringFromAlphabet) {
    const std::string alphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Both a zero length and an empty alphabet give an empty string rather than drawing from
    // nothing.
    EXPECT_EQ("", su::random_string(0, alphabet));
    EXPECT_EQ("", su::random_string(16, ""));
    const std::string boundary = su::random_string(16, alphabet);
    ASSERT_EQ(16u, boundary.size());
    for (char c : boundary) EXPECT_NE(std::string::npos, alphabet.find(c));
    EXPECT_EQ("zzzz", su::random_string(4, "z"));

    // Index is rand() modulo the alphabet length: replay the same seed.
    ::srand(7);
    const std::string first = su::random_string(32, alphabet);
    ::srand(7);
    std::string expected;
    // 62 is the alphabet's length (10 digits plus 26 lower-case and 26 upper-case letters).
    // Reseeding with 7 replays the same rand() sequence, so the result must match index by index.
    for (int i = 0; i < 32; ++i) expected.push_back(alphabet[::rand() % 62]);
    EXPECT_EQ(expected, first);
}

TEST(StringUtilNumbers, StandardReadersOrZero) {
    // Like the standard stoX functions these skip leading white space (" 7" gives 7), but they
    // return 0 where those would throw. On failure pos keeps its old value, 99; on success it
    // holds the number of bytes read, 2 for "42".
    size_t pos = 99;
    EXPECT_EQ(0, su::stoi("abc", &pos));
    EXPECT_EQ(99u, pos);
    EXPECT_EQ(42, su::stoi("42abc", &pos));
    EXPECT_EQ(2u, pos);
    EXPECT_EQ(255, su::stoi("ff", nullptr, 16));
    // Out-of-range input also gives 0: "99999999999" exceeds int and the 21-digit value exceeds
    // unsigned long long, while the largest 64-bit value still parses.
    EXPECT_EQ(0, su::stoi("99999999999"));
    EXPECT_EQ(0ULL, su::stoull("184467440737095516160"));
    EXPECT_EQ(18446744073709551615ULL, su::stoull("18446744073709551615"));
    EXPECT_EQ(-9000000000LL, su::stoll("-9000000000"));
    EXPECT_EQ(0L, su::stol(""));
    EXPECT_EQ(7UL, su::stoul(" 7"));
    EXPECT_DOUBLE_EQ(2.5, su::stod("2.5e0"));
    EXPECT_FLOAT_EQ(0.5f, su::stof("0.5"));
    EXPECT_EQ(0.0, su::stod("x"));
    EXPECT_EQ(0.0f, su::stof("1e999"));

    pos = 5;
    // The wide-string overloads follow the same rules, including how pos is set and the zero
    // result on overflow.
    EXPECT_EQ(12, su::stoi(std::wstring(L"12"), &pos));
    EXPECT_EQ(2u, pos);
    EXPECT_EQ(0, su::stoi(std::wstring(L"x")));
    EXPECT_EQ(0LL, su::stoll(std::wstring(L"99999999999999999999")));
    EXPECT_DOUBLE_EQ(1.25, su::stod(std::wstring(L"1.25")));
}

TEST(StringUtilUrl, EncodeEdgeCases) {
    // Letters, digits and "-._~" stay as they are; every other byte becomes '%' and two upper-case
    // hex digits, '%' itself included.
    EXPECT_EQ("-._~", su::encode("-._~"));
    EXPECT_EQ("a%20b", su::encode("a b"));
    EXPECT_EQ("%E4", su::encode("\xe4"));
    EXPECT_EQ("%2B%2F%3F%25", su::encode("+/?%"));
    EXPECT_EQ("", su::encode(""));
}

TEST(StringUtilUrl, DecodeEdgeCases) {
    // '+' decodes to a space, and hex digits of either case are accepted. A '%' without two
    // following characters stays literal. In "%G1z" the two characters after '%' are consumed even
    // though strtol reads no digit from them, which gives a null byte.
    EXPECT_EQ(" ", su::decode("+"));
    EXPECT_EQ("A", su::decode("%41"));
    EXPECT_EQ("\xe4", su::decode("%e4"));
    EXPECT_EQ("\xe4", su::decode("%E4"));
    EXPECT_EQ("x%4", su::decode("x%4"));
    EXPECT_EQ("%", su::decode("%"));
    EXPECT_EQ(std::string("\0z", 2), su::decode("%G1z"));
    EXPECT_EQ("\x05", su::decode("% 5"));  // strtol skips leading white space
}

TEST(StringUtilUrl, EncodeMatchesPythonQuote) {
    // The input holds every byte value, plain text and multi-byte UTF-8; Python's quote_from_bytes
    // with the same safe set is the reference.
    std::string input = all_bytes() + "hello world/~ab-c_d.e" + "\xe4\xb8\xad\xe6\x96\x87";
    const std::string expected = command_output(
        std::string(KEL_PEER_PYTHON) +
            " -c \"import sys,urllib.parse;"
            "sys.stdout.write(urllib.parse.quote_from_bytes(sys.stdin.buffer.read(),safe='-._~'))\"",
        input);
    EXPECT_EQ(expected, su::encode(input));
}

TEST(StringUtilUrl, DecodeMatchesPythonUnquotePlus) {
    // Well-formed percent text: what Python's unquote_plus gives back.
    const std::string text = su::encode(all_bytes()) + "+a+b%2b%7E%7e";
    // The Python side turns '+' into spaces before unquote_to_bytes, which is what unquote_plus
    // does; encoding all bytes first keeps the text well formed. The last check is a round trip
    // over all 256 values.
    const std::string expected = command_output(
        std::string(KEL_PEER_PYTHON) +
            " -c \"import sys,urllib.parse;"
            "t=sys.stdin.read();"
            "sys.stdout.buffer.write(urllib.parse.unquote_to_bytes(t.replace('+',' ')))\"",
        text);
    EXPECT_EQ(expected, su::decode(text));
    EXPECT_EQ(all_bytes(), su::decode(su::encode(all_bytes())));
}
