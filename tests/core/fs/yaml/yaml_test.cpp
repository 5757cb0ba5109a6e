/*
 * Tests the Yaml node model, its reader and its writer. A local dump turns any tree into compact
 * JSON with keys in byte order, so trees can be compared as plain strings, both with hand-written
 * expectations and with what a python3-yaml peer script prints for the same file. The model tests
 * cover kind changes, index and key lookup, deep copies and iteration order. The reader tests pin
 * the supported shapes, the places where this reader departs from full YAML, and each error's
 * type, message and line. The writer tests pin the layout for each config, the nodes it leaves
 * out, the scalars that don't read back, and output that both readers must read back to the same
 * tree.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs/yaml/yaml.h"
#include "support/command.h"
#include "support/scratch.h"

namespace Yaml = kel::util::Yaml;
using Yaml::Node;

namespace {

// Compact JSON of a tree, keys in byte order: the form the python3-yaml peer prints.
void dump(const Node& node, std::string& out) {
    switch (node.Type()) {
    case Node::None:
        out += "null";
        break;
    case Node::Scalar: {
        out += '"';
        for (const unsigned char c : node.AsString()) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
        out += '"';
        break;
    }
    case Node::Sequence: {
        out += '[';
        bool first = true;
        // For a sequence each element is in .second; for a map .first holds the key string, and
        // map iteration comes in sorted key order, which gives the byte-ordered keys.
        for (auto it = node.Begin(); it != node.End(); it++) {
            if (!first) out += ',';
            first = false;
            dump((*it).second, out);
        }
        out += ']';
        break;
    }
    case Node::Map: {
        out += '{';
        bool first = true;
        for (auto it = node.Begin(); it != node.End(); it++) {
            if (!first) out += ',';
            first = false;
            // The key is wrapped in a scalar Node so it gets the same quoting and escaping as
            // values.
            Node key((*it).first);
            dump(key, out);
            out += ':';
            dump((*it).second, out);
        }
        out += '}';
        break;
    }
    }
}

std::string dump(const Node& node) {
    std::string out;
    dump(node, out);
    return out;
}

// A std::string argument is parsed as YAML text, while a const char* argument is taken as a file
// path, as the file tests below rely on.
Node parse(const std::string& text) {
    Node root;
    Yaml::Parse(root, text);
    return root;
}

// Runs the python3-yaml peer on a file; a missing peer fails the test.
std::string python_tree(const std::string& path) {
    // KEL_PEER_PYTHON and KEL_SOURCE_DIR come from the build; stderr is merged into the result, so
    // any error text from the peer shows up in the compared string.
    return kel_test::command_output(std::string(KEL_PEER_PYTHON) + " " + KEL_SOURCE_DIR +
                                    "/tests/core/fs/yaml/peers/yaml_tree.py '" + path + "' 2>&1");
}

// Sample covering full-line and trailing comments, double and single quoted values, a blank line,
// and a sequence of maps, one of whose entries has its dash alone on a line with the map below it.
const char kPasswordFile[] =
    "# passwords of the peers that require authentication\n"
    "protocol:\n"
    "  kel: \"s3cr3t pw\"\n"
    "  redis: abc123   # trailing comment\n"
    "\n"
    "node:\n"
    "  - endpoint: tcp://127.0.0.1:9000\n"
    "    password: p1\n"
    "  - endpoint: \"ssl://10.0.0.2:443\"\n"
    "    password: 'two words'\n"
    "  -\n"
    "    endpoint: uds:///tmp/kel.sock:0\n"
    "    password: x_y.z\n";

// Sample covering start and end markers, a four-space-indented sequence, a plain scalar carried
// onto the next line, literal and folded blocks, a quoted key containing a colon and a key with no
// value.
const char kEndpointList[] =
    "---\n"
    "ns_support:\n"
    "    - service_remark: primary name service\n"
    "      endpoint: tcp://127.0.0.1:7001|kel\n"
    "    - service_remark: backup\n"
    "      endpoint: tcp://127.0.0.1:7002\n"
    "remark: plain text\n"
    "  folded over two lines\n"
    "note: |\n"
    "  line one\n"
    "    indented\n"
    "  line two\n"
    "folded: >\n"
    "  a\n"
    "  b\n"
    "\"quoted:key\": v\n"
    "empty:\n"
    "last: 1\n"
    "...\n";

}  // namespace

// ---- document model -------------------------------------------------------------

TEST(YamlNode, KindsAndConversions) {
    // A default node is none: size 0 and an empty string as its text.
    Node node;
    EXPECT_TRUE(node.IsNone());
    EXPECT_EQ(node.Size(), 0u);
    EXPECT_EQ(node.AsString(), "");

    node = "text";
    EXPECT_TRUE(node.is_scalar());
    EXPECT_EQ(node.AsString(), "text");
    // A null C string still makes a scalar, whose text is empty.
    node = static_cast<const char*>(nullptr);
    EXPECT_TRUE(node.IsScalar());
    EXPECT_EQ(node.AsString(), "");

    node["k"] = "v";  // a scalar turns into a map holding k
    EXPECT_TRUE(node.is_map());
    EXPECT_EQ(node.Size(), 1u);
    EXPECT_EQ(node["k"].AsString(), "v");
    // Looking up a missing key on a non-const map returns a none node.
    EXPECT_TRUE(node["missing"].IsNone());
    EXPECT_EQ(node.Size(), 2u);  // a lookup creates the entry

    node.PushBack() = "x";  // a map turns into a sequence
    EXPECT_TRUE(node.is_sequence());
    // The map's two entries are dropped rather than carried over, so the new sequence holds only
    // "x".
    EXPECT_EQ(node.Size(), 1u);

    node.Clear();
    EXPECT_TRUE(node.IsNone());
    // Erasing by index or by key on a none node does nothing and leaves it none.
    node.Erase(0);
    node.Erase("k");
    EXPECT_TRUE(node.IsNone());
}

TEST(YamlNode, SequenceIndicesAndSharedNoneNode) {
    Node seq;
    seq.PushBack() = "a";
    seq.PushBack() = "b";
    seq.PushBack() = "c";

    // An index past the end does not grow the sequence; it returns the shared g_NoneNode, and the
    // size stays 3.
    Node& out_of_range = seq[5];
    EXPECT_EQ(&out_of_range, &Yaml::g_NoneNode);
    EXPECT_EQ(seq.Size(), 3u);
    // This write lands on the shared node, not on seq.
    out_of_range = "lost";
    EXPECT_TRUE(seq[7].IsNone());  // reset when handed out again

    // Erasing index 1 leaves the other indices as they were: index 1 now gives the shared none
    // node, "c" stays at 2, and the next PushBack goes to 3, after the highest index.
    seq.Erase(1);
    EXPECT_EQ(seq.Size(), 2u);
    EXPECT_EQ(&seq[1], &Yaml::g_NoneNode);
    EXPECT_EQ(seq[2].AsString(), "c");
    seq.PushBack() = "d";
    EXPECT_EQ(seq[3].AsString(), "d");

    // PushFront moves every entry up by one, so "a" goes from 0 to 1 and "c" from 2 to 3.
    seq.PushFront() = "first";
    EXPECT_EQ(seq[0].AsString(), "first");
    EXPECT_EQ(seq[1].AsString(), "a");
    EXPECT_EQ(seq[3].AsString(), "c");

    // Insert(1) moves entries at 1 and above up by one; dump lists them in index order.
    seq.Insert(1) = "inserted";
    EXPECT_EQ(dump(seq), R"(["first","inserted","a","c","d"])");

    Node empty;
    // Inserting at 4 into an empty node puts the value at index 0.
    empty.Insert(4) = "only";
    EXPECT_EQ(empty[0].AsString(), "only");
}

TEST(YamlNode, DeepCopyAndAssignment) {
    Node src = parse("a:\n  - x\n  - k: v\nb: 1\n");
    // The copy is deep, so changing it leaves src as it was.
    Node copy(src);
    EXPECT_EQ(dump(copy), dump(src));
    copy["a"][0] = "changed";
    EXPECT_EQ(src["a"][0].AsString(), "x");

    Node target = parse("old: value\n");
    // Assignment replaces the old content; the old key is gone, since the two dumps match.
    target = src;
    EXPECT_EQ(dump(target), dump(src));

    Node empty_map;
    // Looking up and then erasing the only key gives an empty map.
    empty_map["k"];
    empty_map.Erase("k");
    ASSERT_TRUE(empty_map.IsMap());
    Node copied(empty_map);
    EXPECT_TRUE(copied.IsNone());  // an empty map copies as none
}

TEST(YamlNode, Iteration) {
    // Keys written b, a, c come back from iteration as a, b, c.
    Node map = parse("b: 2\na: 1\nc: 3\n");
    std::string keys;
    for (auto it = map.begin(); it != map.end(); it++) {
        keys += (*it).first + "=" + (*it).second.AsString() + ";";
    }
    EXPECT_EQ(keys, "a=1;b=2;c=3;");

    auto last = map.End();
    // Stepping back from End() reaches the last key.
    last--;
    EXPECT_EQ((*last).first, "c");

    const Node& cmap = map;
    auto cit = cmap.Begin();
    // A copied iterator moves on its own; advancing it leaves cit on "a".
    auto copy = cit;
    copy++;
    EXPECT_EQ((*copy).first, "b");
    EXPECT_EQ((*cit).first, "a");

    std::string pairs;
    for (const auto& entry : map) {  // range-based for over a map
        pairs += entry.first + entry.second.AsString();
    }
    EXPECT_EQ(pairs, "a1b2c3");

    Node seq = parse("- x\n- y\n");
    // Sequence entries have an empty key.
    for (auto it = seq.Begin(); it != seq.End(); it++) {
        EXPECT_EQ((*it).first, "");
    }

    Node scalar("s");
    EXPECT_FALSE(scalar.Begin() == scalar.End());  // kind 0 never compares equal
    // Dereferencing a scalar's Begin() gives a none node as its value.
    EXPECT_TRUE((*scalar.Begin()).second.IsNone());
}

// ---- reader ---------------------------------------------------------------------

TEST(YamlParse, SupportedShapesMatchPythonYaml) {
    // Each sample goes to a scratch file and is read through the file-path overload; our tree must
    // equal the tree the python peer prints.
    kel_test::Scratch dir;
    for (const char* text : {kPasswordFile, kEndpointList}) {
        const std::string path = dir.write("doc.yaml", text);
        Node root;
        Yaml::Parse(root, path.c_str());
        EXPECT_EQ(dump(root), python_tree(path)) << text;
    }
}

TEST(YamlParse, PasswordFileTree) {
    // Quotes are stripped, the trailing comment is dropped, and the entry whose dash stands alone
    // becomes the third element.
    Node root = parse(kPasswordFile);
    EXPECT_EQ(root["protocol"]["kel"].AsString(), "s3cr3t pw");
    EXPECT_EQ(root["protocol"]["redis"].AsString(), "abc123");
    ASSERT_TRUE(root["node"].is_sequence());
    EXPECT_EQ(root["node"].Size(), 3u);
    EXPECT_EQ(root["node"][1]["endpoint"].AsString(), "ssl://10.0.0.2:443");
    EXPECT_EQ(root["node"][2]["endpoint"].AsString(), "uds:///tmp/kel.sock:0");
}

TEST(YamlParse, Cases) {
    struct Case {
        const char* name;
        const char* text;
        const char* tree;
    };
    // Each case's tree is in dump's JSON form. Together they pin where this reader differs from
    // full YAML: flow syntax stays plain text, "a:b" with no space still makes a map, an escaped
    // quote is kept with its backslash, repeated keys merge or append, and a block header with
    // nothing under it reads as null.
    const Case cases[] = {
        {"empty value, nothing deeper", "a:\nb: 1\n", R"({"a":"","b":"1"})"},
        {"empty nested value", "x:\n      b:\n      c: 1\n", R"({"x":{"b":"","c":"1"}})"},
        {"flow style stays text", "a: [1, 2]\n", R"({"a":"[1, 2]"})"},
        {"colon makes a map", "- 10:30\n", R"([{"10":"30"}])"},
        {"value keeps later colons", "url: http://h:80/p\n", R"({"url":"http://h:80/p"})"},
        {"no space after colon", "a:b\n", R"({"a":"b"})"},
        {"hash in double quotes", "a: \"x # y\"\n", R"({"a":"x # y"})"},
        {"escaped quote kept", "a: \"x\\\"y\"\n", R"({"a":"x\\\"y"})"},
        {"two single quotes", "a: ''\n", R"({"a":""})"},
        {"two double quotes", "a: \"\"\n", R"({"a":""})"},
        {"escaped key", "\"a\\\"b\": 1\n", R"({"a\"b":"1"})"},
        {"backslash in key", "a\\\\b: 1\n", R"({"a\\b":"1"})"},
        {"end marker", "a: 1\n...\nb: 2\n", R"({"a":"1"})"},
        {"literal block", "k: |\n  a\n  b\n", R"({"k":"a\nb\n"})"},
        {"literal strip", "k: |-\n  a\n  b\n", R"({"k":"a\nb"})"},
        {"literal indented line", "k: |\n  a\n    b\n", R"({"k":"a\n  b\n"})"},
        {"folded block", "k: >\n  a\n  b\n", R"({"k":"a b\n"})"},
        {"folded blank line", "k: >\n  a\n\n  b\n", R"({"k":"a\nb\n"})"},
        {"folded indented line", "k: >\n  a\n    c\n  b\n", R"({"k":"a\n  c b\n"})"},
        {"block header without content", "k: |\nj: 1\n", R"({"j":"1","k":null})"},
        {"plain scalar over lines", "k: a\n  b\n  c\n", R"({"k":"a b c"})"},
        {"compact nested entry", "- - a\n", R"(["- a"])"},
        {"repeated key, later wins", "a: 1\na: 2\n", R"({"a":"2"})"},
        {"repeated key merges maps", "a:\n  x: 1\na:\n  y: 2\n", R"({"a":{"x":"1","y":"2"}})"},
        {"repeated key appends", "a:\n  - 1\na:\n  - 2\n", R"({"a":["1","2"]})"},
        {"only comments", "# one\n\n   # two\n", "null"},
        {"lines before start marker", "junk: 1\n---\na: 1\n", R"({"a":"1"})"},
        {"comment cuts forbidden bytes", "a: 1 # caf\xc3\xa9 ~\n", R"({"a":"1"})"},
        {"crlf line ends", "a: 1\r\nb: 2\r\n", R"({"a":"1","b":"2"})"},
        {"top-level scalar", "hello\n", R"("hello")"},
        {"sequence of maps", "- a: 1\n  b: 2\n- c: 3\n", R"([{"a":"1","b":"2"},{"c":"3"}])"},
        {"dash alone with block", "-\n  a: 1\n", R"([{"a":"1"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node root;
        // The explicit std::string makes Parse read the case text itself instead of taking it as a
        // file path.
        ASSERT_NO_THROW(Yaml::Parse(root, std::string(c.text))) << c.name;
        EXPECT_EQ(dump(root), c.tree);
    }
}

TEST(YamlParse, SecondStartMarkerEndsDocument) {
    // The first Parse stops at the second start marker and leaves the stream there, so the next
    // call reads the second document.
    std::stringstream stream("---\na: 1\n---\nb: 2\n");
    Node first, second;
    Yaml::Parse(first, stream);
    EXPECT_EQ(dump(first), R"({"a":"1"})");
    Yaml::Parse(second, stream);
    EXPECT_EQ(dump(second), R"({"b":"2"})");
}

TEST(YamlParse, BufferFormMatchesStringForm) {
    const std::string text = "a: 1\n";
    Node root;
    // The pointer-and-length overload must give the same tree as the string overload.
    Yaml::Parse(root, text.data(), text.size());
    EXPECT_EQ(dump(root), R"({"a":"1"})");
}

TEST(YamlParse, PositionedErrors) {
    struct Case {
        const char* text;
        Yaml::Exception::eType type;
        const char* what;
        const char* reason;
        size_t line;
    };
    using E = Yaml::Exception;
    // Messages take one of two forms: the reason followed by a line and column, or the reason
    // followed by the line and its text. For "a: b~c" the '~' is the fifth character, which gives
    // column 5; in the second case the first byte at or above 0x80 comes after six characters,
    // which gives column 7.
    const Case cases[] = {
        {"a: b~c\n", E::Parsing, "Invalid character found. Line 1 column 5",
         "Invalid character found.", 1},
        {"a: caf\xc3\xa9\n", E::Parsing, "Invalid character found. Line 1 column 7",
         "Invalid character found.", 1},
        {"a:\n  : x\n", E::Parsing, "Missing key. Line 2: : x", "Missing key.", 2},
        {"\"a\" \"b\": c\n", E::Parsing, "Incorrect key. Line 1: \"a\" \"b\": c", "Incorrect key.",
         1},
        {"x\"a\": c\n", E::Parsing, "Incorrect key. Line 1: x\"a\": c", "Incorrect key.", 1},
        {"a:\n \tb: c\n", E::Parsing, "Tab found in offset. Line 2 column 1",
         "Tab found in offset.", 2},
        {"key: - a\n", E::Parsing,
         "Sequence entries are not allowed in this context. Line 1 column 6: key: - a",
         "Sequence entries are not allowed in this context.", 1},
        {"a:\n  -\n", E::Parsing, "Unexpected document end. Line 2: -",
         "Unexpected document end.", 2},
        {"  abc\nk: v\n", E::Internal, "Unexpected document end. Line 1: abc",
         "Unexpected document end.", 1},
        {"- a\nb: c\n", E::Internal, "Different entry is not allowed in this context. Line 2: b",
         "Different entry is not allowed in this context.", 2},
        {"key:\n- a\n", E::Internal, "Different entry is not allowed in this context. Line 2: ",
         "Different entry is not allowed in this context.", 2},
        {"a:\n    b: 1\n  c: 2\n", E::Parsing, "Incorrect offset. Line 3: c", "Incorrect offset.",
         3},
        {"|\nx\n", E::Parsing, "Incorrect offset. Line 2: x", "Incorrect offset.", 2},
        {"a: |+\n  x\n", E::Parsing, "Invalid block scalar. Line 1: |+", "Invalid block scalar.",
         1},
        {"a: 'abc\n", E::Parsing, "Invalid quote. Line 1: 'abc", "Invalid quote.", 1},
        {"a: it's\n", E::Parsing, "Invalid quote. Line 1: it's", "Invalid quote.", 1},
        {"a: \"x\"y\n", E::Parsing, "Invalid quote. Line 1: \"x\"y", "Invalid quote.", 1},
        {"a: \"\n", E::Parsing, "Invalid quote. Line 1: \"", "Invalid quote.", 1},
        {"a: 'x # y'\n", E::Parsing, "Invalid quote. Line 1: 'x ", "Invalid quote.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Node root;
        // The root is given a value first, so the check at the end shows that a failed parse
        // resets it to none.
        root = "previous";
        try {
            Yaml::Parse(root, std::string(c.text));
            ADD_FAILURE() << "no exception";
        } catch (const Yaml::Exception& e) {
            EXPECT_STREQ(e.what(), c.what);
            EXPECT_STREQ(e.Message(), c.what);
            EXPECT_EQ(e.Type(), c.type);
            EXPECT_EQ(e.Reason(), c.reason);
            EXPECT_EQ(e.Line(), c.line);
        }
        EXPECT_TRUE(root.IsNone());  // a failed parse leaves a none root
    }
}

TEST(YamlParse, ErrorClassesMatchKinds) {
    Node root;
    // Each error kind is thrown as its own subclass, and all of them can be caught as
    // Yaml::Exception.
    EXPECT_THROW(Yaml::Parse(root, std::string("a: 'x\n")), Yaml::ParsingException);
    EXPECT_THROW(Yaml::Parse(root, std::string("- a\nb: c\n")), Yaml::InternalException);
    // A string literal is a const char*, so this is a file path; failing to open it throws.
    EXPECT_THROW(Yaml::Parse(root, "/nonexistent/kel.yaml"), Yaml::Exception);
}

TEST(YamlParse, UnreadableFile) {
    // The root is given a value so the final check can show that a failure to open the file leaves
    // it unchanged.
    Node root("kept");
    try {
        Yaml::Parse(root, static_cast<const char*>("/nonexistent/dir/kel.yaml"));
        FAIL() << "no exception";
    } catch (const Yaml::OperationException& e) {
        EXPECT_STREQ(e.what(), "Cannot open file.");
        EXPECT_EQ(e.Type(), Yaml::Exception::Operation);
    }
    EXPECT_EQ(root.AsString(), "kept");  // untouched before the file opened
}

// ---- writer ---------------------------------------------------------------------

namespace {

std::string serialize(const Node& root, const Yaml::SerializeConfig& config) {
    std::string text;
    Yaml::Serialize(root, text, config);
    return text;
}

// Indentation 2, with fold width 0 and both flags off.
Yaml::SerializeConfig plain_config() { return Yaml::SerializeConfig(2, 0, false, false); }

}  // namespace

TEST(YamlSerialize, DocumentLayout) {
    Node root;
    root["a"] = "1";
    root["b"].PushBack() = "x";
    Node& map = root["b"].PushBack();
    map["c"] = "2";
    map["d"] = "3";
    // With plain_config, keys come out sorted, a key holding a block is written as "key: " with a
    // trailing space, and the block is indented two spaces below it.
    EXPECT_EQ(serialize(root, plain_config()), "a: 1\nb: \n  - x\n  - c: 2\n    d: 3\n");

    // With both flags on and indentation 4, each scalar value moves to its own line under its key,
    // and a map inside a sequence starts on the line after its dash.
    EXPECT_EQ(serialize(root, Yaml::SerializeConfig(4, 0, true, true)),
              "a: \n    1\nb: \n    - x\n    - \n      c: \n          2\n      d: \n          3\n");
}

TEST(YamlSerialize, Scalars) {
    struct Case {
        const char* value;
        size_t fold;
        const char* text;
    };
    // The cases pin how scalars are written: text containing a colon or a dash is double quoted,
    // inner quotes are not escaped, an empty value leaves "k: ", multi-line text uses a |- block
    // when it has no final newline and a | block when it has one, and "one\n" is written plain
    // followed by a blank line. With fold 5, the three-word value becomes a >- block split into
    // two lines.
    const Case cases[] = {
        {"plain", 0, "k: plain\n"},
        {"tcp://1.2.3.4:80", 0, "k: \"tcp://1.2.3.4:80\"\n"},
        {"a-b", 0, "k: \"a-b\"\n"},
        {"say \"hi\"", 0, "k: \"say \"hi\"\"\n"},
        {"", 0, "k: \n"},
        {"a\nb", 0, "k: |-\n  a\n  b\n"},
        {"a\nb\n", 0, "k: |\n  a\n  b\n"},
        {"one\n", 0, "k: one\n\n"},
        {"aaaa bbbb cccc", 5, "k: >-\n  aaaa bbbb\n  cccc\n"},
        {"aaaaaaaaaa", 5, "k: aaaaaaaaaa\n"},
        {"aaaa bbbb", 6, "k: aaaa bbbb\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Node root;
        root["k"] = c.value;
        EXPECT_EQ(serialize(root, Yaml::SerializeConfig(2, c.fold, false, false)), c.text);
    }
}

TEST(YamlSerialize, NoneAndEmptyContainersAreLeftOut) {
    Node root;
    root["a"] = "1";
    root["none"];
    root["seq"].PushBack();
    root["seq"].PushBack() = "x";
    root["empty"]["k"];
    root["empty"].Erase("k");
    root["quoted\"key"] = "v";
    const std::string text = serialize(root, plain_config());
    // The none value and the none sequence element are left out, the empty map is written as a
    // bare key, and the key containing a quote is quoted with the quote escaped.
    EXPECT_EQ(text, "a: 1\nempty: \n\"quoted\\\"key\": v\nseq: \n  - x\n");

    Node back;
    Yaml::Parse(back, text);
    EXPECT_EQ(back["empty"].AsString(), "");  // an empty map reads back as an empty scalar
    EXPECT_EQ(back["quoted\"key"].AsString(), "v");
}

TEST(YamlSerialize, NestedSequences) {
    Node root;
    Node& inner = root.PushBack();
    inner.PushBack() = "a";
    inner.PushBack() = "b";
    // An inner sequence starts after a bare "- " and its items are indented two spaces deeper.
    EXPECT_EQ(serialize(root, plain_config()), "- \n  - a\n  - b\n");
}

TEST(YamlSerialize, IndentBelowTwoWritesNothing) {
    kel_test::Scratch dir;
    Node root("x");
    // Indentation 1 is refused before anything is written, for each of the three output forms.
    const Yaml::SerializeConfig bad(1, 0, false, false);

    std::string text = "untouched";
    EXPECT_THROW(Yaml::Serialize(root, text, bad), Yaml::OperationException);
    EXPECT_EQ(text, "untouched");

    std::stringstream stream;
    EXPECT_THROW(Yaml::Serialize(root, stream, bad), Yaml::OperationException);
    EXPECT_EQ(stream.str(), "");

    const std::string path = dir.path("never.yaml");
    try {
        Yaml::Serialize(root, path.c_str(), bad);
        FAIL() << "no exception";
    } catch (const Yaml::OperationException& e) {
        EXPECT_STREQ(e.what(), "Space indentation is less than 2.");
    }
    // No file is created for the refused write.
    EXPECT_FALSE(std::ifstream(path).good());
}

TEST(YamlSerialize, UnwritableFile) {
    Node root("x");
    try {
        // The literal is a file path; its missing directory makes the open fail.
        Yaml::Serialize(root, "/nonexistent/dir/out.yaml", plain_config());
        FAIL() << "no exception";
    } catch (const Yaml::OperationException& e) {
        EXPECT_STREQ(e.what(), "Cannot open file.");
    }
}

TEST(YamlSerialize, KnownNonRoundTrips) {
    Node quoted;
    quoted["k"] = "say \"hi\"";
    Node back;
    // The value's inner quotes are written unescaped, and the reader rejects the result.
    EXPECT_THROW(Yaml::Parse(back, serialize(quoted, plain_config())), Yaml::ParsingException);

    Node top("a\nb");
    // A multi-line scalar at the top level is written in a form the reader rejects.
    EXPECT_THROW(Yaml::Parse(back, serialize(top, plain_config())), Yaml::ParsingException);
}

TEST(YamlSerialize, OutputReadBackByBothReaders) {
    Node root;
    Yaml::Parse(root, std::string(kPasswordFile));
    // The added values need a literal block, folding (in the second config), quoting for the colon
    // and comma, and a nested sequence.
    root["notes"]["multi"] = "first line\nsecond line\n";
    root["notes"]["long"] = "a value long enough to be folded over several lines";
    root["notes"]["special"] = "a: b, c";
    root["list"].PushBack().PushBack() = "nested";

    kel_test::Scratch dir;
    // Under each config, both this reader and the python peer must read the written file back into
    // the original tree; each pass overwrites the same file.
    for (const auto& config : {Yaml::SerializeConfig(2, 0, false, false),
                               Yaml::SerializeConfig(4, 16, true, true)}) {
        const std::string path = dir.path("out.yaml");
        Yaml::Serialize(root, path.c_str(), config);
        Node back;
        Yaml::Parse(back, path.c_str());
        EXPECT_EQ(dump(back), dump(root));
        EXPECT_EQ(python_tree(path), dump(root));
    }
}
