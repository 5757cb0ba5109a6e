/*
 * Tests kel::util::string_view, a pointer and length over text it does not own. The tests cover
 * construction from C strings, std::string and ranges, find, comparisons, slicing and affixes, and
 * the asserts that stop out-of-range access.
 */
#include "core/string/string_view.h"

#include <gtest/gtest.h>

#include <sstream>

using kel::util::string_view;

TEST(StringViewTest, ConstructsFromTextsAndRanges) {
    string_view empty;
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_TRUE(empty.empty());
    const char* text = "hello";
    string_view v(text);
    EXPECT_EQ(v.size(), 5u);
    EXPECT_EQ(v.length(), 5u);
    EXPECT_EQ(v.begin(), text);
    EXPECT_EQ(v.end(), text + 5);
    std::string s("abc");
    EXPECT_EQ(string_view(s).data(), s.data());
    EXPECT_EQ(string_view(text, 2).to_string(), "he");
    EXPECT_EQ(v.front(), 'h');
    EXPECT_EQ(v.back(), 'o');
    EXPECT_EQ(v[1], 'e');
    // to_pos gives a pointer's offset inside the view; the end pointer lies outside the content
    // and gives npos.
    EXPECT_EQ(v.to_pos(text + 2), 2u);
    EXPECT_EQ(v.to_pos(v.end()), string_view::npos);
}

TEST(StringViewTest, FindsViewsAndCharacters) {
    string_view v("hello");
    // An empty needle is found at any start below the size but not at the size itself, so find("",
    // 5) on "hello" is npos; any start past the end is npos too.
    struct Case {
        const char* needle;
        size_t pos;
        size_t expected;
    } cases[] = {
        {"lo", 0, 3}, {"", 5, string_view::npos}, {"", 2, 2}, {"l", 3, 3}, {"z", 0, string_view::npos},
        {"hello", 0, 0}, {"hellos", 0, string_view::npos}, {"lo", 4, string_view::npos},
        {"he", 1, string_view::npos}, {"o", 100, string_view::npos},
    };
    for (const auto& c : cases) EXPECT_EQ(v.find(string_view(c.needle), c.pos), c.expected) << c.needle;
    EXPECT_EQ(v.find('l', 3), 3u);
    EXPECT_EQ(v.find('l'), 2u);
    EXPECT_EQ(v.find('z', 0), string_view::npos);
    EXPECT_EQ(v.find('h', 5), string_view::npos);
    EXPECT_EQ(v.find(string_view()), 0u);
}

TEST(StringViewTest, ComparesWithStrncmp) {
    EXPECT_TRUE(string_view("abc") < string_view("abcd"));
    EXPECT_TRUE(string_view("abd") > string_view("abcd"));
    EXPECT_TRUE(string_view("abc") <= string_view("abc"));
    EXPECT_TRUE(string_view("abc") >= string_view("abc"));
    EXPECT_FALSE(string_view("abc") > string_view("abc"));
    EXPECT_TRUE(string_view("abc") != string_view("abd"));
    // Comparison stops at a null byte, as strncmp does, so "a\0b" and "a\0c" compare equal; a
    // default view equals an empty one.
    EXPECT_TRUE(string_view("a\0b", 3) == string_view("a\0c", 3));
    EXPECT_FALSE(string_view("ab") == string_view("abc"));
    EXPECT_TRUE(string_view() == string_view(""));
}

TEST(StringViewTest, SlicesAndAffixes) {
    string_view v("hello");
    // substr clamps the count to what remains, and a start equal to the size gives an empty view.
    EXPECT_EQ(v.substr(1, 100).to_string(), "ello");
    EXPECT_EQ(v.substr(5, 1).size(), 0u);
    EXPECT_EQ(v.substr(1).to_string(), "ello");
    EXPECT_TRUE(v.starts_with("he"));
    EXPECT_TRUE(v.starts_with(""));
    EXPECT_FALSE(v.starts_with("hello!"));
    EXPECT_TRUE(v.end_with("lo"));
    EXPECT_TRUE(v.end_with(""));
    EXPECT_FALSE(v.end_with("xlo"));
    string_view w = v;
    w.remove_prefix(1);
    w.remove_suffix(1);
    EXPECT_EQ(w.to_string(), "ell");
    string_view other("x");
    w.swap(other);
    EXPECT_EQ(w.to_string(), "x");
    EXPECT_EQ(other.to_string(), "ell");
    // Swapping a view with itself leaves it unchanged.
    w.swap(w);
    EXPECT_EQ(w.to_string(), "x");
    std::ostringstream os;
    os << v;
    EXPECT_EQ(os.str(), "hello");
}

TEST(StringViewDeathTest, MisuseIsFatal) {
    string_view v("ab");
    EXPECT_DEATH(v[2], "index < m_len");
    string_view empty;
    EXPECT_DEATH(empty.front(), "m_len > 0");
    EXPECT_DEATH(empty.back(), "m_len > 0");
    // The regular expressions escape the parentheses and the pipe of the assert text; a null
    // pointer with a nonzero length is rejected before any search.
    EXPECT_DEATH(v.find(string_view(nullptr, 1)), "v.size\\(\\) == 0 \\|\\| v.data\\(\\) != nullptr");
}
