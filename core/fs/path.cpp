/*
 * Implements the text operations of Path on its single string and the process queries that produce
 * paths. Both '/' and '\' count as separators, and ':' ends a drive prefix. Internals::root()
 * decides how much of the front is a root, and relative() and canonical() build on it.
 * extension_dot() is shared by extension() and stem(), so both agree on which dot starts an
 * extension. The process queries and canonical() of a relative path consult the system; failures
 * there throw FileSystemException, which records the current errno.
 */
#include "core/fs/path.h"

#include <pwd.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "core/fs/file_system_exception.h"
#include "core/string/stream.h"

namespace kel {
namespace util {

namespace {

inline bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }
inline bool is_separator_or_colon(char c) noexcept { return is_separator(c) || c == ':'; }

// Index of the dot that starts the extension of `text`, or npos. Only the last
// dot of the last component counts; a trailing dot or a dot preceded by
// another dot gives no extension.
size_t extension_dot(const std::string& text) noexcept {
  // Walks back from the end; a separator or colon reached first means the last component has no
  // dot. "a/b.tar.gz" gives the index of ".gz", "name." and "a..b" give none, and ".bashrc" gives
  // 0, so the whole name is the extension.
  for (size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    if (c == '.') {
      if (i + 1 == text.size()) return std::string::npos;
      if (i != 0 && text[i - 1] == '.') return std::string::npos;
      return i;
    }
    if (is_separator_or_colon(c)) return std::string::npos;
  }
  return std::string::npos;
}

}  // namespace

namespace Internals {

// Returns the root and how many leading characters it covers, which can exceed the root's length:
// "///a" gives ("/", 3). "/usr" gives ("/", 1), "//srv/x" gives ("//srv/", 6), "C:\dir" gives
// ("C:\", 3), and "dir/a" gives an empty root and 0. Any colon makes a drive prefix, so "a:b"
// gives ("a:", 2).
std::pair<Path, size_t> root(const std::string& path) {
  const size_t n = path.size();

  if (n == 1 && is_separator(path[0])) return {Path("/"), 1};
  if (n >= 2 && is_separator(path[0]) && !is_separator(path[1])) return {Path("/"), 1};
  if (n >= 3 && is_separator(path[0]) && is_separator(path[1]) && is_separator(path[2])) {
    size_t covered = 0;
    while (covered < n && is_separator(path[covered])) ++covered;
    return {Path("/"), covered};
  }
  // Network share: "//server/..." up to and including the separator that
  // ends the server name.
  if (n >= 3 && is_separator(path[0]) && is_separator(path[1]) && path[2] != '?') {
    size_t end = n;
    for (size_t i = 3; i < n; ++i) {
      if (is_separator(path[i])) {
        end = i + 1;
        break;
      }
    }
    return {Path(path.substr(0, end)), end};
  }

  // Drive prefix: everything up to the first colon and the separators right
  // after it. The "\\?\" prefix counts as a root even without a colon.
  size_t start = 0;
  bool found = false;
  // A "\\?\" prefix is skipped before the colon search. Without a colon, end stays at the full
  // length, so the whole text is the root.
  if (n > 3 && path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\') {
    start = 4;
    found = true;
  }
  size_t end = n;
  for (size_t i = start; i < n; ++i) {
    if (path[i] == ':') {
      found = true;
      end = i + 1;
      while (end < n && is_separator(path[end])) ++end;
      break;
    }
  }
  if (found && end > 0) return {Path(path.substr(0, end)), end};
  return {Path(), 0};
}

}  // namespace Internals

Path Path::root() const { return Internals::root(m_path).first; }

// Strips the covered count, not the root's length, so "///a" gives "a".
Path Path::relative() const {
  const size_t covered = Internals::root(m_path).second;
  return Path(m_path.substr(covered));
}

// Scans back to the last separator and notes whether a component follows it. "a/b" and "a//b" give
// "a", "a/b/" gives "a/b" and "/a" gives "/". "/", "a", "//x" and anything with a colon in its
// last component give an empty path. After a drive or "?" prefix the separator is kept: "C:/x"
// gives "C:/", but "C:/" itself gives empty.
Path Path::parent() const {
  const size_t n = m_path.size();
  bool component = false;
  size_t j = std::string::npos;
  for (size_t i = n; i-- > 0;) {
    const char c = m_path[i];
    if (is_separator(c)) {
      j = i;
      break;
    }
    if (c == ':') return Path();
    component = true;
  }
  if (j == std::string::npos) return Path();
  if (j == 0) return n > 1 ? Path(m_path.substr(0, 1)) : Path();
  if (j == 1 && is_separator(m_path[0])) return Path();
  const char before = m_path[j - 1];
  if (before == '?' || before == ':') return component ? Path(m_path.substr(0, j + 1)) : Path();
  for (size_t k = j; k-- > 0;) {
    if (!is_separator(m_path[k])) return Path(m_path.substr(0, k + 1));
  }
  return Path(m_path.substr(0, 1));
}

// Takes the part after the last '/', '\' or ':'. A trailing separator gives ".", so "a/" yields
// "."; a trailing colon gives an empty path, so "C:" yields nothing.
Path Path::filename() const {
  if (m_path.empty()) return Path();
  const size_t pos = m_path.find_last_of("/\\:");
  if (pos == std::string::npos) return *this;
  if (pos + 1 == m_path.size()) return m_path[pos] == ':' ? Path() : Path(".");
  return Path(m_path.substr(pos + 1));
}

Path Path::extension() const {
  const size_t dot = extension_dot(m_path);
  return dot == std::string::npos ? Path() : Path(m_path.substr(dot));
}

// Takes the last component up to the extension dot: "a/b.txt" gives "b" and "a.tar.gz" gives
// "a.tar". When nothing is left, a component ended by a separator gives ".", so "dir/" yields ".",
// while ".bashrc" yields an empty path.
Path Path::stem() const {
  const size_t dot = extension_dot(m_path);
  const size_t end = dot == std::string::npos ? m_path.size() : dot;
  size_t start = 0;
  for (size_t i = end; i-- > 0;) {
    if (is_separator_or_colon(m_path[i])) {
      start = i + 1;
      break;
    }
  }
  if (end > start) return Path(m_path.substr(start, end - start));
  if (start > 0 && is_separator(m_path[start - 1])) return Path(".");
  return Path();
}

Path Path::absolute() const {
  // realpath() follows symbolic links and fails when the path does not exist. It allocates the
  // buffer it returns, which is released with free() after copying.
  char* resolved = ::realpath(m_path.c_str(), nullptr);
  if (resolved == nullptr) {
    KEL_FS_THROW(FileSystemException("Cannot get the real path of the current path!").attach(*this));
  }
  Path result(resolved);
  ::free(resolved);
  return result;
}

// Works on text alone: symbolic links are not followed and nothing needs to exist; a relative path
// starts from current(). Empty and "." components are skipped, and ".." goes through parent().
// "/a/b/../c" runs "/", "/a", "/a/b", back to "/a", then "/a/c". Climbing above the root, as in
// "/..", makes parent() empty, and the result is empty.
Path Path::canonical() const {
  if (m_path.empty()) return Path();
  const std::pair<Path, size_t> r = Internals::root(m_path);
  Path result;
  size_t i = 0;
  if (r.first.empty()) {
    result = current();
  } else {
    result = r.first;
    // Scanning starts after the root's text; the extra separators a root covered, as in "///a",
    // only form empty components, which are skipped.
    i = r.first.m_path.size();
  }
  const size_t n = m_path.size();
  while (i < n) {
    size_t end = i;
    while (end < n && !is_separator(m_path[end])) ++end;
    const size_t len = end - i;
    if (len == 0 || (len == 1 && m_path[i] == '.')) {
      // skipped
    } else if (len == 2 && m_path[i] == '.' && m_path[i + 1] == '.') {
      result = result.parent();
      if (result.empty()) return Path();
    } else {
      result.append(Path(m_path.substr(i, len)));
    }
    i = end + 1;
  }
  return result;
}

// Replaces only the characters listed in the switch and keeps separators, so with '_' "a:b/c?"
// becomes "a_b/c_". A drive colon is replaced too.
Path Path::validate(char placeholder) const {
  Path result(*this);
  for (char& c : result.m_path) {
    switch (c) {
      case '\0': case '"': case '%': case '*': case ':': case '<': case '>': case '?': case '|':
        c = placeholder;
        break;
      default:
        break;
    }
  }
  return result;
}

// Joins with '/' unless this path already ends in a separator: "a"+"b" and "a/"+"b" both give
// "a/b". An empty path takes the other as it is, and the other's leading separators are kept.
Path& Path::append(const Path& other) {
  if (m_path.empty()) {
    m_path = other.m_path;
    return *this;
  }
  if (!is_separator(m_path.back())) m_path += '/';
  m_path += other.m_path;
  return *this;
}

// Plain text concatenation: "a"+".txt" gives "a.txt".
Path& Path::concat(const Path& other) {
  m_path += other.m_path;
  return *this;
}

Path& Path::assign(const Path& other) {
  m_path = other.m_path;
  return *this;
}

// Turns every '\' into '/', the separator that append() inserts.
Path& Path::make_preferred() {
  for (char& c : m_path) {
    if (c == '\\') c = '/';
  }
  return *this;
}

// Cuts after the last separator or colon and appends the name: "a/b" with "c" gives "a/c". An
// empty name drops that separator as well, so "a/b" becomes "a". A path with no separator is
// replaced whole.
Path& Path::replace_filename(const Path& name) {
  if (m_path.empty()) {
    m_path = name.m_path;
    return *this;
  }
  const size_t pos = m_path.find_last_of("/\\:");
  if (pos == std::string::npos) {
    m_path.clear();
  } else {
    m_path.resize(name.m_path.empty() ? pos : pos + 1);
  }
  m_path += name.m_path;
  return *this;
}

// Removes from the last dot of the last component, along with a dot right before it, then adds a
// dot when ext lacks one. "a.txt" with "md" gives "a.md", "a..b" with "txt" gives "a.txt", and an
// empty ext only removes the extension.
Path& Path::replace_extension(const Path& ext) {
  for (size_t i = m_path.size(); i-- > 0;) {
    const char c = m_path[i];
    if (c == '.') {
      m_path.resize(i != 0 && m_path[i - 1] == '.' ? i - 1 : i);
      break;
    }
    if (is_separator_or_colon(c)) break;
  }
  if (!ext.m_path.empty() && ext.m_path[0] != '.') m_path += '.';
  m_path += ext.m_path;
  return *this;
}

// Keeps a separator that follows a colon, so "C:/" stays as it is, while "a//" becomes "a" and "/"
// becomes empty.
Path& Path::remove_trailing_separators() {
  while (!m_path.empty() && is_separator(m_path.back())) {
    if (m_path.size() >= 2 && m_path[m_path.size() - 2] == ':') break;
    m_path.pop_back();
  }
  return *this;
}

// Unlike validate(), the separators count here as well.
bool Path::deprecated(char c) noexcept {
  switch (c) {
    case '\\': case '/': case '?': case '%': case '*': case ':': case '|': case '"': case '<': case '>': case '\0':
      return true;
    default:
      return false;
  }
}

bool Path::deprecated(wchar_t c) noexcept {
  switch (c) {
    case L'\\': case L'/': case L'?': case L'%': case L'*': case L':': case L'|': case L'"': case L'<': case L'>':
    case L'\0':
      return true;
    default:
      return false;
  }
}

// The same characters as text; '\0' is not part of this string.
std::string Path::deprecated() { return "\\/?%*:|\"<>"; }

// getcwd fails with ERANGE when the buffer is too small, so the buffer doubles from 1024 bytes
// until the path fits; any other error throws.
Path Path::current() {
  std::vector<char> buffer(1024);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return Path(std::string(buffer.data()));
    if (errno != ERANGE) {
      KEL_FS_THROW(FileSystemException("Cannot get the current path of the current process!"));
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Returns the directory that is current at call time, the same as current().
Path Path::initial() { return current(); }

// getpwuid_r reports errors through its return value rather than errno, so that value is copied
// into errno before throwing for the exception to record it; ERANGE doubles the buffer instead. A
// missing entry with a zero return also throws.
Path Path::home() {
  std::vector<char> buffer(1024);
  struct passwd entry;
  struct passwd* result = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) {
      errno = rc;
      KEL_FS_THROW(FileSystemException("Cannot get the home path of the current process!"));
    }
    return Path(std::string(result->pw_dir));
  }
}

// The first of these environment variables that is set wins; with none set, the result is "/tmp".
Path Path::temp() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = ::getenv(name);
    if (value != nullptr) return Path(std::string(value));
  }
  return Path("/tmp");
}

