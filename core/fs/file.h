#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/reader.h"
#include "core/common/writer.h"
#include "core/fs/path.h"

namespace kel {
namespace util {

// File: a path that can be opened. A buffered, synchronous reader and writer
// over one descriptor, which it owns exclusively (copies are closed and share
// only the path). One thread at a time uses a File. Every failure throws
// FileSystemException naming the file's path. The destructor closes an open
// file and never throws.
class File : public Path, public Reader, public Writer {
 public:
  static constexpr Flags<FileAttributes> DEFAULT_ATTRIBUTES{FileAttributes::NORMAL};
  static constexpr Flags<FilePermissions> DEFAULT_PERMISSIONS{0644u};
  static constexpr size_t DEFAULT_BUFFER = 8192;

  File();
  File(const Path& path);
  File(const File& other);
  File(File&& other) noexcept;
  ~File() override;

  File& operator=(const File& other);
  File& operator=(File&& other) noexcept;

  // The path exists (following links) and is not a directory.
  bool is_file_exists() const;
  bool is_file_opened() const noexcept { return m_state.descriptor >= 0; }
  bool is_file_read_opened() const noexcept { return m_state.read; }
  bool is_file_write_opened() const noexcept { return m_state.write; }

  // The descriptor's position; buffered bytes are not taken into account.
  uint64_t offset() const;
  // The size on storage; pending output is not counted.
  uint64_t size() const;

  // Each closes an open file first. Access is read-write when both switches
  // are on, write-only when only `write` is, otherwise read-only.
  void create(bool read, bool write,
              const Flags<FileAttributes>& attributes = DEFAULT_ATTRIBUTES,
              const Flags<FilePermissions>& permissions = DEFAULT_PERMISSIONS,
              size_t buffer = DEFAULT_BUFFER);
  void open(bool read, bool write, bool truncate = false, bool append = false,
            const Flags<FileAttributes>& attributes = DEFAULT_ATTRIBUTES,
            const Flags<FilePermissions>& permissions = DEFAULT_PERMISSIONS,
            size_t buffer = DEFAULT_BUFFER);
  void open_or_create(bool read, bool write, bool truncate = false, bool append = false,
                      const Flags<FileAttributes>& attributes = DEFAULT_ATTRIBUTES,
                      const Flags<FilePermissions>& permissions = DEFAULT_PERMISSIONS,
                      size_t buffer = DEFAULT_BUFFER);

  // Bytes delivered; fewer than `size` only at the end of the file (buffered)
  // or when the one system call was short (unbuffered).
  size_t read(void* buffer, size_t size) override;
  // Bytes accepted; output reaches the file when the buffer is full, or on
  // flush(), seek() and close().
  size_t write(const void* buffer, size_t size) override;
  using Reader::read_all_bytes;
  using Reader::read_all_lines;
  using Reader::read_all_text;
  using Writer::write;

  void seek(uint64_t offset);
  void resize(uint64_t size);
  // Writes out the pending output and puts the file on its storage.
  void flush() override;
  void sync_flush(bool) { flush(); }
  void close();

  void swap(File& other) noexcept;

  // Whole-file operations on a temporary File, closed before returning.
  static std::vector<uint8_t> read_all_bytes(const Path& path);
  static std::string read_all_text(const Path& path);
  static std::vector<std::string> read_all_lines(const Path& path);
  static size_t write_all_bytes(const Path& path, const void* buffer, size_t size);
  static size_t write_all_text(const Path& path, const std::string& text);
  static size_t write_all_lines(const Path& path, const std::vector<std::string>& lines);

 private:
  // The open state. The buffer holds either read-ahead or pending output
  // (`output`), never both, so a file opened for both directions does not
  // write its read-ahead back.
  struct Impl {
    int descriptor = -1;
    bool read = false;
    bool write = false;
    bool output = false;
    size_t index = 0;
    size_t fill = 0;
    std::vector<uint8_t> buffer;
  };

  void open_descriptor(int flags, const Flags<FilePermissions>& permissions, bool read, bool write,
                       size_t buffer);
  // Writes out the bytes between index and fill.
  void write_pending();
  // Drops read-ahead, moving the descriptor back to what read() delivered.
  void drop_read_ahead();
  // Closes without letting anything escape (destructor and assignments).
  void close_quietly() noexcept;

  Impl m_state;
};

inline void swap(File& a, File& b) noexcept { a.swap(b); }

}  // namespace util
}  // namespace kel
