/*
 * Tests the arena's block policy through ArenaInspector, which reads the current block, the list
 * of full blocks and the block size directly from the arena. Requests are bumped from the current
 * block with no alignment. A request that does not fit moves the block to the full list and opens
 * a new one of double size, up to block_size_limit. A request larger than a quarter of the block
 * size that does not fit instead gets its own exact-size block, and the current block stays in
 * place.
 */
#include "core/memory/arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kel::util {

// Reads the arena's block layout for the tests.
class ArenaInspector {
public:
    explicit ArenaInspector(const Arena& arena) : m_arena(arena) {}

    bool has_current() const { return m_arena.m_current != nullptr; }
    // Only valid while has_current() is true, since it dereferences the current block.
    uint32_t current_capacity() const { return m_arena.m_current->capacity; }
    uint32_t current_used() const { return m_arena.m_current->used; }
    size_t block_size() const { return m_arena.m_block_size; }
    const ArenaOptions& options() const { return m_arena.m_options; }
    // Capacities of the full list, newest first.
    std::vector<uint32_t> full_capacities() const {
        std::vector<uint32_t> out;
        // Full blocks are linked at the head, so the newest comes first.
        for (const Arena::Block* b = m_arena.m_full; b != nullptr; b = b->next) {
            out.push_back(b->capacity);
        }
        return out;
    }

private:
    const Arena& m_arena;
};

}  // namespace kel::util

using kel::util::Arena;
using kel::util::ArenaInspector;
using kel::util::ArenaOptions;

TEST(Arena, DefaultOptions) {
    const ArenaOptions options;
    EXPECT_EQ(64u, options.first_block_size);
    EXPECT_EQ(8192u, options.block_size_limit);
}

TEST(Arena, FirstSmallRequestMakesFirstBlock) {
    Arena arena;
    ArenaInspector look(arena);
    char* p = static_cast<char*>(arena.allocate(10));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(64u, look.current_capacity());
    EXPECT_EQ(10u, look.current_used());
    char* q = static_cast<char*>(arena.allocate(6));
    EXPECT_EQ(p + 10, q);  // bump allocation, no alignment
    EXPECT_EQ(16u, look.current_used());
}

TEST(Arena, BigRequestGetsOwnBlock) {
    Arena arena;
    ArenaInspector look(arena);
    ASSERT_NE(nullptr, arena.allocate(17));
    // 17 is more than a quarter of the 64-byte first block, so it gets a block of exactly 17 bytes
    // that goes straight to the full list, and no current block is made.
    EXPECT_FALSE(look.has_current());
    EXPECT_EQ((std::vector<uint32_t>{17}), look.full_capacities());

    // The current block stays current when a big request comes.
    arena.allocate(8);
    arena.allocate(40);
    EXPECT_EQ(64u, look.current_capacity());
    EXPECT_EQ(48u, look.current_used());
    // Only 16 bytes remain and 20 is more than a quarter of 64, so 20 gets its own block in front
    // of 17, and the current block keeps its 48 used bytes.
    arena.allocate(20);
    EXPECT_EQ(64u, look.current_capacity());
    EXPECT_EQ(48u, look.current_used());
    EXPECT_EQ((std::vector<uint32_t>{20, 17}), look.full_capacities());
}

TEST(Arena, RetiresFullBlockAndDoubles) {
    Arena arena;
    ArenaInspector look(arena);
    arena.allocate(16);
    arena.allocate(16);
    arena.allocate(16);
    arena.allocate(12);
    EXPECT_EQ(60u, look.current_used());
    // 60 of 64 bytes are used and 8 does not fit, but 8 is within a quarter, so the block is
    // retired and a 128-byte block takes the request.
    arena.allocate(8);
    EXPECT_EQ(128u, look.current_capacity());
    EXPECT_EQ(8u, look.current_used());
    EXPECT_EQ((std::vector<uint32_t>{64}), look.full_capacities());
}

