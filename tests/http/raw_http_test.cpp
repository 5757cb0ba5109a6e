/*
 * Exercises the raw HTTP/1.1 writer and reader. Requests get a computed Content-Length, a Host
 * from the URI authority and default Accept and User-Agent lines unless the header already carries
 * them; responses get Content-Length only when a body buffer is given. Any CR or LF in a header
 * name, value, path, host or content type makes the writer fail and leave its output empty. The
 * reader functions split start lines and headers into strings and a case-insensitive map.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "http/http_message.h"
#include "http/raw_http.h"

namespace kel {
namespace http {
namespace {

// Writes h and body into a fresh buffer and returns its text; a failed write is reported by the
// EXPECT but whatever text is there is still returned.
std::string request_text(HttpHeader* h, const kel::util::Buffer* body) {
    kel::util::Buffer out;
    EXPECT_TRUE(make_raw_http_request(&out, h, body));
    return out.to_string();
}

TEST(RawHttpWriterTest, PostWithBody) {
    HttpHeader h;
    h.set_method(HTTP_METHOD_POST);
    ASSERT_EQ(0, h.uri().set_http_url("http://svc.local:8080/api?x=1"));
    kel::util::Buffer body;
    body.append("hello");
    // Content-Length leads, and the generated lines follow in the order Host, Accept, User-Agent;
    // the body comes after the blank line.
    EXPECT_EQ(
        "POST /api?x=1 HTTP/1.1\r\nContent-Length: 5\r\nHost: svc.local:8080\r\nAccept: */*\r\n"
        "User-Agent: http/1.0\r\n\r\nhello",
        request_text(&h, &body));
}

TEST(RawHttpWriterTest, GetDeleteAndDefaults) {
    HttpHeader get;
    get.uri().set_path("/g");
    kel::util::Buffer body;
    body.append("ignored");
    // A GET ignores the body: no Content-Length line is written and "ignored" does not appear.
    // With no host set the Host line is empty.
    EXPECT_EQ("GET /g HTTP/1.1\r\nHost: \r\nAccept: */*\r\nUser-Agent: http/1.0\r\n\r\n", request_text(&get, &body));

    HttpHeader del;
    del.set_method(HTTP_METHOD_DELETE);
    // Each header set here replaces a generated one even where the case of the name differs; "99"
    // is dropped because Content-Length is recomputed, and with a null body it is 0.
    del.set_header("content-length", "99");
    del.set_header("host", "given");
    del.set_header("Accept", "text/plain");
    del.set_header("User-Agent", "me");
    del.set_content_type("application/json");
    const std::string text = request_text(&del, nullptr);
    EXPECT_EQ(0u, text.find("DELETE / HTTP/1.1\r\nContent-Length: 0\r\n"));
    EXPECT_NE(std::string::npos, text.find("host: given\r\n"));
    EXPECT_EQ(std::string::npos, text.find("Host: \r\n"));
    EXPECT_EQ(std::string::npos, text.find("*/*"));
    EXPECT_EQ(std::string::npos, text.find("http/1.0"));
    EXPECT_EQ(std::string::npos, text.find("99"));
    EXPECT_NE(std::string::npos, text.find("Content-Type: application/json\r\n"));
}

TEST(RawHttpWriterTest, UserInfoBecomesBasicAuthorization) {
    HttpHeader h;
    ASSERT_EQ(0, h.uri().set_http_url("http://alice:pw@h/p"));
    // The user info "alice:pw" becomes a Basic Authorization line; an Authorization header set by
    // hand, in any case, suppresses it.
    EXPECT_NE(std::string::npos, request_text(&h, nullptr).find("Authorization: Basic YWxpY2U6cHc=\r\n"));
    h.set_header("authorization", "Bearer t");
    const std::string text = request_text(&h, nullptr);
    EXPECT_EQ(std::string::npos, text.find("Basic"));
}

TEST(RawHttpWriterTest, Responses) {
    HttpHeader h;
    h.set_status_code(static_cast<StatusCode>(404));
    h.set_header("X-A", "1");
    kel::util::Buffer out;
    // With a null body no Content-Length is written; with an empty buffer it is 0, and
    // Content-Type comes before the other headers.
    ASSERT_TRUE(make_raw_http_response(&out, &h, nullptr));
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\nX-A: 1\r\n\r\n", out.to_string());
    kel::util::Buffer empty;
    h.set_content_type("text/plain");
    ASSERT_TRUE(make_raw_http_response(&out, &h, &empty));
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nContent-Type: text/plain\r\nX-A: 1\r\n\r\n",
              out.to_string());
    HttpHeader odd;
    odd.set_status_code(static_cast<StatusCode>(299));
    ASSERT_TRUE(make_raw_http_response(&out, &odd, nullptr));
    // 299 has no text in the status table, so the status line ends right after the version and its
    // space.
    EXPECT_EQ("HTTP/1.1 \r\n\r\n", out.to_string());
}

