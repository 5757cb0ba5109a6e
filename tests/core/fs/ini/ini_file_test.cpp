/*
 * Tests IniFile, which loads INI text into sections of key/value items with attached comments,
 * answers typed lookups with defaults, edits entries and saves them back. During load, comment
 * lines gather until the next entry or header, and an inline comment splits off at a comment flag.
 * Lines starting with '[' open sections, and other lines split at the first '='. Problems are
 * printed to standard error; some make load return -1 while keeping what came before. Lookups fall
 * back to the given default when the section or key is missing.
 */
#include "core/fs/ini/ini_file.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using kel::util::ini::IniFile;
using kel::util::ini::IniSection;

namespace {

// A private temporary directory per test with helpers to write and read files.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty name means no directory was made, and the test stops there.
        m_dir = kel_test::make_temp_dir("kel_ini_");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(0, std::system(command.c_str()));
    }

    // Binary mode lets CR bytes and embedded NULs reach the file unchanged.
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = m_dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out << content;
        return path;
    }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Loads `content`, capturing what load writes to standard error.
    int load(IniFile& ini, const std::string& content, std::string* complaints = nullptr) {
        const std::string path = write("test.ini", content);
        ::testing::internal::CaptureStderr();
        // Standard error is captured around load alone, so the complaints hold only what parsing
        // printed.
        const int rc = ini.load(path);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (complaints != nullptr) *complaints = err;
        return rc;
    }

    std::string m_dir;
};

}  // namespace

TEST_F(IniFileTest, ConfigurationLookups) {
    IniFile ini;
    ASSERT_EQ(0, load(ini,
                      "global=1\n"
                      "[rpc]\n"
                      "name=test_server\n"
                      "io_threads=8\n"
                      "timeout=\n"
                      "ratio=0.25\n"
                      "neg=-3x\n"
                      "[bus]\n"
                      "enable=0\n"));
    EXPECT_EQ("test_server", ini.get_string_value("rpc", "name", "dflt"));
    EXPECT_EQ("dflt", ini.get_string_value("rpc", "missing", "dflt"));
    EXPECT_EQ("dflt", ini.get_string_value("nosuch", "name", "dflt"));
    // An empty value still counts as present for the string lookup, while the int and double
    // lookups fall back to their defaults on it.
    EXPECT_EQ("", ini.get_string_value("rpc", "timeout", "dflt"));
    EXPECT_EQ(8, ini.get_int_value("rpc", "io_threads", 1));
    EXPECT_EQ(5, ini.get_int_value("rpc", "timeout", 5));
    EXPECT_EQ(5, ini.get_int_value("rpc", "missing", 5));
    EXPECT_EQ(0, ini.get_int_value("rpc", "name", 5));  // atoi of a word
    // The number ends at the first non-digit, so "-3x" gives -3.
    EXPECT_EQ(-3, ini.get_int_value("rpc", "neg", 5));
    EXPECT_DOUBLE_EQ(0.25, ini.get_double_value("rpc", "ratio", 1.0));
    EXPECT_DOUBLE_EQ(1.5, ini.get_double_value("rpc", "timeout", 1.5));
    // Keys before any header belong to the section named by the empty string.
    EXPECT_EQ(1, ini.get_int_value("", "global", 0));
    EXPECT_TRUE(ini.has_section(""));
    EXPECT_TRUE(ini.has_section("bus"));
    EXPECT_TRUE(ini.has_key("bus", "enable"));
    EXPECT_FALSE(ini.has_key("bus", "name"));
    EXPECT_NE(nullptr, ini.get_section("rpc"));
    EXPECT_EQ(nullptr, ini.get_section("nosuch"));
    EXPECT_EQ(m_dir + "/test.ini", ini.get_file_name());
}

TEST_F(IniFileTest, SpacesAroundSeparatorAreKept) {
    IniFile ini;
    ASSERT_EQ(0, load(ini, "[s]\nport = 8080\n=value\n"));
    // Spaces around '=' are kept, so the key is "port " and the value " 8080"; "port" misses,
    // while the int lookup skips the leading space.
    EXPECT_EQ(7, ini.get_int_value("s", "port", 7));
    EXPECT_EQ(8080, ini.get_int_value("s", "port ", 7));
    EXPECT_EQ(" 8080", ini.get_string_value("s", "port ", ""));
    // A line that starts with '=' gives an empty key.
    EXPECT_EQ("value", ini.get_string_value("s", "", "x"));
}

