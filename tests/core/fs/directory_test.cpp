/*
 * Checks Directory's existence and emptiness queries, its filtered listings, creation of single
 * directories and whole trees, and its flat and recursive iterators. Listings are compared with
 * `find -L` output, using predicates that mirror each of the entries, directories, files and
 * symlinks kinds, and a regex that must match an entry's name in full. The link cases pin down how
 * links are followed. Links to directories are entered, at most one link level is followed,
 * relative targets resolve against the link's own directory, and cycles end. Errors are
 * FileSystemException with a fixed message, the failing path and a system error code.
 */
#include "core/fs/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "core/fs/file_system_exception.h"
#include "fs_test_support.h"

using kel::util::Directory;
using kel::util::File;
using kel::util::FilePermissions;
using kel::util::FileSystemException;
using kel::util::Flags;
using kel::util::Path;
using kel::util::Symlink;
using kel_fs_test::output_of;
using kel_fs_test::quote;
using kel_fs_test::sorted_lines;
using kel_fs_test::sorted_texts;

namespace {

class DirectoryTest : public kel_fs_test::TempDirTest {
 protected:
  // A tree with files, hidden files, nested and empty directories, absolute
  // and relative links to directories and files, and a dangling link.
  void make_tree() {
    make_file("a.log", "a");
    make_file("b.txt", "b");
    make_file(".hidden", "h");
    make_file("log", "l");
    make_dir("sub");
    make_file("sub/c.log", "c");
    make_dir("sub/deep");
    make_file("sub/deep/d.txt", "d");
    make_dir("sub/empty");
    make_dir("other");
    make_file("other/e.log", "e");
    // Four link cases: an absolute link to "sub", a link relative to the root, a link inside "sub"
    // that climbs back up to a file, and one whose target does not exist.
    make_link(at("sub"), "link_dir_abs");
    make_link("other", "link_dir_rel");
    make_link("../a.log", "sub/link_file_rel");
    make_link("nowhere", "dangling");
  }

