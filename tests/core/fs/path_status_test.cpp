/*
 * Checks Path's status queries (kind, mode, times, serial number, link count, stat record, space,
 * equivalence) and its permission and time setters. Each is compared against what stat and df
 * report for the same entries. Before every test the fixture creates one entry of each kind it can
 * make without privileges: a directory, a ten-byte file, links to both, a dangling link, a FIFO
 * and a bound Unix socket. Queries on missing or unreachable paths are expected to throw
 * FileSystemException carrying the message, the path and the errno.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "core/fs/file_system_exception.h"
#include "core/fs/path.h"
#include "fs_test_support.h"

using kel::util::FilePermissions;
using kel::util::FileSystemException;
using kel::util::Flags;
using kel::util::Path;
using kel::util::PathKind;
using kel::util::UtcTimestamp;
using kel_fs_test::output_of;
using kel_fs_test::quote;

namespace {

class PathStatus : public kel_fs_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_dir("d");
    make_file("f", "0123456789");
    make_link(at("f"), "lf");
    make_link(at("d"), "ld");
    make_link(at("nowhere"), "dangling");
    ASSERT_EQ(0, ::mkfifo(at("fifo").c_str(), 0600));
    // A socket file cannot be made with open or mkfifo. Binding an AF_UNIX socket to a path is
    // what creates it.
    m_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(m_socket, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const std::string socket_path = at("sock");
    // sun_path is a fixed-size array. The check leaves room for the terminating zero that strcpy
    // writes, so a too-deep root fails the test instead.
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(0, ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  }

  // The socket is closed before the base class clears the temporary directory.
  void TearDown() override {
    ::close(m_socket);
    TempDirTest::TearDown();
  }

  int m_socket = -1;
};

// Maps the text printed by stat's %F to the PathKind expected for the same entry. "regular file"
// and "regular empty file" both mean REGULAR, and unknown text gives UNKNOWN so a mismatch shows
// in the failure.
PathKind kind_from_stat_text(const std::string& text) {
  if (text == "regular file" || text == "regular empty file") return PathKind::REGULAR;
  if (text == "directory") return PathKind::DIRECTORY;
  if (text == "symbolic link") return PathKind::SYMLINK;
  if (text == "block special file") return PathKind::BLOCK;
  if (text == "character special file") return PathKind::CHARACTER;
  if (text == "fifo") return PathKind::FIFO;
  if (text == "socket") return PathKind::SOCKET;
  return PathKind::UNKNOWN;
}

TEST_F(PathStatus, MatchesStatOfEveryKind) {
  for (const std::string name : {"d", "f", "lf", "ld", "dangling", "fifo", "sock"}) {
    const Path path(at(name));
    // stat without -L describes the link itself, as type() does.
    const std::string own = output_of("stat -c %F " + quote(at(name)));
    EXPECT_EQ(kind_from_stat_text(own), path.type()) << name;

    // A dangling link has no target, so stat -L would fail, and only its own kind is checked.
    if (name == "dangling") continue;
    // -L follows links, so lf and ld report their targets' mode, mtime, inode, link count and
    // size. The Path getters are expected to follow links the same way, while type() does not.
    std::istringstream in(output_of("stat -L -c '%a %Y %i %h %s' " + quote(at(name))));
    std::string mode;
    uint64_t seconds = 0, inode = 0, links = 0;
    int64_t size = 0;
    in >> mode >> seconds >> inode >> links >> size;
    // %a prints the mode in octal, e.g. "644", which stoul with base 8 turns into 0644 (420) to
    // compare with the flag value.
    EXPECT_EQ(std::stoul(mode, nullptr, 8), path.permissions().value()) << name;
    EXPECT_EQ(seconds, path.modified().seconds()) << name;
    // created() is checked against %Y, the modification time, just like modified().
    EXPECT_EQ(seconds, path.created().seconds()) << name;
    // The inode is cut to 32 bits before the comparison with serial_number.
    EXPECT_EQ(static_cast<uint32_t>(inode), path.serial_number()) << name;
    EXPECT_EQ(links, path.hardlinks()) << name;
    const kel::util::StatInfo info = path.stat_info();
    EXPECT_EQ(path.type(), info.type) << name;
    EXPECT_EQ(static_cast<uint32_t>(inode), info.serial_number) << name;
    if (name == "f" || name == "lf") {
      EXPECT_EQ(size, info.size) << name;
    }
  }
  // /dev/null supplies a character device without needing to create one. is_other is true for
  // devices, FIFOs and sockets, and false for a link to a file and for a directory.
  EXPECT_EQ(PathKind::CHARACTER, Path("/dev/null").type());
  EXPECT_TRUE(Path("/dev/null").is_other());
  EXPECT_TRUE(Path(at("fifo")).is_other());
  EXPECT_TRUE(Path(at("sock")).is_other());
  EXPECT_FALSE(Path(at("lf")).is_other());
  EXPECT_FALSE(Path(at("d")).is_other());
  EXPECT_TRUE(Path(at("f")).attributes().empty());
}

TEST_F(PathStatus, NanosecondModificationTime) {
  const std::string text = output_of("stat -c '%Y %y' " + quote(at("f")));
  // "%y" is "YYYY-MM-DD hh:mm:ss.nnnnnnnnn +zone": take the fraction.
  const size_t dot = text.find('.');
  ASSERT_NE(std::string::npos, dot);
  // The nine digits after the dot are nanoseconds. For example, seconds 5 and fraction "000000123"
  // give a total of 5000000123.
  const uint64_t nanos = std::stoull(text.substr(dot + 1, 9));
  const uint64_t seconds = std::stoull(text.substr(0, text.find(' ')));
  EXPECT_EQ(seconds * 1000000000ULL + nanos, Path(at("f")).modified().total());
}

TEST_F(PathStatus, MissingPaths) {
  EXPECT_EQ(PathKind::NONE, Path(at("missing")).type());
  // f/x uses a regular file as a directory (ENOTDIR), and type() reports NONE for that just as for
  // a missing path.
  EXPECT_EQ(PathKind::NONE, Path(at("f/x")).type());
  EXPECT_FALSE(Path(at("missing")).is_other());
  // permissions() does not throw for these paths; it returns empty flags.
  EXPECT_TRUE(Path(at("missing")).permissions().empty());
  EXPECT_TRUE(Path(at("f/x")).permissions().empty());
  // Each pass builds a fresh Path and calls one getter. All four must throw the same status error
  // with ENOENT.
  for (int which = 0; which < 4; ++which) {
    try {
      const Path missing(at("missing"));
      if (which == 0) missing.created();
      if (which == 1) missing.modified();
      if (which == 2) missing.hardlinks();
      if (which == 3) missing.stat_info();
      FAIL() << "no exception for " << which;
    } catch (const FileSystemException& e) {
      EXPECT_EQ("Cannot get the status of the path!", e.message());
      EXPECT_EQ(at("missing"), e.path().string());
      EXPECT_EQ(ENOENT, e.system_error());
    }
  }
}

TEST_F(PathStatus, TypeThrowsOnOtherErrors) {
  // 300 characters in one name exceed the usual 255-byte limit, giving ENAMETOOLONG.
  const std::string too_long = at(std::string(300, 'x'));
  // loop1 and loop2 point at each other, so resolving loop1/x runs into ELOOP.
  make_link("loop2", "loop1");
  make_link("loop1", "loop2");
  const struct {
    std::string path;
    int error;
  } cases[] = {{too_long, ENAMETOOLONG}, {at("loop1/x"), ELOOP}};
  for (const auto& c : cases) {
    try {
      Path(c.path).type();
      FAIL() << "no exception for " << c.path;
    } catch (const FileSystemException& e) {
      EXPECT_EQ("Cannot get the status of the path!", e.message());
      EXPECT_EQ(c.path, e.path().string());
      EXPECT_EQ(c.error, e.system_error());
    }
  }
  // loop1 itself is examined without following it, so it is just a link.
  EXPECT_EQ(PathKind::SYMLINK, Path(at("loop1")).type());
}

TEST_F(PathStatus, SpaceMatchesDf) {
  // -B1 makes df count in bytes, and tail -1 drops the header line.
  std::istringstream in(output_of("df -B1 --output=size,avail " + quote(m_root) + " | tail -1"));
  uint64_t size = 0, avail = 0;
  in >> size >> avail;
  const kel::util::SpaceInfo info = Path(m_root).space();
  EXPECT_EQ(size, info.capacity);
  // Other processes write meanwhile: the free counts only need to be close.
  const uint64_t slack = 512ULL << 20;
  EXPECT_LE(info.available, avail + slack);
  EXPECT_GE(info.available + slack, avail);
  // Free space also counts blocks reserved for privileged users, so it is never below what is
  // available.
  EXPECT_GE(info.free, info.available);
  try {
    Path(at("missing")).space();
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot get the filesystem statistics of the path!", e.message());
  }
}

TEST_F(PathStatus, Equivalence) {
  // A hard link shares the inode and the symlink resolves to it, so both are equivalent to f.
  ASSERT_EQ(0, ::link(at("f").c_str(), at("hard").c_str()));
  EXPECT_TRUE(Path(at("f")).is_equivalent(at("hard")));
  EXPECT_TRUE(Path(at("f")).is_equivalent(at("lf")));
  make_file("copy", "0123456789");
  kel::util::Path::set_modified(at("copy"), Path(at("f")).modified());
  // copy has the same content and modification time but its own inode, so equivalence does not
  // rest on content or time.
  EXPECT_FALSE(Path(at("f")).is_equivalent(at("copy")));
  try {
    Path(at("f")).is_equivalent(at("missing"));
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ(at("missing"), e.path().string());
  }
}

TEST_F(PathStatus, SetPermissions) {
  // Bits above 07777 are dropped. 07640 keeps setuid, setgid and sticky together with rw-r-----.
  Path::set_permissions(at("f"), Flags<FilePermissions>(07640u | 0xf000u));
  EXPECT_EQ("7640", output_of("stat -c %a " + quote(at("f"))));
  EXPECT_EQ(07640u, Path(at("f")).permissions().value());
  // Flags combined from enum values are accepted too. 0600 replaces every earlier bit, the special
  // ones included.
  Path::set_permissions(at("f"), FilePermissions::IRUSR | FilePermissions::IWUSR);
  EXPECT_EQ("600", output_of("stat -c %a " + quote(at("f"))));
  try {
    Path::set_permissions(at("missing"), Flags<FilePermissions>(0644u));
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    EXPECT_EQ("Cannot set file permissions of the path!", e.message());
  }
}

TEST_F(PathStatus, SetTimes) {
  const uint64_t atime_before = std::stoull(output_of("stat -c %X " + quote(at("f"))));
  // 1500000000 seconds plus 123456789 nanoseconds, held as one nanosecond count.
  const UtcTimestamp stamp(1500000000ULL * 1000000000ULL + 123456789ULL);
  // set_created is expected to change the modification time to the exact nanosecond and to leave
  // the access time (%X) as it was.
  Path::set_created(at("f"), stamp);
  EXPECT_EQ(stamp.total(), Path(at("f")).modified().total());
  EXPECT_EQ("1500000000", output_of("stat -c %Y " + quote(at("f"))));
  EXPECT_EQ(atime_before, std::stoull(output_of("stat -c %X " + quote(at("f")))));

  // Through a link the target changes.
  Path::set_modified(at("lf"), UtcTimestamp(1600000000ULL * 1000000000ULL));
  EXPECT_EQ("1600000000", output_of("stat -c %Y " + quote(at("f"))));

  try {
    Path::set_modified(at("missing"), stamp);
    FAIL() << "no exception";
  } catch (const FileSystemException& e) {
    // The message shows the failure comes from reading the status before any time is written.
    EXPECT_EQ("Cannot get the status of the path!", e.message());
  }
}

}  // namespace
