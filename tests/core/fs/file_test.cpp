/*
 * Exercises File, a path-bound handle with an optional write and read-ahead buffer, using stat,
 * cmp and plain stream reads as the reference. A File opens with read and write switches, then
 * truncate and append flags, attributes, permissions and a buffer size. Written bytes stay pending
 * until flush, close, reopening, assignment, destruction or a write past a full buffer pushes them
 * out. With a buffer, reads pull data ahead, so offset reports the position on storage rather than
 * what the caller has consumed. Static helpers read or write whole files, as bytes, text or lines,
 * in one call.
 */
#include "core/fs/file.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "core/fs/file_system_exception.h"
#include "fs_test_support.h"

using kel::util::File;
using kel::util::FilePermissions;
using kel::util::FileSystemException;
using kel::util::Flags;
using kel::util::Path;
using kel_fs_test::output_of;
using kel_fs_test::quote;
using kel_fs_test::read_text;
using kel_fs_test::run;

namespace {

class FileTest : public kel_fs_test::TempDirTest {
 protected:
  // Size of the file on storage, as stat reports it.
  uint64_t disk_size(const std::string& relative) {
    // stat prints the size as stored, independent of the File under test.
    return std::stoull(output_of("stat -c %s " + quote(at(relative))));
  }

  template <typename F>
  void expect_failure(const std::string& message, F&& f) {
    try {
      f();
      ADD_FAILURE() << "no exception, expected " << message;
    } catch (const FileSystemException& e) {
      EXPECT_EQ(message, e.message());
    }
  }
};

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // The seed makes each size's content repeatable, and the low 8 bits of each draw cover every
  // byte value from 0 to 255.
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

TEST_F(FileTest, ConstantsAndQueries) {
  EXPECT_EQ(1u, File::DEFAULT_ATTRIBUTES.value());
  EXPECT_EQ(0644u, File::DEFAULT_PERMISSIONS.value());
  EXPECT_EQ(8192u, File::DEFAULT_BUFFER);

  make_file("f", "x");
  make_dir("d");
  EXPECT_TRUE(File(at("f")).is_file_exists());
  EXPECT_FALSE(File(at("d")).is_file_exists());
  EXPECT_FALSE(File(at("missing")).is_file_exists());
  // A path beneath a regular file reports false rather than throwing.
  EXPECT_FALSE(File(at("f/x")).is_file_exists());

  File file(at("f"));
  EXPECT_FALSE(file.is_file_opened());
  EXPECT_EQ(1u, file.size());
  expect_failure("File is not opened!", [&] { file.offset(); });
  expect_failure("File is not opened!", [&] { file.close(); });
  expect_failure("File is not opened!", [&] { file.seek(0); });
  expect_failure("Cannot get the current file size!", [&] { File(at("missing")).size(); });
}

TEST_F(FileTest, ReadDirectionChecks) {
  make_file("f", "abc");
  File file(at("f"));
  char c = 0;
  // A zero count or a null buffer returns 0 before the open state is checked, so these calls on a
  // closed file do not throw.
  EXPECT_EQ(0u, file.read(&c, 0));
  EXPECT_EQ(0u, file.read(nullptr, 1));
  file.open(false, true);
  EXPECT_TRUE(file.is_file_write_opened());
  EXPECT_FALSE(file.is_file_read_opened());
  expect_failure("File is not opened for reading!", [&] { file.read(&c, 1); });
  file.close();
  file.open(true, false);
  expect_failure("File is not opened for writing!", [&] { file.write("x", 1); });
  expect_failure("File is not opened for writing!", [&] { file.flush(); });
  EXPECT_EQ(1u, file.read(&c, 1));
  EXPECT_EQ('a', c);
}

TEST_F(FileTest, BufferedReadInSmallCalls) {
  make_file("f", std::string(100, 'r'));
  File file(at("f"));
  // The 8192-byte buffer is larger than the 100-byte file, so the first read takes in all of it.
  file.open(true, false, false, false, File::DEFAULT_ATTRIBUTES, File::DEFAULT_PERMISSIONS, 8192);
  char buffer[10];
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(10u, file.read(buffer, sizeof(buffer)));
    // The whole file was read ahead by the first call.
    if (i == 0) {
      // The storage position is 100 after read-ahead, although only 10 bytes were handed out.
      EXPECT_EQ(100u, file.offset());
    }
  }
  // At end of file every read returns 0 instead of throwing.
  EXPECT_EQ(0u, file.read(buffer, sizeof(buffer)));
  EXPECT_EQ(0u, file.read(buffer, sizeof(buffer)));
}