  std::vector<std::string> find_l(const std::string& predicates) {
    // -L makes find follow links as the listings do. -mindepth 1 keeps the root itself out, and
    // sorting removes order differences.
    return sorted_lines("find -L " + quote(m_root) + " -mindepth 1 " + predicates);
  }
};

TEST_F(DirectoryTest, Constants) {
  EXPECT_EQ(1u, Directory::DEFAULT_ATTRIBUTES.value());
  EXPECT_EQ(0755u, Directory::DEFAULT_PERMISSIONS.value());
}

TEST_F(DirectoryTest, ExistsAndEmpty) {
  make_file("f");
  make_dir("d");
  make_link(at("d"), "ld");
  EXPECT_TRUE(Directory(at("d")).is_directory_exists());
  // A link to a directory counts as a directory. A path through a regular file ("f/x") gives false
  // rather than throwing.
  EXPECT_TRUE(Directory(at("ld")).is_directory_exists());
  EXPECT_FALSE(Directory(at("f")).is_directory_exists());
  EXPECT_FALSE(Directory(at("missing")).is_directory_exists());
  EXPECT_FALSE(Directory(at("f/x")).is_directory_exists());

  EXPECT_TRUE(Directory(at("d")).is_directory_empty());
  make_file("d/.hidden");
  // A dot-file alone makes the directory non-empty.
  EXPECT_FALSE(Directory(at("d")).is_directory_empty());
  try {
    Directory(at("f")).is_directory_empty();
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot open a directory!", e.message());
    EXPECT_EQ(at("f"), e.path().string());
    EXPECT_EQ(ENOTDIR, e.system_error());
  }
}

TEST_F(DirectoryTest, ListingsMatchFindL) {
  make_tree();
  Directory root(m_root);
  for (bool recursive : {false, true}) {
    const std::string depth = recursive ? "" : "-maxdepth 1 ";
    SCOPED_TRACE(recursive ? "recursive" : "flat");
    // get_files is held to "! -type d", so dangling links and links to files count as files. The
    // "log" pattern matches only the entry named exactly "log", not "a.log", which shows the regex
    // must match the whole name.
    EXPECT_EQ(find_l(depth), sorted_texts(root.get_entries(recursive, "")));
    EXPECT_EQ(find_l(depth + "-type d"), sorted_texts(root.get_directories(recursive, "")));
    EXPECT_EQ(find_l(depth + "! -type d"), sorted_texts(root.get_files(recursive, "")));
    EXPECT_EQ(find_l(depth + "-xtype l"), sorted_texts(root.get_symlinks(recursive, "")));
    EXPECT_EQ(find_l(depth + "-name '*.log'"), sorted_texts(root.get_entries(recursive, ".*\\.log")));
    EXPECT_EQ(find_l(depth + "! -type d -name '*.log'"), sorted_texts(root.get_files(recursive, ".*\\.log")));
    EXPECT_EQ(find_l(depth + "-name log"), sorted_texts(root.get_files(recursive, "log")));
    // "e.*" finds "sub/empty" only because the regex is matched against the entry name rather than
    // the full path.
    EXPECT_EQ(find_l(depth + "-type d -name 'e*'"), sorted_texts(root.get_directories(recursive, "e.*")));
  }
}

TEST_F(DirectoryTest, RecursiveListingIsPreOrder) {
  make_tree();
  // Unlike the recursive iterator, this listing puts each directory before its contents.
  const std::vector<Path> entries = Directory(m_root).get_entries(true, "");
  auto index_of = [&](const std::string& relative) {
    const auto it = std::find(entries.begin(), entries.end(), Path(at(relative)));
    EXPECT_NE(entries.end(), it) << relative;
    return it - entries.begin();
  };
  EXPECT_LT(index_of("sub"), index_of("sub/c.log"));
  EXPECT_LT(index_of("sub/deep"), index_of("sub/deep/d.txt"));
  EXPECT_LT(index_of("link_dir_rel"), index_of("link_dir_rel/e.log"));

  // The entries below a directory sit at that directory's place: the block
  // that follows it holds exactly what lies beneath it.
  const std::ptrdiff_t sub = index_of("sub");
  const size_t below = Directory(at("sub")).get_entries(true, "").size();
  for (size_t i = 1; i <= below; ++i) {
    // rfind with position 0 tests for a prefix: each of the `below` entries after "sub" must start
    // with "sub/".
    EXPECT_EQ(0u, entries[sub + i].string().rfind(at("sub/"), 0)) << entries[sub + i].string();
  }
}

TEST_F(DirectoryTest, FilesOfOneLevelAndLinks) {
  make_file("x");
  make_file("y");
  make_dir("s");
  make_file("s/z");
  Directory dir(m_root);
  EXPECT_EQ((std::vector<std::string>{at("x"), at("y")}), sorted_texts(dir.get_files(false, "")));
  EXPECT_EQ((std::vector<std::string>{at("s/z"), at("x"), at("y")}), sorted_texts(dir.get_files(true, "")));

  make_link(at("s"), "ls");
  make_link(at("none"), "dangling");
  // The dangling link counts as a file. "ls" leads to a directory, so it appears with the
  // directories and the symlinks but not the files.
  EXPECT_EQ((std::vector<std::string>{at("dangling"), at("x"), at("y")}), sorted_texts(dir.get_files(false, "")));
  EXPECT_EQ((std::vector<std::string>{at("ls"), at("s")}), sorted_texts(dir.get_directories(false, "")));
  EXPECT_EQ((std::vector<std::string>{at("dangling"), at("ls")}), sorted_texts(dir.get_symlinks(false, "")));
  // The recursive walk enters "ls", so "s/z" appears a second time as "ls/z".
  EXPECT_EQ((std::vector<std::string>{at("dangling"), at("ls/z"), at("s/z"), at("x"), at("y")}),
            sorted_texts(dir.get_files(true, "")));

  // Elements are built from the entry path, never from a link's target, and
  // files are not opened.
  const std::vector<File> files = dir.get_files(false, "dangling");
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(at("dangling"), files[0].string());
  EXPECT_FALSE(files[0].is_file_opened());
}

TEST_F(DirectoryTest, OnlyOneLinkIsFollowed) {
  make_dir("d");
  make_file("d/inner");
  make_link(at("d"), "l1");
  make_link(at("l1"), "l2");
  Directory dir(m_root);
  // l2 leads to a link, so it counts as no directory and is not entered.
  EXPECT_EQ((std::vector<std::string>{at("d/inner"), at("l1/inner"), at("l2")}), sorted_texts(dir.get_files(true, "")));
  // l1 counts as a directory because it leads to one. l2 leads to another link, so it is listed as
  // a file.
  EXPECT_EQ((std::vector<std::string>{at("d"), at("l1")}), sorted_texts(dir.get_directories(false, "")));
}

TEST_F(DirectoryTest, RelativeLinkTargetIsResolvedAgainstItsDirectory) {
  make_dir("outer");
  make_dir("outer/target");
  make_file("outer/target/t");
  make_dir("outer/inner");
  make_link("../target", "outer/inner/up");
  // Taken from the process's current directory the target would name nothing.
  make_dir("outer/target/deeper");
  // With the current directory at outer/target/deeper, "../target" would resolve to
  // outer/target/target, which does not exist. Only resolving against outer/inner finds
  // outer/target.
  Path::set_current(at("outer/target/deeper"));
  Directory dir(at("outer/inner"));
  EXPECT_EQ((std::vector<std::string>{at("outer/inner/up")}), sorted_texts(dir.get_directories(false, "")));
  EXPECT_EQ((std::vector<std::string>{at("outer/inner/up/t")}), sorted_texts(dir.get_files(true, "")));
}

TEST_F(DirectoryTest, LinkCyclesEnd) {
  make_dir("x");
  make_dir("x/y");
  make_file("x/y/f");
  make_link("..", "x/loop");
  make_link(".", "x/self");
  make_link(m_root, "x/y/abs");
  Directory dir(m_root);
  // find -L leaves the loop entries out; the listing returns them without
  // entering them.
  std::vector<std::string> expected = sorted_lines("find -L " + quote(m_root) + " -mindepth 1 2>/dev/null || true");
  for (const char* loop : {"x/loop", "x/self", "x/y/abs"}) expected.push_back(at(loop));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, sorted_texts(dir.get_entries(true, "")));
  // Only "x/y/f" is found as a file, so no loop link is entered more than once.
  EXPECT_EQ((std::vector<std::string>{at("x/y/f")}), sorted_texts(dir.get_files(true, "")));

