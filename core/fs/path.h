#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <utility>

#include "core/fs/file_attributes.h"
#include "core/fs/file_permissions.h"
#include "core/fs/flags.h"
#include "core/fs/path_kind.h"
#include "core/fs/space_info.h"
#include "core/fs/stat_info.h"
#include "core/time/timestamp.h"

namespace kel {
namespace util {

class stream;

// Path: the value type of every file-system name. It holds one string, taken
// apart by textual rules in which both slash and backslash separate components
// and a colon closes a drive prefix. Apart from absolute(), canonical() of a
// relative path and the process locations, the textual members never touch
// the file system; the status queries and the copy/rename/remove statics do.
// A value: any thread may use its own copy. Failures throw FileSystemException.
class Path {
 public:
  Path() = default;
  Path(const char* path) : m_path(path != nullptr ? path : "") {}
  Path(const std::string& path) : m_path(path) {}
  Path(std::string&& path) noexcept : m_path(std::move(path)) {}
  Path(const Path&) = default;
  Path(Path&&) noexcept = default;
  ~Path() = default;

  Path& operator=(const Path&) = default;
  Path& operator=(Path&&) noexcept = default;

  // The path text.
  const std::string& string() const noexcept { return m_path; }
  const char* c_str() const noexcept { return m_path.c_str(); }
  bool empty() const noexcept { return m_path.empty(); }

  // Textual parts; empty when the part does not exist.
  Path root() const;
  Path relative() const;
  Path parent() const;
  Path filename() const;
  Path stem() const;
  Path extension() const;

  // The real path as the operating system resolves it (the path must exist).
  Path absolute() const;
  // ".", ".." and empty components resolved textually; a relative path
  // starts from the current directory.
  Path canonical() const;
  // A copy with every forbidden character other than a separator replaced.
  Path validate(char placeholder = '_') const;

  Path& append(const Path& other);
  Path& concat(const Path& other);
  Path& assign(const Path& other);
  Path& make_preferred();
  Path& replace_filename(const Path& name);
  Path& replace_extension(const Path& ext);
  Path& remove_trailing_separators();

  void swap(Path& other) noexcept { m_path.swap(other.m_path); }

  static char separator() noexcept { return '/'; }
  static bool deprecated(char c) noexcept;
  static bool deprecated(wchar_t c) noexcept;
  static std::string deprecated();

  // Process locations.
  static Path current();
  static Path initial();
  static Path home();
  static Path temp();
  static Path executable();
  static Path unique();
  static void set_current(const Path& path);

  // Status (links are followed unless said otherwise).
  PathKind type() const;  // does not follow a final link
  bool is_other() const;
  Flags<FileAttributes> attributes() const noexcept { return Flags<FileAttributes>(); }
  Flags<FilePermissions> permissions() const;
  UtcTimestamp created() const;
  UtcTimestamp modified() const;
  uint16_t hardlinks() const;
  uint32_t serial_number() const;
  StatInfo stat_info() const;
  SpaceInfo space() const;
  bool is_equivalent(const Path& other) const;

  static void set_attributes(const Path& path, const Flags<FileAttributes>& attributes);
  static void set_permissions(const Path& path, const Flags<FilePermissions>& permissions);
  static void set_created(const Path& path, const UtcTimestamp& time);
  static void set_modified(const Path& path, const UtcTimestamp& time);

  // Copying, renaming and removing. `pattern` is an ECMAScript regular
  // expression that must match a whole file name; empty matches everything.
  static Path copy(const Path& src, const Path& dst, bool overwrite = false);
  static Path copy_if(const Path& src, const Path& dst, const std::string& pattern, bool overwrite = false);
  static Path copy_all(const Path& src, const Path& dst, bool overwrite = false);
  static Path rename(const Path& src, const Path& dst);
  static Path remove(const Path& path);
  static Path remove_if(const Path& path, const std::string& pattern);
  static Path remove_all(const Path& path);

  friend bool operator==(const Path& a, const Path& b) noexcept { return a.m_path == b.m_path; }
  friend bool operator!=(const Path& a, const Path& b) noexcept { return a.m_path != b.m_path; }
  friend bool operator<(const Path& a, const Path& b) noexcept { return a.m_path < b.m_path; }

 private:
  std::string m_path;
};

inline void swap(Path& a, Path& b) noexcept { a.swap(b); }

// Writing a path to a text stream writes its text.
std::ostream& operator<<(std::ostream& os, const Path& path);
stream& operator<<(stream& os, const Path& path);

namespace Internals {

// The root of a path text and the number of characters of the text that the
// root covers (for three or more leading separators the root is one slash
// while the covered length counts all of them).
std::pair<Path, size_t> root(const std::string& path);

}  // namespace Internals

// The directory of the running executable followed by "/".
std::string get_current_module_path();

}  // namespace util
}  // namespace kel
