// The compact JSON text the JSON call sends and hands back: the same bytes
// as the JSON library's own compact dump, appended to the caller's string.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "rpc/json_call.h"

namespace {

TEST(CompactJsonText, SameBytesAsTheLibrarysCompactDump) {
    const std::string cases[] = {
        "{}",
        "[]",
        "null",
        "{ \"b\" : [1, -2, 3.50, 1e2, true, false, null], \"a\": {\"c\": \"x\\ty\"} }",
        "\"\\u00e9\\u4e2d\"",
        "[18446744073709551615, -9223372036854775808, 0.1]",
        "{\"long\": \"" + std::string(5000, 'z') + "\"}",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        const nlohmann::json value = nlohmann::json::parse(text);
        std::string out = "prefix:";
        kel::rpc::write_compact_json(value, out);
        EXPECT_EQ(out, "prefix:" +
                           value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    }
}

TEST(CompactJsonText, InvalidUtf8Throws) {
    const nlohmann::json value = {{"s", std::string("a\xff" "b")}};
    std::string out;
    EXPECT_THROW(kel::rpc::write_compact_json(value, out), nlohmann::json::type_error);
}

}  // namespace
