// Copying, renaming and removing paths.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <utility>
#include <vector>

#include "core/fs/directory.h"
#include "core/fs/directory_iterator.h"
#include "core/fs/file_system_exception.h"
#include "core/fs/path.h"
#include "core/fs/symlink.h"

namespace kel {
namespace util {

namespace {

// Size in bytes of the stack buffer that copy_file reads into and writes from. A 2500-byte file
// takes reads of 1024, 1024 and 452 bytes, then a read of 0 that ends the loop.
constexpr size_t kCopyChunk = 1024;

// Closes the descriptors of a file copy, keeping the errno of the failure
// that is about to be thrown.
void close_keeping_errno(int fd) noexcept {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// Copies the bytes of a non-directory `src` into `dst`, created with the mode
// of `src` when missing and truncated when present.
Path copy_file(const Path& src, const Path& dst) {
  // The open is retried while a signal interrupts it (EINTR). Any other failure throws and names
  // src.
  int in;
  do {
    in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  } while (in < 0 && errno == EINTR);
  if (in < 0) KEL_FS_THROW(FileSystemException("Cannot open source file for copy!").attach(src));

  struct stat st;
  // fstat reads the descriptor, not the name, so the mode describes the very file that was opened.
  // That mode becomes the creation mode of dst.
  if (::fstat(in, &st) != 0) {
    close_keeping_errno(in);
    KEL_FS_THROW(FileSystemException("Cannot get the source file status for copy!").attach(src));
  }

  int out;
  do {
    // O_TRUNC empties an existing dst before anything is written. st.st_mode only matters when the
    // file is created, and the process umask still applies to it.
    out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode);
  } while (out < 0 && errno == EINTR);
  if (out < 0) {
    close_keeping_errno(in);
    KEL_FS_THROW(FileSystemException("Cannot open destination file for copy!").attach(dst));
  }

  char buffer[kCopyChunk];
  for (;;) {
    // A return of 0 means end of file and ends the copy. EINTR repeats the same read.
    const ssize_t count = ::read(in, buffer, sizeof(buffer));
    if (count < 0) {
      if (errno == EINTR) continue;
      close_keeping_errno(in);
      close_keeping_errno(out);
      KEL_FS_THROW(FileSystemException("Cannot read from the file!").attach(src));
    }
    if (count == 0) break;
    // A short write is continued rather than dropping the rest of the chunk.
    size_t written = 0;
    // Example: after a 1024-byte read, write returns 600. The next write starts at buffer + 600
    // and sends the remaining 424 bytes.
    while (written < static_cast<size_t>(count)) {
      const ssize_t n = ::write(out, buffer + written, static_cast<size_t>(count) - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        close_keeping_errno(in);
        close_keeping_errno(out);
        KEL_FS_THROW(FileSystemException("Cannot write into the file!").attach(dst));
      }
      written += static_cast<size_t>(n);
    }
  }
  ::close(in);
  // A write error can be reported only when the file is closed, so the close of dst is checked.
  // The close of src is not checked.
  if (::close(out) != 0) KEL_FS_THROW(FileSystemException("Cannot write into the file!").attach(dst));
  return dst;
}

// With no filter (an empty pattern), every path is accepted. Otherwise regex_match must match the
// whole file name, so the pattern "a" rejects "abc".
bool matches(const std::regex& expression, bool filtered, const Path& path) {
  return !filtered || std::regex_match(path.filename().string(), expression);
}

// Returns directory/name and leaves directory itself unchanged.
Path joined(const Path& directory, const Path& name) {
  Path result(directory);
  result.append(name);
  return result;
}

}  // namespace

// When dst exists and overwrite is false, nothing is touched and an empty Path is returned. A link
// is recreated with the same target text and is not followed. A directory becomes only an empty
// directory with src's permissions; its contents are copied by copy_all. Other kinds get their
// bytes copied. For these, an existing dst is truncated by copy_file rather than removed.
Path Path::copy(const Path& src, const Path& dst, bool overwrite) {
  const bool exists = dst.type() != PathKind::NONE;
  if (exists && !overwrite) return Path();
  const PathKind kind = src.type();
  if (kind == PathKind::SYMLINK) {
    if (exists) remove(dst);
    return Symlink::copy_symlink(src, dst);
  }
  if (kind != PathKind::DIRECTORY) return copy_file(src, dst);
  if (exists) remove(dst);
  Directory::create(dst, Flags<FileAttributes>(), src.permissions());
  return dst;
}

// A non-directory src is copied only if its name matches. For a directory, each immediate entry
// whose name matches is copied. A matching subdirectory goes through copy_all, which applies no
// pattern inside it. type() does not follow links, so a link to a directory goes through copy and
// becomes a link again.
Path Path::copy_if(const Path& src, const Path& dst, const std::string& pattern, bool overwrite) {
  const std::regex expression(pattern, std::regex::ECMAScript);
  const bool filtered = !pattern.empty();
  if (dst.type() != PathKind::NONE && !overwrite) return Path();
  const PathKind kind = src.type();
  if (kind != PathKind::DIRECTORY) {
    return matches(expression, filtered, src) ? copy(src, dst, overwrite) : Path();
  }
  // dst is created only when it is not already a directory. Nothing here removes entries that a
  // directory dst already holds.
  if (!Directory(dst).is_directory_exists()) Directory::create(dst, Flags<FileAttributes>(), src.permissions());
  for (DirectoryIterator it(src, false), end; it != end; ++it) {
    const Path& entry = *it;
    const Path name = entry.filename();
    if (!matches(expression, filtered, entry)) continue;
    if (entry.type() == PathKind::DIRECTORY) {
      copy_all(entry, joined(dst, name), overwrite);
    } else {
      copy(entry, joined(dst, name), overwrite);
    }
  }
  return dst;
}

// Walks the tree with an explicit work list of (source directory, target directory) pairs. Each
// popped pair creates its target with the source permissions. Subdirectories are queued and every
// other entry goes through copy with the same overwrite. Example: for a tree a/ holding f and b/,
// the walk creates dst, copies dst/f, queues (a/b, dst/b), then creates dst/b.
Path Path::copy_all(const Path& src, const Path& dst, bool overwrite) {
  if (dst.type() != PathKind::NONE && !overwrite) return Path();
  if (src.type() != PathKind::DIRECTORY) return copy(src, dst, overwrite);
  std::vector<std::pair<Path, Path>> work{{src, dst}};
  while (!work.empty()) {
    // The pair is moved out before pop_back destroys it. Taking pairs from the back gives
    // depth-first order.
    const std::pair<Path, Path> pair = std::move(work.back());
    work.pop_back();
    Directory::create(pair.second, Flags<FileAttributes>(), pair.first.permissions());
    for (DirectoryIterator it(pair.first, false), end; it != end; ++it) {
      const Path& entry = *it;
      Path target = joined(pair.second, entry.filename());
      // type() does not follow a final link. A link to a directory is therefore copied as a link,
      // and the walk never enters a directory through a link.
      if (entry.type() == PathKind::DIRECTORY) {
        work.emplace_back(entry, std::move(target));
      } else {
        copy(entry, target, overwrite);
      }
    }
  }
  return dst;
}

Path Path::rename(const Path& src, const Path& dst) {
  // This is a single rename call, so both paths must be on the same file system. Any failure
  // throws and names both paths.
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    KEL_FS_THROW(FileSystemException("Cannot rename the path!").attach(src, dst));
  }
  return dst;
}

// rmdir removes only empty directories. Every other kind, links included, is unlinked. A missing
// path reaches unlink and throws. The return value is the textual parent of the removed path.
Path Path::remove(const Path& path) {
  if (path.type() == PathKind::DIRECTORY) {
    if (::rmdir(path.c_str()) != 0) {
      KEL_FS_THROW(FileSystemException("Cannot remove the path directory!").attach(path));
    }
  } else if (::unlink(path.c_str()) != 0) {
    KEL_FS_THROW(FileSystemException("Cannot unlink the path file!").attach(path));
  }
  return path.parent();
}

// Only the directory's immediate entries are considered. A matching subdirectory goes through
// remove, so it must be empty or the call throws. The directory itself stays and is returned. A
// non-directory is removed when its name matches, which returns its parent; otherwise an empty
// Path is returned.
Path Path::remove_if(const Path& path, const std::string& pattern) {
  const std::regex expression(pattern, std::regex::ECMAScript);
  const bool filtered = !pattern.empty();
  if (path.type() == PathKind::DIRECTORY) {
    for (DirectoryIterator it(path, false), end; it != end; ++it) {
      if (matches(expression, filtered, *it)) remove(*it);
    }
    return path;
  }
  return matches(expression, filtered, path) ? remove(path) : Path();
}

// A path that is not a directory skips the walk and goes straight to remove.
Path Path::remove_all(const Path& path) {
  if (path.type() == PathKind::DIRECTORY) {
    // A depth-first walk that enters real directories only: a link (to a
    // directory or not) is unlinked itself, so nothing outside the tree is
    // touched. A directory is removed once its contents are gone.
    struct Level {
      Path directory;
      DirectoryIterator it;
    };
    std::vector<Level> stack;
    stack.push_back(Level{path, DirectoryIterator(path, false)});
    while (!stack.empty()) {
      Level& top = stack.back();
      // An exhausted iterator compares equal to a default-constructed one.
      if (top.it == DirectoryIterator()) {
        // The name is moved out before pop_back destroys the element that top refers to.
        const Path done = std::move(top.directory);
        stack.pop_back();
        // The bottom level is path itself. It is left for the final remove, so both branches
        // return path's parent.
        if (!stack.empty()) remove(done);
        continue;
      }
      const Path entry = *top.it;
      // The iterator is advanced before push_back. push_back may reallocate the stack and leave
      // top dangling, and top is not used after it.
      ++top.it;
      if (entry.type() == PathKind::DIRECTORY) {
        stack.push_back(Level{entry, DirectoryIterator(entry, false)});
      } else {
        remove(entry);
      }
    }
  }
  return remove(path);
}

}  // namespace util
}  // namespace kel
