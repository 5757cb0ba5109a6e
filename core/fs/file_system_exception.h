#pragma once

#include <string>

#include "core/exception/exception.h"
#include "core/fs/path.h"

namespace kel {
namespace util {

// The exception of every failed file-system operation of the foundation: a
// SystemException (message, error number with its text, throw site) that adds
// the path of a one-path operation, or the source and destination of a
// two-path one. message() gives the short message alone ("Cannot rename the
// path!"); what() and string() give the full report, one item per line.
// Used by one thread at a time.
class FileSystemException : public SystemException {
 public:
  // The error number is the thread's last system error at this moment.
  explicit FileSystemException(const std::string& message) : SystemException(message) {}
  FileSystemException(const std::string& message, int error) : SystemException(message, error) {}
  FileSystemException(const FileSystemException&) = default;
  FileSystemException(FileSystemException&&) = default;
  ~FileSystemException() override = default;

  using SystemException::attach;
  // The path of a one-path operation.
  FileSystemException& attach(const Path& path) {
    m_path = path;
    return *this;
  }
  // The source and destination of a two-path operation.
  FileSystemException& attach(const Path& source, const Path& destination) {
    m_source = source;
    m_destination = destination;
    return *this;
  }

  const Path& path() const noexcept { return m_path; }
  const Path& source() const noexcept { return m_source; }
  const Path& destination() const noexcept { return m_destination; }

  // Built once and cached: "File system exception: ", the path lines that are
  // set, "System error: ", "System message: " and "Source location: ".
  std::string string() const override;

 private:
  Path m_path;
  Path m_source;
  Path m_destination;
};

}  // namespace util
}  // namespace kel

// Throws a FileSystemException with this statement's location attached.
#define KEL_FS_THROW(...) KEL_THROW(__VA_ARGS__)
