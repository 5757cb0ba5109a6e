/*
 * Checks the charset conversions against the system iconv tool, whose output command_output
 * returns for the given input. string_util and Conversion convert between UTF-8 and GBK.
 * Conversion also converts between wide, UTF-16 and UTF-32 strings through locale facets, and
 * these throw std::range_error on bad input. converter wraps a named pair of charsets with a
 * buffer size and a flag that decides whether bad input throws or is skipped.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/string/conversion.h"
#include "core/string/converter.h"
#include "core/string/string_util.h"
#include "support/command.h"
#include "support/thrown_text.h"

using kel::util::Conversion;
using kel::util::converter;
using kel_test::command_output;
using kel_test::thrown_text;

namespace {

// "中文测试，编码转换" in UTF-8.
const std::string kChineseUtf8 =
    "\xe4\xb8\xad\xe6\x96\x87\xe6\xb5\x8b\xe8\xaf\x95\xef\xbc\x8c"
    "\xe7\xbc\x96\xe7\xa0\x81\xe8\xbd\xac\xe6\x8d\xa2";

}  // namespace

TEST(Charset, GbkRoundTripMatchesIconv) {
    // iconv gives the reference GBK bytes; an empty result means the tool failed, so the test
    // stops rather than compare against nothing.
    const std::string gbk = command_output("iconv -f UTF-8 -t GBK", kChineseUtf8);
    ASSERT_FALSE(gbk.empty());
    EXPECT_EQ(gbk, kel::util::string_util::utf8_to_gbk(kChineseUtf8));
    EXPECT_EQ(kChineseUtf8, kel::util::string_util::gbk_to_utf8(gbk));
    EXPECT_EQ(gbk, Conversion::utf8_to_gbk(kChineseUtf8));
    EXPECT_EQ(kChineseUtf8, Conversion::gbk_to_utf8(gbk));
}

TEST(Charset, LongTextConvertsChunkByChunk) {
    std::string utf8;
    // Each copy adds 27 UTF-8 bytes plus two ASCII ones, 5800 bytes in all, which is past the 3000
    // asserted.
    for (int i = 0; i < 200; ++i) utf8 += kChineseUtf8 + "ab";
    ASSERT_GT(utf8.size(), 3000u);
    const std::string gbk = command_output("iconv -f UTF-8 -t GBK", utf8);
    EXPECT_EQ(gbk, kel::util::string_util::utf8_to_gbk(utf8));
    EXPECT_EQ(utf8, kel::util::string_util::gbk_to_utf8(gbk));
}

TEST(Charset, StrayGbkByteIsDroppedAsIconvDoes) {
    const std::string gbk = command_output("iconv -f UTF-8 -t GBK", kChineseUtf8);
    // Every character in the sample takes two bytes in GBK, so offset 4 falls between the second
    // and third characters.
    std::string damaged = gbk;
    damaged.insert(4, 1, '\xff');  // starts no GBK sequence
    // iconv -c skips invalid input, which gives the reference for lenient decoding.
    const std::string expected = command_output("iconv -c -f GBK -t UTF-8", damaged);
    EXPECT_EQ(kChineseUtf8, expected);
    EXPECT_EQ(expected, kel::util::string_util::gbk_to_utf8(damaged));

    // A truncated sequence at the end is dropped too.
    EXPECT_EQ(kChineseUtf8, kel::util::string_util::gbk_to_utf8(gbk + "\x81"));
}

TEST(Charset, GbkLocaleFacetMatchesIconv) {
    const std::wstring wide = Conversion::from_utf8(kChineseUtf8);
    // Nine characters come out, so each code point became one wide character.
    ASSERT_EQ(9u, wide.size());
    const std::string gbk = command_output("iconv -f UTF-8 -t GBK", kChineseUtf8);
    EXPECT_EQ(gbk, Conversion::to_gbk(wide));
    EXPECT_EQ(wide, Conversion::from_gbk(gbk));
}

TEST(Charset, EmptyInputGivesEmptyOutput) {
    EXPECT_EQ("", Conversion::to_string(L""));
    EXPECT_EQ(L"", Conversion::to_wstring(""));
    EXPECT_EQ("", Conversion::to_gbk(L""));
    EXPECT_EQ(L"", Conversion::from_gbk(""));
    EXPECT_EQ("", Conversion::to_utf8(L""));
    EXPECT_EQ(L"", Conversion::from_utf8(""));
    EXPECT_EQ("", Conversion::gbk_to_utf8(""));
    EXPECT_EQ("", Conversion::utf8_to_gbk(""));
    EXPECT_EQ(u"", Conversion::utf8_to_utf16(""));
    EXPECT_EQ(U"", Conversion::utf8_to_utf32(""));
    EXPECT_EQ("", Conversion::utf16_to_utf8(u""));
    EXPECT_EQ(U"", Conversion::utf16_to_utf32(u""));
    EXPECT_EQ("", Conversion::utf32_to_utf8(U""));
    EXPECT_EQ(u"", Conversion::utf32_to_utf16(U""));
}

TEST(Charset, UtfFamily) {
    const std::string grin = "\xf0\x9f\x98\x80";  // U+1F600
    const std::u16string pair = Conversion::utf8_to_utf16(grin);
    // A code point above U+FFFF takes a surrogate pair in UTF-16 and a single unit in UTF-32.
    EXPECT_EQ((std::u16string{0xD83D, 0xDE00}), pair);
    EXPECT_EQ(U"\U0001F600", Conversion::utf16_to_utf32(pair));
    EXPECT_EQ(pair, Conversion::utf32_to_utf16(U"\U0001F600"));
    EXPECT_EQ(grin, Conversion::utf16_to_utf8(pair));
    EXPECT_EQ(grin, Conversion::utf32_to_utf8(U"\U0001F600"));
    EXPECT_EQ(U"\U0001F600", Conversion::utf8_to_utf32(grin));

    const std::u32string mixed = U"a\u00e9\u4e2d\U0001F600";
    // The mix covers the one-, two-, three- and four-byte UTF-8 forms, and only the last needs a
    // surrogate pair.
    EXPECT_EQ(mixed, Conversion::utf16_to_utf32(Conversion::utf32_to_utf16(mixed)));
    EXPECT_EQ(mixed, Conversion::utf8_to_utf32(Conversion::utf32_to_utf8(mixed)));

    // A byte-order mark is kept as a character.
    const std::wstring with_bom = Conversion::from_utf8("\xef\xbb\xbf" "a");
    ASSERT_EQ(2u, with_bom.size());
    // The mark decodes to U+FEFF at index 0 rather than being stripped.
    EXPECT_EQ(0xFEFF, static_cast<int>(with_bom[0]));
    EXPECT_EQ(kChineseUtf8, kel::util::string_util::to_utf8(
                                kel::util::string_util::from_utf8(kChineseUtf8)));
}

TEST(Charset, FacetErrorsAreRangeErrors) {
    EXPECT_EQ("wstring_convert: from_bytes error",
              thrown_text([] { Conversion::from_utf8("\x80"); }));
    // A lone continuation byte fails, and the exception type is std::range_error.
    EXPECT_THROW(Conversion::from_utf8("\x80"), std::range_error);
    EXPECT_EQ("wstring_convert: from_bytes error",
              thrown_text([] { Conversion::utf8_to_utf16("a\xe4\xb8"); }));
    EXPECT_EQ("wstring_convert: to_bytes error",
              thrown_text([] { Conversion::utf32_to_utf8(std::u32string(1, char32_t(0x110000))); }));
    // The classic locale has no form for non-ASCII wide characters.
    EXPECT_EQ("wstring_convert: to_bytes error",
              thrown_text([] { Conversion::to_string(L"\u4e2d"); }));
    // ASCII text converts through the classic locale in both directions.
    EXPECT_EQ("abc", Conversion::to_string(L"abc"));
    EXPECT_EQ(L"abc", Conversion::to_wstring("abc"));
    // U+1F600 has no GBK form; a truncated GBK sequence does not decode.
    EXPECT_EQ("wstring_convert: to_bytes error",
              thrown_text([] { Conversion::to_gbk(L"\U0001F600"); }));
    EXPECT_EQ("wstring_convert: from_bytes error",
              thrown_text([] { Conversion::from_gbk("a\xd6"); }));
    EXPECT_EQ("wstring_convert: from_bytes error",
              thrown_text([] { Conversion::from_utf8("a\xe4\xb8"); }));
}

TEST(Charset, ConverterErrors) {
    EXPECT_EQ("buffer size must be greater than zero",
              thrown_text([] { converter c("UTF-8", "NO-SUCH-CHARSET", false, 0); }));
    EXPECT_EQ("not supported from NO-SUCH-CHARSET to UTF-8",
              thrown_text([] { converter c("UTF-8", "NO-SUCH-CHARSET", false, 16); }));

    converter strict("UTF-8", "GBK", false, 1024);
    std::string out = "kept";
    EXPECT_EQ("invalid multibyte chars",
              thrown_text([&] { strict.convert(std::string("a\xff" "b"), out); }));
    // A strict conversion that throws leaves the output string as it was.
    EXPECT_EQ("kept", out);

    converter lenient("UTF-8", "GBK", true, 1024);
    lenient.convert(std::string("a\xff" "b"), out);
    // The lenient converter skips the invalid byte and replaces the output rather than appending
    // to it.
    EXPECT_EQ("ab", out);
    lenient.convert("", out);
    EXPECT_EQ("", out);
}