TEST_F(IniFileTest, CommentsTravelWithEntries) {
    IniFile ini;
    ASSERT_EQ(0, load(ini,
                      "#c1\n"
                      "#c2\n"
                      "a=1 ;x\n"
                      "path=/a#b\n"
                      "#head\n"
                      "[s] # c\n"
                      "[ t ]\n"
                      "k=v\n"
                      "# trailing comment is dropped\n"));
    std::string value, comment;
    ASSERT_EQ(0, ini.get_value("", "a", value, comment));
    EXPECT_EQ("1", value);
    // Comment lines above an entry are joined with newlines, and the inline comment is appended
    // directly; the space before ';' is dropped from the value.
    EXPECT_EQ("#c1\n#c2;x", comment);
    ASSERT_EQ(0, ini.get_value("", "path", value, comment));
    // Any comment flag splits the value, even inside a path.
    EXPECT_EQ("/a", value);
    EXPECT_EQ("#b", comment);
    ASSERT_EQ(0, ini.get_section_comment("s", comment));
    // A header's comment is the lines above it followed by its inline comment, with no separator.
    EXPECT_EQ("#head# c", comment);
    // Spaces inside the brackets stay part of the section name.
    EXPECT_TRUE(ini.has_section(" t "));
    EXPECT_EQ(-1, ini.get_section_comment("nosuch", comment));
    // A failed lookup clears the comment out-parameter.
    EXPECT_EQ("", comment);
    EXPECT_EQ(-1, ini.get_value("", "missing", value));
}

TEST_F(IniFileTest, CrlfLoadsLikeLf) {
    IniFile lf;
    IniFile crlf;
    // CR LF endings must give the same values and comments as LF, so the CR never reaches the
    // parsed text.
    ASSERT_EQ(0, load(lf, "[a]\nx=1\n#c\ny=2\n"));
    ASSERT_EQ(0, load(crlf, "[a]\r\nx=1\r\n#c\r\ny=2\r\n"));
    std::string v1, c1, v2, c2;
    for (const char* key : {"x", "y"}) {
        ASSERT_EQ(0, lf.get_value("a", key, v1, c1));
        ASSERT_EQ(0, crlf.get_value("a", key, v2, c2));
        EXPECT_EQ(v1, v2);
        EXPECT_EQ(c1, c2);
    }
}

TEST_F(IniFileTest, RepeatedKeys) {
    IniFile ini;
    ASSERT_EQ(0, load(ini, "[s]\n#one\nk=1\nk=2\n#three\nk=3\nz=9\nz=8\n"));
    // Single-value lookups return the first of the repeated keys.
    EXPECT_EQ("1", ini.get_string_value("s", "k", ""));
    std::vector<std::string> values, comments;
    EXPECT_EQ(0, ini.get_values("s", "k", values, comments));
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), values);
    // Each occurrence keeps its own comment; the second has none.
    EXPECT_EQ((std::vector<std::string>{"#one", "", "#three"}), comments);
    EXPECT_EQ(-1, ini.get_values("s", "none", values));
    EXPECT_TRUE(values.empty());

    std::map<std::string, std::string> pairs;
    EXPECT_EQ(0, ini.get_values("s", pairs));
    // The map form keeps the first value of each key.
    EXPECT_EQ((std::map<std::string, std::string>{{"k", "1"}, {"z", "9"}}), pairs);
    EXPECT_EQ(-1, ini.get_values("nosuch", pairs));
    EXPECT_TRUE(pairs.empty());

    // set_value changes the first occurrence, and delete_key removes that one, leaving 2 and 3.
    ini.set_value("s", "k", "one", "");
    EXPECT_EQ("one", ini.get_string_value("s", "k", ""));
    ini.delete_key("s", "k");
    EXPECT_EQ(0, ini.get_values("s", "k", values));
    EXPECT_EQ((std::vector<std::string>{"2", "3"}), values);
}

TEST_F(IniFileTest, EdgeFiles) {
    IniFile ini;
    // Even an empty file yields the unnamed section, with no items.
    ASSERT_EQ(0, load(ini, ""));
    EXPECT_TRUE(ini.has_section(""));
    EXPECT_TRUE(ini.get_section("")->items.empty());

    const std::string long_value(5000, 'v');
    // A 5000-byte line is read whole, and the line after it still parses.
    ASSERT_EQ(0, load(ini, "[s]\nk=" + long_value + "\nafter=1\n"));
    EXPECT_EQ(long_value, ini.get_string_value("s", "k", ""));
    EXPECT_EQ(1, ini.get_int_value("s", "after", 0));

    // A line that begins with NUL ends reading as if the file ended there.
    ASSERT_EQ(0, load(ini, std::string("a=1\n\0b=2\nc=3\n", 13)));
    EXPECT_TRUE(ini.has_key("", "a"));
    EXPECT_FALSE(ini.has_key("", "c"));

    // No trailing line feed on the last line.
    ASSERT_EQ(0, load(ini, "[s]\nlast=5"));
    EXPECT_EQ(5, ini.get_int_value("s", "last", 0));
}

