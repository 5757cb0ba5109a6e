// Reading Redis replies: every type, nesting, resumable parsing over
// arbitrary splits, malformed input, text forms, copies and moves.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/codec/redis/redis_response.h"

namespace kel {
namespace rpc {
namespace redis {
namespace {

// Renders a response through its stream operator, the text form these tests compare against.
std::string text_of(const RedisResponse& r) {
    std::ostringstream os;
    os << r;
    return os.str();
}

// Feeds `bytes` in pieces of `step` bytes; the response must complete on
// the last piece and not before.
void parse_in_pieces(RedisResponse& response, const std::string& bytes, size_t step, int needed = 1) {
    kel::util::Buffer buf;
    // Each round appends one more piece to the same buffer and asks again. So consume_data must
    // keep its place between calls instead of needing the whole reply at once.
    for (size_t at = 0; at < bytes.size(); at += step) {
        const size_t n = std::min(step, bytes.size() - at);
        buf.append(bytes.data() + at, n);
        const int done = response.consume_data(buf, needed);
        // Every piece but the last must return 0, and the last must return 1. With step 3 and a
        // 7-byte reply, the calls see 3, 6 and 7 bytes and return 0, 0 and 1.
        ASSERT_EQ(done, at + n == bytes.size() ? 1 : 0) << "at " << at << " step " << step;
    }
    // A completed parse has taken every byte it was given.
    EXPECT_TRUE(buf.empty());
}

// A line that arrives over many reads is searched on where the last search
// stopped; the end is found wherever the reads cut it, "\r" and "\n" apart
// included.
TEST(RedisReplyTest, LongLinesCompleteOverAnySplitOfReads) {
    const std::string status = "+" + std::string(5000, 's') + "\r\n";
    const std::string error = "-ERR " + std::string(3000, 'e') + "\r\n";
    // The second element is 18 nines, 999999999999999999, which fits in a signed 64-bit integer.
    const std::string array = "*2\r\n" + status + ":" + std::string(18, '9') + "\r\n";
    for (size_t step : {1u, 2u, 3u, 7u, 4096u}) {
        SCOPED_TRACE(step);
        RedisResponse a;
        parse_in_pieces(a, status, step);
        // size counts only the payload: 5000 for the status, without the '+' or the "\r\n".
        EXPECT_EQ(a.reply(0).size(), 5000u);
        RedisResponse b;
        parse_in_pieces(b, error, step);
        EXPECT_TRUE(b.reply(0).is_error());
        RedisResponse c;
        parse_in_pieces(c, array, step);
        EXPECT_EQ(c.reply(0)[1].integer(), 999999999999999999LL);
        RedisResponse d;
        parse_in_pieces(d, status + error, step, 2);
        // Two replies back to back must both complete. The error's size is 3004: "ERR " plus 3000
        // letters.
        EXPECT_EQ(d.reply(1).size(), 3004u);
    }
}

TEST(RedisReplyTest, EveryReplyTypeAndItsTextForm) {
    struct Case {
        std::string bytes;
        RedisReplyType type;
        std::string text;
    };
    // Both "$-1" and "*-1" read as nil. Strings print quoted and escaped, errors with "(error) ",
    // integers with "(integer) ", statuses bare and arrays in brackets.
    const std::vector<Case> cases = {
        {"+OK\r\n", REDIS_REPLY_STATUS, "OK"},
        {"-ERR wrong\r\n", REDIS_REPLY_ERROR, "(error) ERR wrong"},
        {":-42\r\n", REDIS_REPLY_INTEGER, "(integer) -42"},
        {"$5\r\nhello\r\n", REDIS_REPLY_STRING, "\"hello\""},
        {"$0\r\n\r\n", REDIS_REPLY_STRING, "\"\""},
        {"$-1\r\n", REDIS_REPLY_NIL, "(nil)"},
        {"*-1\r\n", REDIS_REPLY_NIL, "(nil)"},
        {"*0\r\n", REDIS_REPLY_ARRAY, "[]"},
        {"$20\r\n0123456789abcdefghij\r\n", REDIS_REPLY_STRING, "\"0123456789abcdefghij\""},
        {std::string("$4\r\n\"\\\0\xff\r\n", 10), REDIS_REPLY_STRING, "\"\\\"\\\\\\u0000\\u00FF\""},
        {"*3\r\n:1\r\n*2\r\n$1\r\na\r\n$-1\r\n+x\r\n", REDIS_REPLY_ARRAY, "[(integer) 1, [\"a\", (nil)], x]"},
    };
    for (const Case& c : cases) {
        RedisResponse response;
        kel::util::Buffer buf;
        buf.append(c.bytes);
        ASSERT_EQ(response.consume_data(buf, 1), 1) << c.text;
        EXPECT_TRUE(buf.empty());
        EXPECT_EQ(response.reply(0).type(), c.type) << c.text;
        EXPECT_EQ(text_of(response), c.text);
    }
}

TEST(RedisReplyTest, AccessorsAndOutOfRangeNil) {
    RedisResponse response;
    kel::util::Buffer buf;
    buf.append("*2\r\n$16\r\n0123456789abcdef\r\n:7\r\n");
    ASSERT_EQ(response.consume_data(buf, 1), 1);
    const RedisReply& array = response.reply(0);
    EXPECT_EQ(array.size(), 2u);
    EXPECT_EQ(array[0].text(), "0123456789abcdef");
    EXPECT_EQ(array[1].integer(), 7);
    // Reading past the end of an array, or past the last reply, yields nil instead of failing.
    EXPECT_TRUE(array[2].is_nil());
    EXPECT_TRUE(response.reply(1).is_nil());
    // An accessor of the wrong type returns empty text, as with text of an integer or error_text
    // of a string.
    EXPECT_EQ(array[1].text(), "");
    EXPECT_EQ(array[0].error_text(), "");
    EXPECT_STREQ(redis_reply_type_to_string(static_cast<RedisReplyType>(9)), "unknown redis type");
}

TEST(RedisReplyTest, ResumesOverEverySplitWithoutReReadingCompletedParts) {
    // Two top-level replies, the first an array of four holding a nested array. Every split, down
    // to single bytes, must give the same text.
    const std::string bytes =
        "*4\r\n$3\r\nabc\r\n*2\r\n:1\r\n$20\r\n0123456789abcdefghij\r\n+status\r\n-err\r\n:5\r\n";
    for (size_t step : {1, 2, 3, 7, 64}) {
        RedisResponse response;
        parse_in_pieces(response, bytes, step, 2);
        EXPECT_EQ(response.reply_size(), 2);
        EXPECT_EQ(text_of(response), "[[\"abc\", [(integer) 1, \"0123456789abcdefghij\"], status, (error) err], "
                                     "(integer) 5]");
    }
}

TEST(RedisReplyTest, AFourMebibyteBulkStringSplitAcrossReads) {
    // 4 MiB read 4096 bytes at a time takes 1024 calls before the bulk string completes.
    const std::string value(4 * 1024 * 1024, 'v');
    const std::string bytes = "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
    RedisResponse response;
    parse_in_pieces(response, bytes, 4096);
    EXPECT_EQ(response.reply(0).size(), value.size());
    EXPECT_EQ(response.reply(0).text(), value);
}

TEST(RedisReplyTest, ALargeArrayGrowsWithItsElements) {
    std::string bytes = "*100000\r\n";
    for (int i = 0; i < 100000; ++i) {
        bytes += ":" + std::to_string(i) + "\r\n";
    }
    RedisResponse response;
    parse_in_pieces(response, bytes, 1000);
    const RedisReply& array = response.reply(0);
    ASSERT_EQ(array.size(), 100000u);
    // Checks every 997th element for order and value without making 100000 assertions.
    for (int i = 0; i < 100000; i += 997) {
        EXPECT_EQ(array[i].integer(), i);
    }
}

TEST(RedisReplyTest, MalformedInputIsRefusedWithoutConsuming) {
    // Four inputs are each refused: an unknown type marker, a bulk header with no length, and
    // counts of 2^32. consume_data returns 0, leaves every byte in the buffer, and does the same
    // again on a second call.
    for (const char* bytes : {"?what\r\n", "$\r\n", "*4294967296\r\n", "$4294967296\r\n"}) {
        RedisResponse response;
        kel::util::Buffer buf;
        buf.append(bytes);
        EXPECT_EQ(response.consume_data(buf, 1), 0) << bytes;
        EXPECT_EQ(buf.to_string(), bytes);
        EXPECT_EQ(response.consume_data(buf, 1), 0) << bytes;
    }
}

TEST(RedisReplyTest, NestingBeyondTheLimitIsRefused) {
    std::string deep;
    // Builds ten levels past kMaxDepth with a valid leaf, so all the input is present and the
    // refusal comes from depth alone.
    for (int i = 0; i < RedisReply::kMaxDepth + 10; ++i) {
        deep += "*1\r\n";
    }
    deep += ":1\r\n";
    RedisResponse response;
    kel::util::Buffer buf;
    buf.append(deep);
    EXPECT_EQ(response.consume_data(buf, 1), 0);
}

TEST(RedisReplyTest, CopyMergeAndMoveKeepEveryReply) {
    RedisResponse a;
    kel::util::Buffer buf;
    buf.append("*2\r\n$17\r\n0123456789abcdefg\r\n:1\r\n+OK\r\n");
    ASSERT_EQ(a.consume_data(buf, 2), 1);
    a.set_stream_id(5);

    RedisResponse copy(a);
    EXPECT_EQ(text_of(copy), text_of(a));
    RedisResponse merged;
    // merge_from appends the other response's replies, so two merges of a two-reply response give
    // four, in order.
    merged.merge_from(a);
    merged.merge_from(a);
    EXPECT_EQ(merged.reply_size(), 4);
    EXPECT_EQ(text_of(merged), "[[\"0123456789abcdefg\", (integer) 1], OK, [\"0123456789abcdefg\", (integer) 1], OK]");
    RedisResponse moved(std::move(a));
    EXPECT_EQ(moved.reply_size(), 2);
    EXPECT_EQ(moved.stream_id(), 5u);
    // The moved-from response keeps no replies and prints "<empty response>".
    EXPECT_EQ(a.reply_size(), 0);
    EXPECT_EQ(text_of(a), "<empty response>");
    // Move assignment carries the replies just as the move constructor does.
    copy = std::move(moved);
    EXPECT_EQ(copy.reply(0)[0].text(), "0123456789abcdefg");
}

}  // namespace
}  // namespace redis
}  // namespace rpc
}  // namespace kel
