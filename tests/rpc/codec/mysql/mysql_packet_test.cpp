// The MySQL packet layer, messages and result cursor on hand-made bytes:
// packet framing across reads, the response parser's packet kinds, the
// greeting, request framing, the scramble and the cursor over parsed records.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net/base/packet_limit.h"
#include "rpc/codec/mysql/base/mysql_parser.h"
#include "rpc/codec/mysql/base/mysql_stream.h"
#include "support/mysql_wire.h"
#include "rpc/codec/mysql/internal/mysql_message.h"
#include "rpc/codec/mysql/internal/mysql_result.h"

namespace kel {
namespace rpc {
namespace mysql {
namespace {

using kel_test::mysql_packet;

// Builds a length-encoded string: a single length byte below 251, otherwise a 0xFC, 0xFD or 0xFE
// prefix followed by 2, 3 or 8 little-endian length bytes; a 300-byte string, for example, starts
// FC 2C 01.
std::string lenenc(const std::string& s) {
    std::string out;
    const uint64_t n = s.size();
    if (n < 251) {
        out.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        out.push_back(static_cast<char>(0xFC));
        out.push_back(static_cast<char>(n & 0xFF));
        // Here n is below 65536, so n >> 8 fits in the one byte.
        out.push_back(static_cast<char>(n >> 8));
    } else if (n < (1u << 24)) {
        out.push_back(static_cast<char>(0xFD));
        for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    } else {
        out.push_back(static_cast<char>(0xFE));
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    return out + s;
}

// An OK payload: the 0x00 marker, affected rows as a one-byte length-encoded value (so at most
// 250), last insert id 0, the status low byte first, two zero warning bytes, then the info text if
// any.
std::string ok_payload(uint8_t affected, uint16_t status, const std::string& info = std::string()) {
    std::string p;
    p.push_back('\0');
    p.push_back(static_cast<char>(affected));
    p.push_back('\0');
    p.push_back(static_cast<char>(status & 0xFF));
    p.push_back(static_cast<char>(status >> 8));
    p.append(2, '\0');
    if (!info.empty()) {
        p += lenenc(info);
    }
    return p;
}

std::string eof_payload(uint16_t status) {
    // An EOF payload: 0xFE, two zero warning bytes, then the status low byte first, five bytes in
    // all; the row test below uses this short length to tell an EOF from a row that also begins
    // with 0xFE.
    std::string p("\xFE\0\0", 3);
    p.push_back(static_cast<char>(status & 0xFF));
    p.push_back(static_cast<char>(status >> 8));
    return p;
}

// A column definition: catalog, schema, table, original table, name and original name, then 0x0C,
// the length of the 12 fixed bytes that follow (2 charset, 4 length, 1 type, 2 flags, 1 decimals,
// 2 filler).
std::string column(const std::string& name, uint8_t type) {
    std::string p = lenenc("def") + lenenc("db") + lenenc("t") + lenenc("t") + lenenc(name) + lenenc(name);
    p.push_back(0x0C);
    p.append("\x21\x00", 2);       // charset 33
    p.append("\x0A\x00\x00\x00", 4);  // length 10
    p.push_back(static_cast<char>(type));
    p.append("\x00\x00", 2);  // flags
    p.push_back('\0');        // decimals
    p.append(2, '\0');
    return p;
}

// A result set of the given columns and rows (NULL as nullptr), then EOF.
std::string result_set(const std::vector<std::pair<std::string, uint8_t>>& columns,
                       const std::vector<std::vector<const char*>>& rows, uint16_t final_status = 0x0002) {
    // Ids count from 1, as for packets answering a query sent with id 0, and go up by one per
    // packet.
    uint8_t seq = 1;
    // The column count fits in a single byte, so at most 250 columns can be used.
    std::string out = mysql_packet(std::string(1, static_cast<char>(columns.size())), seq++);
    for (const auto& c : columns) out += mysql_packet(column(c.first, c.second), seq++);
    // The EOF after the column definitions always carries status 0x0002; final_status only goes on
    // the closing EOF.
    out += mysql_packet(eof_payload(0x0002), seq++);
    for (const auto& row : rows) {
        std::string p;
        // 0xFB in place of a length marks a NULL cell in a text row.
        for (const char* v : row) p += v == nullptr ? std::string("\xFB", 1) : lenenc(v);
        out += mysql_packet(p, seq++);
    }
    out += mysql_packet(eof_payload(final_status), seq++);
    return out;
}

// Offers all the bytes in one call; the tests below expect 1 for a finished message, 0 when more
// bytes are needed and -1 on error.
int feed(MysqlMessage& message, const std::string& bytes) {
    std::size_t n = bytes.size();
    return message.consume_partial_data(bytes.data(), &n);
}

TEST(MysqlStream, HeaderSplitAcrossReadsAndOneByteFeeding) {
    mysql_packet_stream stream;
    mysql_stream_init(&stream);
    // Four header bytes plus 16 payload bytes make 20 one-byte writes, and only the last of them
    // finishes the packet.
    const std::string bytes = mysql_packet(std::string(16, 'a'), 7);
    int ones = 0;
    int zeros = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::size_t n = 1;
        const int r = mysql_stream_write(bytes.data() + i, &n, &stream);
        // Each one-byte write consumes its byte, header bytes included.
        EXPECT_EQ(n, 1u);
        (r == 1 ? ones : zeros)++;
    }
    EXPECT_EQ(zeros, 19);
    EXPECT_EQ(ones, 1);
    EXPECT_EQ(stream.sequence_id, 7);
    EXPECT_EQ(stream.length, 16u);
    // The buffer stays at 2048 bytes for a packet this small.
    EXPECT_EQ(stream.bufsize, 2048u);
    mysql_stream_deinit(&stream);
}

TEST(MysqlStream, FullPayloadWaitsForTheFollowingPacket) {
    mysql_packet_stream stream;
    mysql_stream_init(&stream);
    // A payload of exactly kMysqlMaxPacketPayload bytes does not end a logical packet, so the
    // write returns 0 and waits for more.
    const std::string first = mysql_packet(std::string(kMysqlMaxPacketPayload, 'x'), 0);
    std::size_t n = first.size();
    EXPECT_EQ(mysql_stream_write(first.data(), &n, &stream), 0);
    // An empty packet with the next sequence id ends it; the length is the full packet's payload
    // alone and packet_begin stays 0.
    const std::string empty = mysql_packet(std::string(), 1);
    n = empty.size();
    EXPECT_EQ(mysql_stream_write(empty.data(), &n, &stream), 1);
    EXPECT_EQ(stream.length, static_cast<std::size_t>(kMysqlMaxPacketPayload));
    EXPECT_EQ(stream.packet_begin, 0u);
    mysql_stream_deinit(&stream);
}

TEST(MysqlStream, StopsAtTheEndOfEachLogicalPacket) {
    mysql_packet_stream stream;
    mysql_stream_init(&stream);
    const std::string bytes = mysql_packet("abc", 0) + mysql_packet("de", 1);
    std::size_t n = bytes.size();
    // The write stops at the end of the first packet: n becomes 7 (4 header and 3 payload bytes)
    // though 13 bytes were offered.
    EXPECT_EQ(mysql_stream_write(bytes.data(), &n, &stream), 1);
    EXPECT_EQ(n, 7u);
    std::size_t rest = bytes.size() - n;
    // The second packet lands after the first in the same buffer: it begins at offset 3, and
    // length counts both payloads, 3 plus 2.
    EXPECT_EQ(mysql_stream_write(bytes.data() + n, &rest, &stream), 1);
    EXPECT_EQ(stream.packet_begin, 3u);
    EXPECT_EQ(stream.length, 5u);
    mysql_stream_deinit(&stream);
}

TEST(MysqlLengthEncoding, CutOffAndSpecialPrefixes) {
    // 0xFC needs two more bytes but only one is present, so decode_length_safe returns 0 for too
    // few bytes.
    const unsigned char cut[] = {0xFC, 0x01};
    const unsigned char* p = cut;
    uint64_t v = 0;
    EXPECT_EQ(decode_length_safe(&v, &p, cut + 2), 0);
    // 0xFF is not a length prefix: the call returns -1 and the pointer is left where it was.
    const unsigned char err[] = {0xFF};
    p = err;
    EXPECT_EQ(decode_length_safe(&v, &p, err + 1), -1);
    EXPECT_EQ(p, err);
    // 0xFB decodes as NULL: decode_string returns 1 and overwrites the non-null inputs with a null
    // pointer and length 0.
    const unsigned char null[] = {0xFB};
    p = null;
    const unsigned char* data = reinterpret_cast<const unsigned char*>("x");
    uint64_t len = 9;
    EXPECT_EQ(decode_string(&data, &len, &p, null + 1), 1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(MysqlResponse, ErrorPacketCarriesCodeStateAndText) {
    MysqlResponse response;
    // An error payload: 0xFF, a two-byte code, '#' and a five-character SQL state, then the text;
    // the code bytes 0x48 0x04, read little-endian, give 1096.
    const std::string err = std::string("\xFF\x48\x04#HY000", 9) + "no such thing";
    ASSERT_EQ(feed(response, mysql_packet(err, 1)), 1);
    EXPECT_TRUE(response.is_error_packet());
    EXPECT_EQ(response.get_error_code(), 1096u);
    EXPECT_EQ(response.get_sql_state(), "HY000");
    EXPECT_EQ(response.get_error_msg(), "no such thing");
    std::ostringstream text;
    text << response;
    // Streaming an error response prints "error. ", the code, a comma and the text.
    EXPECT_EQ(text.str(), "error. 1096, no such thing");
    // An error packet leaves the cursor with no result, so its status is kMysqlCursorNone.
    MysqlResultCursor cursor(&response);
    EXPECT_EQ(cursor.get_cursor_status(), kMysqlCursorNone);
}

TEST(MysqlResponse, OkInfoKeepsPacketBoundaries) {
    // A multi-statement answer: OK with info and more results, then a result
    // set whose first byte would read as an info length without boundaries.
    MysqlResponse response;
    // Two OK records and then a result set; the 0x0008 bit in status 0x000A marks that more
    // results follow, and that bit is what carries the parse on into the next record.
    const std::string bytes = mysql_packet(ok_payload(1, 0x000A, "Rows matched: 1  Changed: 1  Warnings: 0"), 1) +
                              mysql_packet(ok_payload(2, 0x000A), 2) +
                              result_set({{"a", kMysqlTypeLong}}, {{"7"}});
    ASSERT_EQ(feed(response, bytes), 1);
    // The affected rows add up across the records: 1 + 2 = 3.
    EXPECT_EQ(response.get_affected_rows(), 3u);
    // Records without info add an empty text after a blank.
    EXPECT_EQ(response.get_info(), "Rows matched: 1  Changed: 1  Warnings: 0  ");
    MysqlResultCursor cursor(&response);
    // The cursor starts on the first OK record, and two next_result_set calls step past the second
    // OK to reach the rows.
    EXPECT_EQ(cursor.get_cursor_status(), kMysqlCursorOk);
    ASSERT_TRUE(cursor.next_result_set());
    ASSERT_TRUE(cursor.next_result_set());
    EXPECT_EQ(cursor.get_cursor_status(), kMysqlCursorRows);
    std::vector<MysqlCell> row;
    ASSERT_TRUE(cursor.fetch_row(row));
    EXPECT_EQ(row[0].as_int(), 7);
    // Nothing follows the result set, so next_result_set returns false.
    EXPECT_FALSE(cursor.next_result_set());
}

TEST(MysqlResponse, RowStartingWith0xFeIsDataUnlessAsShortAsEof) {
    // A value of 16 MiB or more has an 8-byte length prefix (0xFE).
    MysqlResponse response;
    // 1u << 24 is one past the largest 3-byte length, so lenenc uses the 0xFE form with 8 length
    // bytes.
    const std::string big(1u << 24, 'z');
    std::string bytes = mysql_packet("\x01", 1) + mysql_packet(column("v", kMysqlTypeString), 2) + mysql_packet(eof_payload(2), 3);
    const std::string row = lenenc(big);
    ASSERT_EQ(static_cast<unsigned char>(row[0]), 0xFE);
    // The row is longer than one packet, so its first kMysqlMaxPacketPayload bytes go in packet 4
    // and the rest in packet 5.
    bytes += mysql_packet(row.substr(0, kMysqlMaxPacketPayload), 4) + mysql_packet(row.substr(kMysqlMaxPacketPayload), 5);
    bytes += mysql_packet(eof_payload(2), 6);
    // The parser must take the 0xFE-led row as data, because its packet is far longer than an EOF.
    ASSERT_EQ(feed(response, bytes), 1);
    MysqlResultCursor cursor(&response);
    ASSERT_EQ(cursor.get_rows_count(), 1);
    std::vector<MysqlCell> cells;
    ASSERT_TRUE(cursor.fetch_row(cells));
    EXPECT_EQ(cells[0].as_binary_string().size(), big.size());
}

TEST(MysqlResponse, ZeroRowsNullsAndDuplicateNames) {
    MysqlResponse empty;
    // With no rows, fetch_row fails and the cursor reaches kMysqlCursorEnd, while fetch_all
    // succeeds and leaves the result empty.
    ASSERT_EQ(feed(empty, result_set({{"a", kMysqlTypeLong}}, {})), 1);
    MysqlResultCursor none(&empty);
    std::vector<MysqlCell> row;
    EXPECT_FALSE(none.fetch_row(row));
    EXPECT_EQ(none.get_cursor_status(), kMysqlCursorEnd);
    std::vector<std::vector<MysqlCell>> all;
    EXPECT_TRUE(none.fetch_all(all));
    EXPECT_TRUE(all.empty());

    MysqlResponse response;
    // Two columns share the name x; the row has 1, a NULL and the text of a float.
    ASSERT_EQ(feed(response, result_set({{"x", kMysqlTypeLong}, {"x", kMysqlTypeVarString}, {"f", kMysqlTypeFloat}},
                                        {{"1", nullptr, "2.50"}})),
              1);
    MysqlResultCursor cursor(&response);
    std::map<std::string, MysqlCell> named;
    ASSERT_TRUE(cursor.fetch_row(named));
    // For the duplicate name, the map holds the first column's value, 1, and not the NULL of the
    // second.
    EXPECT_EQ(named.at("x").as_int(), 1);
    // rewind() after the last row keeps the end state; a new cursor reads again.
    cursor.rewind();
    EXPECT_FALSE(cursor.fetch_row(named));
    MysqlResultCursor again(&response);
    std::vector<const void*> data(3);
    std::vector<std::size_t> lengths(3);
    std::vector<int> types(3);
    // This fills three caller arrays with one slot per column; the NULL cell gives a null pointer
    // and length 0, while its type still comes from the column definition.
    ASSERT_TRUE(again.fetch_row_nocopy(data.data(), lengths.data(), types.data()));
    EXPECT_EQ(data[1], nullptr);
    EXPECT_EQ(lengths[1], 0u);
    EXPECT_EQ(types[1], kMysqlTypeVarString);
    std::ostringstream text;
    text << response;
    // The printed row puts "| " before each cell and spells a NULL cell out as NULL.
    EXPECT_NE(text.str().find("| 1| NULL| 2.50\n"), std::string::npos) << text.str();
    // datatype2str has no name for kMysqlTypeVarchar, so it returns the unknown-type text.
    EXPECT_STREQ(datatype2str(kMysqlTypeVarchar), "?-unknown-?");
}

TEST(MysqlResponse, MalformedAndTrailingBytesFail) {
    // Each case must fail with EBADMSG: an affected-rows prefix 0xFC cut short, a packet after a
    // final OK, two column definitions followed by a packet that is not an EOF, and a row whose
    // length of 5 outruns its two bytes.
    const std::vector<std::string> cases = {
        mysql_packet(std::string("\x00\xFC", 2), 1),                    // cut-off affected rows
        mysql_packet(ok_payload(0, 2), 1) + mysql_packet(ok_payload(0, 2), 2),  // bytes after the end
        mysql_packet("\x02", 1) + mysql_packet(column("a", 3), 2) + mysql_packet(column("b", 3), 3) + mysql_packet("xx", 4),  // bad EOF
        mysql_packet("\x01", 1) + mysql_packet(column("a", 3), 2) + mysql_packet(eof_payload(2), 3) + mysql_packet("\x05" "ab", 4),
    };
    for (const auto& bytes : cases) {
        MysqlResponse response;
        errno = 0;
        EXPECT_EQ(feed(response, bytes), -1);
        EXPECT_EQ(errno, EBADMSG);
    }
    MysqlResponse limited;
    // A limit of 10 is below this packet's size, so the parse fails with EMSGSIZE rather than
    // EBADMSG.
    limited.set_size_limit(10);
    errno = 0;
    EXPECT_EQ(feed(limited, mysql_packet(ok_payload(0, 2, "long enough"), 1)), -1);
    EXPECT_EQ(errno, EMSGSIZE);
}

// Full packets that never end a message stop at the packet limit, before,
// during or after login alike: a greeting or response that long is refused
// with EMSGSIZE instead of being buffered.
TEST(MysqlMessage, ReceivedMessagesStopAtThePacketLimitByDefault) {
    // Each packet carries 0xFFFFFF payload bytes, so no single packet ever ends a message.
    const std::string full = mysql_packet(std::string(0xFFFFFF, 'x'), 0);
    MysqlResponse response;
    MysqlHandshakeResponse greeting;
    // Both message kinds start with the shared default packet limit.
    EXPECT_EQ(response.get_size_limit(), kel::net::kDefaultPacketMaxLength);
    EXPECT_EQ(greeting.get_size_limit(), kel::net::kDefaultPacketMaxLength);
    for (MysqlMessage* message : {static_cast<MysqlMessage*>(&response), static_cast<MysqlMessage*>(&greeting)}) {
        int result = 0;
        int packets = 0;
        for (; packets < 8 && result == 0; ++packets) {
            std::string bytes = full;
            // Byte 3 of the header is the sequence id; it goes up with each packet, so only the
            // size can end the loop.
            bytes[3] = static_cast<char>(packets);
            std::size_t size = bytes.size();
            errno = 0;
            result = message->consume_partial_data(bytes.data(), &size);
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EMSGSIZE);
        // The limit stops the parse within five packets, which is about 80 MiB of payload at most.
        EXPECT_LE(packets, 5);
    }
}

TEST(MysqlResponse, LocalInfileRequestIsRefused) {
    MysqlResponse response;
    // A payload led by 0xFB asks for a local file; the response stays incomplete, returning 0, and
    // holds a reply to send back.
    ASSERT_EQ(feed(response, mysql_packet("\xFB/etc/passwd", 1)), 0);
    std::string reply;
    ASSERT_TRUE(response.take_local_infile_reply(reply));
    // The reply is an empty packet with sequence id 2, and it can be taken only once.
    EXPECT_EQ(reply, std::string("\0\0\0\x02", 4));
    EXPECT_FALSE(response.take_local_infile_reply(reply));
    // The server's OK that follows the refusal is reported as an error with
    // kMysqlLocalInfileRefused, not as a success.
    ASSERT_EQ(feed(response, mysql_packet(ok_payload(0, 2), 3)), 1);
    EXPECT_TRUE(response.is_error_packet());
    EXPECT_EQ(response.get_error_code(), static_cast<uint32_t>(kMysqlLocalInfileRefused));
}

MysqlHandshakeResponse sample_greeting() {
    MysqlHandshakeResponse greeting;
    greeting.protocol_version = 10;
    greeting.server_version = "5.5.5-10.11-test";
    greeting.connection_id = 42;
    for (int i = 0; i < 8; ++i) greeting.auth_plugin_data_part_1[i] = static_cast<unsigned char>('a' + i);
    for (int i = 0; i < 12; ++i) greeting.auth_plugin_data_part_2[i] = static_cast<unsigned char>('A' + i);
    // The low half 0xF7FE and the high half 0x81BF combine into 2176841726, the value the printout
    // below expects.
    greeting.capability_flags = 0xF7FEu | (0x81BFu << 16);
    greeting.character_set = 45;
    greeting.status_flags = 2;
    return greeting;
}

TEST(MysqlHandshake, GreetingRoundTripsInTwoReads) {
    MysqlHandshakeResponse written = sample_greeting();
    kel::util::Buffer out;
    ASSERT_EQ(written.serialize_to(&out), 2);
    const std::string patched = out.to_string();
    MysqlHandshakeResponse read;
    // Ten bytes are not the whole greeting, so feed returns 0 and keeps them for the second call.
    EXPECT_EQ(feed(read, patched.substr(0, 10)), 0);
    EXPECT_EQ(feed(read, patched.substr(10)), 1);
    EXPECT_EQ(read.server_version, "5.5.5-10.11-test");
    EXPECT_EQ(read.connection_id, 42u);
    EXPECT_EQ(read.capability_flags, written.capability_flags);
    EXPECT_EQ(read.character_set, 45);
    // The second part of the scramble data reads back exactly as it was written.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(read.auth_plugin_data_part_2), 12), "ABCDEFGHIJKL");
    std::ostringstream text;
    text << read;
    EXPECT_EQ(text.str(),
              "[protocol_version: 10, server_version: 5.5.5-10.11-test, connection_id: 42, capability_flags: "
              "2176841726, character_set: 45, status_flags: 2, disallowed: 0]");
}

TEST(MysqlHandshake, RefusalKeepsItsWholeText) {
    MysqlHandshakeResponse greeting;
    const std::string text = "Host '10.0.0.1' is not allowed to connect to this MariaDB server";
    // This refusal has no '#' SQL state, and its text runs to the end of the packet, kept whole.
    ASSERT_EQ(feed(greeting, mysql_packet(std::string("\xFF\x6A\x04", 3) + text, 0)), 1);
    EXPECT_TRUE(greeting.disallowed);
    // The code bytes 0x6A 0x04, read little-endian, give 1130.
    EXPECT_EQ(greeting.get_error_code(), 1130u);
    EXPECT_EQ(greeting.get_error_msg(), text);

    MysqlHandshakeResponse broken;
    errno = 0;
    // The version byte is 10 but the version string has no terminating NUL, so the greeting fails
    // with EBADMSG.
    EXPECT_EQ(feed(broken, mysql_packet("\x0a" "no terminator", 0)), -1);
    EXPECT_EQ(errno, EBADMSG);
}

TEST(MysqlRequest, FramingKeepsTheSequenceId) {
    MysqlRequest request;
    request.set_command("SELECT 1");
    EXPECT_EQ(request.get_command(), "SELECT 1");
    request.set_seqid(0);
    kel::util::Buffer out;
    // serialize_to returns 2 for each one-packet message in this file and 4 for the two-packet
    // request below.
    EXPECT_EQ(request.serialize_to(&out), 2);
    // The header gives a payload length of 9 and sequence id 0; the payload is command byte 0x03
    // followed by the query text.
    EXPECT_EQ(out.to_string(), std::string("\x09\x00\x00\x00\x03SELECT 1", 13));
    EXPECT_EQ(request.get_seqid(), 0);

    MysqlRequest full;
    // This is one byte short of a full packet, and the command byte makes it exactly full, so an
    // empty second packet follows: two headers, 8 bytes more than kMysqlMaxPacketPayload.
    full.set_command(std::string(kMysqlMaxPacketPayload - 1, 'q'));
    kel::util::Buffer two;
    EXPECT_EQ(full.serialize_to(&two), 4);
    EXPECT_EQ(two.readable_size(), static_cast<std::size_t>(kMysqlMaxPacketPayload) + 8);
}

TEST(MysqlRequest, SslRequestAndLogin) {
    MysqlSslRequest ssl;
    ssl.character_set = 45;
    ssl.set_seqid(1);
    kel::util::Buffer out;
    ASSERT_EQ(ssl.serialize_to(&out), 2);
    const std::string bytes = out.to_string();
    // A 32-byte payload plus the 4-byte header.
    ASSERT_EQ(bytes.size(), 36u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x20\x00\x00\x01\x88\x8A\x07\x00", 8));
    // Byte 12 is the character set, after 4 header bytes, 4 capability bytes and 4 maximum-packet
    // bytes.
    EXPECT_EQ(static_cast<unsigned char>(bytes[12]), 45);

    MysqlAuthRequest login;
    login.username = "kel";
    login.password = "";
    login.db = "";
    login.set_seqid(1);
    kel::util::Buffer lb;
    ASSERT_EQ(login.serialize_to(&lb), 2);
    const std::string payload = lb.to_string().substr(4);
    // After the fixed 32-byte prefix come the NUL-ended user name, a zero auth length for the
    // empty password and an empty NUL-ended database.
    EXPECT_EQ(payload.substr(32), std::string("kel\0\0\0", 6));

    // The server-side reader takes the user back.
    MysqlAuthRequest read;
    // The same bytes, header included, parse back as one finished login.
    EXPECT_EQ(feed(read, lb.to_string()), 1);
    EXPECT_EQ(read.username, "kel");
}

TEST(MysqlRequest, NativeScramble) {
    const std::string challenge = "abcdefghABCDEFGHIJKL";
    const std::string scramble = mysql_native_scramble("secret", challenge);
    // The scramble is 20 bytes, the SHA-1 length; an empty password gives an empty scramble, not
    // 20 bytes.
    ASSERT_EQ(scramble.size(), 20u);
    EXPECT_TRUE(mysql_native_scramble("", challenge).empty());
    // The server's check: SHA1(challenge + stored) XOR scramble == stage1,
    // and SHA1(stage1) == stored.
    EXPECT_NE(scramble, mysql_native_scramble("other", challenge));
    // The same inputs always give the same scramble, and a different password gives a different
    // one.
    EXPECT_EQ(scramble, mysql_native_scramble("secret", challenge));
}

}  // namespace
}  // namespace mysql
}  // namespace rpc
}  // namespace kel
