// The compact text taken straight from JSON text: the same bytes as the JSON
// library's parse followed by its compact dump, or no answer at all.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/compact/compact_text.h"

namespace {

using kel::util::json::append_compact_text;

// The library's way: parse, then the compact dump (non-ASCII as it is,
// strict UTF-8); false for a text the library refuses.
bool library_text(const std::string& text, std::string& out) {
    // A width of -1 gives the compact form, false leaves non-ASCII bytes as they are, and strict
    // makes invalid UTF-8 throw while dumping, so such a text counts as refused here too.
    try {
        out = nlohmann::json::parse(text).dump(-1, ' ', false,
                                               nlohmann::json::error_handler_t::strict);
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// An answer, when there is one, is the library's text; no answer leaves the
// output as it was.
void expect_same_as_library(const std::string& text) {
    // Cut to 120 characters so that the long cases do not flood the failure output.
    SCOPED_TRACE(text.substr(0, 120));
    std::string expected;
    const bool parsed = library_text(text, expected);
    // The prefix checks that an answer is appended and that no answer leaves the string unchanged.
    std::string out = "prefix:";
    if (append_compact_text(text, out)) {
        // Answering a text the library rejects is a hard failure, so the checks stop there.
        ASSERT_TRUE(parsed) << "answered a text the library refuses";
        EXPECT_EQ(out, "prefix:" + expected);
    } else {
        EXPECT_EQ(out, "prefix:");
    }
}

TEST(CompactText, PlainDocumentsGiveTheLibrarysText) {
    // nlohmann::json keeps object members in a std::map, so the expected text lists members sorted
    // by key; the unsorted cases, nested, long or with an empty key, check that the compact text
    // sorts them the same way.
    const std::string cases[] = {
        "{}",
        "[]",
        "\"\"",
        "null",
        "true",
        "false",
        "0",
        "-1",
        "123456789012345678",
        "-123456789012345678",
        " \t\r\n{ \"a\" : 1 , \"b\" : [ 1 , 2 ] } \n",
        "{\"text\": \"" + std::string(100000, 'f') + "\"}",
        "{\"text\":\"0123456789abcdef\",\"index\":0}",
        "{\"b\":1,\"a\":2,\"c\":{\"z\":[],\"y\":{}}}",
        "{\"z\":1,\"long\":\"" + std::string(5000, 'x') + "\",\"a\":[1,2],\"m\":{}}",
        "{\"c\":\"" + std::string(300, 'x') + "\",\"b\":\"" + std::string(200, 'y') +
            "\",\"a\":\"" + std::string(400, 'z') + "\"}",
        "{\"b\":{\"d\":\"" + std::string(100, 'd') + "\",\"c\":1},\"a\":0}",
        "{\"ab\":1,\"a\":2,\"\":3,\"B\":4}",
        "{\"\xc3\xa9\":1,\"z\":2,\"\xe4\xb8\xad\":3}",
        "[[[[[]]]],{},[{}]]",
        "\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\"",
        "\"\\u0000\\u0001\\u001f\\u001F\\u0008\\u0009\\u000a\\u000C\\u000d\"",
        "\"\\u0020\\u007f\\u0080\\u00e9\\u00E9\\u4e2d\\uFFFF\\ud83d\\ude00\\uD83D\\uDE00\"",
        "\"\\u0022\\u005c\\u005C\\u002f\"",
        "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \x7f\"",
        "[\"a\",\"b\",1,true,null,{\"k\":\"v\"}]",
        [] {
            // Builds a 1000-piece string with escapes in every hundredth piece and raw non-ASCII
            // bytes elsewhere, so escapes and raw bytes alternate over a long run.
            std::string text = "{\"t\":\"";
            for (int i = 0; i < 1000; ++i) {
                text += i % 100 == 0 ? "\\n\\u00e9" : "\xe4\xb8\xad\xc3\xa9\xf0\x9f\x98\x80" "ab";
            }
            return text + "\"}";
        }(),
        "{\"a\":{\"b\":{\"d\":1,\"c\":2},\"a\":0}}",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 120));
        std::string expected;
        ASSERT_TRUE(library_text(text, expected));
        std::string out = "prefix:";
        ASSERT_TRUE(append_compact_text(text, out));
        EXPECT_EQ(out, "prefix:" + expected);
    }
}

// Texts outside the plain subset get no answer (the caller asks the
// library), and neither do texts that are no JSON.
TEST(CompactText, OtherTextsGetNoAnswer) {
    // Beyond broken syntax, these are valid JSON outside the plain subset: fractions, exponents,
    // -0, 19-digit integers, duplicate keys, an escaped key, a leading byte-order mark and nesting
    // 65 deep.
    const std::string cases[] = {
        "",
        " ",
        "{",
        "}",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{a:1}",
        "[1 2]",
        "01",
        "-",
        "-0",
        "1.5",
        "1e3",
        "1E3",
        "-0.0",
        "1234567890123456789",
        "18446744073709551616",
        "tru",
        "truex",
        "nul",
        "NaN",
        "\"abc",
        "\"a\tb\"",
        "\"a\nb\"",
        std::string("\"a\0b\"", 5),
        std::string("{}\0", 3),
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\u12g4\"",
        "\"\\ud83d\"",
        "\"\\ud83d\\u0041\"",
        "\"\\ude00\"",
        "\"\xff\"",
        "\"\xc0\x80\"",
        "\"\xc3\"",
        "\"\xe0\x80\x80\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xf8\x88\x80\x80\x80\"",
        "\xef\xbb\xbf{}",
        "{\"a\":1,\"a\":2}",
        "{\"b\":1,\"a\":1,\"b\":3}",
        "{\"\\u0061\":1}",
        "{} {}",
        "[] x",
        "/* c */ {}",
        std::string(65, '[') + std::string(65, ']'),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 120));
        std::string out = "prefix:";
        EXPECT_FALSE(append_compact_text(text, out));
        EXPECT_EQ(out, "prefix:");
        // Each case is also checked against the library, because no answer is allowed even for a
        // text the library accepts.
        expect_same_as_library(text);
    }
}

