/*
 * Tests string_buffer, a byte buffer that can exist with no record at all (has_rep false) until
 * something allocates one. The tests check how each operation treats that empty state, how
 * capacity grows, and how appends and assignments cope with a source that points into the buffer
 * itself. Search, replace, strip, case and wildcard results are checked against worked values, and
 * rfind is also checked against std::string. The last test passes buffers through
 * kel::util::stream.
 */
#include "core/string/string_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/string/stream.h"

namespace {

// Converting to std::string makes EXPECT_EQ compare and print whole byte ranges, embedded nulls
// included, instead of comparing pointers.
std::string content(const string_buffer& b) { return b.to_string(); }

}  // namespace

TEST(StringBuffer, ConstructionAndRecords) {
    // Empty text or an explicit zero length creates no record, but the size-only constructor with
    // zero does; the expected capacities are the content length plus one, for example 4 for "abc".
    EXPECT_FALSE(string_buffer("").has_rep());
    EXPECT_FALSE(string_buffer("x", 0).has_rep());

    string_buffer sized(static_cast<size_t>(0));
    EXPECT_TRUE(sized.has_rep());
    EXPECT_EQ(0u, sized.capacity());

    string_buffer text("abc");
    EXPECT_EQ(4u, text.capacity());
    EXPECT_EQ("abc", content(text));

    string_buffer bytes("a\0b", 3);
    EXPECT_EQ(4u, bytes.capacity());
    EXPECT_EQ(std::string("a\0b", 3), content(bytes));

    string_buffer filled(3, 'z');
    EXPECT_EQ(4u, filled.capacity());
    EXPECT_EQ("zzz", content(filled));
    string_buffer none(static_cast<size_t>(0), 'z');
    EXPECT_TRUE(none.has_rep());
    EXPECT_EQ(0u, none.size());
}

// Every call here must work on a buffer without a record. Searches give npos, except rfind of the
// empty pattern, which gives 0, and strip, case changes and replace leave the buffer without a
// record. "*" matches the empty content, while "?" needs one byte.
TEST(StringBuffer, EmptyBufferWithoutRecord) {
    string_buffer b;
    EXPECT_EQ(string_buffer::npos, b.rfind("ab"));
    EXPECT_EQ(string_buffer::npos, b.rfind("a"));
    EXPECT_EQ(0u, b.rfind(""));
    EXPECT_EQ(string_buffer::npos, b.find_last_of("ab"));
    EXPECT_EQ(string_buffer::npos, b.find_last_not_of("ab"));
    EXPECT_EQ(string_buffer::npos, b.find_last_not_of('a'));
    b.strip("ab", 'b');
    b.toupper();
    b.tolower();
    b.replace("a", "b", 0);
    EXPECT_FALSE(b.has_rep());
    EXPECT_TRUE(b.match("*"));
    EXPECT_FALSE(b.match("?"));
}

// The first single-byte append allocates 16, which holds 16 bytes, and the 17th byte raises the
// capacity to 25. A buffer sized to exactly 10 and filled grows to 16 on one more byte, and
// inner_append on a fresh buffer allocates its length plus one (6 for "hello").
TEST(StringBuffer, GrowthRules) {
    string_buffer b;
    b.append('a');
    EXPECT_EQ(16u, b.capacity());
    for (int i = 1; i < 16; ++i) b.append('a');
    EXPECT_EQ(16u, b.capacity());
    b.append('a');
    EXPECT_EQ(25u, b.capacity());
    EXPECT_EQ(17u, b.size());

    string_buffer full(static_cast<size_t>(10));
    full.append('x', 10);
    EXPECT_EQ(10u, full.capacity());
    full.append('y', 1);
    EXPECT_EQ(16u, full.capacity());
    EXPECT_EQ("xxxxxxxxxxy", content(full));

    string_buffer fresh;
    fresh.inner_append("hello", 5);
    EXPECT_EQ(6u, fresh.capacity());

    string_buffer r;
    // reserve only grows, so asking for 10 after 40 leaves 40.
    r.reserve(40);
    EXPECT_EQ(40u, r.capacity());
    r.reserve(10);
    EXPECT_EQ(40u, r.capacity());
}

TEST(StringBuffer, AppendToItselfAndSafeAppend) {
    string_buffer b("abc");
    // The source is the buffer's own bytes, so they have to survive any reallocation during the
    // append.
    b.append(b);
    EXPECT_EQ("abcabc", content(b));
    EXPECT_EQ(6u, b.capacity());

    string_buffer s("hello");
    s.inner_ppend_safe(s.data() + 1, 3);  // storage moves while appending
    EXPECT_EQ("helloell", content(s));
}

TEST(StringBufferDeathTest, SafeAppendOutsideContentAsserts) {
    string_buffer s("hello");
    // EXPECT_DEATH takes a regular expression, so the plus signs of the assert text are escaped;
    // offset 3 with length 4 ends at 7, past the five bytes of "hello".
    EXPECT_DEATH(s.inner_ppend_safe(s.data() + 3, 4), "p \\+ n <= m_p->s \\+ m_p->size");
}

TEST(StringBuffer, Assignments) {
    string_buffer b;
    b = std::string("hello");
    EXPECT_EQ("hello", content(b));
    EXPECT_EQ(6u, b.capacity());
    // Assigning an empty std::string still leaves a record of size zero, unlike constructing from
    // "".
    b = std::string();
    EXPECT_TRUE(b.has_rep());
    EXPECT_EQ(0u, b.size());

    b = "abcdef";
    EXPECT_EQ("abcdef", content(b));
    b = b.data() + 2;  // a text inside the buffer moves to the front
    EXPECT_EQ("cdef", content(b));
    b = b.data();
    EXPECT_EQ("cdef", content(b));
    b = "";
    EXPECT_EQ(0u, b.size());
}

