#pragma once

#include <sys/types.h>

#include <vector>

#include "core/fs/path.h"

namespace kel {
namespace util {
namespace Internals {

// The kind of a directory entry with one link followed: for a link, the kind
// of its target text taken as a path, a relative target being resolved
// against the directory that holds the link. A target that is itself a link
// gives SYMLINK, a dangling one NONE. `own` is the entry's own type().
PathKind resolved_kind(const Path& entry, PathKind own);

// Device and inode of a directory (links followed): what tells a directory
// already on the walk's path apart from a new one.
struct DirectoryId {
  dev_t device;
  ino_t inode;

  bool operator==(const DirectoryId& other) const noexcept {
    return device == other.device && inode == other.inode;
  }
};

// Throws FileSystemException "Cannot open a directory!" when the directory
// cannot be examined.
DirectoryId directory_id(const Path& directory);

// True when `id` is among the directories of `path` (root to current).
bool is_on_path(const std::vector<DirectoryId>& path, const DirectoryId& id) noexcept;

}  // namespace Internals
}  // namespace util
}  // namespace kel
