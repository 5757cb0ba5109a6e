/*
 * Helpers for a directory walk. resolved_kind looks through exactly one link. directory_id and
 * is_on_path let the walk recognise a directory that is already on its current path.
 */
#include "core/fs/walk_support.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/fs/file_system_exception.h"
#include "core/fs/symlink.h"

namespace kel {
namespace util {
namespace Internals {

PathKind resolved_kind(const Path& entry, PathKind own) {
  if (own != PathKind::SYMLINK) return own;
  Path target = Symlink(entry).target();
  // An empty root means a relative target, which is joined to the link's parent. Example: link
  // a/b/l with target ../x becomes a/b/../x.
  if (target.root().empty()) {
    Path resolved = entry.parent();
    resolved.append(target);
    target.swap(resolved);
  }
  // type() does not follow links, so a target that is a link gives SYMLINK and a missing one gives
  // NONE.
  return target.type();
}

DirectoryId directory_id(const Path& directory) {
  struct stat st;
  if (::stat(directory.c_str(), &st) != 0) {
    KEL_FS_THROW(FileSystemException("Cannot open a directory!").attach(directory));
  }
  return DirectoryId{st.st_dev, st.st_ino};
}

bool is_on_path(const std::vector<DirectoryId>& path, const DirectoryId& id) noexcept {
  return std::find(path.begin(), path.end(), id) != path.end();
}

}  // namespace Internals
}  // namespace util
}  // namespace kel
