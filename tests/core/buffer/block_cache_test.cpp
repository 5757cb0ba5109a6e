#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/buffer/block_cache.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using kel::util::BlockCache;

namespace {

// Every test starts and ends with an empty cache and the default idle limit.
class BlockCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        BlockCache::set_idle_limit(BlockCache::kIdleNs);
        BlockCache::trim(true);
    }
    void TearDown() override {
        BlockCache::set_idle_limit(BlockCache::kIdleNs);
        BlockCache::trim(true);
    }
};

}  // namespace

// A given block comes back, warm, to the next take that fits in it, with
// the size asked for.
TEST_F(BlockCacheTest, ATakeReusesAGivenBlockThatFits) {
    std::string block = BlockCache::take(200000);
    ASSERT_EQ(block.size(), 200000u);
    const char* storage = block.data();
    BlockCache::give(std::move(block));
    EXPECT_TRUE(block.empty());
    EXPECT_EQ(BlockCache::kept_blocks(), 1u);

    std::string again = BlockCache::take(150000);
    EXPECT_EQ(again.size(), 150000u);
    EXPECT_EQ(again.data(), storage);
    EXPECT_EQ(BlockCache::kept_blocks(), 0u);
}

// The smallest kept block that fits is taken; a take larger than every kept
// block gets a new one and leaves them kept.
TEST_F(BlockCacheTest, ATakeGetsTheSmallestBlockThatFits) {
    std::string large = BlockCache::take(1 << 20);
    std::string small = BlockCache::take(100000);
    const char* small_storage = small.data();
    BlockCache::give(std::move(large));
    BlockCache::give(std::move(small));

    std::string taken = BlockCache::take(90000);
    EXPECT_EQ(taken.data(), small_storage);
    std::string larger = BlockCache::take(2 << 20);
    EXPECT_EQ(larger.size(), std::size_t(2) << 20);
    EXPECT_EQ(BlockCache::kept_blocks(), 1u);
}

// Blocks below kMinBlock or above kMaxBlock are freed, not kept.
TEST_F(BlockCacheTest, BlocksOutsideTheBoundsAreNotKept) {
    struct Case {
        std::size_t size;
        bool kept;
    };
    const Case cases[] = {
        {BlockCache::kMinBlock - 1000, false},
        {BlockCache::kMinBlock, true},
        {BlockCache::kMaxBlock, true},
        {BlockCache::kMaxBlock + 1, false},
    };
    for (const Case& c : cases) {
        BlockCache::trim(true);
        std::string block(c.size, 'x');
        block.shrink_to_fit();
        BlockCache::give(std::move(block));
        EXPECT_EQ(BlockCache::kept_blocks(), c.kept ? 1u : 0u) << c.size;
    }
}

// At most kMaxBlocks blocks and kMaxBytes bytes are kept; when full, a
// larger block replaces the smallest and a smaller one is freed.
TEST_F(BlockCacheTest, CountAndBytesAreBoundedAndLargerBlocksStay) {
    // The bounds are under test, not the idle limit: on a slow (sanitizer,
    // busy) run no block may age out between the gives.
    BlockCache::set_idle_limit(BlockCache::kIdleNs * 100);
    for (std::size_t i = 0; i < BlockCache::kMaxBlocks + 3; ++i) {
        BlockCache::give(std::string(BlockCache::kMinBlock + 4096 * i, 'x'));
    }
    EXPECT_EQ(BlockCache::kept_blocks(), BlockCache::kMaxBlocks);
    const std::size_t before = BlockCache::kept_bytes();
    BlockCache::give(std::string(BlockCache::kMinBlock, 'x'));
    EXPECT_EQ(BlockCache::kept_bytes(), before);
    BlockCache::give(std::string(BlockCache::kMinBlock + 1000000, 'x'));
    EXPECT_GT(BlockCache::kept_bytes(), before);
    EXPECT_EQ(BlockCache::kept_blocks(), BlockCache::kMaxBlocks);

    BlockCache::trim(true);
    for (std::size_t i = 0; i < BlockCache::kMaxBlocks; ++i) {
        BlockCache::give(std::string(BlockCache::kMaxBlock, 'x'));
    }
    EXPECT_EQ(BlockCache::kept_bytes(), BlockCache::kMaxBytes / BlockCache::kMaxBlock * BlockCache::kMaxBlock);
    EXPECT_LE(BlockCache::kept_bytes(), BlockCache::kMaxBytes);
}

