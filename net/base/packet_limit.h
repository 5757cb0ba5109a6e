#pragma once

#include <cstddef>

namespace kel {
namespace net {

// The longest message an unpacker or codec accepts unless its owner sets
// another limit: a declared length above it ends the connection (or gets the
// protocol's error) before the bytes are buffered, and decompressed bodies
// stop growing at it.
constexpr std::size_t kDefaultPacketMaxLength = std::size_t(64) << 20;

}  // namespace net
}  // namespace kel
