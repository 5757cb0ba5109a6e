#pragma once

#include <cstdint>

namespace kel {
namespace util {

// The kind of a path as Path::type() reports it; a symbolic link is SYMLINK
// whatever it points to.
enum class PathKind : int32_t {
  NONE = 0,       // the path does not exist
  REGULAR = 1,
  DIRECTORY = 2,
  SYMLINK = 3,
  BLOCK = 4,      // block device
  CHARACTER = 5,  // character device
  FIFO = 6,
  SOCKET = 7,
  UNKNOWN = 8,
};

}  // namespace util
}  // namespace kel
