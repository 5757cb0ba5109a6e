/*
 * Tests the static copy, rename and removal operations of Path against a real temporary directory.
 * Results are checked with shell tools such as diff, find, cmp, stat and readlink. The fixture
 * gets its temporary-root helpers (at, make_dir, make_file, make_link, m_root) from TempDirTest.
 * It adds one builder for a shared sample tree and one comparer for two trees. Each test first
 * builds what it needs, then checks the returned Path: a non-empty result names the written path
 * or the removed entry's parent, and an empty result goes with a call that changed nothing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "core/fs/directory.h"
#include "core/fs/file_system_exception.h"
#include "core/fs/path.h"
#include "fs_test_support.h"

using kel::util::Directory;
using kel::util::FileSystemException;
using kel::util::Path;
using kel::util::PathKind;
using kel_fs_test::output_of;
using kel_fs_test::quote;
using kel_fs_test::read_text;
using kel_fs_test::run;
using kel_fs_test::sorted_lines;

namespace {

// Fixture whose helpers build and compare trees under the per-test temporary root.
class PathOperations : public kel_fs_test::TempDirTest {
 protected:
  // src/ with files of several modes, nested and empty directories, a link
  // to a file and a link to a directory.
  void make_source() {
    make_dir("src");
    make_file("src/a.txt", "alpha");
    make_file("src/b.bin", std::string(5000, '\x7f'));
    // Mode 0750 lets CopyOneFile show that a fresh copy takes the source's mode, read back as
    // "750".
    ASSERT_EQ(0, ::chmod(at("src/b.bin").c_str(), 0750));
    make_dir("src/sub");
    // The directory-copy check reads this back as "directory 710".
    ASSERT_EQ(0, ::chmod(at("src/sub").c_str(), 0710));
    make_file("src/sub/c.txt", "gamma");
    make_dir("src/sub/deep");
    make_file("src/sub/deep/d.log", "delta");
    // A directory with a .txt name shows in CopyIfFiltersOneLevel that the pattern also selects
    // directories, not only regular files.
    make_dir("src/empty.txt");
    // Relative link targets let readlink on a copy show exactly the text stored in the source
    // link.
    make_link("a.txt", "src/link_file");
    make_link("sub", "src/link_dir");
  }

  // Same names, contents, link targets and modes in both trees.
  void expect_same_tree(const std::string& a, const std::string& b) {
    // diff -r --no-dereference compares contents and link targets without following links, but not
    // modes, hence the second listing.
    const kel_fs_test::CommandResult diff = run("diff -r --no-dereference " + quote(a) + " " + quote(b));
    EXPECT_EQ(0, diff.status) << diff.out;
    // %P gives each entry's path relative to the start point and %M its symbolic type and mode.
    // -mindepth 1 leaves out the two roots, whose names differ.
    const std::string listing = " -mindepth 1 -printf '%P %M\\n'";
    EXPECT_EQ(sorted_lines("find " + quote(a) + listing), sorted_lines("find " + quote(b) + listing));
  }
};

TEST_F(PathOperations, CopyOneFile) {
  make_source();
  // The new file must hold the same bytes (cmp exits 0) and carry the source's mode.
  EXPECT_EQ(at("a"), Path::copy(at("src/b.bin"), at("a")).string());
  EXPECT_EQ(0, run("cmp " + quote(at("src/b.bin")) + " " + quote(at("a"))).status);
  EXPECT_EQ("750", output_of("stat -c %a " + quote(at("a"))));

  // No overwrite: nothing happens.
  make_file("existing", "mine");
  // A mode distinct from the source's gives the overwrite check below something to compare
  // against.
  ASSERT_EQ(0, ::chmod(at("existing").c_str(), 0600));
  EXPECT_TRUE(Path::copy(at("src/b.bin"), at("existing")).empty());
  EXPECT_EQ("mine", read_text(at("existing")));

  // Overwrite truncates in place and keeps the destination's own mode.
  EXPECT_EQ(at("existing"), Path::copy(at("src/a.txt"), at("existing"), true).string());
  EXPECT_EQ("alpha", read_text(at("existing")));
  EXPECT_EQ("600", output_of("stat -c %a " + quote(at("existing"))));
}

TEST_F(PathOperations, CopyLinkAndDirectory) {
  make_source();
  // Copying a link copies the link itself: l holds the text "sub" and is not a directory.
  Path::copy(at("src/link_dir"), at("l"));
  EXPECT_EQ("sub", output_of("readlink " + quote(at("l"))));
  make_file("over");
  // over exists as a regular file, and with overwrite it is replaced by a link rather than written
  // through.
  Path::copy(at("src/link_file"), at("over"), true);
  EXPECT_EQ("a.txt", output_of("readlink " + quote(at("over"))));

  // A directory copy makes an empty directory with the source's mode.
  EXPECT_EQ(at("d"), Path::copy(at("src/sub"), at("d")).string());
  EXPECT_EQ("directory 710", output_of("stat -c '%F %a' " + quote(at("d"))));
  EXPECT_TRUE(Directory(at("d")).is_directory_empty());
}

TEST_F(PathOperations, CopyErrors) {
  make_dir("d");
  // Each row pairs a failing copy with the message and the path the exception must carry. The path
  // named is the side that failed: the missing source, the destination under the missing nodir/,
  // or the directory that could not be made.
  const struct {
    std::string src;
    std::string dst;
    std::string message;
    std::string path;
  } cases[] = {
      {at("missing"), at("x"), "Cannot open source file for copy!", at("missing")},
      {"/dev/null", at("nodir/x"), "Cannot open destination file for copy!", at("nodir/x")},
      {at("d"), at("nodir/x"), "Cannot create directory!", at("nodir/x")},
  };
  for (const auto& c : cases) {
    try {
      Path::copy(c.src, c.dst);
      // Reached only if copy returned normally. ADD_FAILURE records the failure but lets the loop
      // try the remaining rows.
      ADD_FAILURE() << "no exception for " << c.src;
    } catch (const FileSystemException& e) {
      EXPECT_EQ(c.message, e.message());
      EXPECT_EQ(c.path, e.path().string());
    }
  }
}

TEST_F(PathOperations, CopyAllMatchesDiff) {
  make_source();
  // The returned path is the new root, and the whole tree, links and modes included, must match
  // src.
  EXPECT_EQ(at("dst"), Path::copy_all(at("src"), at("dst")).string());
  expect_same_tree(at("src"), at("dst"));

  // Without overwrite an existing destination is left alone.
  EXPECT_TRUE(Path::copy_all(at("src"), at("dst")).empty());
  // With it the files are rewritten in place.
  kel_fs_test::write_text(at("dst/sub/c.txt"), "changed");
  // After dst/sub/c.txt is changed, the overwrite brings it back to the source text, so both trees
  // match again.
  EXPECT_EQ(at("dst"), Path::copy_all(at("src"), at("dst"), true).string());
  expect_same_tree(at("src"), at("dst"));

  // A file source is a plain copy.
  EXPECT_EQ(at("one"), Path::copy_all(at("src/a.txt"), at("one")).string());
  EXPECT_EQ("alpha", read_text(at("one")));
}

TEST_F(PathOperations, CopyIfFiltersOneLevel) {
  make_source();
  // Only direct children of src are tested against the pattern. sub/c.txt is not copied even
  // though its name matches, because sub itself does not match.
  EXPECT_EQ(at("dst"), Path::copy_if(at("src"), at("dst"), ".*\\.txt").string());
  // Matching files and matching sub-directories (whole) are copied.
  EXPECT_EQ((std::vector<std::string>{"a.txt", "empty.txt"}),
            sorted_lines("find " + quote(at("dst")) + " -mindepth 1 -printf '%P\\n'"));
  // The created destination root takes src's mode.
  EXPECT_EQ(output_of("stat -c %a " + quote(at("src"))), output_of("stat -c %a " + quote(at("dst"))));

  make_dir("dst2");
  // dst2 already exists and the flag is set. The matching child sub is copied with everything
  // below it, deep/ included.
  EXPECT_EQ(at("dst2"), Path::copy_if(at("src"), at("dst2"), "sub", true).string());
  expect_same_tree(at("src/sub"), at("dst2/sub"));

  // For a file source its own name decides: a.txt matches a\..* so f is written, but not b.*, so g
  // is never created.
  EXPECT_EQ(at("f"), Path::copy_if(at("src/a.txt"), at("f"), "a\\..*").string());
  EXPECT_TRUE(Path::copy_if(at("src/a.txt"), at("g"), "b.*").empty());
  EXPECT_EQ(PathKind::NONE, Path(at("g")).type());
  // An invalid pattern surfaces as std::regex_error from the standard library, not as
  // FileSystemException.
  EXPECT_THROW(Path::copy_if(at("src"), at("h"), "[", false), std::regex_error);
}

TEST_F(PathOperations, Rename) {
  make_file("a", "x");
  EXPECT_EQ(at("b"), Path::rename(at("a"), at("b")).string());
  EXPECT_EQ("x", read_text(at("b")));
  try {
    // a is gone after the first rename, so this one fails with ENOENT.
    Path::rename(at("a"), at("c"));
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot rename the path!", e.message());
    // A rename error carries source and destination instead of a single path, and its what() text
    // leaves out the "File system path: " part.
    EXPECT_TRUE(e.path().empty());
    EXPECT_EQ(at("a"), e.source().string());
    EXPECT_EQ(at("c"), e.destination().string());
    EXPECT_EQ(ENOENT, e.system_error());
    EXPECT_EQ(std::string::npos, std::string(e.what()).find("File system path: "));
  }
}

TEST_F(PathOperations, RemoveOne) {
  make_dir("d");
  make_file("d/f");
  make_dir("e");
  make_link(at("d"), "ld");
  // Removing the empty directory e or the link ld returns their parent, the root. d/f survives the
  // link's removal, so the link is not followed.
  EXPECT_EQ(m_root, Path::remove(at("e")).string());
  EXPECT_EQ(m_root, Path::remove(at("ld")).string());
  EXPECT_EQ(PathKind::REGULAR, Path(at("d/f")).type());
  try {
    // Removal is not recursive: d still holds f, so the call fails with ENOTEMPTY.
    Path::remove(at("d"));
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot remove the path directory!", e.message());
    EXPECT_EQ(ENOTEMPTY, e.system_error());
  }
  try {
    // A missing path takes the file branch, so the message speaks of unlinking a file.
    Path::remove(at("missing"));
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot unlink the path file!", e.message());
    EXPECT_EQ(at("missing"), e.path().string());
  }
  EXPECT_EQ(at("d"), Path::remove(at("d/f")).string());
}

TEST_F(PathOperations, RemoveIf) {
  make_dir("d");
  make_file("d/a.log");
  make_file("d/b.log");
  make_file("d/c.txt");
  make_dir("d/empty.log");
  // Matching direct children are removed, the empty directory empty.log included, and the call
  // returns d. Only c.txt is left.
  EXPECT_EQ(at("d"), Path::remove_if(at("d"), ".*\\.log").string());
  EXPECT_EQ((std::vector<std::string>{"c.txt"}), sorted_lines("ls " + quote(at("d"))));

  // For a file source the file's own name is matched. No match returns an empty Path and keeps the
  // file.
  EXPECT_TRUE(Path::remove_if(at("d/c.txt"), ".*\\.log").empty());
  EXPECT_EQ(PathKind::REGULAR, Path(at("d/c.txt")).type());
  // An empty pattern removes c.txt and returns its parent d.
  EXPECT_EQ(at("d"), Path::remove_if(at("d/c.txt"), "").string());
  EXPECT_EQ(PathKind::NONE, Path(at("d/c.txt")).type());

  make_dir("d/full");
  make_file("d/full/x");
  // The empty pattern now reaches the non-empty d/full, which is not removed recursively, so the
  // call throws.
  EXPECT_THROW(Path::remove_if(at("d"), ""), FileSystemException);
}

TEST_F(PathOperations, RemoveAllRemovesTheTree) {
  make_source();
  // The whole sample tree, links included, goes, and the parent of src is returned.
  EXPECT_EQ(m_root, Path::remove_all(at("src")).string());
  EXPECT_EQ(PathKind::NONE, Path(at("src")).type());
  make_file("f");
  EXPECT_EQ(m_root, Path::remove_all(at("f")).string());
  EXPECT_EQ(PathKind::NONE, Path(at("f")).type());
}

TEST_F(PathOperations, RemoveAllUnlinksLinksInsteadOfFollowingThem) {
  make_dir("outside");
  make_file("outside/precious", "keep");
  make_dir("outside/nested");
  make_file("outside/nested/also", "keep");
  make_dir("tree");
  make_dir("tree/sub");
  make_file("tree/sub/f");
  // The absolute link, the relative link out of the tree and the link back to tree/ all lead
  // elsewhere. Following them would delete outside/ or never finish, so outside/ must survive
  // untouched.
  make_link(at("outside"), "tree/abs_link");
  make_link("../../outside", "tree/sub/rel_link");
  make_link("..", "tree/sub/cycle");

  Path::remove_all(at("tree"));
  EXPECT_EQ(PathKind::NONE, Path(at("tree")).type());
  EXPECT_EQ("keep", read_text(at("outside/precious")));
  EXPECT_EQ("keep", read_text(at("outside/nested/also")));

  // A link given as the root is unlinked itself, too.
  make_link(at("outside"), "top_link");
  Path::remove_all(at("top_link"));
  EXPECT_EQ(PathKind::NONE, Path(at("top_link")).type());
  EXPECT_EQ("keep", read_text(at("outside/precious")));
}

}  // namespace