TEST_F(FileTest, UnbufferedCallsAreSingleSystemCalls) {
  make_file("f", std::string(100, 'u'));
  File file(at("f"));
  // Buffer size 0 turns buffering off: each call reaches the file at once, and the offset moves by
  // exactly the bytes transferred.
  file.open(true, false, false, false, File::DEFAULT_ATTRIBUTES, File::DEFAULT_PERMISSIONS, 0);
  char buffer[10];
  EXPECT_EQ(10u, file.read(buffer, sizeof(buffer)));
  EXPECT_EQ(10u, file.offset());
  file.close();

  File out(at("g"));
  out.open_or_create(false, true, true, false, File::DEFAULT_ATTRIBUTES, File::DEFAULT_PERMISSIONS, 0);
  EXPECT_EQ(5u, out.write("hello", 5));
  EXPECT_EQ(5u, disk_size("g"));
  EXPECT_EQ(5u, out.offset());
}

TEST_F(FileTest, OutputStaysPendingUntilFlush) {
  File file(at("f"));
  file.open_or_create(false, true);
  EXPECT_EQ(10u, file.write("0123456789", 10));
  // The ten bytes sit in the default 8192-byte buffer, so storage, size and offset all still show
  // 0.
  EXPECT_EQ(0u, disk_size("f"));
  EXPECT_EQ(0u, file.size());
  EXPECT_EQ(0u, file.offset());
  file.flush();
  EXPECT_EQ(10u, disk_size("f"));
  EXPECT_EQ(10u, file.size());
  file.sync_flush(true);
  EXPECT_EQ(11u, file.write(std::string("abcdefghijk")));
  file.close();
  EXPECT_EQ("0123456789abcdefghijk", read_text(at("f")));
  EXPECT_FALSE(file.is_file_opened());
  EXPECT_FALSE(file.is_file_write_opened());
}

TEST_F(FileTest, FullBufferIsWrittenOnTheNextByte) {
  File file(at("f"));
  // With a 16-byte buffer, a write that exactly fills it stays pending; the full buffer goes out
  // only when a further byte arrives.
  file.open_or_create(false, true, true, false, File::DEFAULT_ATTRIBUTES, File::DEFAULT_PERMISSIONS, 16);
  EXPECT_EQ(16u, file.write(std::string(16, 'a')));
  EXPECT_EQ(0u, disk_size("f"));
  EXPECT_EQ(1u, file.write("b", 1));
  EXPECT_EQ(16u, disk_size("f"));
  // Storage grows from 16 to 48 bytes, a multiple of the buffer size, and the other 9 of the 57
  // bytes written stay pending until close.
  EXPECT_EQ(40u, file.write(std::string(40, 'c')));
  EXPECT_EQ(48u, disk_size("f"));
  file.close();
  EXPECT_EQ(std::string(16, 'a') + "b" + std::string(40, 'c'), read_text(at("f")));
}

TEST_F(FileTest, OpenModes) {
  make_file("f", "old content");
  File file(at("f"));
  // create fails on an existing path and open fails on a missing one, both with the same message,
  // and the failed attempts leave the file closed.
  expect_failure("Cannot create a new file!", [&] { file.create(false, true); });
  expect_failure("Cannot create a new file!", [&] { File(at("missing")).open(true, false); });
  EXPECT_FALSE(file.is_file_opened());

  // Without truncation or append writing starts at 0 over the old content.
  file.open_or_create(false, true, false, false);
  file.write("NEW", 3);
  file.close();
  EXPECT_EQ("NEW content", read_text(at("f")));

  // The fourth switch is append: the byte goes after the existing 11 without any seek.
  file.open(false, true, false, true);
  file.write("!", 1);
  file.close();
  EXPECT_EQ("NEW content!", read_text(at("f")));

  // Truncation empties the file when it opens, before any write.
  file.open_or_create(false, true, true, false);
  EXPECT_EQ(0u, disk_size("f"));
  file.close();

  File created(at("new"));
  // Bits 0xf000 are passed along with 0600, yet stat shows only 600.
  created.create(false, true, File::DEFAULT_ATTRIBUTES, Flags<FilePermissions>(0600u | 0xf000u));
  EXPECT_TRUE(created.is_file_opened());
  created.close();
  EXPECT_EQ("600", output_of("stat -c %a " + quote(at("new"))));

  // Neither switch: read-only.
  File neither(at("f"));
  // The file counts as opened even though both direction queries report false.
  neither.open(false, false);
  EXPECT_TRUE(neither.is_file_opened());
  EXPECT_FALSE(neither.is_file_read_opened());
  EXPECT_FALSE(neither.is_file_write_opened());
}

