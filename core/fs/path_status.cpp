// Status queries of Path and the statics that set permissions and times.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "core/fs/file_system_exception.h"
#include "core/fs/path.h"

namespace kel {
namespace util {

namespace {

// Timestamps here are nanosecond counts. For example, 1.5 s is 1500000000.
constexpr uint64_t kNanosecondsPerSecond = 1000000000ULL;

// ENOTDIR counts as missing. A file used as a directory component, as in "file.txt/x", means the
// path cannot exist.
inline bool is_missing(int error) noexcept { return error == ENOENT || error == ENOTDIR; }

PathKind kind_of(mode_t mode) noexcept {
  if (S_ISREG(mode)) return PathKind::REGULAR;
  if (S_ISDIR(mode)) return PathKind::DIRECTORY;
  if (S_ISLNK(mode)) return PathKind::SYMLINK;
  if (S_ISBLK(mode)) return PathKind::BLOCK;
  if (S_ISCHR(mode)) return PathKind::CHARACTER;
  if (S_ISFIFO(mode)) return PathKind::FIFO;
  if (S_ISSOCK(mode)) return PathKind::SOCKET;
  return PathKind::UNKNOWN;
}

// stat() of the path, following links; throws "Cannot get the status of the
// path!" naming it.
struct stat status_of(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    KEL_FS_THROW(FileSystemException("Cannot get the status of the path!").attach(path));
  }
  return st;
}

// Example: tv_sec 2 and tv_nsec 500 give 2000000500.
UtcTimestamp modification_time(const struct stat& st) noexcept {
  return UtcTimestamp(static_cast<uint64_t>(st.st_mtim.tv_sec) * kNanosecondsPerSecond +
                      static_cast<uint64_t>(st.st_mtim.tv_nsec));
}

}  // namespace

PathKind Path::type() const {
  // lstat() gives the same answer as stat() for anything but a final link,
  // so a single call decides every kind.
  struct stat st;
  if (::lstat(m_path.c_str(), &st) != 0) {
    if (is_missing(errno)) return PathKind::NONE;
    KEL_FS_THROW(FileSystemException("Cannot get the status of the path!").attach(*this));
  }
  return kind_of(st.st_mode);
}

// This relies on the enum order: BLOCK through UNKNOWN count as other. type() does not follow
// links, so a link itself is never other.
bool Path::is_other() const {
  return static_cast<int32_t>(type()) > static_cast<int32_t>(PathKind::SYMLINK);
}

// Links are followed. A missing path gives empty flags instead of throwing.
Flags<FilePermissions> Path::permissions() const {
  struct stat st;
  if (::stat(m_path.c_str(), &st) != 0) {
    if (is_missing(errno)) return Flags<FilePermissions>();
    KEL_FS_THROW(FileSystemException("Cannot get file permissions of the path!").attach(*this));
  }
  return Flags<FilePermissions>(static_cast<uint32_t>(st.st_mode) & kPermissionMask);
}

UtcTimestamp Path::created() const { return modification_time(status_of(*this)); }

UtcTimestamp Path::modified() const { return modification_time(status_of(*this)); }

uint16_t Path::hardlinks() const { return static_cast<uint16_t>(status_of(*this).st_nlink); }

uint32_t Path::serial_number() const { return static_cast<uint32_t>(status_of(*this).st_ino); }

// type comes from lstat, while the inode and size come from stat. For a link the type is SYMLINK
// but the size is the target's. A dangling link throws.
StatInfo Path::stat_info() const {
  StatInfo info;
  info.type = type();
  const struct stat st = status_of(*this);
  info.serial_number = static_cast<uint32_t>(st.st_ino);
  info.size = static_cast<int64_t>(st.st_size);
  return info;
}

SpaceInfo Path::space() const {
  struct statvfs st;
  if (::statvfs(m_path.c_str(), &st) != 0) {
    KEL_FS_THROW(FileSystemException("Cannot get the filesystem statistics of the path!").attach(*this));
  }
  SpaceInfo info;
  // The byte counts are fragment size times block count. For example, 4096 × 1000 blocks gives
  // 4096000. Widening to 64 bits before multiplying keeps large file systems from overflowing
  // narrower fields.
  info.capacity = static_cast<uint64_t>(st.f_frsize) * st.f_blocks;
  info.free = static_cast<uint64_t>(st.f_frsize) * st.f_bfree;
  info.available = static_cast<uint64_t>(st.f_frsize) * st.f_bavail;
  return info;
}

// Both paths must exist, or this throws; links are followed. They must share device and inode and
// also have the same size and whole-second modification time.
bool Path::is_equivalent(const Path& other) const {
  const struct stat a = status_of(*this);
  const struct stat b = status_of(other);
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec;
}

void Path::set_attributes(const Path&, const Flags<FileAttributes>&) {}

void Path::set_permissions(const Path& path, const Flags<FilePermissions>& permissions) {
  // The value is masked before chmod. chmod follows links.
  if (::chmod(path.c_str(), static_cast<mode_t>(permissions.value() & kPermissionMask)) != 0) {
    KEL_FS_THROW(FileSystemException("Cannot set file permissions of the path!").attach(path));
  }
}

namespace {

// Sets the modification time of `path` (following links) and keeps its access
// time; `message` names the operation in the exception.
void set_modification_time(const Path& path, const UtcTimestamp& time, const char* message) {
  // The status is read first so the access time can be written back unchanged. A missing path
  // throws here, before utimensat is reached.
  const struct stat st = status_of(path);
  struct timespec times[2];
  times[0] = st.st_atim;
  // Example: a total of 2000000500 splits into tv_sec 2 and tv_nsec 500.
  times[1].tv_sec = static_cast<time_t>(time.total() / kNanosecondsPerSecond);
  times[1].tv_nsec = static_cast<long>(time.total() % kNanosecondsPerSecond);
  // A flags value of 0 makes utimensat follow a final link.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    KEL_FS_THROW(FileSystemException(message).attach(path));
  }
}

}  // namespace

void Path::set_created(const Path& path, const UtcTimestamp& time) {
  set_modification_time(path, time, "Cannot set file created time of the path!");
}

void Path::set_modified(const Path& path, const UtcTimestamp& time) {
  set_modification_time(path, time, "Cannot set file modified time of the path!");
}

}  // namespace util
}  // namespace kel