// Blocks kept longer than the idle limit are freed by the next call; trim
// frees them without one.
TEST_F(BlockCacheTest, IdleBlocksAreFreed) {
    BlockCache::give(std::string(BlockCache::kMinBlock, 'x'));
    BlockCache::give(std::string(BlockCache::kMinBlock, 'x'));
    EXPECT_EQ(BlockCache::kept_blocks(), 2u);
    BlockCache::set_idle_limit(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    BlockCache::trim();
    EXPECT_EQ(BlockCache::kept_blocks(), 0u);

    BlockCache::give(std::string(BlockCache::kMinBlock, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string fresh = BlockCache::take(BlockCache::kMinBlock);
    EXPECT_EQ(fresh.size(), BlockCache::kMinBlock);
    EXPECT_EQ(BlockCache::kept_blocks(), 0u);
}

// Small takes never touch the cache and come zero-filled.
TEST_F(BlockCacheTest, SmallTakesAreNewStrings) {
    BlockCache::give(std::string(BlockCache::kMinBlock, 'x'));
    std::string small = BlockCache::take(100);
    EXPECT_EQ(small, std::string(100, '\0'));
    EXPECT_EQ(BlockCache::kept_blocks(), 1u);
}

// Blocks go between threads: given on one, taken on another.
TEST_F(BlockCacheTest, ThreadsShareTheCache) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                std::string block = BlockCache::take(BlockCache::kMinBlock + 100 * i);
                block[0] = 'a';
                block[block.size() - 1] = 'z';
                BlockCache::give(std::move(block));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_LE(BlockCache::kept_blocks(), BlockCache::kMaxBlocks);
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a kept block cannot be used: its storage is
// poisoned while the cache holds it, and whole again once taken (also when
// it was kept in place of a smaller block of a full cache).
TEST_F(BlockCacheTest, KeptBlocksAreOutOfBoundsUnderAddressSanitizer) {
    std::string block = BlockCache::take(200000);
    char* storage = block.data();
    BlockCache::give(std::move(block));
    EXPECT_TRUE(__asan_address_is_poisoned(storage));
    EXPECT_TRUE(__asan_address_is_poisoned(storage + 199999));
    EXPECT_TRUE(__asan_address_is_poisoned(storage + 200000));
    EXPECT_DEATH({ storage[100] = 'x'; }, "use-after-poison");

    std::string again = BlockCache::take(150000);
    ASSERT_EQ(again.data(), storage);
    EXPECT_EQ(__asan_region_is_poisoned(again.data(), again.capacity() + 1), nullptr);

    // A full cache keeps a larger block in place of its smallest one.
    for (std::size_t i = 0; i < BlockCache::kMaxBlocks; ++i) {
        BlockCache::give(std::string(BlockCache::kMinBlock, 'x'));
    }
    std::string larger(BlockCache::kMinBlock * 2, 'y');
    char* larger_storage = larger.data();
    BlockCache::give(std::move(larger));
    EXPECT_TRUE(__asan_address_is_poisoned(larger_storage));
    std::string taken = BlockCache::take(BlockCache::kMinBlock * 2);
    ASSERT_EQ(taken.data(), larger_storage);
    EXPECT_EQ(__asan_region_is_poisoned(taken.data(), taken.capacity() + 1), nullptr);
}
#endif
