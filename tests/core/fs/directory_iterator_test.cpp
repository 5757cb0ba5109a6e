/*
 * Checks DirectoryIterator over a fresh temporary tree from TempDirTest. Construction with a path
 * and a recursive flag opens the walk, and a default-constructed iterator is the end value every
 * walk compares equal to once exhausted. Results are sorted before comparing because directory
 * read order is not fixed, but relative order is checked with index_of. The recursive walk gives a
 * directory's contents before the directory, matching `find -depth`. Copying, postfix increment
 * and moving hand the live walk on and leave the other side stateless or at the end.
 */
#include "core/fs/directory_iterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "core/fs/file_system_exception.h"
#include "fs_test_support.h"

using kel::util::DirectoryIterator;
using kel::util::FileSystemException;
using kel::util::Path;
using kel_fs_test::sorted_lines;
using kel_fs_test::sorted_texts;
using kel_fs_test::quote;

namespace {

class DirectoryIteratorTest : public kel_fs_test::TempDirTest {
 protected:
  std::vector<Path> walk(const std::string& path, bool recursive) {
    std::vector<Path> out;
    // The loop runs until the iterator equals the default-constructed end, collecting each
    // dereferenced path in walk order.
    for (DirectoryIterator it(path, recursive), end; it != end; ++it) out.push_back(*it);
    return out;
  }

  static std::ptrdiff_t index_of(const std::vector<Path>& entries, const std::string& path) {
    const auto it = std::find(entries.begin(), entries.end(), Path(path));
    EXPECT_NE(entries.end(), it) << path;
    // When the path is missing, the expectation fails and the returned index equals
    // entries.size().
    return it - entries.begin();
  }
};

TEST_F(DirectoryIteratorTest, EmptyDirectoryIsAtTheEndAtOnce) {
  // A walk of an empty directory is already at the end after construction, in both modes.
  EXPECT_TRUE(DirectoryIterator(m_root, false) == DirectoryIterator());
  EXPECT_TRUE(DirectoryIterator(m_root, true) == DirectoryIterator());
  DirectoryIterator end;
  // Incrementing an iterator that is already at the end leaves it there.
  ++end;
  EXPECT_TRUE(end == DirectoryIterator());
}

TEST_F(DirectoryIteratorTest, FlatAndRecursiveOrder) {
  make_dir("a");
  make_file("a/x");
  make_file("b");
  make_dir("a/empty");
  EXPECT_EQ((std::vector<std::string>{at("a"), at("b")}), sorted_texts(walk(m_root, false)));

  const std::vector<Path> deep = walk(m_root, true);
  EXPECT_EQ((std::vector<std::string>{at("a"), at("a/empty"), at("a/x"), at("b")}), sorted_texts(deep));
  // Contents come before their directory, and the walk is contiguous per
  // sub-directory.
  EXPECT_LT(index_of(deep, at("a/x")), index_of(deep, at("a")));
  EXPECT_LT(index_of(deep, at("a/empty")), index_of(deep, at("a")));
  EXPECT_EQ(1, std::count(deep.begin(), deep.end(), Path(at("a/empty"))));
  const std::ptrdiff_t b = index_of(deep, at("b"));
  // "a" and its two entries form one run of three, so "b" can only come first or last of the four.
  EXPECT_TRUE(b == 0 || b == 3);

  // Compared with find (depth-first, contents first).
  EXPECT_EQ(sorted_lines("find -L " + quote(m_root) + " -mindepth 1 -depth"), sorted_texts(deep));
}

TEST_F(DirectoryIteratorTest, LinkToDirectoryIsDescended) {
  make_dir("real");
  make_file("real/f");
  make_link(at("real"), "link");
  const std::vector<Path> deep = walk(m_root, true);
  // Entries reached through the link are named under the link path ("link/f"), not the target's
  // path.
  EXPECT_EQ((std::vector<std::string>{at("link"), at("link/f"), at("real"), at("real/f")}), sorted_texts(deep));
  EXPECT_LT(index_of(deep, at("link/f")), index_of(deep, at("link")));
}

TEST_F(DirectoryIteratorTest, TrailingSlashGivesOneSeparator) {
  make_file("f");
  // The trailing slash on the root does not double the separator, so the entry is still at("f").
  EXPECT_EQ((std::vector<std::string>{at("f")}), sorted_texts(walk(m_root + "/", false)));
}

TEST_F(DirectoryIteratorTest, OpeningFailures) {
  make_file("f");
  for (const std::string& bad : {at("missing"), at("f")}) {
    for (bool recursive : {false, true}) {
      try {
        // Both a missing path and a regular file fail in the constructor. The exception carries
        // the path exactly as given.
        DirectoryIterator it(bad, recursive);
        FAIL() << "no exception for " << bad;
      } catch (const FileSystemException& e) {
        EXPECT_EQ("Cannot open a directory!", e.message());
        EXPECT_EQ(bad, e.path().string());
      }
    }
  }
}

TEST_F(DirectoryIteratorTest, CopyMovePostfixAndSwap) {
  make_file("a");
  make_file("b");
  make_file("c");

  DirectoryIterator source(m_root, false);
  const Path first = *source;
  // After the copy, `copy` holds the live walk and `source` only keeps its current path, so
  // advancing `source` does not move it.
  DirectoryIterator copy(source);
  EXPECT_EQ(first, *source);
  EXPECT_EQ(first, *copy);
  ++source;  // stateless now: stays
  EXPECT_EQ(first, *source);
  ++copy;
  EXPECT_NE(first, *copy);

  // With three files, `previous` holds the second entry as a fixed snapshot and `copy` moves on to
  // the third.
  DirectoryIterator previous = copy++;
  EXPECT_NE(*previous, *copy);
  const Path frozen = *previous;
  ++previous;
  EXPECT_EQ(frozen, *previous);

  // The moved-from iterator becomes equal to end. `moved` is at the third and last file, so one
  // increment reaches the end.
  DirectoryIterator moved(std::move(copy));
  EXPECT_TRUE(copy == DirectoryIterator());
  EXPECT_FALSE(moved == DirectoryIterator());
  ++moved;
  EXPECT_TRUE(moved == DirectoryIterator());

  DirectoryIterator x(m_root, false), y;
  const Path at_x = *x;
  swap(x, y);
  EXPECT_TRUE(x == DirectoryIterator());
  EXPECT_EQ(at_x, *y);
  EXPECT_EQ(at_x.string(), y->string());

  DirectoryIterator assigned;
  // As with copy construction, the assigned iterator takes the live walk and advances.
  assigned = y;
  EXPECT_EQ(at_x, *assigned);
  ++assigned;
  EXPECT_NE(at_x, *assigned);
  // An iterator built from a lone Path always yields that path, and increment does not move it.
  assigned = DirectoryIterator(Path("fixed"));
  EXPECT_EQ("fixed", assigned->string());
  ++assigned;
  EXPECT_EQ("fixed", assigned->string());
}

}  // namespace
