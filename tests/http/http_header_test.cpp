/*
 * Unit tests of HttpHeader's case-insensitive field map, its defaults, versions, copy, swap and
 * clear, plus the static raw-block parser, the semicolon attribute parser, the content-type
 * classifier and the fixed strings of CommonStrings. Each test builds its own values; the only
 * shared object is the one DefaultHttpHeader returns.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "http/http_header.h"

namespace kel {
namespace http {
namespace {

// A second set_header whose name differs only in case replaces the value but keeps the spelling
// stored first. So count stays 1, header_begin still shows "X-Trace-Id", and remove_header matches
// in any case.
TEST(HttpHeaderTest, NamesIgnoreCaseAndKeepFirstForm) {
    HttpHeader h;
    h.set_header("X-Trace-Id", "1");
    EXPECT_EQ("1", h.get_header("x-trace-id"));
    h.set_header("X-TRACE-ID", "2");
    EXPECT_EQ(1u, h.count());
    EXPECT_EQ("X-Trace-Id", h.header_begin()->first);
    EXPECT_EQ("2", h.header_begin()->second);
    h.remove_header("x-TRACE-id");
    EXPECT_EQ(0u, h.count());
}

// append_header joins values with a comma, so "a" then "b" gives "a,b", while appending to an
// empty value gives "v" with no leading comma. get_header on a missing name adds nothing;
// get_or_add_header adds an entry.
TEST(HttpHeaderTest, AppendAndLookupWithoutInsert) {
    HttpHeader h;
    h.append_header("Accept", "a");
    h.append_header("accept", "b");
    EXPECT_EQ("a,b", h.get_header("ACCEPT"));
    h.set_header("Empty", "");
    h.append_header("empty", "v");
    EXPECT_EQ("v", h.get_header("Empty"));

    const size_t n = h.count();
    EXPECT_EQ("", h.get_header("absent"));
    EXPECT_EQ(n, h.count());
    h.get_or_add_header("absent");
    EXPECT_EQ(n + 1, h.count());
}

// A fresh header reads as HTTP/1.1, GET, 200 "200 OK". Version 2.0 counts as HTTP/2 and not as
// before 1.1. A code without a known phrase, 299 here, yields an empty reason phrase.
TEST(HttpHeaderTest, FreshHeaderAndVersions) {
    HttpHeader h;
    EXPECT_EQ(1, h.major_version());
    EXPECT_EQ(1, h.minor_version());
    EXPECT_EQ(HTTP_METHOD_GET, h.method());
    EXPECT_EQ(HTTP_STATUS_OK, h.status_code());
    EXPECT_EQ("200 OK", h.reason_phrase());
    EXPECT_FALSE(h.before_http_1_1());
    EXPECT_FALSE(h.is_http2());
    h.set_version(1, 0);
    EXPECT_TRUE(h.before_http_1_1());
    h.set_version(2, 0);
    EXPECT_TRUE(h.is_http2());
    EXPECT_FALSE(h.before_http_1_1());
    h.set_status_code(static_cast<StatusCode>(299));
    EXPECT_EQ("", h.reason_phrase());

    HttpHeader copy(h);
    copy.set_header("k", "v");
    HttpHeader other;
    other.swap(copy);
    EXPECT_EQ("v", other.get_header("k"));
    EXPECT_TRUE(other.is_http2());
    // clear also resets the version, so major_version is back to 1 after a 2.0 header is cleared.
    other.clear();
    EXPECT_EQ(0u, other.count());
    EXPECT_EQ(1, other.major_version());
    // DefaultHttpHeader returns the same empty instance on every call.
    EXPECT_EQ(&DefaultHttpHeader(), &DefaultHttpHeader());
    EXPECT_EQ(0u, DefaultHttpHeader().count());
}

// Blank values are dropped, as with "C", and a lone space is kept, as with "D". Lines without a
// colon are skipped. The later "a:" does not override "A", which keeps "whole". Parsing stops at
// the empty line, so "E" is absent and the map holds exactly A, B and D.
TEST(HttpHeaderTest, ParseRawBlock) {
    char text[] =
        "A:whole\r\n"
        "B:   padded \r\n"
        "C:\r\n"
        "D: \r\n"
        "no colon line\r\n"
        "a:second\r\n"
        "\r\n"
        "E: after empty line\r\n";
    const CaseInsensitiveMap m = HttpHeader::parse(text, static_cast<int>(std::strlen(text)));
    EXPECT_EQ(3u, m.size());
    EXPECT_EQ("whole", m.at("a"));
    EXPECT_EQ("padded ", m.at("B"));
    EXPECT_EQ(0u, m.count("C"));
    EXPECT_EQ(" ", m.at("D"));
    EXPECT_EQ(0u, m.count("E"));

    // A last line without CRLF is not taken, so only "X" is parsed.
    char unterminated[] = "X: 1\r\nY: 2";
    const CaseInsensitiveMap u = HttpHeader::parse(unterminated, static_cast<int>(std::strlen(unterminated)));
    EXPECT_EQ(1u, u.size());
    EXPECT_EQ(0u, u.count("Y"));
}

// Quoted values are unquoted and percent-decoded, and a bare name maps to "". A repeat in another
// case ("PLAIN") keeps the first value, which gives 3 entries. A trailing "b=" with nothing after
// it is dropped.
TEST(HttpHeaderTest, SemicolonSeparatedAttributes) {
    using Attrs = HttpHeader::FieldValue::SemicolonSeparatedAttributes;
    const CaseInsensitiveMap m = Attrs::parse("plain=v1; quoted=\"a%20b\"; bare; PLAIN=other");
    EXPECT_EQ("v1", m.at("plain"));
    EXPECT_EQ("a b", m.at("quoted"));
    EXPECT_EQ("", m.at("bare"));
    EXPECT_EQ(3u, m.size());
    const CaseInsensitiveMap end = Attrs::parse("a=1; b=");
    EXPECT_EQ(1u, end.size());
    EXPECT_EQ("1", end.at("a"));
    EXPECT_EQ("x", Attrs::parse("k=\"x\"").at("k"));
    EXPECT_EQ("", Attrs::parse("tail").at("tail"));
}

// The result is 1 for JSON, 2 for protobuf and 0 otherwise. The grpc flag is set for every
// application/grpc form, even "+xml" with kind 0. Parameters after ';' are ignored, but matching
// is exact and case-sensitive, so "jsonx" and "Application/json" give 0.
TEST(ContentTypeTest, Classification) {
    struct Case {
        const char* text;
        int kind;
        bool grpc;
    };
    const Case cases[] = {
        {"application/json", 1, false},
        {"application/json; charset=utf-8", 1, false},
        {"application/proto", 2, false},
        {"application/grpc", 2, true},
        {"application/grpc;x=1", 2, true},
        {"application/grpc+json", 1, true},
        {"application/grpc+proto", 2, true},
        {"application/grpc+xml", 0, true},
        {"application/jsonx", 0, false},
        {"text/plain", 0, false},
        {"Application/json", 0, false},
    };
    for (const auto& c : cases) {
        bool grpc = false;
        EXPECT_EQ(c.kind, parse_content_type(kel::util::string_view(c.text, std::strlen(c.text)), &grpc)) << c.text;
        EXPECT_EQ(c.grpc, grpc) << c.text;
    }
    // A null flag pointer is accepted, and the kind is still returned.
    EXPECT_EQ(2, parse_content_type(kel::util::string_view("application/grpc", 16), nullptr));
}

// Pins the literal values other code sends on the wire, so a change here shows as a failure.
TEST(CommonStringsTest, Values) {
    CommonStrings s;
    EXPECT_EQ(":status", s.h2_status);
    EXPECT_EQ(":authority", s.h2_authority);
    EXPECT_EQ("identity,gzip", s.grpc_accept_encoding_value);
    EXPECT_EQ("application/grpc", s.content_type_grpc);
    EXPECT_EQ("kel/1.0 curl/7.0", s.default_user_agent);
    EXPECT_EQ("x-kel-error-code", s.error_code);
}

}  // namespace
}  // namespace http
}  // namespace kel