TEST_F(IniFileTest, FailuresAndComplaints) {
    IniFile ini;
    // A missing file returns -1 but still records the name, and no unnamed section is made.
    EXPECT_EQ(-1, ini.load(m_dir + "/missing.ini"));
    EXPECT_EQ(m_dir + "/missing.ini", ini.get_file_name());
    EXPECT_FALSE(ini.has_section(""));

    std::string err;
    EXPECT_EQ(-1, load(ini, "a=1\n[open\nb=2\n", &err));
    // An unclosed header ends loading with -1; keys before it stay and later ones are lost.
    EXPECT_EQ("No match found]\n", err);
    EXPECT_TRUE(ini.has_key("", "a"));
    EXPECT_FALSE(ini.has_key("", "b"));

    // A repeated header fails the load too, keeping the first section's key.
    EXPECT_EQ(-1, load(ini, "[s]\nx=1\n[s]\ny=2\n", &err));
    EXPECT_EQ("this segment already exists:s\n", err);
    EXPECT_TRUE(ini.has_key("s", "x"));

    // A line without '=' is reported and skipped, yet load still returns 0.
    EXPECT_EQ(0, load(ini, "[s]\nnot a pair\nk=v\n", &err));
    EXPECT_EQ("解析参数失败[not a pair]\n", err);
    EXPECT_EQ("v", ini.get_string_value("s", "k", ""));
}

TEST_F(IniFileTest, KeysAfterEmptyHeaderAreDroppedWithoutCrash) {
    IniFile ini;
    std::string err;
    // Keys after an empty header, even past a comment, are dropped until the next named header;
    // neither the previous section nor the unnamed one gets them.
    ASSERT_EQ(0, load(ini, "top=1\n[a]\nx=1\n[]\nlost=2\n#note\nlost2=3\n[b]\ny=4\n", &err));
    EXPECT_EQ("segment is empty\n", err);
    EXPECT_FALSE(ini.has_key("a", "lost"));
    EXPECT_FALSE(ini.has_key("", "lost"));
    EXPECT_FALSE(ini.has_key("b", "lost2"));
    EXPECT_EQ(1, ini.get_int_value("", "top", 0));
    EXPECT_EQ(1, ini.get_int_value("a", "x", 0));
    EXPECT_EQ(4, ini.get_int_value("b", "y", 0));

    // Also when the empty header comes first.
    ASSERT_EQ(0, load(ini, "[]\nk=1\n", &err));
    EXPECT_TRUE(ini.get_section("")->items.empty());
}

TEST_F(IniFileTest, SaveWritesSortedLayout) {
    IniFile ini;
    ASSERT_EQ(0, load(ini,
                      "#file head\n"
                      "[zeta]\n"
                      "k = v ; inline\n"
                      "\n"
                      "[alpha]\n"
                      "#c\n"
                      "a=1\n"
                      "top_missing=\n"
                      "# dropped at end\n"));
    // save writes back to the file the text was loaded from.
    ASSERT_EQ(0, ini.save());
    // Sections come out alphabetically. The file's opening comment belongs to [zeta] and moves
    // with it, the inline comment gets its own line above the entry, and blank lines and the
    // trailing comment are gone.
    EXPECT_EQ("[alpha]\n"
              "#c\n"
              "a=1\n"
              "top_missing=\n"
              "#file head\n"
              "[zeta]\n"
              "; inline\n"
              "k = v\n",
              read(m_dir + "/test.ini"));

    // Saved text loads back to the same content.
    IniFile again;
    ASSERT_EQ(0, again.load(m_dir + "/test.ini"));
    std::string value, comment;
    // The reload gives back "k " and " v" with their spaces, since nothing around '=' is trimmed.
    ASSERT_EQ(0, again.get_value("zeta", "k ", value, comment));
    EXPECT_EQ(" v", value);
    EXPECT_EQ("; inline", comment);
}

