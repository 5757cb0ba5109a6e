/*
 * Checks UUID text forms, parsing and the libuuid helpers by running Python's uuid module as a
 * peer. Ids are written out as text on Python's standard input, and Python answers one line of
 * space-separated fields per id, which the tests split with string streams. hex_of turns the 16
 * raw bytes into the lower-case hex that Python's bytes.hex() prints. The remaining tests cover
 * parsing edge cases, the exception message and location, swap, and unhex.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "core/exception/exception.h"
#include "support/command.h"

using kel::util::UUID;

namespace {

// Runs python3 with `script`, feeding `input` on standard input; returns the
// output lines. A missing or failing peer fails the test.
std::vector<std::string> python_lines(const std::string& script, const std::string& input) {
    // The script goes inside shell double quotes, so the scripts use only single quotes.
    const std::string out =
        kel_test::command_output(std::string(KEL_PEER_PYTHON) + " -c \"" + script + "\"", input);
    std::vector<std::string> lines;
    std::istringstream stream(out);
    // getline drops each newline, and a trailing newline yields no empty last line.
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Reads exactly 16 bytes, high nibble first.
std::string hex_of(const uint8_t* data) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 15]);
    }
    return out;
}

std::string lower(std::string s) {
    // Converted to unsigned char first, because passing a negative char to tolower is undefined.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TEST(Uuid, TextFormsMatchPython) {
    // Each line: our text; Python answers with its own text, the bytes and the version.
    std::vector<UUID> ids;
    std::string input;
    // The first four ids are random and the last four are time-based, which is why the check below
    // expects version 4 for i < 4 and 1 after.
    for (int i = 0; i < 4; ++i) ids.push_back(UUID::random());
    for (int i = 0; i < 4; ++i) ids.push_back(UUID::sequential());
    for (const UUID& id : ids) input += id.string() + "\n";

    const auto lines = python_lines(
        "import sys,uuid\n"
        "for t in sys.stdin.read().split():\n"
        "    u=uuid.UUID(t); print(str(u), u.bytes.hex(), u.version)",
        input);
    // One output line per id; a mismatch stops the test before any index goes out of range.
    ASSERT_EQ(ids.size(), lines.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        std::istringstream fields(lines[i]);
        std::string text, hex;
        int version = 0;
        fields >> text >> hex >> version;
        EXPECT_EQ(text, ids[i].string());
        EXPECT_EQ(hex, hex_of(ids[i].data()));
        EXPECT_EQ(i < 4 ? 4 : 1, version) << text;
    }
}

TEST(Uuid, ParsesEveryFormPythonWrites) {
    const auto lines = python_lines(
        "import uuid\n"
        "for i in range(5):\n"
        "    u=uuid.uuid4(); print(u.bytes.hex(), str(u), str(u).upper(), '{'+str(u)+'}', u.hex)",
        "");
    ASSERT_EQ(5u, lines.size());
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string hex, plain, upper, braces, bare;
        fields >> hex >> plain >> upper >> braces >> bare;
        // All four spellings, including braces, upper case and the bare 32-digit form, must parse
        // to the same bytes and print as the plain lower-case text.
        for (const std::string& form : {plain, upper, braces, bare}) {
            const UUID id(form);
            EXPECT_EQ(hex, hex_of(id.data())) << form;
            EXPECT_EQ(plain, id.string()) << form;
        }
    }
}

TEST(Uuid, LibraryTextFormsMatchPython) {
    unsigned char raw[16];
    std::string text;
    EXPECT_EQ(36u, kel::util::create_uuid(raw, &text));
    // Called without `out`, this returns 0 but still overwrites raw with a new UUID, so `text`
    // belongs to the first UUID and `again` to the second.
    EXPECT_EQ(0u, kel::util::create_uuid(raw));
    std::string again;
    EXPECT_EQ(36u, kel::util::uuid_to_string(raw, again));
    const std::string generated = kel::util::generate_uuid_string();
    ASSERT_EQ(36u, generated.size());

    const auto lines = python_lines(
        "import sys,uuid\n"
        "h,t,g=sys.stdin.read().split()\n"
        "print(str(uuid.UUID(bytes=bytes.fromhex(h))))\n"
        "print(str(uuid.UUID(t)))\n"
        "print(uuid.UUID(g).version)",
        hex_of(raw) + " " + text + " " + generated);
    ASSERT_EQ(3u, lines.size());
    // Both sides are compared in lower case, because Python prints lower-case hex.
    EXPECT_EQ(lines[0], lower(again));
    EXPECT_EQ(lines[1], lower(text));
    // The generated string is expected to parse as a version 4 UUID.
    EXPECT_EQ("4", lines[2]);
}

TEST(Uuid, ParsingEdgeCases) {
    const UUID nil("");
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", nil.string());
    EXPECT_EQ(UUID(), nil);

    // More than 32 digits: the first 32 count, whatever follows is not examined.
    const UUID id("00112233-4455-6677-8899-aabbccddeeff" "zz!! more");
    EXPECT_EQ("00112233-4455-6677-8899-aabbccddeeff", id.string());
    // Dashes and braces anywhere, even inside a byte.
    EXPECT_EQ(id, UUID("{0-0112233445566778899aabbccddeef-f}"));
    // A short text: missing bytes are 0 and a dangling digit is ignored.
    EXPECT_EQ("abcd0000-0000-0000-0000-000000000000", UUID("abcd5").string());

    // The space becomes the high digit of a pair and fails unhex together with the following '2'.
    const std::string bad = "0011 2233-4455-6677-8899-aabbccddeeff";
    try {
        UUID parsed(bad);
        ADD_FAILURE() << "no exception";
    } catch (const kel::util::ArgumentException& e) {
        EXPECT_EQ("Invalid UUID string: " + bad, e.message());
        // The thrown exception carries a non-empty location, and its what() text contains the
        // message.
        EXPECT_FALSE(e.location().empty());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Invalid UUID string: " + bad));
    }
    // 'g' is the high digit of the only pair, so the pair is rejected.
    EXPECT_THROW(UUID("g0"), kel::util::ArgumentException);
}

TEST(Uuid, SwapAndUnhex) {
    UUID a = UUID::random();
    UUID b = UUID::random();
    const UUID a0 = a;
    const UUID b0 = b;
    a.swap(b);
    EXPECT_EQ(b0, a);
    EXPECT_EQ(a0, b);
    // The free swap exchanges the values back, restoring a's original value.
    kel::util::swap(a, b);
    EXPECT_EQ(a0, a);

    using kel::util::Internals::unhex;
    EXPECT_EQ(0, unhex('0'));
    EXPECT_EQ(9, unhex('9'));
    EXPECT_EQ(10, unhex('a'));
    EXPECT_EQ(15, unhex('F'));
    // 255 is the marker for anything that is not a hex digit.
    EXPECT_EQ(255, unhex('g'));
    EXPECT_EQ(255, unhex(' '));
}
