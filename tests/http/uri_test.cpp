/*
 * Tests URI parsing and printing, query-string handling, the case-insensitive map and percent
 * coding. set_http_url fills scheme, user info, host, port, path, query and fragment; on a space
 * inside the URL it returns -1, sets error_msg and keeps the parts parsed before the space. Query
 * maps parse and print through percent coding, and the percent coder is compared with Python's
 * urllib through a helper script fed from a temporary file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "http/uri.h"
#include "http/testing/log_capture.h"

namespace kel {
namespace http {
namespace {

// One row per URL: the expected return code, every part and the error text; port -1 means no port
// was given.
struct UrlCase {
    const char* url;
    int rc;
    const char* scheme;
    const char* user_info;
    const char* host;
    int port;
    const char* path;
    const char* query;
    const char* fragment;
    const char* error;
};

TEST(UriTest, CaseTable) {
    // Rows cover: "host:" gives port 0; a lone number or ":8080" is taken as a host with no port;
    // brackets stay in an IPv6 host; surrounding spaces are trimmed; a space inside stops parsing
    // with a message naming the part it was in; "u@v@h" splits at the first '@'.
    const UrlCase cases[] = {
        {"http://user:pw@www.example.com:8080/a/b?x=1&y=2#frag", 0, "http", "user:pw", "www.example.com", 8080,
         "/a/b", "x=1&y=2", "frag", ""},
        {"example.com:81/path", 0, "", "", "example.com", 81, "/path", "", "", ""},
        {"/origin/form?k=v", 0, "", "", "", -1, "/origin/form", "k=v", "", ""},
        {"host:", 0, "", "", "host", 0, "", "", "", ""},
        {"8080", 0, "", "", "8080", -1, "", "", "", ""},
        {"a:80", 0, "", "", "a", 80, "", "", "", ""},
        {":8080", 0, "", "", ":8080", -1, "", "", "", ""},
        {"http://[::1]:8080/x", 0, "http", "", "[::1]", 8080, "/x", "", "", ""},
        {"  http://h/p?q#f   ", 0, "http", "", "h", -1, "/p", "q", "f", ""},
        {"http://h/p   ", 0, "http", "", "h", -1, "/p", "", "", ""},
        {"http://h:1/p?q   ", 0, "http", "", "h", 1, "/p", "q", "", ""},
        {"http://h o/p", -1, "http", "", "", -1, "", "", "", "Invalid space in url"},
        {"http://h/p q", -1, "http", "", "h", -1, "/p", "", "", "Invalid space in path"},
        {"http://h/p?a b", -1, "http", "", "h", -1, "/p", "a", "", "Invalid space in query"},
        {"http://h/p#a b", -1, "http", "", "h", -1, "/p", "", "a", "Invalid space in fragment"},
        {"http://u@v@h/", 0, "http", "u", "v@h", -1, "/", "", "", ""},
        {"http://h//x", 0, "http", "", "h", -1, "//x", "", "", ""},
    };
    for (const auto& c : cases) {
        URI uri;
        EXPECT_EQ(c.rc, uri.set_http_url(c.url)) << c.url;
        EXPECT_EQ(c.scheme, uri.schema()) << c.url;
        EXPECT_EQ(c.user_info, uri.user_info()) << c.url;
        EXPECT_EQ(c.host, uri.host()) << c.url;
        EXPECT_EQ(c.port, uri.port()) << c.url;
        EXPECT_EQ(c.path, uri.path()) << c.url;
        EXPECT_EQ(c.query, uri.query()) << c.url;
        EXPECT_EQ(c.fragment, uri.fragment()) << c.url;
        EXPECT_EQ(c.error, uri.error_msg()) << c.url;
    }
}

TEST(UriTest, PrintingAndAuthority) {
    URI uri;
    ASSERT_EQ(0, uri.set_http_url("http://user:pw@www.example.com:8080/a/b?x=1#frag"));
    // The authority includes the user info, but to_string leaves it out.
    EXPECT_EQ("user:pw@www.example.com:8080", uri.generate_authority());
    EXPECT_EQ("http://www.example.com:8080/a/b?x=1#frag", uri.to_string());

    ASSERT_EQ(0, uri.set_http_url("example.com:81/path"));
    EXPECT_EQ("http://example.com:81/path", uri.to_string());

    ASSERT_EQ(0, uri.set_http_url("/origin?k=v"));
    EXPECT_EQ("/origin?k=v", uri.to_string());
    // An origin-form URL has no authority, so it prints as path and query alone.
    EXPECT_EQ("", uri.generate_authority());

    URI empty;
    std::string h2;
    // An empty URI still yields "/" as its HTTP/2 path.
    empty.generate_h2_path(&h2);
    EXPECT_EQ("/", h2);
}

TEST(UriTest, QueryMapWriteBackIsPercentEncoded) {
    URI uri;
    ASSERT_EQ(0, uri.set_http_url("/p?a=1%202&b=x"));
    // Adding an entry rebuilds the query text from the map, encoding values, so the '&' and space
    // in "d&e f" cannot split or end the entry.
    uri.set_query("c", "d&e f");
    const std::string q = uri.query();
    // Parsing the written text gives back the same map: values are encoded.
    const CaseInsensitiveMap back = parse_query_string(q);
    EXPECT_EQ(3u, back.size());
    EXPECT_EQ("1 2", back.at("a"));
    EXPECT_EQ("x", back.at("b"));
    EXPECT_EQ("d&e f", back.at("c"));
    // The query text has no leading '?', and reading it again gives the same text.
    EXPECT_EQ(std::string::npos, q.find('?'));
    EXPECT_NE(std::string::npos, q.find("c=d%26e%20f"));
    EXPECT_EQ(q, uri.query());
    std::string h2;
    uri.generate_h2_path(&h2);
    EXPECT_EQ("/p?" + q, h2);
}

TEST(UriTest, QueryAccessors) {
    URI uri;
    ASSERT_EQ(0, uri.set_http_url("/p?a=1"));
    EXPECT_EQ(1u, uri.query_count());
    // Reading an absent key inserts an empty entry, raising the count to 2, without changing the
    // printed URI.
    EXPECT_EQ("", uri.get_query("absent"));
    EXPECT_EQ(2u, uri.query_count());
    EXPECT_EQ("/p?a=1", uri.to_string());  // the inserted entry is not a change

    EXPECT_FALSE(uri.remove_query("nothing"));
    EXPECT_EQ("/p?a=1", uri.to_string());
    // Removal ignores case, so "A" finds the key "a".
    EXPECT_TRUE(uri.remove_query("A"));
    EXPECT_EQ(1u, uri.query_count());
}

TEST(UriTest, H2Path) {
    URI uri;
    uri.set_host("h");
    uri.set_port(9);
    uri.set_h2_path("/only");
    EXPECT_EQ("/only", uri.path());
    EXPECT_EQ("", uri.query());
    EXPECT_EQ("", uri.fragment());
    // set_h2_path splits at '?' and '#' and leaves host and port as they were.
    uri.set_h2_path("/p?x=1#f");
    EXPECT_EQ("/p", uri.path());
    EXPECT_EQ("x=1", uri.query());
    EXPECT_EQ("f", uri.fragment());
    EXPECT_EQ("h", uri.host());
    EXPECT_EQ(9, uri.port());
    std::string h2;
    uri.generate_h2_path(&h2);
    EXPECT_EQ("/p?x=1#f", h2);
}

TEST(UriTest, ParseUrlAndHostPort) {
    std::string scheme, host;
    int port = 0;
    EXPECT_EQ(0, parse_url("https://u:p@svc.local:8443/x", &scheme, &host, &port));
    EXPECT_EQ("https", scheme);
    EXPECT_EQ("svc.local", host);
    EXPECT_EQ(8443, port);
    // Outputs may be null: only the host is asked for here.
    EXPECT_EQ(0, parse_url("svc", nullptr, &host, nullptr));
    EXPECT_EQ("svc", host);
    {
        // The capture lasts for this block only, so the previous logger is back before the lines
        // after it.
        testing::LogCapture capture;
        EXPECT_EQ(-1, parse_url(" http://a b", &scheme, &host, &port));
        // The message quotes the whole input, leading space included.
        EXPECT_TRUE(capture.contains("Invalid space in url= http://a b"));
    }
    URI uri;
    uri.set_host_port("10.0.0.1:99");
    EXPECT_EQ("10.0.0.1", uri.host());
    EXPECT_EQ(99, uri.port());
    uri.set_host_port("name");
    EXPECT_EQ("name", uri.host());
    // With no ':' the port is reset to -1.
    EXPECT_EQ(-1, uri.port());
}

TEST(QueryStringTest, ParseTable) {
    // Four keys remain: "b" has no value, "c=x=y" splits at its last '=', "=skip" has an empty key
    // and is dropped, "+" and "%20" both decode to a space, "A=dup" repeats "a" ignoring case and
    // the first value "1" is kept, and the trailing '&' adds nothing.
    const CaseInsensitiveMap m = parse_query_string("a=1&b&c=x=y&=skip&d=a+b%20c&A=dup&");
    EXPECT_EQ(4u, m.size());
    EXPECT_EQ("1", m.at("a"));
    EXPECT_EQ("", m.at("b"));
    EXPECT_EQ("y", m.at("c=x"));
    EXPECT_EQ("a b c", m.at("d"));
    EXPECT_TRUE(parse_query_string("").empty());
}

TEST(QueryStringTest, CreateEncodesValues) {
    CaseInsensitiveMap m;
    m["k"] = "a b&c";
    // Values are encoded, space as %20 and '&' as %26; an empty map gives empty text.
    EXPECT_EQ("k=a%20b%26c", create_query_string(m));
    EXPECT_EQ("", create_query_string(CaseInsensitiveMap()));
    std::string q;
    append_query(&q, "a", "1");
    append_query(&q, "b", "2");
    EXPECT_EQ("a=1&b=2", q);
    q = "x?";
    // No '&' is added when the text is empty or ends with '?'.
    append_query(&q, "a", "1");
    EXPECT_EQ("x?a=1", q);
}

TEST(CaseInsensitiveMapTest, HashAndEquality) {
    CaseInsensitiveHash hash;
    // Equal hashes for names that differ only in case let the map find headers whatever their
    // case.
    EXPECT_EQ(hash("Content-Type"), hash("content-TYPE"));
    EXPECT_TRUE(case_insensitive_equal("ABC", "abc"));
    EXPECT_FALSE(case_insensitive_equal("ABC", "abcd"));
    // Bytes above 0x7F count as negative values in the hash.
    uint64_t h = 0;
    // One step of the hash, starting from 0, for the byte 0xff read as a signed char: -1 widened
    // to 64 bits.
    h ^= (h << 6) + (h >> 2) + 0x9e3779b9ULL + static_cast<uint64_t>(static_cast<int64_t>(-1));
    EXPECT_EQ(static_cast<size_t>(h), hash(std::string(1, '\xff')));
}

// Our percent coding against python3's urllib.parse (quote with no safe
// characters, unquote_plus).
TEST(PercentCodingTest, MatchesPythonUrllib) {
    std::vector<std::string> samples = {"", "abc-._~XYZ019", "a b+c", "/?#[]@!$&'()*+,;=", "100%", "中文 text",
                                        "tab\tnew\nline"};
    std::string all_bytes;
    // One sample holding all 256 byte values checks every byte against Python.
    for (int i = 0; i < 256; ++i) {
        all_bytes.push_back(static_cast<char>(i));
    }
    samples.push_back(all_bytes);
    const std::string input = std::string(KEL_BINARY_DIR) + "/tests_http_percent_input.txt";
    FILE* f = std::fopen(input.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    static const char kHex[] = "0123456789abcdef";
    // Each sample goes out as lower-case hex, one per line, with "-" for the empty one so no line
    // is blank.
    for (const auto& s : samples) {
        std::string hex;
        for (unsigned char c : s) {
            hex.push_back(kHex[c >> 4]);
            hex.push_back(kHex[c & 15]);
        }
        std::fprintf(f, "%s\n", hex.empty() ? "-" : hex.c_str());
    }
    std::fclose(f);
    // The script reads those lines on stdin; each line it prints holds two fields split by a tab,
    // the first compared with our encoding and the second with the sample's hex.
    const std::string cmd = std::string(KEL_PEER_PYTHON) + " " + KEL_SOURCE_DIR +
                            "/tests/http/peers/percent_codec.py < " + input;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::vector<std::string> lines;
    // 8,192 bytes hold the longest line when the script's encoding matches ours: the 256-byte
    // sample encodes to at most 768 characters and its hex is 512.
    char buf[8192];
    while (std::fgets(buf, sizeof(buf), p) != nullptr) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    // A non-zero exit status from the script fails the test before any comparison.
    ASSERT_EQ(0, ::pclose(p));
    ASSERT_EQ(samples.size(), lines.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const std::string encoded = encode_percent(samples[i]);
        const size_t tab = lines[i].find('\t');
        ASSERT_NE(std::string::npos, tab);
        EXPECT_EQ(lines[i].substr(0, tab), encoded) << i;
        // python's unquote_plus of our encoding, hex-coded, is the sample again
        std::string hex;
        for (unsigned char c : samples[i]) {
            hex.push_back(kHex[c >> 4]);
            hex.push_back(kHex[c & 15]);
        }
        EXPECT_EQ(hex.empty() ? "-" : hex, lines[i].substr(tab + 1)) << i;
        // Our own decoder must also undo our encoding.
        EXPECT_EQ(samples[i], decode_percent(encoded)) << i;
    }
    // python's quote_plus output (blanks as '+') decodes the same way here.
    EXPECT_EQ("a b+c", decode_percent("a+b%2Bc"));
}

}  // namespace
}  // namespace http
}  // namespace kel
