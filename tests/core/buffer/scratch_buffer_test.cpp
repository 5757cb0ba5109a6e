#include <gtest/gtest.h>

#include <thread>

#include "core/buffer/scratch_buffer.h"

using kel::util::ScratchBuffer;

// A thread gets its own block back, empty, with the room it grew to.
TEST(ScratchBuffer, ALaterLeaseReusesTheThreadsBlock) {
    const char* block = nullptr;
    {
        ScratchBuffer scratch(ScratchBuffer::kFirst);
        scratch->assure_space(100000);
        scratch->produce(100000);
        block = scratch->read_addr();
    }
    ScratchBuffer again(ScratchBuffer::kFirst);
    EXPECT_TRUE(again->empty());
    EXPECT_GE(again->capacity(), 100000u);
    EXPECT_EQ(again->read_addr(), block);
}

// A nested lease of the same slot and a lease on another thread never share
// a block; the other slot is the thread's second block.
TEST(ScratchBuffer, NestedLeasesAndOtherThreadsGetBlocksOfTheirOwn) {
    ScratchBuffer outer(ScratchBuffer::kFirst);
    outer->append("outer", 5);
    {
        ScratchBuffer nested(ScratchBuffer::kFirst);
        ScratchBuffer second(ScratchBuffer::kSecond);
        EXPECT_NE(&nested.buffer(), &outer.buffer());
        EXPECT_NE(&second.buffer(), &outer.buffer());
        nested->append("nested", 6);
        second->append("second", 6);
    }
    kel::util::Buffer* other = nullptr;
    std::thread([&other] {
        ScratchBuffer there(ScratchBuffer::kFirst);
        other = &there.buffer();
    }).join();
    EXPECT_NE(other, &outer.buffer());
    EXPECT_EQ(outer->to_string(), "outer");
}

// A block that grew past the keep limit is given back when its lease ends.
TEST(ScratchBuffer, ABlockPastTheKeepLimitIsFreed) {
    {
        ScratchBuffer scratch(ScratchBuffer::kSecond);
        scratch->assure_space(ScratchBuffer::kKeepLimit + 1);
    }
    ScratchBuffer again(ScratchBuffer::kSecond);
    EXPECT_EQ(again->capacity(), 0u);
}
