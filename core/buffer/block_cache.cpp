#include "core/buffer/block_cache.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include <sanitizer/asan_interface.h>

namespace kel {
namespace util {

namespace {

// Under AddressSanitizer a kept block is poisoned, its whole storage with the
// terminator, so that a use after it went back to the cache is reported; it
// is unpoisoned when it is taken or freed. Moving a string moves its pointer
// only, so kept blocks are moved between slots as they are. Without the
// sanitizer both do nothing.
void poison(const std::string& block) {
    ASAN_POISON_MEMORY_REGION(block.data(), block.capacity() + 1);
}

void unpoison(const std::string& block) {
    ASAN_UNPOISON_MEMORY_REGION(block.data(), block.capacity() + 1);
}

uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

struct Slot {
    std::string block;
    uint64_t given = 0;
};

struct Cache {
    std::mutex mutex;
    Slot slots[BlockCache::kMaxBlocks];
    std::size_t used = 0;  // slots[0, used) hold blocks
    std::size_t bytes = 0;  // their sizes together
    std::atomic<uint64_t> idle_ns{BlockCache::kIdleNs};

    // Under the lock: moves the idle (or all) blocks into `out`.
    void collect(uint64_t now, bool all, std::string* out, std::size_t& count) {
        const uint64_t idle = idle_ns.load(std::memory_order_relaxed);
        std::size_t i = 0;
        while (i < used) {
            if (all || now - slots[i].given > idle) {
                bytes -= slots[i].block.size();
                unpoison(slots[i].block);
                out[count++] = std::move(slots[i].block);
                --used;
                if (i != used) {
                    slots[i] = std::move(slots[used]);
                }
                slots[used].block = std::string();
            } else {
                ++i;
            }
        }
    }
};

Cache& cache() {
    // Never destroyed: blocks may be given back from threads that outlive
    // static destruction.
    static Cache* instance = new Cache();
    return *instance;
}

// One look at the cache under its lock. The blocks that have been idle too
// long are taken out first, and freed only after the lock is released
// (members go in reverse order: the lock first, the stale blocks last).
struct Access {
    explicit Access(bool all = false) : c(cache()), now(now_ns()), lock(c.mutex) {
        c.collect(now, all, stale, stale_count);
    }
    std::string stale[BlockCache::kMaxBlocks];
    std::size_t stale_count = 0;
    Cache& c;
    const uint64_t now;
    std::lock_guard<std::mutex> lock;
};

}  // namespace

std::string BlockCache::take(std::size_t size) {
    std::string block;
    if (size >= kMinBlock && size <= kMaxBlock) {
        Access access;
        Cache& c = access.c;
        std::size_t best = c.used;
        for (std::size_t i = 0; i < c.used; ++i) {
            const std::size_t have = c.slots[i].block.size();
            if (have >= size && (best == c.used || have < c.slots[best].block.size())) {
                best = i;
            }
        }
        if (best != c.used) {
            c.bytes -= c.slots[best].block.size();
            block = std::move(c.slots[best].block);
            unpoison(block);
            --c.used;
            if (best != c.used) {
                c.slots[best] = std::move(c.slots[c.used]);
            }
            c.slots[c.used].block = std::string();
        }
    }
    // A kept block keeps its size (its whole storage): shortening it writes
    // nothing.
    block.resize(size);
    return block;
}

void BlockCache::give(std::string&& block) {
    std::string spent = std::move(block);
    block.clear();
    const std::size_t capacity = spent.capacity();
    if (capacity < kMinBlock || capacity > kMaxBlock) {
        return;
    }
    // The whole storage counts as the block's size, so that a later take
    // only shortens it (the few bytes past the old size are written once).
    spent.resize(capacity);
    poison(spent);
    Access access;
    Cache& c = access.c;
    const uint64_t now = access.now;
    if (c.used < kMaxBlocks && c.bytes + spent.size() <= kMaxBytes) {
        c.bytes += spent.size();
        c.slots[c.used].block = std::move(spent);
        c.slots[c.used].given = now;
        ++c.used;
        return;
    }
    // Full: the smallest kept block makes room when this one is larger and
    // the bytes stay within the bound.
    if (c.used == 0) {
        unpoison(spent);
        return;
    }
    std::size_t smallest = 0;
    for (std::size_t i = 1; i < c.used; ++i) {
        if (c.slots[i].block.size() < c.slots[smallest].block.size()) {
            smallest = i;
        }
    }
    const std::size_t old_size = c.slots[smallest].block.size();
    if (old_size < spent.size() && c.bytes - old_size + spent.size() <= kMaxBytes) {
        c.bytes += spent.size() - old_size;
        std::swap(c.slots[smallest].block, spent);
        c.slots[smallest].given = now;
    }
    unpoison(spent);
    // `spent` and the stale blocks are freed after the lock is released
    // (`spent` is declared before the access).
}

void BlockCache::trim(bool all) {
    Access access(all);
}

void BlockCache::set_idle_limit(uint64_t ns) {
    cache().idle_ns.store(ns, std::memory_order_relaxed);
}

uint64_t BlockCache::idle_limit() {
    return cache().idle_ns.load(std::memory_order_relaxed);
}

std::size_t BlockCache::kept_blocks() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.used;
}

std::size_t BlockCache::kept_bytes() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.bytes;
}

}  // namespace util
}  // namespace kel
