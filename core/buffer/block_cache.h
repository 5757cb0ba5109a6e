#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kel {
namespace util {

// Large byte strings kept for reuse: the frames a connection reads and
// writes and the compressed bodies in between. A large block that goes back
// to the allocator is usually given back to the system and faulted in again
// (zeroed page by page) for the next message; taken from here it is warm and
// needs no zero fill.
//
// One cache for the process, shared by every thread (a block is made on one
// thread and spent on another: a frame read on an I/O thread is parsed on a
// worker, a reply built on a worker is written on an I/O thread). Bounded:
// only blocks of kMinBlock to kMaxBlock bytes are kept, at most kMaxBlocks
// of them and kMaxBytes together, and a block kept for longer than the idle
// limit (kIdleNs unless set) is freed by the next take, give or trim (the
// session pools trim on their sweep), so a server that has gone quiet gives
// the blocks back within the idle limit and one sweep. All functions are
// thread-safe; the lock is held only to pick a slot, never while bytes are
// copied or freed.
class BlockCache {
public:
    static constexpr std::size_t kMinBlock = std::size_t(64) << 10;
    static constexpr std::size_t kMaxBlock = std::size_t(4) << 20;
    static constexpr std::size_t kMaxBlocks = 32;
    static constexpr std::size_t kMaxBytes = std::size_t(64) << 20;
    // The default of the idle limit (2 s).
    static constexpr uint64_t kIdleNs = 2000000000ULL;

    // A string of exactly `size` bytes whose content is unspecified (a kept
    // block's old bytes, or zeros for a new one). A kept block of at least
    // `size` bytes is used when there is one (the smallest that fits).
    static std::string take(std::size_t size);
    // Keeps the string's storage for a later take when its capacity is
    // within the bounds; otherwise (or when the cache is full) frees it. The
    // string is left empty either way.
    static void give(std::string&& block);
    // Frees the blocks kept for longer than the idle limit (all with `all`).
    static void trim(bool all = false);
    // The idle limit in nanoseconds (for tests; any thread).
    static void set_idle_limit(uint64_t ns);
    static uint64_t idle_limit();
    // Blocks and bytes kept now.
    static std::size_t kept_blocks();
    static std::size_t kept_bytes();
};

}  // namespace util
}  // namespace kel