  // The same through the recursive iterator.
  std::vector<Path> walked;
  for (auto it = dir.rbegin(); it != dir.rend(); ++it) walked.push_back(*it);
  EXPECT_EQ(expected, sorted_texts(walked));
}

TEST_F(DirectoryTest, ListingErrors) {
  make_file("f");
  Directory missing(at("missing"));
  // The invalid pattern "(" throws std::regex_error even though the directory is missing, so the
  // regex is compiled before the directory is opened.
  EXPECT_THROW(missing.get_entries(false, "("), std::regex_error);
  try {
    missing.get_files(true, "");
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot open a directory!", e.message());
    EXPECT_EQ(at("missing"), e.path().string());
  }
  EXPECT_THROW(Directory(at("f")).get_entries(false, ""), FileSystemException);
}

TEST_F(DirectoryTest, AppendingFormsKeepWhatIsThere) {
  make_file("x");
  std::vector<Path> out{Path("kept")};
  // The overload that takes a vector appends after what is already there rather than clearing it.
  Directory(m_root).get_entries(out, false, "");
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ("kept", out[0].string());
  EXPECT_EQ(at("x"), out[1].string());
}

TEST_F(DirectoryTest, Create) {
  make_dir("d");
  ASSERT_EQ(0, ::chmod(at("d").c_str(), 0711));
  // Creating a directory that already exists returns its path and leaves its 0711 mode as it was.
  EXPECT_EQ(at("d"), Directory::create(at("d")).string());
  EXPECT_EQ("711", output_of("stat -c %a " + quote(at("d"))));

  // The permission argument is applied: the new directory gets mode 0700.
  Directory::create(at("n"), Directory::DEFAULT_ATTRIBUTES, Flags<FilePermissions>(0700u));
  EXPECT_EQ("directory 700", output_of("stat -c '%F %a' " + quote(at("n"))));

  for (const std::string& bad : {at("missing/x"), at("f")}) {
    if (bad == at("f")) make_file("f");
    try {
      Directory::create(bad);
      FAIL() << "no exception for " << bad;
    } catch (const FileSystemException& e) {
      EXPECT_EQ("Cannot create directory!", e.message());
      EXPECT_EQ(bad, e.path().string());
    }
  }
}

