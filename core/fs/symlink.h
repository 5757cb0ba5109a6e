#pragma once

#include "core/fs/path.h"

namespace kel {
namespace util {

// Symlink: a path that names a symbolic link. Reads a link's target text as
// stored (a relative target stays relative), tells whether a link exists and
// creates symbolic and hard links. A value, like Path; failures throw
// FileSystemException.
class Symlink : public Path {
 public:
  Symlink() = default;
  Symlink(const Path& path) : Path(path) {}
  Symlink(Path&& path) noexcept : Path(std::move(path)) {}
  Symlink(const char* path) : Path(path) {}
  Symlink(const std::string& path) : Path(path) {}

  // The target text stored in the link.
  Path target() const;
  // The path itself is a symbolic link (a dangling link counts).
  bool is_symlink_exists() const;

  // Makes `dst` a symbolic link whose target text is `src`; returns `dst`.
  static Symlink create_symlink(const Path& src, const Path& dst);
  // Makes `dst` a new hard link to the existing `src`; returns `dst`.
  static Path create_hardlink(const Path& src, const Path& dst);
  // Makes `dst` a link with the target of `src` when `src` is a link, else a
  // link to `src` itself; returns `dst`.
  static Symlink copy_symlink(const Path& src, const Path& dst);

  void swap(Symlink& other) noexcept { Path::swap(other); }
};

inline void swap(Symlink& a, Symlink& b) noexcept { a.swap(b); }

}  // namespace util
}  // namespace kel