TEST_F(FileTest, ReopeningClosesTheOpenFileFirst) {
  File file(at("f"));
  file.open_or_create(false, true);
  file.write("pending", 7);
  // Reopening closes the old handle first, which writes the 7 pending bytes, so the new read
  // handle sees them.
  file.open_or_create(true, false);
  EXPECT_EQ("pending", read_text(at("f")));
  char buffer[16];
  EXPECT_EQ(7u, file.read(buffer, sizeof(buffer)));
}

TEST_F(FileTest, SeekAndResize) {
  make_file("f", "0123456789");
  File file(at("f"));
  file.open(true, true);
  char buffer[4] = {0};
  EXPECT_EQ(3u, file.read(buffer, 3));
  EXPECT_EQ("012", std::string(buffer, 3));
  // After the buffered read of 3, seeking to 7 reads from storage position 7, and a request for 4
  // gets only the 3 bytes left.
  file.seek(7);
  EXPECT_EQ(3u, file.read(buffer, 4));
  EXPECT_EQ("789", std::string(buffer, 3));
  // The 2 bytes written here are visible to the read after seek(0).
  file.seek(2);
  file.write("ab", 2);
  file.seek(0);
  EXPECT_EQ(4u, file.read(buffer, 4));
  EXPECT_EQ("01ab", std::string(buffer, 4));
  file.resize(5);
  EXPECT_EQ(5u, file.size());
  file.close();
  EXPECT_EQ("01ab4", read_text(at("f")));
  // resize also works on a closed file through its path; growing from 5 to 8 pads with zero bytes.
  file.resize(8);
  EXPECT_EQ(std::string("01ab4\0\0\0", 8), read_text(at("f")));
  expect_failure("Cannot resize the current file!", [&] { File(at("missing")).resize(1); });
}

TEST_F(FileTest, ReadWriteFileKeepsReadAheadApartFromOutput) {
  make_file("f", "0123456789");
  File file(at("f"));
  file.open(true, true);
  char buffer[8];
  EXPECT_EQ(3u, file.read(buffer, 3));
  // The write lands at the caller's position 3, not past the read-ahead, and the next read
  // continues at 5.
  file.write("ab", 2);
  EXPECT_EQ(2u, file.read(buffer, 2));
  EXPECT_EQ("56", std::string(buffer, 2));
  file.close();
  EXPECT_EQ("012ab56789", read_text(at("f")));
}

TEST_F(FileTest, WholeFileRoundTripsMatchCmp) {
  // Sizes straddle the 8192-byte default buffer, plus empty, one byte and several buffers' worth.
  for (size_t size : {size_t(0), size_t(1), size_t(8191), size_t(8192), size_t(8193), size_t(100000)}) {
    const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
    kel_fs_test::write_text(at("reference"), bytes);
    EXPECT_EQ(size, File::write_all_bytes(at("ours"), bytes.data(), bytes.size()));
    // cmp exits with 0 only for byte-identical files.
    EXPECT_EQ(0, run("cmp " + quote(at("reference")) + " " + quote(at("ours"))).status) << size;

    const std::string text = File::read_all_text(at("reference"));
    EXPECT_EQ(bytes, text) << size;
    const std::vector<uint8_t> raw = File::read_all_bytes(at("reference"));
    EXPECT_EQ(bytes, std::string(raw.begin(), raw.end())) << size;
    EXPECT_EQ(size, File::write_all_text(at("text"), text));
    EXPECT_EQ(0, run("cmp " + quote(at("reference")) + " " + quote(at("text"))).status) << size;
  }
  // Written files get the default permissions (less the process mask).
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // Reading the mask means setting it, so the old one was saved and restored before this
  // comparison.
  EXPECT_EQ(0644u & ~mask, std::stoul(output_of("stat -c %a " + quote(at("ours"))), nullptr, 8));
}

