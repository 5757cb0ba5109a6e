/*
 * Implements buffered, synchronous reading and writing over one POSIX descriptor that each File
 * owns. One byte buffer serves both directions, and the `output` flag tells which it holds: read()
 * first writes out pending output, and write() first drops read-ahead by seeking the descriptor
 * back. The open(), create() and open_or_create() calls all go through open_descriptor(), which
 * closes any open file and resets the buffer. close() and close_quietly() release the descriptor
 * exactly once; the destructor and the assignments use close_quietly(). The static whole-file
 * helpers open a temporary File, do one operation and close it.
 */
#include "core/fs/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fs/file_system_exception.h"
#include "core/log/log.h"

namespace kel {
namespace util {

namespace {

// Repeats the call only when a signal interrupts it (EINTR); any other failure or short count goes
// back to the caller unchanged.
ssize_t read_retrying(int fd, void* buffer, size_t size) {
  ssize_t result;
  do {
    result = ::read(fd, buffer, size);
  } while (result < 0 && errno == EINTR);
  return result;
}

// As read_retrying; a short write is returned, not continued.
ssize_t write_retrying(int fd, const void* buffer, size_t size) {
  ssize_t result;
  do {
    result = ::write(fd, buffer, size);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

File::File() = default;

File::File(const Path& path) : Path(path) {}

// Only the path is copied; the default state has descriptor -1, so the copy starts closed.
File::File(const File& other) : Path(other), Reader(), Writer() {}

// Resetting the source's state sets its descriptor to -1, so its destructor does not close the
// descriptor that was taken over.
File::File(File&& other) noexcept : Path(std::move(other)), Reader(), Writer(), m_state(std::move(other.m_state)) {
  other.m_state = Impl();
}

File::~File() { close_quietly(); }

// Closing first writes out this file's pending output; a failure is logged, not thrown.
File& File::operator=(const File& other) {
  if (this != &other) {
    close_quietly();
    Path::assign(other);
  }
  return *this;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close_quietly();
    Path::operator=(std::move(other));
    m_state = std::move(other.m_state);
    other.m_state = Impl();
  }
  return *this;
}

void File::swap(File& other) noexcept {
  Path::swap(other);
  // Only the path and the open state are exchanged; the Reader and Writer bases are left in place.
  std::swap(m_state, other.m_state);
}

bool File::is_file_exists() const {
  struct stat st;
  if (::stat(c_str(), &st) != 0) {
    // A missing path or a non-directory component counts as absent; any other stat failure throws.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    KEL_FS_THROW(FileSystemException("Cannot get the status of the file!").attach(*this));
  }
  return !S_ISDIR(st.st_mode);
}

uint64_t File::offset() const {
  if (!is_file_opened()) KEL_FS_THROW(FileSystemException("File is not opened!").attach(*this));
  // The kernel position can run ahead of what read() delivered: reading 10 bytes of a 100-byte
  // file through an 8192-byte buffer leaves it at 100.
  const off_t position = ::lseek(m_state.descriptor, 0, SEEK_CUR);
  if (position < 0) KEL_FS_THROW(FileSystemException("Cannot seek the file!").attach(*this));
  return static_cast<uint64_t>(position);
}

uint64_t File::size() const {
  struct stat st;
  // An open file is asked through its descriptor, a closed one through its path.
  const int rc = is_file_opened() ? ::fstat(m_state.descriptor, &st) : ::stat(c_str(), &st);
  if (rc != 0) KEL_FS_THROW(FileSystemException("Cannot get the current file size!").attach(*this));
  return static_cast<uint64_t>(st.st_size);
}

void File::open_descriptor(int flags, const Flags<FilePermissions>& permissions, bool read, bool write,
                           size_t buffer) {
  // Closing writes out the old file's pending output and can throw before the new file is opened.
  if (is_file_opened()) close();
  if (read && write) {
    flags |= O_RDWR;
  } else if (write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  const mode_t mode = static_cast<mode_t>(permissions.value() & kPermissionMask);
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started by exec; the mode only matters when
    // O_CREAT makes a new file.
    fd = ::open(c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) KEL_FS_THROW(FileSystemException("Cannot create a new file!").attach(*this));
  m_state.descriptor = fd;
  m_state.read = read;
  m_state.write = write;
  m_state.output = false;
  m_state.index = 0;
  m_state.fill = 0;
  // A buffer size of 0 makes read() and write() go straight to the descriptor.
  m_state.buffer.assign(buffer, 0);
}

void File::create(bool read, bool write, const Flags<FileAttributes>&, const Flags<FilePermissions>& permissions,
                  size_t buffer) {
  // O_EXCL with O_CREAT makes opening fail when the path already exists.
  open_descriptor(O_CREAT | O_EXCL, permissions, read, write, buffer);
}

void File::open(bool read, bool write, bool truncate, bool append, const Flags<FileAttributes>&,
                const Flags<FilePermissions>& permissions, size_t buffer) {
  open_descriptor((truncate ? O_TRUNC : 0) | (append ? O_APPEND : 0), permissions, read, write, buffer);
}

void File::open_or_create(bool read, bool write, bool truncate, bool append, const Flags<FileAttributes>&,
                          const Flags<FilePermissions>& permissions, size_t buffer) {
  open_descriptor(O_CREAT | (truncate ? O_TRUNC : 0) | (append ? O_APPEND : 0), permissions, read, write, buffer);
}

size_t File::read(void* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  if (!m_state.read) KEL_FS_THROW(FileSystemException("File is not opened for reading!").attach(*this));

  if (m_state.buffer.empty()) {
    // Unbuffered: one system call, which may deliver fewer bytes than asked.
    const ssize_t count = read_retrying(m_state.descriptor, buffer, size);
    if (count < 0) KEL_FS_THROW(FileSystemException("Cannot read from the file!").attach(*this));
    return static_cast<size_t>(count);
  }

  if (m_state.output) {
    // Output written after the read position goes out before reading on.
    write_pending();
    m_state.output = false;
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t delivered = 0;
  while (delivered < size) {
    // Refills once all buffered bytes are delivered. Example: 8192-byte buffer, 10000-byte file,
    // read of 9000: the first fill copies 8192 bytes, the second fills 1808 and copies 808,
    // leaving index 808 and fill 1808, and 9000 is returned.
    if (m_state.index == m_state.fill) {
      m_state.index = 0;
      m_state.fill = 0;
      const ssize_t count = read_retrying(m_state.descriptor, m_state.buffer.data(), m_state.buffer.size());
      if (count < 0) KEL_FS_THROW(FileSystemException("Cannot read from the file!").attach(*this));
      m_state.fill = static_cast<size_t>(count);
      // A read of 0 bytes means end of file, so fewer bytes than asked are returned.
      if (count == 0) break;
    }
    const size_t n = std::min(m_state.fill - m_state.index, size - delivered);
    std::memcpy(out + delivered, m_state.buffer.data() + m_state.index, n);
    m_state.index += n;
    delivered += n;
  }
  return delivered;
}

size_t File::write(const void* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  if (!m_state.write) KEL_FS_THROW(FileSystemException("File is not opened for writing!").attach(*this));

  if (m_state.buffer.empty()) {
    const ssize_t count = write_retrying(m_state.descriptor, buffer, size);
    if (count < 0) KEL_FS_THROW(FileSystemException("Cannot write into the file!").attach(*this));
    return static_cast<size_t>(count);
  }

  // Dropping read-ahead makes the output land right after the bytes read() delivered, not after
  // the buffered ones.
  if (!m_state.output) {
    drop_read_ahead();
    m_state.output = true;
  }
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  const size_t capacity = m_state.buffer.size();
  size_t accepted = 0;
  while (accepted < size) {
    // If the write-out is short, the bytes not yet written stay between index and fill, and the
    // next write() retries them first.
    if (m_state.fill == capacity) {
      const ssize_t count = write_retrying(m_state.descriptor, m_state.buffer.data() + m_state.index,
                                           m_state.fill - m_state.index);
      if (count < 0) KEL_FS_THROW(FileSystemException("Cannot write into the file!").attach(*this));
      m_state.index += static_cast<size_t>(count);
      if (m_state.index < m_state.fill) return accepted;
      m_state.index = 0;
      m_state.fill = 0;
    }
    // Example: capacity 8192, fill 8000, writing 500: 192 bytes fill the buffer, all 8192 go out,
    // and the remaining 308 start a new buffer.
    const size_t n = std::min(capacity - m_state.fill, size - accepted);
    std::memcpy(m_state.buffer.data() + m_state.fill, in + accepted, n);
    m_state.fill += n;
    accepted += n;
  }
  return accepted;
}

void File::write_pending() {
  if (!m_state.write) KEL_FS_THROW(FileSystemException("File is not opened for writing!").attach(*this));
  // Read-ahead (output false) or an empty buffer leaves nothing to write.
  if (!m_state.output || m_state.fill == m_state.index) return;
  const ssize_t count =
      write_retrying(m_state.descriptor, m_state.buffer.data() + m_state.index, m_state.fill - m_state.index);
  if (count < 0) {
    KEL_FS_THROW(FileSystemException("Cannot write into the file during the flush operation!").attach(*this));
  }
  m_state.index += static_cast<size_t>(count);
  // index keeps the progress of a short write, so a later call resumes from there.
  if (m_state.index < m_state.fill) {
    KEL_FS_THROW(FileSystemException("Cannot write all remaining data into the file during the flush operation!")
                     .attach(*this));
  }
  m_state.index = 0;
  m_state.fill = 0;
}

void File::drop_read_ahead() {
  // These are the bytes read from the file but not yet delivered; with fill 8192 and index 100 the
  // descriptor moves back 8092.
  const size_t ahead = m_state.fill - m_state.index;
  m_state.index = 0;
  m_state.fill = 0;
  if (ahead != 0 && ::lseek(m_state.descriptor, -static_cast<off_t>(ahead), SEEK_CUR) < 0) {
    KEL_FS_THROW(FileSystemException("Cannot seek the file!").attach(*this));
  }
}

void File::flush() {
  write_pending();
  // write_pending() throws first for a file not opened for writing, so flushing a read-only file
  // fails.
  if (::fsync(m_state.descriptor) != 0) {
    KEL_FS_THROW(FileSystemException("Cannot flush the file buffers!").attach(*this));
  }
}

void File::seek(uint64_t offset) {
  if (!is_file_opened()) KEL_FS_THROW(FileSystemException("File is not opened!").attach(*this));
  // An absolute seek makes buffered bytes invalid: pending output goes out first and read-ahead is
  // discarded.
  if (m_state.write) write_pending();
  m_state.index = 0;
  m_state.fill = 0;
  if (::lseek(m_state.descriptor, static_cast<off_t>(offset), SEEK_SET) < 0) {
    KEL_FS_THROW(FileSystemException("Cannot seek the file!").attach(*this));
  }
}

void File::resize(uint64_t size) {
  // The buffer is not touched, so pending output is written later at the old position.
  const int rc = is_file_opened() ? ::ftruncate(m_state.descriptor, static_cast<off_t>(size))
                                  : ::truncate(c_str(), static_cast<off_t>(size));
  if (rc != 0) KEL_FS_THROW(FileSystemException("Cannot resize the current file!").attach(*this));
}

void File::close() {
  if (!is_file_opened()) KEL_FS_THROW(FileSystemException("File is not opened!").attach(*this));
  // If this throws, the descriptor is still open; close_quietly() relies on that to release it.
  if (m_state.write) write_pending();
  const int fd = m_state.descriptor;
  // The descriptor is released by close() even when it reports an error, so
  // the state is closed either way and the descriptor is never closed twice.
  m_state = Impl();
  if (::close(fd) != 0) KEL_FS_THROW(FileSystemException("Cannot close the file descriptor!").attach(*this));
}

void File::close_quietly() noexcept {
  if (!is_file_opened()) return;
  // Runs in the destructor and the noexcept assignments, so errors are logged or swallowed, never
  // thrown.
  try {
    close();
  } catch (const FileSystemException& e) {
    KEL_LOG_ERROR << "closing " << string() << " failed, pending output is lost: " << e.message()
                  << " error:" << e.system_error();
  } catch (...) {
  }
  if (is_file_opened()) {
    // The pending output could not be written: release the descriptor anyway.
    ::close(m_state.descriptor);
    m_state = Impl();
  }
}

std::vector<uint8_t> File::read_all_bytes(const Path& path) {
  File file(path);
  file.open(true, false, false, false, DEFAULT_ATTRIBUTES, DEFAULT_PERMISSIONS, DEFAULT_BUFFER);
  // Qualifying the call picks Reader's member over this static function of the same name. If it
  // throws, the destructor closes the file quietly.
  std::vector<uint8_t> result = file.Reader::read_all_bytes();
  file.close();
  return result;
}

std::string File::read_all_text(const Path& path) {
  File file(path);
  file.open(true, false, false, false, DEFAULT_ATTRIBUTES, DEFAULT_PERMISSIONS, DEFAULT_BUFFER);
  std::string result = file.Reader::read_all_text();
  file.close();
  return result;
}

std::vector<std::string> File::read_all_lines(const Path& path) {
  File file(path);
  file.open(true, false, false, false, DEFAULT_ATTRIBUTES, DEFAULT_PERMISSIONS, DEFAULT_BUFFER);
  std::vector<std::string> result = file.Reader::read_all_lines();
  file.close();
  return result;
}

size_t File::write_all_bytes(const Path& path, const void* buffer, size_t size) {
  File file(path);
  // Truncates an existing file or creates one with the default permissions. The return value
  // counts the bytes accepted, and close() throws if it cannot write them out.
  file.open_or_create(false, true, true, false, DEFAULT_ATTRIBUTES, DEFAULT_PERMISSIONS, DEFAULT_BUFFER);
  const size_t result = file.write(buffer, size);
  file.close();
  return result;
}

size_t File::write_all_text(const Path& path, const std::string& text) {
  File file(path);
  file.open_or_create(false, true, true, false, DEFAULT_ATTRIBUTES, DEFAULT_PERMISSIONS, DEFAULT_BUFFER);
  const size_t result = file.Writer::write(text);
  file.close();
  return result;
}

size_t File::write_all_lines(const Path& path, const std::vector<std::string>& lines) {
  File file(path);
  file.open_or_create(false, true, true, false, DEFAULT_ATTRIBUTES, DEFAULT_PERMISSIONS, DEFAULT_BUFFER);
  const size_t result = file.Writer::write(lines);
  file.close();
  return result;
}

}  // namespace util
}  // namespace kel
