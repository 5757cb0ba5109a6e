/*
 * Tests FileWatcher, which keeps a file's modification stamp and reports on each poll whether the
 * file appeared, was modified, is unchanged or vanished. loop_check compares and then stores the
 * new stamp, so a change is reported once. check only compares, and restore puts back an earlier
 * stamp so that the same change is seen again. init binds a path only once; with its second
 * argument true, it needs the file to exist and starts from the file's current stamp. Modification
 * times are set explicitly so results do not depend on clock resolution.
 */
#include "core/fs/file_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/fs/file_system_exception.h"
#include "core/fs/path.h"
#include "fs_test_support.h"

using kel::util::FileWatcher;
using kel::util::Path;
using kel::util::Timestamp;
using kel::util::UtcTimestamp;

namespace {

// An all-ones 64-bit total is the stamp held for a file that does not exist.
constexpr uint64_t kNone = static_cast<uint64_t>(-1);

class FileWatcherTest : public kel_fs_test::TempDirTest {
 protected:
  // Rewrites the watched file with a chosen modification time, so that a
  // change never depends on the clock's resolution.
  void rewrite(const std::string& text, uint64_t seconds) {
    make_file("w", text);
    // Stamps are in nanoseconds, so 1000 s becomes 1,000,000,000,000.
    Path::set_modified(at("w"), UtcTimestamp(seconds * 1000000000ULL));
  }
};

TEST_F(FileWatcherTest, ValuesOfChangeTypes) {
  EXPECT_EQ(2, FileWatcher::APPEARED);
  EXPECT_EQ(1, FileWatcher::MODIFIED);
  EXPECT_EQ(0, FileWatcher::UNCHANGED);
  EXPECT_EQ(-1, FileWatcher::VANISHED);
}

TEST_F(FileWatcherTest, InitRules) {
  FileWatcher empty;
  // An empty path is refused with 0 and leaves no path set.
  EXPECT_EQ(0, empty.init("", false));
  EXPECT_TRUE(empty.filepath().empty());

  FileWatcher must;
  // The required file is missing, so init returns 0, yet the path is stored, and a later init
  // keeps returning 0 even after the file exists.
  EXPECT_EQ(0, must.init(at("w"), true));
  EXPECT_EQ(at("w"), must.filepath().string());
  rewrite("x", 1000);
  EXPECT_EQ(0, must.init(at("w"), true));

  FileWatcher bound;
  EXPECT_EQ(1, bound.init(at("w"), true));
  // Once bound, a second init returns 0 and keeps the first path.
  EXPECT_EQ(0, bound.init(at("other"), false));
  EXPECT_EQ(at("w"), bound.filepath().string());
  // The stamp was taken at init, so the first poll reports no change.
  EXPECT_EQ(FileWatcher::UNCHANGED, bound.loop_check(nullptr));
}

TEST_F(FileWatcherTest, AppearsChangesVanishes) {
  FileWatcher watcher;
  EXPECT_EQ(1, watcher.init(at("w"), false));
  // Without the requirement the watcher starts from "absent": polling before creation reports
  // UNCHANGED, and creation reports APPEARED.
  EXPECT_EQ(FileWatcher::UNCHANGED, watcher.loop_check(nullptr));

  rewrite("a", 1000);
  EXPECT_EQ(FileWatcher::APPEARED, watcher.loop_check(nullptr));
  EXPECT_EQ(FileWatcher::UNCHANGED, watcher.loop_check(nullptr));

  rewrite("b", 2000);
  EXPECT_EQ(FileWatcher::MODIFIED, watcher.loop_check(nullptr));
  EXPECT_EQ(FileWatcher::UNCHANGED, watcher.loop_check(nullptr));

  ASSERT_EQ(0, ::unlink(at("w").c_str()));
  // Removal is reported once; after that, absent compared with absent is UNCHANGED.
  EXPECT_EQ(FileWatcher::VANISHED, watcher.loop_check(nullptr));
  EXPECT_EQ(FileWatcher::UNCHANGED, watcher.loop_check(nullptr));

  rewrite("c", 3000);
  EXPECT_EQ(FileWatcher::APPEARED, watcher.loop_check(nullptr));
}

TEST_F(FileWatcherTest, PreviousAndRestoreReportTheChangeAgain) {
  rewrite("a", 1000);
  FileWatcher watcher;
  ASSERT_EQ(1, watcher.init(at("w"), true));
  rewrite("b", 2000);
  Timestamp previous;
  // previous receives the stamp held before this poll, 1000 s, while the watcher moves on to 2000
  // s.
  EXPECT_EQ(FileWatcher::MODIFIED, watcher.loop_check(&previous));
  EXPECT_EQ(1000ULL * 1000000000ULL, previous.total());
  // With the old stamp back, the next poll sees the same modification again.
  watcher.restore(previous);
  EXPECT_EQ(FileWatcher::MODIFIED, watcher.loop_check(&previous));
  EXPECT_EQ(1000ULL * 1000000000ULL, previous.total());
  EXPECT_EQ(FileWatcher::UNCHANGED, watcher.loop_check(&previous));
  EXPECT_EQ(2000ULL * 1000000000ULL, previous.total());

  ASSERT_EQ(0, ::unlink(at("w").c_str()));
  EXPECT_EQ(FileWatcher::VANISHED, watcher.loop_check(&previous));
  EXPECT_EQ(FileWatcher::UNCHANGED, watcher.loop_check(&previous));
  EXPECT_EQ(kNone, previous.total());
}

TEST_F(FileWatcherTest, CheckChangesNothing) {
  FileWatcher watcher;
  ASSERT_EQ(1, watcher.init(at("w"), false));
  rewrite("a", 1000);
  Timestamp current;
  // check never stores the current stamp, so repeated calls and a following loop_check all give
  // the same answer.
  EXPECT_EQ(FileWatcher::APPEARED, watcher.check(&current));
  EXPECT_EQ(1000ULL * 1000000000ULL, current.total());
  EXPECT_EQ(FileWatcher::APPEARED, watcher.check(&current));
  EXPECT_EQ(FileWatcher::APPEARED, watcher.loop_check(nullptr));

  rewrite("b", 2000);
  EXPECT_EQ(FileWatcher::MODIFIED, watcher.check(&current));
  EXPECT_EQ(2000ULL * 1000000000ULL, current.total());
  EXPECT_EQ(FileWatcher::MODIFIED, watcher.loop_check(nullptr));

  ASSERT_EQ(0, ::unlink(at("w").c_str()));
  EXPECT_EQ(FileWatcher::VANISHED, watcher.check(&current));
  EXPECT_EQ(kNone, current.total());
  EXPECT_EQ(FileWatcher::VANISHED, watcher.loop_check(nullptr));
}

TEST_F(FileWatcherTest, StatusErrorsThrowAndKeepTheStamp) {
  rewrite("a", 1000);
  FileWatcher watcher;
  ASSERT_EQ(1, watcher.init(at("w"), true));
  // Replace the file by a link loop: its status can no longer be read.
  ASSERT_EQ(0, ::unlink(at("w").c_str()));
  make_link("w", "w");
  // The failed status read throws instead of reporting VANISHED; restoring the same content and
  // time then gives UNCHANGED, so the stored 1000 s stamp survived the failure.
  EXPECT_THROW(watcher.loop_check(nullptr), kel::util::FileSystemException);
  ASSERT_EQ(0, ::unlink(at("w").c_str()));
  rewrite("a", 1000);
  EXPECT_EQ(FileWatcher::UNCHANGED, watcher.loop_check(nullptr));
}

}  // namespace
