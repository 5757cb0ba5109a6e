/*
 * Exercises Symlink against files made in a per-test temporary directory, checking each result
 * against the real file system through shell tools such as readlink and stat. The tests cover
 * reading a link's stored target text, including targets longer than the first read buffer, and
 * the error fields filled in on failure. They also cover telling links apart from plain files and
 * missing paths, refusing to overwrite an existing path, hard-link creation, and copying a link's
 * text rather than what it points to.
 */
#include "core/fs/symlink.h"

#include <gtest/gtest.h>

#include "core/fs/file_system_exception.h"
#include "fs_test_support.h"

using kel::util::FileSystemException;
using kel::util::Path;
using kel::util::PathKind;
using kel::util::Symlink;
using kel_fs_test::output_of;
using kel_fs_test::quote;

namespace {

class SymlinkTest : public kel_fs_test::TempDirTest {};

TEST_F(SymlinkTest, TargetIsTheStoredText) {
  const Symlink link = Symlink::create_symlink("a/b", at("l"));
  EXPECT_EQ(at("l"), link.string());
  EXPECT_EQ("a/b", link.target().string());
  EXPECT_EQ(output_of("readlink " + quote(at("l"))), link.target().string());

  // 3000 bytes is well past the 1024-byte first buffer named below, so reading this target needs
  // more than one buffer's worth; slashes every 100 bytes split it into many short components.
  std::string long_target(3000, 'x');
  for (size_t i = 100; i < long_target.size(); i += 100) long_target[i] = '/';
  Symlink::create_symlink(long_target, at("long"));
  EXPECT_EQ(long_target, Symlink(at("long")).target().string());
  // A target of exactly the first buffer size is read whole too.
  const std::string exact(1024, 'y');
  std::string exact_target = exact;
  for (size_t i = 200; i < exact_target.size(); i += 200) exact_target[i] = '/';
  Symlink::create_symlink(exact_target, at("exact"));
  EXPECT_EQ(exact_target, Symlink(at("exact")).target().string());
}

TEST_F(SymlinkTest, TargetOfNoLinkThrows) {
  make_file("f");
  try {
    // Reading the target of a regular file fails, and the error carries the path and the EINVAL
    // errno that readlink gives for a path that is not a link.
    Symlink(at("f")).target();
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot read symlink target of the path!", e.message());
    EXPECT_EQ(at("f"), e.path().string());
    EXPECT_EQ(EINVAL, e.system_error());
  }
}

TEST_F(SymlinkTest, Exists) {
  make_file("f");
  make_link(at("f"), "l");
  // The target of this link does not exist, yet the check on the next lines still counts it as a
  // symlink, so the check looks at the link itself and not at its target.
  make_link(at("missing"), "dangling");
  EXPECT_TRUE(Symlink(at("l")).is_symlink_exists());
  EXPECT_TRUE(Symlink(at("dangling")).is_symlink_exists());
  EXPECT_FALSE(Symlink(at("f")).is_symlink_exists());
  EXPECT_FALSE(Symlink(at("missing")).is_symlink_exists());
  // A path below a regular file can't exist, and the check answers false rather than throwing.
  EXPECT_FALSE(Symlink(at("f/x")).is_symlink_exists());
}

TEST_F(SymlinkTest, CreateOntoExistingThrowsAndKeepsIt) {
  make_file("f", "keep");
  try {
    Symlink::create_symlink("elsewhere", at("f"));
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot create symbolic link!", e.message());
    EXPECT_EQ("elsewhere", e.source().string());
    EXPECT_EQ(at("f"), e.destination().string());
    EXPECT_EQ(EEXIST, e.system_error());
  }
  // After the failed create, the original file is still a regular file with its old contents.
  EXPECT_EQ(PathKind::REGULAR, Path(at("f")).type());
  EXPECT_EQ("keep", kel_fs_test::read_text(at("f")));
}

TEST_F(SymlinkTest, Hardlink) {
  make_file("f", "data");
  EXPECT_EQ(at("h"), Symlink::create_hardlink(at("f"), at("h")).string());
  // Both names report the same inode number, which is what makes them hard links and not copies.
  EXPECT_EQ(output_of("stat -c %i " + quote(at("f"))), output_of("stat -c %i " + quote(at("h"))));
  EXPECT_EQ(2, Path(at("f")).hardlinks());
  try {
    Symlink::create_hardlink(at("missing"), at("h2"));
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot create hard link!", e.message());
    EXPECT_EQ(at("missing"), e.source().string());
    EXPECT_EQ(at("h2"), e.destination().string());
  }
}

TEST_F(SymlinkTest, CopySymlink) {
  make_file("f");
  // The stored target is the relative text "f", and the copy must keep that text unchanged.
  make_link("f", "l");
  Symlink::copy_symlink(at("l"), at("copy"));
  EXPECT_EQ("f", output_of("readlink " + quote(at("copy"))));
  // Copying a path that is not a link makes a new link whose target is the source path itself.
  Symlink::copy_symlink(at("f"), at("to_file"));
  EXPECT_EQ(at("f"), output_of("readlink " + quote(at("to_file"))));
  // Neither path exists; swap exchanges only the stored path strings.
  Symlink a(at("a")), b(at("b"));
  swap(a, b);
  EXPECT_EQ(at("b"), a.string());
}

}  // namespace
