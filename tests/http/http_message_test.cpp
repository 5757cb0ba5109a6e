/*
 * Tests HttpMessage's incremental parser on requests captured from a real curl process, a chunked
 * reply from a Python server and hand-written bytes. Parsing a buffer at once and one byte at a
 * time must give the same message. A message built with true logs a dump, which the tests read
 * through LogCapture: credential masking, per-fragment field lines, body truncation and escaped
 * failure lines. Tests that need curl or python3 fail when the program is absent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_message.h"
#include "http/parser/http_parser_ext.h"
#include "http/testing/log_capture.h"
#include "http/testing/peer.h"

namespace kel {
namespace http {
namespace {

using testing::LogCapture;
using testing::PeerProcess;
using testing::Socket;

// Runs curl against a one-shot listener and returns the request bytes curl sent.
std::string capture_curl_request(const std::vector<std::string>& curl_args, const std::string& path) {
    // Any setup failure returns an empty string, which callers reject with
    // ASSERT_FALSE(raw.empty()).
    const int port = testing::free_port();
    Socket listener = Socket::listen_on(port);
    if (!listener.valid()) {
        return std::string();
    }
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-m", "10"};
    argv.insert(argv.end(), curl_args.begin(), curl_args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    PeerProcess curl(argv, testing::temp_path("curl_out.txt"));
    if (!curl.started()) {
        return std::string();
    }
    Socket conn = listener.accept(10000);
    if (!conn.valid()) {
        return std::string();
    }
    std::string bytes;
    // The probe parser only tells when curl's request is complete, so reading stops without
    // waiting for curl to close its side.
    HttpMessage probe(false);
    char buf[4096];
    while (!probe.completed()) {
        const ssize_t n = conn.recv_some(buf, sizeof(buf), 10000);
        if (n <= 0) {
            break;
        }
        bytes.append(buf, static_cast<size_t>(n));
        // A negative result means the bytes are not valid HTTP, so reading stops and the bytes
        // collected so far are returned.
        if (probe.parse_from_array(buf, static_cast<size_t>(n)) < 0) {
            break;
        }
    }
    // A complete reply with Connection: close lets curl exit normally before the wait, instead of
    // hitting its 10-second -m limit.
    conn.send_all(std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    conn.close();
    curl.wait(10000);
    return bytes;
}

// Compares two parses of the same bytes. Headers are looked up by name from a's side, with equal
// counts, so order and spelling may differ but every value must match.
void expect_same_message(const HttpMessage& a, const HttpMessage& b) {
    EXPECT_EQ(a.header().method(), b.header().method());
    EXPECT_EQ(a.header().uri().path(), b.header().uri().path());
    EXPECT_EQ(a.header().uri().query(), b.header().uri().query());
    EXPECT_EQ(a.header().uri().host(), b.header().uri().host());
    EXPECT_EQ(a.header().uri().port(), b.header().uri().port());
    EXPECT_EQ(a.header().content_type(), b.header().content_type());
    EXPECT_EQ(a.header().count(), b.header().count());
    for (auto it = a.header().header_begin(); it != a.header().header_end(); ++it) {
        EXPECT_EQ(it->second, b.header().get_header(it->first)) << it->first;
    }
    EXPECT_EQ(a.body().to_string(), b.body().to_string());
    EXPECT_EQ(a.parsed_length(), b.parsed_length());
}

// method uses http_parser's numbering as asserted below: DELETE 0, GET 1, POST 3.
struct CurlCase {
    const char* name;
    std::vector<std::string> args;
    const char* path;
    int method;
    const char* body;
};

TEST(HttpMessageCurlTest, RequestsWholeAndByteByByte) {
    ASSERT_TRUE(testing::peer_exists("/usr/bin/curl")) << "curl is missing";
    // The 3000-byte body goes through a file so that curl sends it with --data-binary and the
    // forced chunked encoding. The empty "Expect:" header stops curl from waiting for a
    // 100-continue the listener never sends.
    const std::string big(3000, 'z');
    const std::string big_file = testing::temp_path("curl_body.txt");
    {
        FILE* f = std::fopen(big_file.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(big.data(), 1, big.size(), f);
        std::fclose(f);
    }
    const std::vector<CurlCase> cases = {
        {"get", {"-H", "Content-Type: application/json", "-H", "X-Dup: one", "-H", "x-dup: two"}, "/v1/items?id=7&q=a%20b",
         1, ""},
        {"post", {"-d", "name=kel&x=1"}, "/submit", 3, "name=kel&x=1"},
        {"chunked", {"-H", "Expect:", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + big_file}, "/upload", 3, big.c_str()},
        {"delete", {"-X", "DELETE"}, "/items/9", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = capture_curl_request(c.args, c.path);
        ASSERT_FALSE(raw.empty());
        HttpMessage whole(false);
        // The whole buffer must be consumed in one call, and parsed_length must equal its size.
        ASSERT_EQ(static_cast<ssize_t>(raw.size()), whole.parse_from_array(raw.data(), raw.size()));
        ASSERT_TRUE(whole.completed());
        EXPECT_EQ(HTTP_ON_MESSAGE_COMPLETE, whole.stage());
        EXPECT_EQ(c.method, whole.header().method());
        // A request reports status 200 because that is the header's default.
        EXPECT_EQ(HTTP_STATUS_OK, whole.header().status_code());
        // The request target is origin-form, so host and port come from the Host header curl adds.
        EXPECT_EQ("127.0.0.1", whole.header().uri().host());
        EXPECT_GT(whole.header().uri().port(), 0);
        EXPECT_EQ(c.body, whole.body().to_string());
        EXPECT_EQ(raw.size(), whole.parsed_length());

        HttpMessage bytewise(false);
        for (char ch : raw) {
            // Each one-byte call must report its single byte consumed, including bytes inside
            // chunk framing.
            ASSERT_EQ(1, bytewise.parse_from_array(&ch, 1));
        }
        ASSERT_TRUE(bytewise.completed());
        expect_same_message(whole, bytewise);
    }
}

// Content-Type is moved into content_type() and removed from the field map. Duplicate X-Dup lines
// are joined as "one,two". The query stays raw ("a%20b"), while get_query decodes it to "a b".
TEST(HttpMessageCurlTest, GetSplitsTargetAndMovesContentType) {
    const std::string raw = capture_curl_request(
        {"-H", "Content-Type: application/json", "-H", "X-Dup: one", "-H", "x-dup: two"}, "/v1/items?id=7&q=a%20b");
    ASSERT_FALSE(raw.empty());
    HttpMessage m(false);
    ASSERT_EQ(static_cast<ssize_t>(raw.size()), m.parse_from_array(raw.data(), raw.size()));
    EXPECT_EQ("/v1/items", m.header().uri().path());
    EXPECT_EQ("id=7&q=a%20b", m.header().uri().query());
    EXPECT_EQ("a b", m.header().uri().get_query("q"));
    EXPECT_EQ("application/json", m.header().content_type());
    EXPECT_EQ("", m.header().get_header("content-type"));
    EXPECT_EQ("one,two", m.header().get_header("X-DUP"));
    EXPECT_EQ(1, m.header().major_version());
    EXPECT_EQ(1, m.header().minor_version());
}

// curl -u sends Basic credentials. The dump masks Authorization and Proxy-Authorization after the
// scheme word, masks Cookie entirely, and must not contain the encoded credentials or the token
// values.
TEST(HttpMessageCurlTest, DumpMasksCredentials) {
    const std::string raw =
        capture_curl_request({"-u", "alice:s3cret-pw", "-H", "Cookie: session=tok123", "-H",
                              "Proxy-Authorization: Bearer prox-tok"},
                             "/private");
    ASSERT_FALSE(raw.empty());
    ASSERT_NE(std::string::npos, raw.find("Authorization: Basic"));
    LogCapture capture;
    HttpMessage m(true);
    ASSERT_EQ(static_cast<ssize_t>(raw.size()), m.parse_from_array(raw.data(), raw.size()));
    const std::string log = capture.text();
    EXPECT_NE(std::string::npos, log.find("[ HTTP REQUEST @127.0.0.1 ]\n< GET /private HTTP/1.1"));
    EXPECT_NE(std::string::npos, log.find("< Authorization: Basic <masked>"));
    EXPECT_NE(std::string::npos, log.find("< Cookie: <masked>"));
    EXPECT_NE(std::string::npos, log.find("< Proxy-Authorization: Bearer <masked>"));
    EXPECT_EQ(std::string::npos, log.find("YWxpY2U6czNjcmV0LXB3"));  // base64 of alice:s3cret-pw
    EXPECT_EQ(std::string::npos, log.find("tok123"));
    EXPECT_EQ(std::string::npos, log.find("prox-tok"));
    // The header itself keeps the real values.
    EXPECT_EQ("session=tok123", m.header().get_header("cookie"));
}

// With one byte per call, each dump line shows only the first fragment of its value, "X-Long: a"
// and "Host: e". The stored header still has full values, and the port is split off the Host
// value.
TEST(HttpMessageTest, ByteByByteDumpShowsFirstFragment) {
    const std::string raw = "GET /a HTTP/1.1\r\nHost: example.com:8080\r\nX-Long: abcdef\r\n\r\n";
    LogCapture capture;
    HttpMessage m(true);
    for (char ch : raw) {
        ASSERT_EQ(1, m.parse_from_array(&ch, 1));
    }
    ASSERT_TRUE(m.completed());
    EXPECT_EQ("example.com", m.header().uri().host());
    EXPECT_EQ(8080, m.header().uri().port());
    EXPECT_EQ("abcdef", m.header().get_header("x-long"));
    const std::string log = capture.text();
    EXPECT_NE(std::string::npos, log.find("\n< X-Long: a\n")) << log;
    EXPECT_NE(std::string::npos, log.find("\n< Host: e")) << log;
}

// Each dump line is logged under that line's own spelling with the value stored so far. The second
// line therefore shows the joined "1,2", while the map keeps the first spelling "X-A".
TEST(HttpMessageTest, RepeatedFieldJoinedInDump) {
    const std::string raw = "GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n";
    LogCapture capture;
    HttpMessage m(true);
    ASSERT_EQ(static_cast<ssize_t>(raw.size()), m.parse_from_array(raw.data(), raw.size()));
    EXPECT_EQ("1,2", m.header().get_header("X-A"));
    EXPECT_EQ("X-A", m.header().header_begin()->first);
    EXPECT_NE(std::string::npos, capture.text().find("\n< X-A: 1\n< x-a: 1,2"));
}

TEST(HttpMessageTest, ResponsesAndVersions) {
    {
        const std::string raw = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        LogCapture capture;
        HttpMessage m(true);
        ASSERT_EQ(static_cast<ssize_t>(raw.size()), m.parse_from_array(raw.data(), raw.size()));
        EXPECT_EQ(404, m.header().status_code());
        // A response has no method, so method() reads 0.
        EXPECT_EQ(0, m.header().method());
        // The dump's status line prints the numeric code and then reason_phrase(), which itself
        // begins with the code, giving "404 404 Not Found".
        EXPECT_NE(std::string::npos, capture.text().find("[ HTTP RESPONSE @127.0.0.1 ]\n< HTTP/1.1 404 404 Not Found"));
    }
    {
        // An HTTP/2.0 status line is refused with a log entry, and the header keeps its default
        // major version 1.
        const std::string raw = "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
        LogCapture capture;
        HttpMessage m(false);
        m.parse_from_array(raw.data(), raw.size());
        EXPECT_TRUE(capture.contains("Invalid major_version=2"));
        EXPECT_EQ(1, m.header().major_version());
    }
}

// The body dump keeps the first 512 bytes and reports the rest: 1000 - 512 = 488 skipped.
TEST(HttpMessageTest, LongBodyDumpIsCut) {
    const std::string body(1000, 'b');
    const std::string raw = "POST /x HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + body;
    LogCapture capture;
    HttpMessage m(true);
    ASSERT_EQ(static_cast<ssize_t>(raw.size()), m.parse_from_array(raw.data(), raw.size()));
    const std::string log = capture.text();
    EXPECT_NE(std::string::npos, log.find("\n<\n" + std::string(512, 'b') + "\n<skipped 488 bytes>"));
    EXPECT_EQ(std::string::npos, log.find(std::string(513, 'b')));
}

// After completion, an empty input returns 0 and any further byte returns -1 with a log line. For
// garbage, the failure line holds the escaped raw bytes and the input length but stops before the
// Authorization line, so "leaked" never appears. Exactly two log lines result from the two bad
// calls.
TEST(HttpMessageTest, AfterCompletionAndGarbage) {
    const std::string raw = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    HttpMessage m(false);
    ASSERT_EQ(static_cast<ssize_t>(raw.size()), m.parse_from_array(raw.data(), raw.size()));
    {
        LogCapture capture;
        EXPECT_EQ(0, m.parse_from_array("", 0));
        EXPECT_EQ(-1, m.parse_from_array("x", 1));
        EXPECT_TRUE(capture.contains("Append data(len=1) to already-completed message"));
    }
    LogCapture capture;
    HttpMessage bad(false);
    const std::string garbage = "\x01\x02 NOT HTTP\r\nAuthorization: Bearer leaked\r\n";
    EXPECT_EQ(-1, bad.parse_from_array(garbage.data(), garbage.size()));
    EXPECT_EQ(-1, bad.parse_from_array("GET", 3));
    const auto lines = capture.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(2, lines[0].first);
    EXPECT_NE(std::string::npos, lines[0].second.find("Fail to parse http message, parser={type="));
    EXPECT_NE(std::string::npos, lines[0].second.find("\\x01\\x02 NOT HTTP\\r\\n"));
    EXPECT_EQ(std::string::npos, lines[0].second.find("leaked"));
    EXPECT_NE(std::string::npos, lines[0].second.find(") len=" + std::to_string(garbage.size())));
}

// 5000 bad bytes must not flood the log: the failure line stays under 2000 characters and ends
// with a "more bytes>" marker.
TEST(HttpMessageTest, RawBytesInFailureLineAreTruncated) {
    LogCapture capture;
    HttpMessage bad(false);
    const std::string garbage(5000, '\x7f');
    EXPECT_EQ(-1, bad.parse_from_array(garbage.data(), garbage.size()));
    const std::string log = capture.text();
    EXPECT_LT(log.size(), 2000u);
    EXPECT_NE(std::string::npos, log.find("more bytes>"));
}

// A request with no header fields logs nothing even with the dump on. An absolute-form target with
// user info is split into user_info "user:pw" and host "h".
TEST(HttpMessageTest, NoFieldsNoDumpAndUrlFailure) {
    {
        LogCapture capture;
        HttpMessage m(true);
        const std::string raw = "GET / HTTP/1.1\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(raw.size()), m.parse_from_array(raw.data(), raw.size()));
        EXPECT_EQ(0u, capture.lines().size());
    }
    {
        LogCapture capture;
        HttpMessage m(false);
        const std::string raw = "GET http://user:pw@h/p HTTP/1.1\r\nHost: h\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(raw.size()), m.parse_from_array(raw.data(), raw.size()));
        EXPECT_EQ("user:pw", m.header().uri().user_info());
        EXPECT_EQ("h", m.header().uri().host());
    }
}

TEST(HttpMessageTest, ChunkedReplyFromPythonHttpServer) {
    ASSERT_TRUE(testing::peer_exists(KEL_PEER_PYTHON)) << "python3 is missing";
    const int port = testing::free_port();
    PeerProcess server({KEL_PEER_PYTHON, testing::source_path("tests/http/peers/chunked_server.py"),
                        std::to_string(port)},
                       testing::temp_path("chunked_server.txt"));
    ASSERT_TRUE(server.started());
    Socket conn = Socket::connect_to(port, 10000);
    ASSERT_TRUE(conn.valid()) << server.output();
    ASSERT_TRUE(conn.send_all(std::string("GET /chunked HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::string raw;
    char buf[4096];
    // Reading continues until the server closes the connection or the 10-second receive times out.
    for (;;) {
        const ssize_t n = conn.recv_some(buf, sizeof(buf), 10000);
        if (n <= 0) {
            break;
        }
        raw.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(std::string::npos, raw.find("Transfer-Encoding: chunked"));
    // Expected body: "hello " (6 bytes), 100 times "chunked " (8 × 100 = 800 bytes), then "world".
    // These match the chunk lengths 6 and 800 checked in the log.
    std::string expected = "hello ";
    for (int i = 0; i < 100; ++i) {
        expected += "chunked ";
    }
    expected += "world";

    LogCapture capture;
    HttpMessage whole(true);
    ASSERT_EQ(static_cast<ssize_t>(raw.size()), whole.parse_from_array(raw.data(), raw.size()));
    ASSERT_TRUE(whole.completed());
    EXPECT_EQ(expected, whole.body().to_string());
    EXPECT_EQ("text/plain", whole.header().content_type());
    EXPECT_EQ(200, whole.header().status_code());
    EXPECT_TRUE(capture.contains("http message stage: chunk_header,len: 6"));
    EXPECT_TRUE(capture.contains("http message stage: chunk_header,len: 800"));
    EXPECT_TRUE(capture.contains("http message stage: chunk_complete"));

    HttpMessage bytewise(false);
    for (char ch : raw) {
        ASSERT_EQ(1, bytewise.parse_from_array(&ch, 1));
    }
    ASSERT_TRUE(bytewise.completed());
    EXPECT_EQ(expected, bytewise.body().to_string());
}

// Out-of-range indexes map to the unknown names: state 0 and 65, header state 26, type 3.
TEST(HttpParserNamesTest, Names) {
    EXPECT_STREQ("s_dead", http_parser_state_name(1));
    EXPECT_STREQ("s_req_path", http_parser_state_name(27));
    EXPECT_STREQ("s_message_done", http_parser_state_name(64));
    EXPECT_STREQ("s_unknown", http_parser_state_name(0));
    EXPECT_STREQ("s_unknown", http_parser_state_name(65));
    EXPECT_STREQ("h_general", http_parser_header_state_name(0));
    EXPECT_STREQ("h_connection_close", http_parser_header_state_name(25));
    EXPECT_STREQ("h_unknown", http_parser_header_state_name(26));
    EXPECT_STREQ("HTTP_BOTH", http_parser_type_name(2));
    EXPECT_STREQ("UNKNOWN_TYPE", http_parser_type_name(3));
}

}  // namespace
}  // namespace http
}  // namespace kel