TEST_F(IniFileTest, SaveReportsUnopenableFile) {
    IniFile ini;
    ini.set_value("s", "k", "v", "");
    EXPECT_EQ(-1, ini.save_as(m_dir + "/no/such/dir/out.ini"));
    EXPECT_EQ(-1, ini.save());  // no file name remembered
    ASSERT_EQ(0, ::mkdir((m_dir + "/ro").c_str(), 0500));
    // Root ignores directory permissions, so the read-only case runs only for other users.
    if (::geteuid() != 0) {
        EXPECT_EQ(-1, ini.save_as(m_dir + "/ro/out.ini"));
    }
    EXPECT_EQ(0, ini.save_as(m_dir + "/out.ini"));
    EXPECT_EQ("[s]\nk=v\n", read(m_dir + "/out.ini"));
}

TEST_F(IniFileTest, Changes) {
    IniFile ini;
    // A comment without a flag gets the first flag, '#', in front; an empty comment then replaces
    // the old one.
    EXPECT_EQ(0, ini.set_value("new", "k", "v", "note"));
    std::string value, comment;
    ASSERT_EQ(0, ini.get_value("new", "k", value, comment));
    EXPECT_EQ("#note", comment);
    EXPECT_EQ(0, ini.set_value("new", "k", "w", ""));
    ASSERT_EQ(0, ini.get_value("new", "k", value, comment));
    EXPECT_EQ("w", value);
    EXPECT_EQ("", comment);

    // A comment on an absent section fails and does not create the section.
    EXPECT_EQ(-1, ini.set_section_comment("absent", "#x"));
    EXPECT_FALSE(ini.has_section("absent"));
    // Section comments are stored as given, with no flag added.
    EXPECT_EQ(0, ini.set_section_comment("new", "plain"));
    ASSERT_EQ(0, ini.get_section_comment("new", comment));
    EXPECT_EQ("plain", comment);

    // With ';' as the only flag, new entry comments get ';' in front instead.
    ini.set_comment_flags({";"});
    std::vector<std::string> flags;
    ini.get_comment_flags(flags);
    EXPECT_EQ((std::vector<std::string>{";"}), flags);
    ini.set_value("new", "j", "1", "semi");
    ASSERT_EQ(0, ini.get_value("new", "j", value, comment));
    EXPECT_EQ(";semi", comment);

    // Deleting an absent section, or a key within one, is silently ignored.
    ini.delete_section("new");
    ini.delete_section("absent");
    EXPECT_FALSE(ini.has_section("new"));
    ini.delete_key("absent", "k");

    // release clears the file name but keeps the comment flags.
    ini.release();
    EXPECT_EQ("", ini.get_file_name());
    ini.get_comment_flags(flags);
    EXPECT_EQ((std::vector<std::string>{";"}), flags);
}

TEST_F(IniFileTest, ClassLevelHelpers) {
    std::string s = " \t x y \r\n";
    // Spaces, tabs, CR and LF are removed from both ends.
    IniFile::trim(s);
    EXPECT_EQ("x y", s);
    s = "aaxaa";
    IniFile::trimleft(s, 'a');
    EXPECT_EQ("xaa", s);
    IniFile::trimright(s, 'a');
    EXPECT_EQ("x", s);
    s = "x";
    IniFile::trimleft(s, '\0');
    EXPECT_EQ("x", s);

    std::string key, value;
    // parse splits at the first separator and returns 1; empty text or a missing separator gives
    // 0.
    EXPECT_EQ(0, IniFile::parse("", key, value, '='));
    EXPECT_EQ(0, IniFile::parse("novalue", key, value, '='));
    EXPECT_EQ(1, IniFile::parse("a=b=c", key, value, '='));
    EXPECT_EQ("a", key);
    EXPECT_EQ("b=c", value);

    IniFile ini;
    EXPECT_TRUE(ini.is_comment("#x"));
    EXPECT_TRUE(ini.is_comment(";x"));
    // Only a flag at the start makes a comment.
    EXPECT_FALSE(ini.is_comment("x#"));
}

TEST_F(IniFileTest, PrintListsEverything) {
    IniFile ini;
    ASSERT_EQ(0, load(ini, "#c\n[s]\nk=v\n"));
    ::testing::internal::CaptureStdout();
    ini.print();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The unnamed section is listed with an empty comment, and the opening "#c" belongs to [s].
    EXPECT_EQ("filename:[" + m_dir + "/test.ini]\n"
              "m_flags:[ #  ; ]\n"
              "section:[]\n"
              "comment:[]\n"
              "section:[s]\n"
              "comment:[#c]\n"
              "    comment:\n"
              "    parm   :k=v\n",
              out);
}
