#pragma once

#include "core/fs/flags.h"

namespace kel {
namespace util {

// POSIX permission bits with their POSIX values. Only the low twelve bits
// (kPermissionMask) of a set ever reach the operating system.
enum class FilePermissions : uint32_t {
  NONE = 0,
  IRUSR = 0400,
  IWUSR = 0200,
  IXUSR = 0100,
  IRWXU = 0700,
  IRGRP = 040,
  IWGRP = 020,
  IXGRP = 010,
  IRWXG = 070,
  IROTH = 04,
  IWOTH = 02,
  IXOTH = 01,
  IRWXO = 07,
  ISUID = 04000,
  ISGID = 02000,
  ISVTX = 01000,
};

constexpr uint32_t kPermissionMask = 0xfff;

constexpr Flags<FilePermissions> operator|(FilePermissions a, FilePermissions b) noexcept {
  return Flags<FilePermissions>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

}  // namespace util
}  // namespace kel