TEST(CompactText, NestingUpToTheLimitIsAnswered) {
    // 64 levels are answered while 65 are not, as OtherTextsGetNoAnswer shows, so the limit sits
    // between the two.
    const std::string text = std::string(64, '[') + std::string(64, ']');
    std::string out;
    ASSERT_TRUE(append_compact_text(text, out));
    EXPECT_EQ(out, text);
}

// Every single byte value inside a string, raw and escaped.
TEST(CompactText, EveryByteInAStringMatchesTheLibrary) {
    for (int c = 0; c < 256; ++c) {
        expect_same_as_library(std::string("\"a") + static_cast<char>(c) + "b\"");
        char escaped[16];
        std::snprintf(escaped, sizeof(escaped), "\"\\u%04x\"", c);
        expect_same_as_library(escaped);
        std::snprintf(escaped, sizeof(escaped), "\"\\u%04X\"", c);
        expect_same_as_library(escaped);
        expect_same_as_library(std::string("\"\\") + static_cast<char>(c) + "\"");
    }
}

// Documents written in other forms (members in the order they came, pretty,
// ASCII-escaped), and
// those texts with bytes changed, dropped or repeated: either the library's
// text or no answer, never anything else.
TEST(CompactText, ChangedDocumentsMatchTheLibraryOrGetNoAnswer) {
    // A fixed seed, so every run builds the same documents and changes them the same way.
    std::mt19937 random(20261213);
    // Returns a value in [0, n) by taking the generator's output modulo n.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::vector<std::string> words = {"a", "b", "ab", "", "\xc3\xa9", "k\"q", "t\\u", "\n",
                                            "\xe4\xb8\xad\xf0\x9f\x98\x80", "\x01"};
    std::function<nlohmann::ordered_json(int)> make = [&](int depth) -> nlohmann::ordered_json {
        // Past depth 3 only cases 0 to 5 are drawn, all scalars, so the nesting stops growing.
        switch (depth > 3 ? pick(6) : pick(8)) {
        case 0:
            return nullptr;
        case 1:
            return pick(2) == 0;
        case 2:
            return static_cast<int64_t>(random()) - (1LL << 31);
        case 3:
            return words[pick(static_cast<int>(words.size()))];
        case 4:
            // Fractions and large unsigned numbers, so some documents fall outside the plain
            // subset and must get no answer.
            return pick(2) == 0 ? 1.5 : -0.25;
        case 5:
            return static_cast<uint64_t>(random()) * 1000003ULL * 4099ULL;
        case 6: {
            nlohmann::ordered_json array = nlohmann::ordered_json::array();
            for (int i = pick(4); i > 0; --i) {
                array.push_back(make(depth + 1));
            }
            return array;
        }
        default: {
            nlohmann::ordered_json object = nlohmann::ordered_json::object();
            for (int i = pick(5); i > 0; --i) {
                object[words[pick(static_cast<int>(words.size()))]] = make(depth + 1);
            }
            // Now and then one member much longer than the others.
            if (pick(4) == 0) {
                object[words[pick(static_cast<int>(words.size()))]] = std::string(
                    static_cast<size_t>(pick(100)), 'L');
            }
            return object;
        }
        }
    };
    const char noise[] = "{}[]\":,\\ u0aE.-\xc3\xa9\x80\xff\t";
    int answered = 0;
    for (int round = 0; round < 4000; ++round) {
        const nlohmann::ordered_json value = make(0);
        // The indent is -1, 0 or 1, giving compact, line-broken or indented text, and ASCII
        // escaping is on or off; ordered_json keeps members in insertion order, so they come
        // unsorted.
        std::string text = value.dump(pick(3) - 1, ' ', pick(2) == 0);
        expect_same_as_library(text);
        for (int change = 0; change < 3; ++change) {
            std::string changed = text;
            // A position in [0, size), or 0 for an empty text, where the only change possible is
            // an insertion.
            const size_t at =
                changed.empty() ? 0 : static_cast<size_t>(pick(static_cast<int>(changed.size())));
            switch (pick(3)) {
            case 0:
                if (!changed.empty()) {
                    // sizeof minus one leaves out the terminating NUL, so only the listed bytes
                    // are used.
                    changed[at] = noise[pick(sizeof(noise) - 1)];
                }
                break;
            case 1:
                if (!changed.empty()) {
                    changed.erase(at, 1);
                }
                break;
            default:
                // Repeats the byte at the position, or inserts a space into an empty text.
                changed.insert(at, 1, changed.empty() ? ' ' : changed[at]);
                break;
            }
            expect_same_as_library(changed);
        }
        std::string out;
        // Counts only the unchanged texts, so the share below measures the generated documents and
        // not the damaged ones.
        answered += append_compact_text(text, out) ? 1 : 0;
        // An ASSERT that fails inside the helper only ends that helper, so the loop checks for it
        // here and stops the rest of the rounds.
        if (HasFatalFailure()) {
            return;
        }
    }
    // The plain subset is a real share of these documents.
    EXPECT_GT(answered, 400);
}

}  // namespace
