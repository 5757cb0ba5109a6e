#pragma once

#include <cstdint>

#include "core/fs/path_kind.h"

namespace kel {
namespace util {

// What Path::stat_info() reports about a path.
struct StatInfo {
  PathKind type = PathKind::NONE;
  uint32_t serial_number = 0;  // low 32 bits of the inode number
  int64_t size = 0;            // bytes
};

}  // namespace util
}  // namespace kel