TEST(RawHttpWriterTest, WrittenRequestParsesBack) {
    HttpHeader h;
    h.set_method(HTTP_METHOD_PUT);
    ASSERT_EQ(0, h.uri().set_http_url("http://h:81/p?a=1#f"));
    h.set_header("X-Id", "42");
    kel::util::Buffer body;
    body.append("payload");
    kel::util::Buffer out;
    ASSERT_TRUE(make_raw_http_request(&out, &h, &body));
    // HttpMessage(false) parses what the writer produced; it must consume every byte and complete,
    // which shows the written Content-Length matches the body.
    HttpMessage m(false);
    ASSERT_EQ(static_cast<ssize_t>(out.size()), m.parse_from_buf(out));
    ASSERT_TRUE(m.completed());
    EXPECT_EQ(HTTP_METHOD_PUT, m.header().method());
    EXPECT_EQ("/p", m.header().uri().path());
    EXPECT_EQ("42", m.header().get_header("x-id"));
    EXPECT_EQ("payload", m.body().to_string());
}

TEST(RawHttpWriterTest, RefusesLineBreaks) {
    struct Case {
        const char* name;
        const char* value;
        const char* path;
    };
    const Case cases[] = {
        {"X-Evil", "a\r\nInjected: 1", "/p"},
        {"X-Evil\nInjected", "v", "/p"},
        {"X-Ok", "v", "/p\r\nInjected: 1"},
    };
    for (const auto& c : cases) {
        HttpHeader h;
        h.uri().set_path(c.path);
        h.set_header(c.name, c.value);
        kel::util::Buffer out;
        // The stale text shows that a refused write leaves out empty rather than partly filled.
        out.append("stale");
        EXPECT_FALSE(make_raw_http_request(&out, &h, nullptr)) << c.name;
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(make_raw_http_response(&out, &h, nullptr) && std::string(c.path) == "/p") << c.name;
    }
    HttpHeader h;
    h.uri().set_host("evil\r\nX: 1");
    kel::util::Buffer out;
    EXPECT_FALSE(make_raw_http_request(&out, &h, nullptr));
    HttpHeader ct;
    ct.set_content_type("text/plain\r\nX: 1");
    EXPECT_FALSE(make_raw_http_response(&out, &ct, nullptr));
}

TEST(RawHttpReaderTest, ParseRequest) {
    std::string method, path, query = "keep", version;
    CaseInsensitiveMap headers;
    char text[] = "GET /a?b?c=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n";
    // The path ends at the last '?': "/a?b?c=1" gives path "/a?b" and query "c=1".
    ASSERT_TRUE(parse_request(text, static_cast<int>(std::strlen(text)), method, path, query, version, headers));
    EXPECT_EQ("GET", method);
    EXPECT_EQ("/a?b", path);
    EXPECT_EQ("c=1", query);
    EXPECT_EQ("1.1", version);
    EXPECT_EQ("5", headers.at("content-length"));

    query = "keep";
    char noquery[] = "POST /x HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(parse_request(noquery, static_cast<int>(std::strlen(noquery)), method, path, query, version, headers));
    EXPECT_EQ("/x", path);
    // With no '?', query keeps its previous value, while headers are replaced, leaving the map
    // empty.
    EXPECT_EQ("keep", query);
    EXPECT_TRUE(headers.empty());

    // Rejected in turn: a start line with no version, a protocol other than HTTP, a leading blank
    // line, and a line with no space.
    for (const char* bad : {"GET /x\r\n\r\n", "GET /x HTTPS/1.1\r\n\r\n", "\r\nGET / HTTP/1.1", "GETNOSPACE\r\n"}) {
        std::string copy(bad);
        EXPECT_FALSE(parse_request(&copy[0], static_cast<int>(copy.size()), method, path, query, version, headers))
            << bad;
    }
}

TEST(RawHttpReaderTest, ParseResponse) {
    std::string version, status;
    CaseInsensitiveMap headers;
    char text[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    ASSERT_TRUE(parse_response(text, static_cast<int>(std::strlen(text)), version, status, headers));
    EXPECT_EQ("1.1", version);
    EXPECT_EQ("200 OK", status);
    // The lookup uses a different case from the stored name and still succeeds because the map
    // ignores case.
    EXPECT_EQ("3", headers.at("Content-Length"));
    char code_only[] = "HTTP/1.1 204\r\n\r\n";
    ASSERT_TRUE(parse_response(code_only, static_cast<int>(std::strlen(code_only)), version, status, headers));
    // The reason phrase is optional: status then holds just the code.
    EXPECT_EQ("204", status);
    char leading[] = "\r\nHTTP/1.1 200 OK\r\n";
    EXPECT_FALSE(parse_response(leading, static_cast<int>(std::strlen(leading)), version, status, headers));
    // An empty status after the version is rejected.
    char blank_end[] = "HTTP/1.1 \r\n";
    EXPECT_FALSE(parse_response(blank_end, static_cast<int>(std::strlen(blank_end)), version, status, headers));
}

}  // namespace
}  // namespace http
}  // namespace kel
