/*
 * Tests the textual side of Path: root detection, splitting into parent, filename, stem and
 * extension, appending, replacing and trimming, validation, lexical canonical form and streaming.
 * These checks use plain tests and two tables of cases that touch nothing on disk. The process
 * locations follow, from current and initial directory to home, temp, executable and unique. Tests
 * that change the current directory use the TempDirTest fixture. The environment test saves and
 * restores every temp variable it touches.
 */
#include "core/fs/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "core/fs/file_system_exception.h"
#include "core/string/stream.h"
#include "fs_test_support.h"

using kel::util::FileSystemException;
using kel::util::Path;
using kel_fs_test::output_of;
using kel_fs_test::quote;

namespace {

// One row: the input text, the root it must yield and how many leading characters that root
// covers, which is also where relative() starts.
struct RootCase {
  const char* text;
  const char* root;
  size_t covered;
};

// Both separators and the drive colon are taken apart the same way on every
// platform.
const RootCase kRootCases[] = {
    {"", "", 0},
    {"/", "/", 1},
    {"\\", "/", 1},
    {"/a/b", "/", 1},
    {"\\a\\b", "/", 1},
    {"///a", "/", 3},
    {"\\\\\\\\a", "/", 4},
    {"///", "/", 3},
    {"//", "", 0},
    {"\\\\", "", 0},
    {"//server/share/x", "//server/", 9},
    {"\\\\server\\share\\x", "\\\\server\\", 9},
    {"//server", "//server", 8},
    {"//a/b", "//a/", 4},
    {"C:", "C:", 2},
    {"C:\\x", "C:\\", 3},
    {"C:/x", "C:/", 3},
    {"C://\\x", "C://\\", 5},
    {"C:x", "C:", 2},
    {"a", "", 0},
    {"a/b", "", 0},
    {"./a", "", 0},
    {"a/b:/c", "a/b:/", 5},
    {"a:b:c", "a:", 2},
    {"\\\\?\\C:\\x", "\\\\?\\C:\\", 7},
    {"\\\\?\\abc", "\\\\?\\abc", 7},
    {"\\\\?\\", "\\\\?\\", 4},
    {"//?/x", "", 0},
    {"//?/C:x", "//?/C:", 6},
};

// Two separators then a name form a network root up to the next separator ("//server/share/x"
// gives "//server/", 9). Exactly two with nothing after give no root, while three or more collapse
// to "/".
TEST(PathRoot, TableOfCases) {
  for (const RootCase& c : kRootCases) {
    // For "C:/x" the root is "C:/" covering 3, so relative() must be "x".
    const std::pair<Path, size_t> r = kel::util::Internals::root(c.text);
    EXPECT_EQ(c.root, r.first.string()) << "text: " << c.text;
    EXPECT_EQ(c.covered, r.second) << "text: " << c.text;
    EXPECT_EQ(c.root, Path(c.text).root().string()) << "text: " << c.text;
    EXPECT_EQ(std::string(c.text).substr(c.covered), Path(c.text).relative().string()) << "text: " << c.text;
  }
}

// Expected parent, filename, stem and extension for one input. A trailing separator gives filename
// "." ("a/b/" gives "."), and ".bashrc" has an empty stem and is all extension.
struct PartsCase {
  const char* text;
  const char* parent;
  const char* filename;
  const char* stem;
  const char* extension;
};

const PartsCase kPartsCases[] = {
    {"", "", "", "", ""},
    {"/", "", ".", ".", ""},
    {"/a", "/", "a", "a", ""},
    {"a/b/", "a/b", ".", ".", ""},
    {"a/", "a", ".", ".", ""},
    {"a//b", "a", "b", "b", ""},
    {"//a", "", "a", "a", ""},
    {"///a", "/", "a", "a", ""},
    {"C:\\", "", ".", ".", ""},
    {"C:\\a", "C:\\", "a", "a", ""},
    {"C:a", "", "a", "a", ""},
    {"C:", "", "", "", ""},
    {"name", "", "name", "name", ""},
    {"/a/b/c.txt", "/a/b", "c.txt", "c", ".txt"},
    {"a.b.c", "", "a.b.c", "a.b", ".c"},
    {"a.", "", "a.", "a.", ""},
    {"x..y", "", "x..y", "x..y", ""},
    {".bashrc", "", ".bashrc", "", ".bashrc"},
    {"a/.bashrc", "a", ".bashrc", ".", ".bashrc"},
    {"a.d/b", "a.d", "b", "b", ""},
    {"a\\b.md", "a", "b.md", "b", ".md"},
    {"C:b.md", "", "b.md", "b", ".md"},
};

TEST(PathParts, TableOfCases) {
  for (const PartsCase& c : kPartsCases) {
    const Path path(c.text);
    EXPECT_EQ(c.parent, path.parent().string()) << "parent of " << c.text;
    EXPECT_EQ(c.filename, path.filename().string()) << "filename of " << c.text;
    EXPECT_EQ(c.stem, path.stem().string()) << "stem of " << c.text;
    EXPECT_EQ(c.extension, path.extension().string()) << "extension of " << c.text;
  }
}

TEST(PathModify, Append) {
  EXPECT_EQ("b", Path().append("b").string());
  EXPECT_EQ("a/b", Path("a").append("b").string());
  // A separator is added only when the left side lacks one. A right side starting with "/" is not
  // treated as absolute, so "a" plus "/b" gives "a//b".
  EXPECT_EQ("a/b", Path("a/").append("b").string());
  EXPECT_EQ("a\\b", Path("a\\").append("b").string());
  EXPECT_EQ("a//b", Path("a").append("/b").string());
  // concat joins the text with no separator.
  EXPECT_EQ("ab", Path("a").concat("b").string());
  EXPECT_EQ("z", Path("a").assign("z").string());
}

TEST(PathModify, ReplaceAndTrim) {
  // A leading dot on the new extension is optional, and an empty one removes the old extension.
  EXPECT_EQ("a.md", Path("a.txt").replace_extension("md").string());
  EXPECT_EQ("a.md", Path("a.txt").replace_extension(".md").string());
  EXPECT_EQ("a", Path("a.txt").replace_extension("").string());
  EXPECT_EQ("x.z", Path("x..y").replace_extension(".z").string());
  // The dot in the directory name d.x is not an extension, so f simply gains .md.
  EXPECT_EQ("d.x/f.md", Path("d.x/f").replace_extension("md").string());

  EXPECT_EQ("a/c", Path("a/b").replace_filename("c").string());
  // An empty new name removes the old name together with the separator before it.
  EXPECT_EQ("a", Path("a/b").replace_filename("").string());
  EXPECT_EQ("c", Path("b").replace_filename("c").string());
  EXPECT_EQ("c", Path().replace_filename("c").string());
  // The drive prefix C: is kept while the name after it is replaced.
  EXPECT_EQ("C:c", Path("C:b").replace_filename("c").string());

  // Trailing separators are trimmed, but "C:/" keeps its root separator, while "/" and "\/" become
  // empty.
  EXPECT_EQ("a", Path("a//").remove_trailing_separators().string());
  EXPECT_EQ("C:/", Path("C:/").remove_trailing_separators().string());
  EXPECT_EQ("", Path("/").remove_trailing_separators().string());
  EXPECT_EQ("", Path("\\/").remove_trailing_separators().string());

  // Backslashes become the platform separator, which separator() shows is '/'.
  EXPECT_EQ("a/b/c", Path("a\\b/c").make_preferred().string());

  Path x("x"), y("y");
  swap(x, y);
  EXPECT_EQ("y", x.string());
  EXPECT_EQ("x", y.string());
}

TEST(PathModify, ValidateAndDeprecated) {
  // Both separators are kept, and every other deprecated character, here ':' and '?', becomes the
  // replacement.
  EXPECT_EQ("a/b\\c_d_e", Path("a/b\\c:d?e").validate('_').string());
  // The length 8 keeps the leading '\0' in the string, so all eight characters, NUL included, are
  // replaced.
  EXPECT_EQ("________", Path(std::string("\0\"%*<>?|", 8)).validate('_').string());
  // The list holds ten characters. The char and wchar_t overloads also accept '\0', which is not
  // in it.
  EXPECT_EQ("\\/?%*:|\"<>", Path::deprecated());
  EXPECT_EQ(10u, Path::deprecated().size());
  for (char c : Path::deprecated()) EXPECT_TRUE(Path::deprecated(c)) << c;
  EXPECT_TRUE(Path::deprecated('\0'));
  EXPECT_TRUE(Path::deprecated(L':'));
  EXPECT_FALSE(Path::deprecated('a'));
  EXPECT_FALSE(Path::deprecated(L'.'));
  EXPECT_EQ('/', Path::separator());
}

TEST(PathCanonical, Textual) {
  // canonical works on the text: "." is dropped and "b/.." cancels out, while "..." stays an
  // ordinary name. Empty segments and trailing separators vanish.
  EXPECT_EQ("/a/c", Path("/a/./b/../c").canonical().string());
  // Going above the root yields an empty path, not "/".
  EXPECT_EQ("", Path("/..").canonical().string());
  EXPECT_EQ("", Path().canonical().string());
  EXPECT_EQ("/", Path("/").canonical().string());
  EXPECT_EQ("/a/...", Path("/a/...").canonical().string());
  EXPECT_EQ("/a/.b/c.", Path("/a/.b//c./").canonical().string());
  EXPECT_EQ("//a/.b/c.", Path("//a/.b//c./").canonical().string());
  // Separators after the root become '/', while the root "C:\" keeps its own.
  EXPECT_EQ("C:\\x/y", Path("C:\\x\\.\\z\\..\\y").canonical().string());
  // A relative path is first placed under the current directory, so canonical() needs that
  // directory to be readable.
  EXPECT_EQ(Path::current().append("a/b").string(), Path("a/./b/").canonical().string());
  EXPECT_EQ(Path::current().parent().string(), Path("..").canonical().string());
}

TEST(PathStreams, WriteTheText) {
  std::ostringstream os;
  os << Path("a/b");
  EXPECT_EQ("a/b", os.str());
  kel::util::stream s;
  s << Path("c/d");
  EXPECT_EQ("c/d", s.to_string());
}

class PathLocations : public kel_fs_test::TempDirTest {};

TEST_F(PathLocations, CurrentAndSetCurrent) {
  EXPECT_EQ(m_cwd, Path::current().string());
  EXPECT_EQ(m_cwd, Path::initial().string());
  Path::set_current(m_root);
  // current() is compared with realpath rather than m_root, because the result is the resolved
  // directory.
  EXPECT_EQ(output_of("realpath " + quote(m_root)), Path::current().string());
  try {
    Path::set_current(at("missing"));
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot set the current path of the current process!", e.message());
    EXPECT_EQ(at("missing"), e.path().string());
    EXPECT_EQ(ENOENT, e.system_error());
  }
}

TEST_F(PathLocations, CanonicalOfRelativePathFailsWithoutCurrentDirectory) {
  make_dir("gone");
  // The current directory is deleted while in use, so a relative canonical() cannot find its base
  // and throws. An absolute path still needs no current directory.
  Path::set_current(at("gone"));
  ASSERT_EQ(0, ::rmdir(at("gone").c_str()));
  try {
    Path("a").canonical();
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot get the current path of the current process!", e.message());
    EXPECT_TRUE(e.path().empty());
  }
  EXPECT_EQ("/x", Path("/x").canonical().string());
}

TEST_F(PathLocations, AbsoluteResolvesLinks) {
  make_dir("d");
  make_link(at("d"), "l");
  // realpath resolves l to d, then ".." to the root and back into d. absolute() must give the same
  // text.
  EXPECT_EQ(output_of("realpath " + quote(at("l/../d/./"))), Path(at("l/../d/./")).absolute().string());
  try {
    Path(at("missing")).absolute();
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot get the real path of the current path!", e.message());
    EXPECT_EQ(at("missing"), e.path().string());
  }
}

TEST(PathLocationsStatic, HomeTempExecutableUnique) {
  // The expected home is the sixth field of the current user's passwd entry.
  EXPECT_EQ(output_of("getent passwd $(id -u) | cut -d: -f6"), Path::home().string());

  // The four variables are saved as strings, because setenv may invalidate pointers from getenv,
  // and then unset so the lookup order can be shown one step at a time.
  const char* saved[4];
  const char* names[4] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
  std::string values[4];
  for (int i = 0; i < 4; ++i) {
    saved[i] = ::getenv(names[i]);
    if (saved[i] != nullptr) values[i] = saved[i];
    ::unsetenv(names[i]);
  }
  // With none set, temp() falls back to /tmp. Each later setenv adds a variable that wins over
  // those set before, so the order is TMPDIR, TMP, TEMP, TEMPDIR.
  EXPECT_EQ("/tmp", Path::temp().string());
  ::setenv("TEMPDIR", "/t4", 1);
  EXPECT_EQ("/t4", Path::temp().string());
  ::setenv("TEMP", "/t3", 1);
  EXPECT_EQ("/t3", Path::temp().string());
  ::setenv("TMP", "/t2", 1);
  EXPECT_EQ("/t2", Path::temp().string());
  ::setenv("TMPDIR", "t1/", 1);
  // The TMPDIR value comes back unchanged, relative and with its trailing separator.
  EXPECT_EQ("t1/", Path::temp().string());
  for (int i = 0; i < 4; ++i) {
    if (saved[i] != nullptr) {
      ::setenv(names[i], values[i].c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }

  // /proc/<pid>/exe links to the running binary. get_current_module_path is that binary's
  // directory with a trailing '/'.
  const std::string exe = output_of("readlink /proc/" + std::to_string(::getpid()) + "/exe");
  EXPECT_EQ(exe, Path::executable().string());
  EXPECT_EQ(Path(exe).parent().string() + "/", kel::util::get_current_module_path());

  const std::string a = Path::unique().string();
  const std::string b = Path::unique().string();
  // 36 characters with '-' at indexes 8 and 23 follow the textual UUID layout, and two calls must
  // differ.
  EXPECT_EQ(36u, a.size());
  EXPECT_NE(a, b);
  EXPECT_EQ('-', a[8]);
  EXPECT_EQ('-', a[23]);
}

}  // namespace