// Reads this process's /proc link on Linux. readlink writes no terminating null, so the returned
// size bounds the string. A result that fills the whole buffer may be cut short, so it is reported
// as ENAMETOOLONG.
Path Path::executable() {
  char buffer[4096];
  const std::string link = "/proc/" + std::to_string(::getpid()) + "/exe";
  const ssize_t size = ::readlink(link.c_str(), buffer, sizeof(buffer));
  if (size < 0 || static_cast<size_t>(size) >= sizeof(buffer)) {
    if (size >= 0) errno = ENAMETOOLONG;
    KEL_FS_THROW(FileSystemException("Cannot get the executable path of the current process!"));
  }
  return Path(std::string(buffer, static_cast<size_t>(size)));
}

Path Path::unique() {
  // A random UUID in its lower-case text form, the same text as
  // UUID::random().string() of util/, which sits above this layer.
  uuid_t id;
  ::uuid_generate_random(id);
  // 36 text characters plus the terminating null written by uuid_unparse_lower.
  char text[37];
  ::uuid_unparse_lower(id, text);
  return Path(std::string(text, 36));
}

// chdir changes the working directory of the whole process, so it affects every thread and every
// later relative path.
void Path::set_current(const Path& path) {
  if (::chdir(path.c_str()) != 0) {
    KEL_FS_THROW(FileSystemException("Cannot set the current path of the current process!").attach(path));
  }
}

std::ostream& operator<<(std::ostream& os, const Path& path) { return os << path.string(); }

stream& operator<<(stream& os, const Path& path) { return os << path.string(); }

// Returns the executable's directory, always ending in '/'.
std::string get_current_module_path() {
  std::string dir = Path::executable().parent().string();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace util
}  // namespace kel
