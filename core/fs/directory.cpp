/*
 * Lists and creates directories. The public listing methods all go through list_root, which
 * compiles the name filter and starts the recursive walk in list. The walk uses a chosen Selection
 * to decide which entries to collect and keeps a stack of directory identities so it does not
 * enter a directory cycle. create and create_tree make directories, with create_tree climbing to
 * parents on failure.
 */
#include "core/fs/directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "core/fs/file_system_exception.h"
#include "core/fs/walk_support.h"

namespace kel {
namespace util {

namespace {

enum class Selection { ENTRIES, DIRECTORIES, FILES, SYMLINKS };

// FILES takes anything whose resolved kind is not a directory, including links to files. SYMLINKS
// tests the entry's own kind, so a link to a directory still counts.
bool is_selected(Selection selection, PathKind own, PathKind resolved) noexcept {
  switch (selection) {
    case Selection::ENTRIES:
      return true;
    case Selection::DIRECTORIES:
      return resolved == PathKind::DIRECTORY;
    case Selection::FILES:
      return resolved != PathKind::DIRECTORY;
    case Selection::SYMLINKS:
      return own == PathKind::SYMLINK;
  }
  return false;
}

// Lists `directory` into `out`. `ancestors` holds the identities of the
// directories from the listing's root down to `directory`; a directory among
// them is listed as an entry but not entered again.
template <typename T>
void list(const Path& directory, std::vector<T>& out, bool recursive, const std::regex& filter, bool filtered,
          Selection selection, std::vector<Internals::DirectoryId>& ancestors) {
  for (DirectoryIterator it(directory, false), end; it != end; ++it) {
    const Path& entry = *it;
    const PathKind own = entry.type();
    const PathKind resolved = Internals::resolved_kind(entry, own);
    if (is_selected(selection, own, resolved) &&
        (!filtered || std::regex_match(entry.filename().string(), filter))) {
      out.emplace_back(entry);
    }
    // Recursion follows the resolved kind, so symlinked directories are entered too. That is why
    // the ancestor check is needed.
    if (recursive && resolved == PathKind::DIRECTORY) {
      const Internals::DirectoryId id = Internals::directory_id(entry);
      // A directory already on the path, such as a link back to its parent, has already been added
      // as an entry above but is not listed again.
      if (Internals::is_on_path(ancestors, id)) continue;
      ancestors.push_back(id);
      list(entry, out, recursive, filter, filtered, selection, ancestors);
      ancestors.pop_back();
    }
  }
}

// The filter is matched with regex_match against the file name only, so it must match the whole
// name. An empty filter selects every name. The root's identity goes on the stack first, so a link
// back to it is not entered.
template <typename T>
void list_root(const Path& directory, std::vector<T>& out, bool recursive, const std::string& filter,
               Selection selection) {
  // Compiled first, even when empty, so a bad expression fails before any read.
  const std::regex expression(filter, std::regex::ECMAScript);
  std::vector<Internals::DirectoryId> ancestors;
  if (recursive) ancestors.push_back(Internals::directory_id(directory));
  list(directory, out, recursive, expression, !filter.empty(), selection, ancestors);
}

}  // namespace

bool Directory::is_directory_exists() const {
  struct stat st;
  // Only a missing path or a non-directory parent component means false. Other stat errors throw,
  // and an existing non-directory also gives false.
  if (::stat(c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    KEL_FS_THROW(FileSystemException("Cannot get the status of the directory!").attach(*this));
  }
  return S_ISDIR(st.st_mode);
}

bool Directory::is_directory_empty() const {
  DIR* directory = ::opendir(c_str());
  if (directory == nullptr) KEL_FS_THROW(FileSystemException("Cannot open a directory!").attach(*this));
  while (const struct dirent* entry = ::readdir(directory)) {
    // Any name other than "." and ".." makes the directory non-empty.
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      ::closedir(directory);
      return false;
    }
  }
  if (::closedir(directory) != 0) KEL_FS_THROW(FileSystemException("Cannot close a directory!").attach(*this));
  return true;
}

std::vector<Path> Directory::get_entries(bool recursive, const std::string& filter) {
  std::vector<Path> out;
  get_entries(out, recursive, filter);
  return out;
}

std::vector<Directory> Directory::get_directories(bool recursive, const std::string& filter) {
  std::vector<Directory> out;
  get_directories(out, recursive, filter);
  return out;
}

std::vector<File> Directory::get_files(bool recursive, const std::string& filter) {
  std::vector<File> out;
  get_files(out, recursive, filter);
  return out;
}

std::vector<Symlink> Directory::get_symlinks(bool recursive, const std::string& filter) {
  std::vector<Symlink> out;
  get_symlinks(out, recursive, filter);
  return out;
}

void Directory::get_entries(std::vector<Path>& out, bool recursive, const std::string& filter) {
  list_root(*this, out, recursive, filter, Selection::ENTRIES);
}

void Directory::get_directories(std::vector<Directory>& out, bool recursive, const std::string& filter) {
  list_root(*this, out, recursive, filter, Selection::DIRECTORIES);
}

void Directory::get_files(std::vector<File>& out, bool recursive, const std::string& filter) {
  list_root(*this, out, recursive, filter, Selection::FILES);
}

void Directory::get_symlinks(std::vector<Symlink>& out, bool recursive, const std::string& filter) {
  list_root(*this, out, recursive, filter, Selection::SYMLINKS);
}

// An existing directory is returned as it is, with its permissions unchanged. The attributes are
// ignored, and the permissions are masked by kPermissionMask before mkdir.
Directory Directory::create(const Path& path, const Flags<FileAttributes>&,
                            const Flags<FilePermissions>& permissions) {
  const Directory directory(path);
  if (directory.is_directory_exists()) return directory;
  if (::mkdir(path.c_str(), static_cast<mode_t>(permissions.value() & kPermissionMask)) != 0) {
    KEL_FS_THROW(FileSystemException("Cannot create directory!").attach(path));
  }
  return directory;
}

Directory Directory::create_tree(const Path& path, const Flags<FileAttributes>& attributes,
                                 const Flags<FilePermissions>& permissions) {
  const Directory directory(path);
  if (directory.is_directory_exists()) return directory;
  try {
    return create(path, attributes, permissions);
  } catch (const FileSystemException&) {
    const Path parent = path.parent();
    if (parent.empty()) KEL_FS_THROW(FileSystemException("Cannot create directory tree!").attach(path));
    create_tree(parent, attributes, permissions);
    return create(path, attributes, permissions);
  }
}

}  // namespace util
}  // namespace kel
