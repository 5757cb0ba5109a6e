#pragma once

#include <cstdint>

namespace kel {
namespace util {

// Byte counts of the file system holding a path, as Path::space() reports them.
struct SpaceInfo {
  uint64_t capacity = 0;   // fragment size x total blocks
  uint64_t free = 0;       // fragment size x free blocks
  uint64_t available = 0;  // fragment size x blocks available to unprivileged users
};

}  // namespace util
}  // namespace kel