TEST_F(FileTest, Lines) {
  EXPECT_EQ(3u, File::write_all_lines(at("lines"), {"a", "bc", ""}));
  EXPECT_EQ("a\nbc\n\n", read_text(at("lines")));
  make_file("crlf", "x\r\ny\n\nz");
  // The carriage return is stripped, and reading stops at the empty line, so "z" is not returned.
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), File::read_all_lines(at("crlf")));
  try {
    File::read_all_text(at("missing"));
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Cannot create a new file!"));
  }
}

TEST_F(FileTest, CopiesMovesAndSwaps) {
  File original(at("f"));
  original.open_or_create(false, true);
  original.write("abc", 3);

  // The copy takes only the path and starts closed; closing the original writes "abc" before the
  // copy reads it.
  File copy(original);
  EXPECT_EQ(at("f"), copy.string());
  EXPECT_FALSE(copy.is_file_opened());
  copy.open(true, false);
  original.close();
  char buffer[4];
  EXPECT_EQ(3u, copy.read(buffer, 4));
  EXPECT_TRUE(copy.is_file_opened());

  File moved(std::move(copy));
  EXPECT_TRUE(moved.is_file_opened());
  EXPECT_EQ(at("f"), moved.string());

  File other(at("g"));
  other.open_or_create(false, true);
  other.write("g", 1);
  // swap exchanges path and open state, so moved now holds g's write handle and its pending byte,
  // which close writes out.
  swap(moved, other);
  EXPECT_EQ(at("g"), moved.string());
  EXPECT_TRUE(moved.is_file_write_opened());
  EXPECT_TRUE(other.is_file_read_opened());
  moved.close();
  EXPECT_EQ("g", read_text(at("g")));

  File assigned(at("h"));
  assigned.open_or_create(false, true);
  assigned.write("h", 1);
  assigned = other;  // discards its own state, writing the pending byte out
  EXPECT_EQ("h", read_text(at("h")));
  EXPECT_FALSE(assigned.is_file_opened());
  // Copy assignment takes the other object's path but not its open handle.
  EXPECT_EQ(at("f"), assigned.string());

  // Move assignment, unlike copy, brings the open read handle across.
  assigned = std::move(other);
  EXPECT_TRUE(assigned.is_file_read_opened());
}

TEST_F(FileTest, WriteFailuresOnAFullDevice) {
  File unbuffered("/dev/full");
  // Every write to /dev/full fails with ENOSPC; without a buffer the failure shows at write
  // itself.
  unbuffered.open(false, true, false, false, File::DEFAULT_ATTRIBUTES, File::DEFAULT_PERMISSIONS, 0);
  expect_failure("Cannot write into the file!", [&] { unbuffered.write("x", 1); });
  unbuffered.close();

  {
    File buffered("/dev/full");
    buffered.open(false, true);
    // Buffered, the write succeeds because the bytes only enter the buffer; the failure waits for
    // close.
    EXPECT_EQ(3u, buffered.write("abc", 3));
    try {
      buffered.close();
      FAIL() << "no exception";
    } catch (const FileSystemException& e) {
      EXPECT_EQ("Cannot write into the file during the flush operation!", e.message());
      EXPECT_EQ(ENOSPC, e.system_error());
      EXPECT_EQ("/dev/full", e.path().string());
    }
    // The pending output keeps the file open; the destructor then gives up
    // on it without throwing.
    EXPECT_TRUE(buffered.is_file_opened());
  }
}

TEST_F(FileTest, DestructorWritesPendingOutput) {
  {
    // The scope ends without close, so the destructor must write the 4 pending bytes.
    File file(at("f"));
    file.open_or_create(false, true);
    file.write("kept", 4);
  }
  EXPECT_EQ("kept", read_text(at("f")));
}

}  // namespace
