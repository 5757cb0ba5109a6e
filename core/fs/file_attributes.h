#pragma once

#include "core/fs/flags.h"

namespace kel {
namespace util {

// Attributes of files and directories. They are accepted everywhere and never
// stored by the operating system.
enum class FileAttributes : uint32_t {
  NONE = 0,
  NORMAL = 1,
};

constexpr Flags<FileAttributes> operator|(FileAttributes a, FileAttributes b) noexcept {
  return Flags<FileAttributes>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

}  // namespace util
}  // namespace kel
