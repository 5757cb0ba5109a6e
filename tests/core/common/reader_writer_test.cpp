/*
 * Tests the default read_all_* methods of kel::util::Reader and the line and string write forms of
 * kel::util::Writer through two fakes. One fake serves a fixed string and counts its read calls;
 * the other accepts at most a set number of bytes per call. The reader cases show that reading
 * ends at the first short read and that lines are cut at \r, \n or \r\n. The writer case shows
 * that a list of lines stops at the first short write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/common/reader.h"
#include "core/common/writer.h"

namespace {

// Serves a fixed text and counts the calls of read.
class TextReader : public kel::util::Reader {
public:
    explicit TextReader(std::string text) : m_text(std::move(text)) {}
    size_t read(void* buffer, size_t size) override {
        ++calls;
        // Past the end of the text this returns fewer bytes than asked, and 0 at the end, which is
        // the short read that ends read_all_bytes.
        size_t n = std::min(size, m_text.size() - m_pos);
        m_text.copy(static_cast<char*>(buffer), n, m_pos);
        m_pos += n;
        return n;
    }
    int calls = 0;

private:
    std::string m_text;
    size_t m_pos = 0;
};

// Accepts at most `limit` bytes per call.
class LimitedWriter : public kel::util::Writer {
public:
    explicit LimitedWriter(size_t limit) : m_limit(limit) {}
    using Writer::write;
    size_t write(const void* buffer, size_t size) override {
        size_t n = std::min(size, m_limit);
        written.append(static_cast<const char*>(buffer), n);
        return n;
    }
    std::string written;

private:
    size_t m_limit;
};

}  // namespace

TEST(ReaderTest, ReadsUntilAShortRead) {
    struct Case {
        size_t size;
        int calls;
    } cases[] = {{0, 1}, {10, 1}, {8191, 1}, {8192, 2}, {8193, 2}, {20000, 3}};
    for (const auto& c : cases) {
        std::string text(c.size, 'r');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        TextReader reader(text);
        std::vector<uint8_t> bytes = reader.read_all_bytes();
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
        EXPECT_EQ(reader.calls, c.calls) << c.size;
    }
    TextReader reader("text");
    EXPECT_EQ(reader.read_all_text(), "text");
}

TEST(ReaderTest, LinesSkipEmptyOnesAndTheUnterminatedTail) {
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb\n\nc", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {"", {}},
        {"\r\r\n\n", {}},
        {"one\rtwo\r", {"one", "two"}},
        {"tail only", {}},
    };
    for (const auto& c : cases) {
        TextReader reader(c.text);
        EXPECT_EQ(reader.read_all_lines(), c.lines) << c.text;
    }
}

TEST(WriterTest, WritesLinesUntilAShortWrite) {
    LimitedWriter limited(3);
    // "ab" and its newline pass, "cdef" is cut to "cde" by the cap of 3, so writing stops there
    // with no newline and the result counts one whole line.
    EXPECT_EQ(limited.write(std::vector<std::string>{"ab", "cdef"}), 1u);
    EXPECT_EQ(limited.written, "ab\ncde");

    LimitedWriter open(100);
    EXPECT_EQ(open.write(std::vector<std::string>{"x", "", "yz"}), 3u);
    EXPECT_EQ(open.written, "x\n\nyz\n");
    // The single string form adds no newline, and flush leaves the written bytes as they were.
    EXPECT_EQ(open.write(std::string("tail")), 4u);
    open.flush();
    EXPECT_EQ(open.written, "x\n\nyz\ntail");
}