TEST(StringBuffer, ReverseSearches) {
    string_buffer b("abXabYab");
    // The last "ab" in "abXabYab" starts at 6, and rfind("") gives the size, 8, as std::string
    // does.
    EXPECT_EQ(6u, b.rfind("ab"));
    EXPECT_EQ(8u, b.rfind(""));
    EXPECT_EQ(5u, b.rfind("Y"));
    EXPECT_EQ(3u, b.rfind("abY"));
    EXPECT_EQ(0u, b.rfind("abXabYab"));
    EXPECT_EQ(string_buffer::npos, b.rfind("abXabYabZ"));
    EXPECT_EQ(string_buffer::npos, b.rfind("zz"));
    EXPECT_EQ(string_buffer::npos, b.rfind("Z"));

    // Compare the quick search with a plain reverse search on many patterns.
    const std::string text = "the quick brown fox jumps over the lazy dog; the end";
    string_buffer t(text.c_str());
    for (size_t start = 0; start < text.size(); ++start) {
        // Every pattern is cut from the text itself, so it occurs at least once and
        // std::string::rfind gives the expected last position.
        for (size_t len = 2; len <= 5 && start + len <= text.size(); ++len) {
            const std::string pattern = text.substr(start, len);
            EXPECT_EQ(text.rfind(pattern), t.rfind(pattern.c_str())) << pattern;
        }
    }

    // 7 is the final 'b'; the last byte outside {a, b} is 'Y' at 5; the last byte that is not 'b'
    // is the 'a' at 6.
    EXPECT_EQ(7u, b.find_last_of("ab"));
    EXPECT_EQ(5u, b.find_last_not_of("ab"));
    EXPECT_EQ(6u, b.find_last_not_of('b'));
    string_buffer all("aaa");
    EXPECT_EQ(string_buffer::npos, all.find_last_not_of('a'));
}

TEST(StringBuffer, Replace) {
    string_buffer b("a-b-c");
    // The third argument limits how many matches are replaced, and 0 means all. "+" to "++" gives
    // "a++b++c", so inserted text is not searched again.
    b.replace("-", "+", 1);
    EXPECT_EQ("a+b-c", content(b));
    b.replace("-", "+", 0);
    EXPECT_EQ("a+b+c", content(b));
    b.replace("+", "++", 0);
    EXPECT_EQ("a++b++c", content(b));
    b.replace("z", "y", 0);
    EXPECT_EQ("a++b++c", content(b));
    b.replace("a++b++c", "", 0);
    EXPECT_EQ("", content(b));
}

TEST(StringBuffer, StripAndCase) {
    string_buffer b("xxabxx");
    // The second argument picks the side: 'l' is left, 'R' is right, and ' ' or 'b' is both. The
    // first argument is a set, so "yx" strips either byte in any order.
    b.strip("x", 'l');
    EXPECT_EQ("abxx", content(b));
    string_buffer r("xxabxx");
    r.strip("x", 'R');
    EXPECT_EQ("xxab", content(r));
    string_buffer both("xyabyx");
    both.strip("yx", ' ');
    EXPECT_EQ("ab", content(both));
    string_buffer gone("xyx");
    gone.strip("xy", 'b');
    EXPECT_EQ("", content(gone));

    string_buffer c("aB1");
    EXPECT_EQ("AB1", content(c.toupper()));
    EXPECT_EQ("ab1", content(c.tolower()));
}

TEST(StringBuffer, WildcardMatch) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    };
    // '?' stands for exactly one byte and '*' for any run, including none, as the "" and "bc" rows
    // show; matching is case sensitive.
    const Case cases[] = {
        {"", "*", true},         {"abc", "*", true},    {"a", "a*", true},
        {"abc", "a*", true},     {"a", "a**", false},   {"a", "a?", false},
        {"axyb", "a*b", true},   {"axy", "a*b", false}, {"ab", "a?", true},
        {"abc", "ABC", false},   {"abc", "abc", true},  {"abcd", "abc", false},
        {"xbc", "*bc", true},    {"bc", "*bc", true},   {"abcbc", "a*bc", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.match, string_buffer(c.text).match(c.pattern))
            << c.text << " ~ " << c.pattern;
    }
}

TEST(StringBuffer, CopiesOwnTheirBytes) {
    string_buffer a("abc");
    string_buffer b(a);
    b.append('d');
    EXPECT_EQ("abc", content(a));
    EXPECT_EQ("abcd", content(b));
    string_buffer moved(std::move(b));
    EXPECT_EQ("abcd", content(moved));
}

TEST(StringBuffer, StreamMembers) {
    kel::util::stream s;
    // stream::str returns a string_buffer. A default string_buffer adds nothing when streamed, and
    // a stream with nothing written yields a buffer without a record.
    s << "ab" << 12;
    string_buffer out = s.str();
    EXPECT_EQ("ab12", content(out));

    kel::util::stream t;
    t << string_buffer("xy") << string_buffer();
    t.append(string_buffer("z"));
    EXPECT_EQ("xyz", t.to_string());

    kel::util::stream empty;
    EXPECT_FALSE(empty.str().has_rep());
}
