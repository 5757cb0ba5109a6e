// Cutting HTTP/1.x messages out of a byte stream: by length, by chunks, by
// head, read-to-close responses, pipelined messages, and the framing errors
// that close the connection.

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/codec/http/http_packer.h"

namespace {

using kel::rpc::http_packer;
using kel::rpc::http_unpacker;
using Messages = std::vector<std::string>;

// Feeds each piece as one read; returns false as soon as a read fails.
bool feed(http_unpacker& unpacker, const std::vector<std::string>& pieces, Messages& out) {
    // Each piece is copied into whatever area prepare_next_recv offers. A piece larger than that
    // area is delivered over several parse_msg calls, so splits happen where the unpacker's buffer
    // dictates as well as where the test placed them. The do-while means an empty piece still
    // produces one call with n = 0.
    for (const std::string& piece : pieces) {
        std::size_t offset = 0;
        do {
            asio::mutable_buffer area = unpacker.prepare_next_recv();
            const std::size_t n = std::min(area.size(), piece.size() - offset);
            std::memcpy(area.data(), piece.data() + offset, n);
            offset += n;
            std::list<std::string> cut;
            // parse_msg is told how many bytes were just written into the area. The messages it
            // cuts are appended in order, so out lists them as they were completed.
            if (!unpacker.parse_msg(n, cut)) {
                return false;
            }
            out.insert(out.end(), cut.begin(), cut.end());
        } while (offset < piece.size());
    }
    return true;
}

// requests is the value given to set_flag: true for request streams, false for response streams.
// expected lists whole messages in order, and read_to_close is the unpacker state wanted after the
// last piece.
struct CutCase {
    const char* name;
    bool requests;
    std::vector<std::string> pieces;
    Messages expected;
    bool read_to_close;
};

class HttpUnpackerCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(HttpUnpackerCut, CutsTheExpectedMessages) {
    const CutCase& c = GetParam();
    http_unpacker unpacker;
    unpacker.set_flag(c.requests);
    Messages out;
    // Every cut case is valid framing, so feed must never fail here.
    ASSERT_TRUE(feed(unpacker, c.pieces, out));
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(unpacker.is_read_to_close(), c.read_to_close);
}

// kGet has no length field, so its head is the whole message. kPost5 is 39 bytes of head followed
// by the 5-byte body "hello".
const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kPost5 = "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
// The first chunk size is hex b, which is 11 bytes: "0\r\n" (3) + "\r\n" (2) + "abcdef" (6). Its
// data therefore looks like a last chunk. The head is 47 bytes and "b\r\n" ends at 50, so the cut
// at 60 falls inside that data, just before 'f'. The second chunk carries an extension and 3 bytes
// of data.
const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    "b\r\n0\r\n\r\nabcdef\r\n"  // chunk data that holds the last-chunk pattern
    "3;ext=1\r\nxyz\r\n"
    "0\r\n\r\n";
// A last chunk followed by one trailer field and the blank line. The trailer belongs to the cut
// message.
const std::string kChunkedTrailer =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\nX-Sum: 1\r\n\r\n";

// BodySplitOverReads cuts kPost5 at 20 (inside the field name) and at 40 (after the body's 'h').
// HeadSplitInsideTheEmptyLine leaves "\n\r\n" for the second read. In FieldNamesInAnyCase the
// trailing "GET" is the start of an unfinished message and is not cut. CloseValueMustMatchExactly
// shows that "Close" with a capital C does not mean read-to-close, so the bodiless 204 is cut at
// its head. An event-stream response is neither cut nor read-to-close.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpUnpackerCut,
    ::testing::Values(
        CutCase{"RequestWithoutBodyIsItsHead", true, {kGet}, {kGet}, false},
        CutCase{"ZeroLength", true, {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
                {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, false},
        CutCase{"BodySplitOverReads", true, {kPost5.substr(0, 20), kPost5.substr(20, 20), kPost5.substr(40)},
                {kPost5}, false},
        CutCase{"HeadSplitInsideTheEmptyLine", true, {kGet.substr(0, kGet.size() - 3), kGet.substr(kGet.size() - 3)},
                {kGet}, false},
        CutCase{"FieldNamesInAnyCase", true, {"PUT / HTTP/1.1\r\ncontent-length: 2\r\n\r\nokGET"},
                {"PUT / HTTP/1.1\r\ncontent-length: 2\r\n\r\nok"}, false},
        CutCase{"ChunkedEndsAfterTheRealLastChunk", false, {kChunked.substr(0, 60), kChunked.substr(60)},
                {kChunked}, false},
        CutCase{"ChunkedWithTrailerFields", false, {kChunkedTrailer}, {kChunkedTrailer}, false},
        CutCase{"ChunkedValueInAnyCase", false,
                {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"},
                {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"}, false},
        CutCase{"Http10RequestIsItsHead", true, {"GET / HTTP/1.0\r\n\r\n"}, {"GET / HTTP/1.0\r\n\r\n"}, false},
        CutCase{"Http10ResponseReadsToClose", false, {"HTTP/1.0 200 OK\r\n\r\nsome body"}, {}, true},
        CutCase{"ResponseWithConnectionCloseReadsToClose", false,
                {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nrest"}, {}, true},
        CutCase{"RequestWithConnectionCloseIsItsHead", true, {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
                {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n"}, false},
        CutCase{"CloseValueMustMatchExactly", false, {"HTTP/1.1 204 No Content\r\nConnection: Close\r\n\r\n"},
                {"HTTP/1.1 204 No Content\r\nConnection: Close\r\n\r\n"}, false},
        CutCase{"EventStreamResponseIsNeverCut", false,
                {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n"}, {}, false},
        CutCase{"PipelinedMessagesOfOneReadAreAllCut", true, {kGet + kPost5 + kGet}, {kGet, kPost5, kGet}, false},
        CutCase{"EmptyLinesBeforeAStartLineAreSkipped", true, {"\r\n\r\n" + kGet}, {kGet}, false},
        CutCase{"FoldedFieldLine", true, {"GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n"},
                {"GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n"}, false},
        CutCase{"TabInTheTarget", true, {"GET /a\tb HTTP/1.1\r\n\r\n"}, {"GET /a\tb HTTP/1.1\r\n\r\n"}, false},
        CutCase{"IncompleteHeadWaits", true, {"GET / HTTP/1.1\r\nHost: x\r\n"}, {}, false}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// The unpacker is left at its defaults. However many parse_msg calls feed needs for the 20000-byte
// body, exactly one message must come out, byte for byte.
TEST(HttpUnpacker, LargeBodyArrivesOverManyReads) {
    const std::string body(20000, 'b');
    const std::string message = "POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + body;
    http_unpacker unpacker;
    Messages out;
    ASSERT_TRUE(feed(unpacker, {message}, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], message);
}

// Before any bytes arrive there is no remainder, and the argument is left untouched. A response
// stream of HTTP/1.0 with no length reads to close: nothing is cut, and everything read so far,
// head included, is the remainder.
TEST(HttpUnpacker, ReadToCloseRemainderIsHandedOverAndKept) {
    http_unpacker unpacker;
    unpacker.set_flag(false);
    std::string rest = "untouched";
    EXPECT_FALSE(unpacker.get_remaining_content(rest));
    EXPECT_EQ(rest, "untouched");

    Messages out;
    const std::string head = "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n";
    ASSERT_TRUE(feed(unpacker, {head, "part one ", "part two"}, out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(unpacker.get_remaining_content(rest));
    EXPECT_EQ(rest, head + "part one part two");
    // The buffer stays until the session resets the unpacker.
    std::string again;
    EXPECT_TRUE(unpacker.get_remaining_content(again));
    EXPECT_EQ(again, rest);
    unpacker.reset();
    EXPECT_FALSE(unpacker.get_remaining_content(again));
}

// The head is 19 bytes. With the first 60 bytes of body that makes 79, within the limit of 100.
// The second 60 bytes bring it to 139, so that read fails.
TEST(HttpUnpacker, AReadToCloseResponseAboveTheLimitIsNeverHandedOver) {
    http_unpacker unpacker;
    unpacker.set_flag(false);
    unpacker.set_packet_max_length(100);
    Messages out;
    EXPECT_FALSE(feed(unpacker, {"HTTP/1.0 200 OK\r\n\r\n", std::string(60, 'x'), std::string(60, 'x')}, out));
    EXPECT_TRUE(out.empty());
    // The connection ends now; what was read is no complete response.
    std::string rest;
    EXPECT_FALSE(unpacker.get_remaining_content(rest));
    EXPECT_TRUE(rest.empty());
    EXPECT_FALSE(unpacker.has_partial_message());
}

// Only 3 of the 10 body bytes have arrived, so the message is still pending. Because the response
// is not read-to-close, those buffered bytes are not offered as remainder.
TEST(HttpUnpacker, BufferedMessageWithoutReadToCloseIsNotRemaining) {
    http_unpacker unpacker;
    unpacker.set_flag(false);
    Messages out;
    ASSERT_TRUE(feed(unpacker, {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, out));
    std::string rest;
    EXPECT_FALSE(unpacker.get_remaining_content(rest));
}

// The pushed bytes already sit in the buffer, and parse_msg counts them through its size argument.
// Exactly one copy of kGet is cut, so they are not counted twice.
TEST(HttpUnpacker, BytesPushedByTheSniffingUnpackerAreParsed) {
    http_unpacker unpacker;
    unpacker.push_raw_buffer(kGet.data(), kGet.size());
    std::list<std::string> out;
    ASSERT_TRUE(unpacker.parse_msg(kGet.size(), out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front(), kGet);
}

// A limit of 0 leaves the packet limit at its default. An empty refusal means no reply is
// expected, which is the case for every response stream below.
struct FailCase {
    const char* name;
    bool requests;
    std::string bytes;
    std::size_t limit;
    // The status line of the reply a server sends before it closes; a
    // client sends none.
    std::string refusal;
};

class HttpUnpackerFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(HttpUnpackerFails, ReportsAnUnpackError) {
    const FailCase& c = GetParam();
    http_unpacker unpacker;
    unpacker.set_flag(c.requests);
    if (c.limit != 0) {
        unpacker.set_packet_max_length(c.limit);
    }
    Messages out;
    EXPECT_FALSE(feed(unpacker, {c.bytes}, out));
    EXPECT_TRUE(out.empty());
    // The refusal is handed out once. The second take returns an empty string.
    const std::string reply = unpacker.take_refusal();
    if (c.refusal.empty()) {
        EXPECT_EQ(reply, "");
    } else {
        // A refusal is a complete reply: the status line, Content-Length: 0 and Connection: close.
        EXPECT_EQ(reply, "HTTP/1.1 " + c.refusal + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    EXPECT_EQ(unpacker.take_refusal(), "");
    // Once refused, the stream stays refused.
    EXPECT_FALSE(feed(unpacker, {kGet}, out));
    EXPECT_TRUE(out.empty());
}

// For NulInTheTarget the length 30 is passed explicitly so the embedded NUL and the bytes after it
// are kept. "\x01" "b" is written as two literals so that 'b' is not read as part of the hex
// escape. Without an explicit limit, a 70000-byte field is refused with 431 whether or not its
// head ever ends. A Content-Length of 2147483647 is refused with 413 from the head alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpUnpackerFails,
    ::testing::Values(
        FailCase{"HeadThatDoesNotParse", true, "NONSENSE\r\nHost: x\r\n\r\n", 0, "400 Bad Request"},
        FailCase{"ResponseHeadOnARequestStream", true, "HTTP/1.1 200 OK\r\n\r\n", 0, "400 Bad Request"},
        FailCase{"ControlByteInTheTarget", true, std::string("GET /a\x01" "b HTTP/1.1\r\nHost: x\r\n\r\n"), 0,
                 "400 Bad Request"},
        FailCase{"NulInTheTarget", true, std::string("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n", 30), 0,
                 "400 Bad Request"},
        FailCase{"CarriageReturnInTheRequestLine", true, "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", 0,
                 "400 Bad Request"},
        FailCase{"DeleteByteInTheVersion", true, "GET / HTTP/1.1\x7f\r\nHost: x\r\n\r\n", 0, "400 Bad Request"},
        FailCase{"FieldLineWithoutColon", true, "GET / HTTP/1.1\r\nHost x\r\n\r\n", 0, "400 Bad Request"},
        FailCase{"FieldLineWithoutColonBeforeABody", true,
                 "POST / HTTP/1.1\r\nContent-Length: 2\r\nnot a field\r\n\r\nab", 0, "400 Bad Request"},
        FailCase{"FieldWithoutName", true, "GET / HTTP/1.1\r\n: x\r\n\r\n", 0, "400 Bad Request"},
        FailCase{"ControlByteInAFieldValue", true, "GET / HTTP/1.1\r\nX-A: a\x02" "b\r\n\r\n", 0, "400 Bad Request"},
        FailCase{"BadChunkSize", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 0,
                 ""},
        FailCase{"BadChunkSizeOfARequest", true,
                 "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 0, "400 Bad Request"},
        FailCase{"ChunkDataNotEndedByLineBreak", false,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n", 0, ""},
        FailCase{"LengthAboveTheLimit", true, "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", 100,
                 "413 Payload Too Large"},
        FailCase{"LengthAboveTheDefaultLimitBeforeTheBody", true,
                 "POST / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\nabc", 0, "413 Payload Too Large"},
        FailCase{"LengthThatOverflows", true, "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0,
                 "400 Bad Request"},
        FailCase{"LengthThatIsNotANumber", true, "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 0,
                 "400 Bad Request"},
        FailCase{"NegativeLength", true, "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 0, "400 Bad Request"},
        // The same length twice agrees, but the message parser of the codecs
        // refuses a repeated Content-Length field: refused here with a reply
        // instead of a silent close later.
        FailCase{"SameLengthTwice", true, "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length:  2\r\n\r\nok", 0,
                 "400 Bad Request"},
        FailCase{"DifferingLengths", true, "POST / HTTP/1.1\r\nContent-Length: 40\r\nContent-Length: 2\r\n\r\nab", 0,
                 "400 Bad Request"},
        FailCase{"LengthWithChunked", true,
                 "POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", 0,
                 "400 Bad Request"},
        FailCase{"RequestCodingOtherThanChunked", true, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 0,
                 "400 Bad Request"},
        FailCase{"ResponseLengthWithChunked", false,
                 "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n", 0, ""},
        FailCase{"UnfinishedHeadAboveTheLimit", true, "GET / HTTP/1.1\r\nX-Long: " + std::string(200, 'x'), 100,
                 "431 Request Header Fields Too Large"},
        FailCase{"UnfinishedHeadAboveTheHeadLimit", true, "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'x'), 0,
                 "431 Request Header Fields Too Large"},
        FailCase{"WholeHeadAboveTheHeadLimit", true,
                 "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'x') + "\r\n\r\n", 0,
                 "431 Request Header Fields Too Large"},
        FailCase{"ReadToCloseBodyAboveTheLimit", false, "HTTP/1.0 200 OK\r\n\r\n" + std::string(200, 'x'), 100, ""}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST(HttpPacker, PassesBytesThroughWithoutHeartbeat) {
    http_packer packer;
    // Bytes pass through unchanged, embedded NUL included, because the length is given. A null
    // pointer yields an empty string whatever the length.
    EXPECT_EQ(packer.pack_msg("abc\0d", 5), std::string("abc\0d", 5));
    EXPECT_EQ(packer.pack_msg(nullptr, 3), "");
    EXPECT_EQ(packer.pack_heartbeat(), "");
    EXPECT_EQ(packer.get_header_size(), 0u);
    EXPECT_EQ(packer.get_packer_type(), 0);
    http_unpacker unpacker;
    EXPECT_EQ(unpacker.get_packer_type(), 0);
}

// A reply the codec wrote whole is queued as it is: no headroom, nothing
// written into it.
TEST(HttpPacker, TakesWholeMessagesWithoutHeadroom) {
    http_packer packer;
    // With no headroom, frame_in_place takes the reply as it is when given an offset of 0, and
    // refuses any other offset, such as 4.
    EXPECT_EQ(packer.frame_headroom(), 0u);
    EXPECT_TRUE(packer.frames_in_place());
    std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
    const std::string before = reply;
    EXPECT_TRUE(packer.frame_in_place(reply, 0));
    EXPECT_EQ(reply, before);
    EXPECT_FALSE(packer.frame_in_place(reply, 4));
}

}  // namespace
