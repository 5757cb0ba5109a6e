/*
 * Tests string_printf, which returns a new string or replaces a destination, and string_appendf,
 * which appends to one; the pointer forms return 0 on success and -1 when vsnprintf fails.
 */
#include "core/string/string_printf.h"

#include <gtest/gtest.h>

#include <string>

using kel::util::string_appendf;
using kel::util::string_printf;

TEST(StringPrintfTest, FormatsIntoNewString) {
    EXPECT_EQ(string_printf("%d-%s", 7, "x"), "7-x");
    EXPECT_EQ(string_printf("%s", ""), "");
    std::string long_text(100, 'q');
    EXPECT_EQ(string_printf("<%s>", long_text.c_str()), "<" + long_text + ">");
    std::string long_format(40, 'f');
    // A 40-character format with no conversions comes back unchanged.
    EXPECT_EQ(string_printf(long_format.c_str()), long_format);
}

TEST(StringPrintfTest, ReplacesDestination) {
    std::string out = "old content";
    EXPECT_EQ(string_printf(&out, "%05.1f|%x", 3.14159, 255), 0);
    EXPECT_EQ(out, "003.1|ff");
}

TEST(StringPrintfTest, AppendsAndGrowsWhenTheTextDoesNotFit) {
    std::string out = "id=";
    EXPECT_EQ(string_appendf(&out, "%d", 42), 0);
    EXPECT_EQ(out, "id=42");
    std::string hundred(100, 'z');
    std::string small = "ab";
    // shrink_to_fit leaves little spare capacity, so the 100 appended characters force the string
    // to grow.
    small.shrink_to_fit();
    EXPECT_EQ(string_appendf(&small, "%s", hundred.c_str()), 0);
    EXPECT_EQ(small, "ab" + hundred);
}

TEST(StringPrintfTest, FailureLeavesDestinationEmptyOrRestored) {
    // A wide character that the C locale cannot encode makes vsnprintf fail.
    const wchar_t wide[] = {static_cast<wchar_t>(0x4e2d), 0};
    std::string out = "keep";
    EXPECT_EQ(string_appendf(&out, "%ls", wide), -1);
    // On failure, string_appendf restores the old text, while string_printf empties it and the
    // returning form gives an empty string.
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(string_printf(&out, "%ls", wide), -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(string_printf("%ls", wide), "");
}