TEST(Arena, BlockSizeStopsAtLimit) {
    Arena arena;
    ArenaInspector look(arena);
    std::vector<uint32_t> sizes;
    // 2000 requests of 16 bytes, 32000 bytes in all, pass every doubling up to the limit; sizes
    // records each new current capacity once.
    for (int i = 0; i < 2000; ++i) {
        arena.allocate(16);
        if (sizes.empty() || sizes.back() != look.current_capacity()) {
            sizes.push_back(look.current_capacity());
        }
    }
    EXPECT_EQ((std::vector<uint32_t>{64, 128, 256, 512, 1024, 2048, 4096, 8192}), sizes);
    EXPECT_EQ(8192u, look.block_size());
    const size_t before = look.full_capacities().size();
    // The request takes exactly the bytes that are left, so no block is retired.
    arena.allocate(8192 - look.current_used());  // fits: served from the block
    EXPECT_EQ(before, look.full_capacities().size());
    // The block is full and 2049 is more than 8192/4, so it gets its own block at the head of the
    // full list.
    arena.allocate(2049);
    EXPECT_EQ(2049u, look.full_capacities().front());
    arena.allocate(2048);  // a quarter: a new regular block
    EXPECT_EQ(8192u, look.current_capacity());
    EXPECT_EQ(2048u, look.current_used());
}

TEST(Arena, ClearResetsToDefaultOptions) {
    ArenaOptions options;
    options.first_block_size = 256;
    options.block_size_limit = 65536;
    Arena arena(options);
    ArenaInspector look(arena);
    arena.allocate(10);
    EXPECT_EQ(256u, look.current_capacity());
    // clear frees every block and also drops the custom options, so the next block would again be
    // 64 bytes.
    arena.clear();
    EXPECT_FALSE(look.has_current());
    EXPECT_TRUE(look.full_capacities().empty());
    EXPECT_EQ(64u, look.block_size());
    EXPECT_EQ(64u, look.options().first_block_size);
    EXPECT_EQ(8192u, look.options().block_size_limit);
}

TEST(Arena, SwapExchangesOptionsToo) {
    ArenaOptions options;
    options.first_block_size = 256;
    options.block_size_limit = 65536;
    Arena a;
    Arena b(options);
    b.allocate(3);
    // swap exchanges both the blocks and the options, so a now holds b's 256-byte block and b
    // becomes an empty default arena.
    a.swap(b);
    ArenaInspector la(a);
    ArenaInspector lb(b);
    EXPECT_EQ(256u, la.options().first_block_size);
    EXPECT_EQ(65536u, la.options().block_size_limit);
    EXPECT_EQ(256u, la.current_capacity());
    EXPECT_FALSE(lb.has_current());
    EXPECT_EQ(64u, lb.options().first_block_size);
}

TEST(Arena, ZeroByteRequestsTakeNoSpace) {
    Arena arena;
    ArenaInspector look(arena);
    // A zero-byte request still returns a non-null pointer, and after the 5-byte request it adds
    // nothing to used.
    EXPECT_NE(nullptr, arena.allocate(0));
    arena.allocate(5);
    EXPECT_NE(nullptr, arena.allocate(0));
    EXPECT_EQ(5u, look.current_used());
}

TEST(Arena, MemoryIsUsable) {
    Arena arena;
    std::vector<char*> pieces;
    for (int i = 0; i < 500; ++i) {
        // Sizes run from 8 to 296 bytes in steps of 8, so requests cross block boundaries and some
        // early ones exceed a quarter of the block size.
        const size_t n = static_cast<size_t>(i % 37 + 1) * 8;
        char* p = static_cast<char*>(arena.allocate(n));
        std::memset(p, i & 0xff, n);
        pieces.push_back(p);
    }
    for (int i = 0; i < 500; ++i) {
        const size_t n = static_cast<size_t>(i % 37 + 1) * 8;
        // Each piece still holds its own fill byte, so no two allocations overlap.
        for (size_t k = 0; k < n; ++k) ASSERT_EQ(static_cast<char>(i & 0xff), pieces[i][k]);
    }
}
