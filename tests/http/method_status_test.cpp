/*
 * Checks the HTTP method and status tables: method numbers map to names and back, name lookup
 * ignores case and leaves its output untouched on failure, and status codes map to their text.
 * Method numbers outside the table give an empty name, code 0 gives "unknown", and codes with no
 * entry give an empty string, so callers must treat an empty result as not found.
 */
#include <gtest/gtest.h>

#include "http/http_method.h"
#include "http/status_code.h"

namespace kel {
namespace http {
namespace {

TEST(HttpMethodTest, NamesByNumber) {
    // Numbers 34 and -1 lie just outside the 34-entry table (0 to 33), so both expect an empty
    // name.
    const std::pair<int, const char*> cases[] = {
        {0, "DELETE"}, {1, "GET"}, {3, "POST"}, {24, "M-SEARCH"}, {28, "PATCH"}, {33, "SOURCE"}, {34, ""}, {-1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, http_method_to_str(static_cast<HttpMethod>(c.first))) << c.first;
    }
    EXPECT_EQ(34u, g_method2str_map.size());
}

TEST(HttpMethodTest, NumbersByNameIgnoreCase) {
    const std::pair<const char*, int> cases[] = {{"get", 1}, {"m-search", 24}, {"Patch", 28}, {"DELETE", 0}};
    for (const auto& c : cases) {
        // PUT is set before each call as a sentinel, so the test can see whether the call wrote to
        // m.
        HttpMethod m = HTTP_METHOD_PUT;
        EXPECT_TRUE(str_to_http_method(c.first, m)) << c.first;
        EXPECT_EQ(c.second, m) << c.first;
    }
    for (const char* bad : {"", "FETCH", "GETX"}) {
        HttpMethod m = HTTP_METHOD_PUT;
        EXPECT_FALSE(str_to_http_method(bad, m)) << bad;
        EXPECT_EQ(HTTP_METHOD_PUT, m);
    }
}

TEST(StatusCodeTest, TextsAndGaps) {
    EXPECT_EQ(62u, status_code_strings().size());
    EXPECT_EQ("200 OK", status_code(HTTP_STATUS_OK));
    EXPECT_EQ("unknown", status_code(static_cast<StatusCode>(0)));
    EXPECT_EQ("409 Conflict", status_code(static_cast<StatusCode>(409)));
    EXPECT_EQ("410 Gone", status_code(static_cast<StatusCode>(410)));
    EXPECT_EQ("418 I'm a teapot", status_code(static_cast<StatusCode>(418)));
    // Codes inside the table's range but with no entry, and codes past its end, all give an empty
    // string rather than "unknown".
    for (int code : {103, 299, 419, 420, 425, 430, 509, 1000}) {
        EXPECT_EQ("", status_code(static_cast<StatusCode>(code))) << code;
    }
}

}  // namespace
}  // namespace http
}  // namespace kel