TEST_F(DirectoryTest, CreateTree) {
  make_dir("work");
  Path::set_current(at("work"));
  const mode_t mask = ::umask(022);
  // With umask 022, 0750 survives unchanged, because the group write bit the mask removes is not
  // set in 0750. The old mask is restored right after so later tests keep it.
  Directory::create_tree("a/b/c", Directory::DEFAULT_ATTRIBUTES, Flags<FilePermissions>(0750u));
  ::umask(mask);
  EXPECT_EQ("directory 750\ndirectory 750\ndirectory 750",
            output_of("cd " + quote(at("work")) + " && stat -c '%F %a' a a/b a/b/c"));
  // Repeating create_tree on a tree that already exists succeeds and returns the relative path as
  // given.
  EXPECT_EQ("a/b/c", Directory::create_tree("a/b/c").string());

  make_file("f");
  try {
    Directory::create_tree(at("f/x/y"));
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot create directory!", e.message());
    // The error names the component that blocks the walk ("f"), not the full requested path.
    EXPECT_EQ(at("f"), e.path().string());
  }

  // A single missing component that cannot be made leaves no parent to try.
  make_dir("gone");
  Path::set_current(at("gone"));
  ASSERT_EQ(0, ::rmdir(at("gone").c_str()));
  try {
    // The current directory was removed, so the relative "x" cannot be made and there is no
    // existing parent to fall back to. The call fails with ENOENT.
    Directory::create_tree("x");
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot create directory tree!", e.message());
    EXPECT_EQ("x", e.path().string());
    EXPECT_EQ(ENOENT, e.system_error());
  }
}

TEST_F(DirectoryTest, IteratorsOfADirectory) {
  make_dir("a");
  make_file("a/x");
  make_file("b");
  Directory dir(m_root);
  std::vector<Path> flat;
  // Range-for uses begin() and end(), which walk one level only. rbegin() and rend() walk
  // recursively.
  for (const Path& p : dir) flat.push_back(p);
  EXPECT_EQ((std::vector<std::string>{at("a"), at("b")}), sorted_texts(flat));
  std::vector<Path> deep;
  for (auto it = dir.rbegin(); it != dir.rend(); ++it) deep.push_back(*it);
  EXPECT_EQ((std::vector<std::string>{at("a"), at("a/x"), at("b")}), sorted_texts(deep));
  // end() and rend() compare equal, since both are the default-constructed end iterator.
  EXPECT_TRUE(dir.end() == dir.rend());

  Directory x(at("x")), y(at("y"));
  // swap exchanges the two directories' paths.
  swap(x, y);
  EXPECT_EQ(at("y"), x.string());
}

}  // namespace
