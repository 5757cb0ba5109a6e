#pragma once

#include <string>
#include <vector>

#include "core/fs/directory_iterator.h"
#include "core/fs/file.h"
#include "core/fs/path.h"
#include "core/fs/symlink.h"

namespace kel {
namespace util {

// Directory: a path that names a directory. Answers whether it exists and is
// empty, hands out flat (begin) and recursive (rbegin) iterators, lists its
// entries optionally recursively and filtered by an ECMAScript regular
// expression that must match a whole file name, and creates a directory or a
// chain of missing ones. A value; listings and creations may run on any
// thread. Failures throw FileSystemException; an invalid filter throws
// std::regex_error before any entry is read.
//
// A listing follows one link per entry: a link counts as the kind of its
// target text (a relative target resolved against the link's directory). A
// recursive listing walks through links to directories but never enters a
// directory that is already on its path (same device and inode), so link
// cycles end.
class Directory : public Path {
 public:
  static constexpr Flags<FileAttributes> DEFAULT_ATTRIBUTES{FileAttributes::NORMAL};
  static constexpr Flags<FilePermissions> DEFAULT_PERMISSIONS{0755u};

  Directory() = default;
  Directory(const Path& path) : Path(path) {}
  Directory(Path&& path) noexcept : Path(std::move(path)) {}
  Directory(const char* path) : Path(path) {}
  Directory(const std::string& path) : Path(path) {}

  // The path names a directory, following links.
  bool is_directory_exists() const;
  // The directory holds no entry besides "." and "..".
  bool is_directory_empty() const;

  DirectoryIterator begin() const { return DirectoryIterator(*this, false); }
  DirectoryIterator end() const { return DirectoryIterator(); }
  // Recursive walk (r stands for recursive, not reverse).
  DirectoryIterator rbegin() const { return DirectoryIterator(*this, true); }
  DirectoryIterator rend() const { return DirectoryIterator(); }

  // Listings in pre-order; the appending forms never clear `out`.
  std::vector<Path> get_entries(bool recursive = false, const std::string& filter = "");
  std::vector<Directory> get_directories(bool recursive = false, const std::string& filter = "");
  // Everything that is not a directory (a link counts by its target).
  std::vector<File> get_files(bool recursive = false, const std::string& filter = "");
  std::vector<Symlink> get_symlinks(bool recursive = false, const std::string& filter = "");
  void get_entries(std::vector<Path>& out, bool recursive = false, const std::string& filter = "");
  void get_directories(std::vector<Directory>& out, bool recursive = false, const std::string& filter = "");
  void get_files(std::vector<File>& out, bool recursive = false, const std::string& filter = "");
  void get_symlinks(std::vector<Symlink>& out, bool recursive = false, const std::string& filter = "");

  // A Directory for `path`, created when missing (an existing one is left
  // untouched). Permissions are masked to 0xfff and by the process mask.
  static Directory create(const Path& path, const Flags<FileAttributes>& attributes = DEFAULT_ATTRIBUTES,
                          const Flags<FilePermissions>& permissions = DEFAULT_PERMISSIONS);
  // As create(), making every missing parent first, from the top down.
  static Directory create_tree(const Path& path, const Flags<FileAttributes>& attributes = DEFAULT_ATTRIBUTES,
                               const Flags<FilePermissions>& permissions = DEFAULT_PERMISSIONS);

  void swap(Directory& other) noexcept { Path::swap(other); }
};

inline void swap(Directory& a, Directory& b) noexcept { a.swap(b); }

}  // namespace util
}  // namespace kel
