/*
 * Reads and makes links through readlink, lstat, symlink and link, throwing FileSystemException
 * with the paths named whenever a call fails. target() grows its buffer until the stored text
 * fits. copy_symlink builds a new link from src's target text.
 */
#include "core/fs/symlink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/fs/file_system_exception.h"

namespace kel {
namespace util {

Path Symlink::target() const {
  // readlink adds no terminating zero and writes at most the buffer size. Example: a 1500-byte
  // target fills all 1024 bytes, so the read is retried with 2048 and returns 1500.
  std::vector<char> buffer(1024);
  for (;;) {
    const ssize_t size = ::readlink(c_str(), buffer.data(), buffer.size());
    if (size < 0) {
      KEL_FS_THROW(FileSystemException("Cannot read symlink target of the path!").attach(*this));
    }
    // A text that fills the buffer may have been cut: read again with more room.
    if (static_cast<size_t>(size) < buffer.size()) return Path(std::string(buffer.data(), static_cast<size_t>(size)));
    buffer.resize(buffer.size() * 2);
  }
}

bool Symlink::is_symlink_exists() const {
  struct stat st;
  if (::lstat(c_str(), &st) != 0) {
    // A non-directory component means no link can be there.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    KEL_FS_THROW(FileSystemException("Cannot get the status of the symbolic link!").attach(*this));
  }
  return S_ISLNK(st.st_mode);
}

Symlink Symlink::create_symlink(const Path& src, const Path& dst) {
  if (::symlink(src.c_str(), dst.c_str()) != 0) {
    KEL_FS_THROW(FileSystemException("Cannot create symbolic link!").attach(src, dst));
  }
  return Symlink(dst);
}

Path Symlink::create_hardlink(const Path& src, const Path& dst) {
  if (::link(src.c_str(), dst.c_str()) != 0) {
    KEL_FS_THROW(FileSystemException("Cannot create hard link!").attach(src, dst));
  }
  return dst;
}

Symlink Symlink::copy_symlink(const Path& src, const Path& dst) {
  // The target text is copied as stored. A relative target is therefore resolved from dst's
  // directory, not from src's.
  if (src.type() == PathKind::SYMLINK) return create_symlink(Symlink(src).target(), dst);
  return create_symlink(src, dst);
}

}  // namespace util
}  // namespace kel
