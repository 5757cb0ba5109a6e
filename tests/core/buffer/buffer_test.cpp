/*
 * Checks Buffer, a byte block with separate read and write positions, and BufferIterator, a cursor
 * over its unread bytes. Most cases build a buffer at an exact capacity and position pair through
 * make_buffer, run one operation, then compare capacity, positions and contents against a table.
 * Capacities step between powers of two and one and a half times them (1024, 1536, 2048, 3072,
 * ...), which is why make_buffer can only reach values on that sequence. Death tests at the end
 * expect the assertion texts the class prints for misuse.
 */
#include "core/buffer/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <string>

using kel::util::Buffer;
using kel::util::BufferIterator;

namespace {

// A buffer with the given capacity, read position and write position.
Buffer make_buffer(size_t capacity, size_t read_pos, size_t write_pos) {
    Buffer b;
    b.assure_space(1);  // 1024
    while (b.capacity() < capacity) b.assure_space(b.capacity() + 1);
    EXPECT_EQ(b.capacity(), capacity) << "capacity is not on the growth sequence";
    std::string bytes(write_pos, 'x');
    // The bytes fit without growth because write_pos is at most the target capacity. Consuming all
    // of them would drain the buffer and reset both positions to zero, so a read_pos equal to a
    // nonzero write_pos cannot be built here.
    b.append(bytes);
    b.consume(read_pos);
    EXPECT_EQ(b.read_pos(), read_pos);
    EXPECT_EQ(b.write_pos(), write_pos);
    return b;
}

}  // namespace

TEST(BufferTest, NewBufferOwnsNothing) {
    Buffer b;
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.read_addr(), nullptr);
    EXPECT_EQ(Buffer::kDefaultSize, 1024u);
    EXPECT_EQ(Buffer::kHighWaterMark, 8192u);
    // The maximum is the largest signed 64-bit value, 2^63 - 1.
    EXPECT_EQ(Buffer::kMaxBufferSize, 9223372036854775807ULL);
}

TEST(BufferTest, ByteByByteGrowthFollowsTheSequence) {
    Buffer b;
    // Each pair is a total byte count and the capacity expected once that many bytes are in. The
    // first byte allocates 1024, and a step happens only when the block is full: byte 1025 moves
    // 1024 to 1536 and byte 1537 moves 1536 to 2048.
    size_t expected_capacity_after[][2] = {{1, 1024}, {1024, 1024}, {1025, 1536}, {1536, 1536},
                                          {1537, 2048}, {2049, 3072}, {3073, 4096}, {4097, 6144},
                                          {6145, 8192}, {8193, 12288}, {12289, 16384}};
    size_t written = 0;
    for (const auto& step : expected_capacity_after) {
        while (written < step[0]) {
            EXPECT_EQ(b.append(static_cast<char>(written)), 1u);
            ++written;
        }
        EXPECT_EQ(b.capacity(), step[1]) << "after " << step[0] << " bytes";
    }
    EXPECT_EQ(b.size(), written);
    // Every earlier byte must survive each reallocation, in order.
    for (size_t i = 0; i < written; ++i) ASSERT_EQ(b.read_addr()[i], static_cast<char>(i));
}

TEST(BufferTest, AssureSpaceCompactsOrGrowsByTheRule) {
    struct Case {
        size_t capacity, read_pos, write_pos, incoming;
        size_t capacity_after, read_pos_after, write_pos_after;
    } cases[] = {
        // Enough room at the tail: nothing moves.
        {1024, 0, 1000, 24, 1024, 0, 1024},
        // Room at both ends together: the unread bytes move to the front.
        {1024, 1000, 1024, 900, 1024, 0, 924},
        {1024, 100, 1024, 100, 1024, 0, 1024},
        // Not enough even after compaction: grow.
        {1024, 0, 1000, 100, 1536, 0, 1100},
        {1536, 0, 1500, 100, 2048, 0, 1600},
        {1024, 0, 1024, 2000, 3072, 0, 3024},
        {2048, 0, 2000, 5000, 8192, 0, 7000},
        {3072, 1, 3072, 2, 4096, 0, 3073},
        // Growth copies only the unread bytes.
        {1024, 1000, 1024, 1010, 1536, 0, 1034},
    };
    // For {3072, 1, 3072, 2}, 3071 unread plus 2 incoming is 3073, one more than the block holds
    // even after dropping the consumed byte, so it grows to 4096 with the unread bytes at offset
    // 0. In the last case 24 unread plus 1010 gives 1034; the 1000 consumed bytes are not carried
    // over.
    for (const auto& c : cases) {
        Buffer b = make_buffer(c.capacity, c.read_pos, c.write_pos);
        std::string incoming(c.incoming, 'y');
        EXPECT_EQ(b.append(incoming), c.incoming);
        EXPECT_EQ(b.capacity(), c.capacity_after) << c.capacity << "/" << c.read_pos << "/" << c.write_pos;
        EXPECT_EQ(b.read_pos(), c.read_pos_after);
        EXPECT_EQ(b.write_pos(), c.write_pos_after);
        // The unread 'x' bytes must come first and the incoming ones after them, whether the block
        // stayed, compacted or grew.
        EXPECT_EQ(b.to_string(), std::string(c.write_pos - c.read_pos, 'x') + incoming);
    }
}

TEST(BufferTest, ShrinkKeepsOrReleasesBlocks) {
    struct Case {
        size_t capacity, read_pos, write_pos;
        size_t capacity_after;
    } cases[] = {
        {8192, 0, 0, 8192},     // empty, at the high-water mark: kept
        {12288, 0, 0, 0},       // empty, above it: freed
        {4096, 0, 100, 128},    // a quarter or less in use: smallest power of two
        {4096, 50, 150, 128},
        {4096, 0, 1024, 1024},  // exactly a quarter
        {4096, 0, 1025, 4096},  // more than a quarter: unchanged
        {1024, 0, 1, 1},
        {1536, 0, 384, 512},
    };
    // Shrink compares the unread count with a quarter of capacity: 100 of 4096 is within 1024, so
    // the block becomes 128, the smallest power of two holding 100, and 384 of 1536 is exactly a
    // quarter and gives 512. An empty buffer keeps a block up to kHighWaterMark and frees a larger
    // one, so 12288 drops to 0.
    for (const auto& c : cases) {
        Buffer b = make_buffer(c.capacity, c.read_pos, c.write_pos);
        b.shrink();
        EXPECT_EQ(b.capacity(), c.capacity_after) << c.capacity << "/" << c.read_pos << "/" << c.write_pos;
        EXPECT_EQ(b.size(), c.write_pos - c.read_pos);
        // Only a reallocated block must start the unread bytes at offset 0; an unchanged one may
        // keep its read position.
        if (c.capacity_after != c.capacity) {
            EXPECT_EQ(b.read_pos(), 0u);
        }
        if (c.capacity_after == 0) {
            EXPECT_EQ(b.read_addr(), nullptr);
        }
    }
}

TEST(BufferTest, ReadingResetsPositionsWhenDrained) {
    Buffer b;
    b.append("abcdefgh");
    b.consume(3);
    EXPECT_EQ(b.read_pos(), 3u);
    // Consuming the last unread byte resets both positions to zero but keeps the 1024-byte block.
    b.consume(b.size());
    EXPECT_EQ(b.read_pos(), 0u);
    EXPECT_EQ(b.write_pos(), 0u);
    EXPECT_EQ(b.capacity(), 1024u);

    b.append("0123456789");
    char out[100];
    // cutn copies and consumes at most the unread count, here 10 of the 100 asked.
    EXPECT_EQ(b.cutn(out, 100), 10u);
    EXPECT_EQ(std::string(out, 10), "0123456789");
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.read_pos(), 0u);
    EXPECT_EQ(b.write_pos(), 0u);
    // On an empty buffer both return 0, pop_data even with a null destination.
    EXPECT_EQ(b.cutn(out, 1), 0u);
    EXPECT_EQ(b.pop_data(nullptr, 1), 0u);
}

TEST(BufferTest, CopiesWithoutConsuming) {
    Buffer b;
    b.append("abcdefgh");
    char out[8] = {};
    // copy_to takes the count and then an offset from the read position, so offset 3 starts at
    // 'd'. An offset equal to the size copies nothing, and peek_data_at clamps 100 to the 2 bytes
    // past offset 6.
    EXPECT_EQ(b.copy_to(out, 5, 3), 5u);
    EXPECT_EQ(std::string(out, 5), "defgh");
    EXPECT_EQ(b.copy_to(out, 5, 8), 0u);
    EXPECT_EQ(b.peek_data_at(out, 100, 6), 2u);
    EXPECT_EQ(std::string(out, 2), "gh");
    EXPECT_EQ(b.copy_to(nullptr, 5, 0), 0u);
    EXPECT_EQ(b.copy_to(out, 0, 0), 0u);
    EXPECT_EQ(b.size(), 8u);

    std::string s = "pre:";
    // The string form of cutn appends to what the string already holds.
    EXPECT_EQ(b.cutn(&s, 3), 3u);
    EXPECT_EQ(s, "pre:abc");
    EXPECT_EQ(b.cutn(&s, 0), 0u);
    // Asking for more than is left takes only the remaining 5.
    EXPECT_EQ(b.cutn(&s, 100), 5u);
    EXPECT_EQ(s, "pre:abcdefgh");
}

TEST(BufferTest, AppendForms) {
    Buffer b;
    // A null C string and a zero count add nothing and allocate nothing, so capacity stays 0.
    EXPECT_EQ(b.append(static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(b.append("", 0), 0u);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.append("ab"), 2u);
    EXPECT_EQ(b.append(std::string("cd")), 2u);
    EXPECT_EQ(b.append('e'), 1u);
    EXPECT_EQ(b.push_data("f", 1), 1u);
    Buffer other;
    other.append("gh");
    // Appending another buffer copies its unread bytes and leaves it unchanged.
    EXPECT_EQ(b.append(other), 2u);
    EXPECT_EQ(other.to_string(), "gh");
    EXPECT_EQ(b.to_string(), "abcdefgh");
    EXPECT_EQ(std::string(b.c_str(), b.size()), "abcdefgh");

    // Appending a buffer to itself doubles its unread bytes, also when that
    // grows the block.
    Buffer self;
    self.append(std::string(1000, 's'));
    EXPECT_EQ(self.append(self), 1000u);
    EXPECT_EQ(self.to_string(), std::string(2000, 's'));
    EXPECT_EQ(b.length(), 8u);
    EXPECT_EQ(b.readable_size(), 8u);
    // b holds 8 bytes in its first 1024-byte block, leaving 1016 writable.
    EXPECT_EQ(b.writable_size(), 1024u - 8u);

    // Direct writes reserve room with assure_space, copy through write_addr and then commit the
    // count with produce.
    b.assure_space(4);
    std::memcpy(b.write_addr(), "ijkl", 4);
    b.produce(4);
    EXPECT_EQ(b.to_string(), "abcdefghijkl");

    // push_data_at writes n bytes at an offset past the write position without moving it, so size
    // stays 12 and the bytes sit at write_addr() + 3. Null data, a zero count or an offset at the
    // maximum are refused with 0.
    EXPECT_EQ(b.push_data_at("XY", 2, 3), 2u);
    EXPECT_EQ(b.size(), 12u);
    EXPECT_EQ(std::string(b.write_addr() + 3, 2), "XY");
    EXPECT_EQ(b.push_data_at(nullptr, 2, 0), 0u);
    EXPECT_EQ(b.push_data_at("XY", 0, 0), 0u);
    EXPECT_EQ(b.push_data_at("XY", 2, Buffer::kMaxBufferSize), 0u);

    std::ostringstream os;
    os << b;
    EXPECT_EQ(os.str(), "abcdefghijkl");
}

// Writes at an offset whose end lies at or past the maximum are refused and
// touch nothing, also when unread + offset + n does not fit in 64 bits.
TEST(BufferTest, PushDataAtRefusesEndsAtOrPastTheMaximum) {
    const size_t max = Buffer::kMaxBufferSize;
    const size_t top = std::numeric_limits<size_t>::max();
    const struct {
        size_t offset;
        size_t n;
    } cases[] = {
        {max - 6 - 2, 2},  // unread + offset + n is exactly the maximum
        {max, 2},
        // The sums wrap past 2^64.
        {top, 2},
        {top - 1, 2},
        {top - 5, 2},
        {0, top},
        {2, top - 1},
    };
    // With 6 unread bytes, offset max - 8 and n 2 sum to exactly kMaxBufferSize, the smallest
    // refused end. top + 2 wraps to 1, so the refusal cannot rest on the wrapped sum.
    for (const auto& c : cases) {
        Buffer b;
        b.append("abcdef");
        const size_t capacity = b.capacity();
        EXPECT_EQ(b.push_data_at("XY", c.n, c.offset), 0u)
            << "offset " << c.offset << ", n " << c.n;
        EXPECT_EQ(b.to_string(), "abcdef") << "offset " << c.offset << ", n " << c.n;
        // A refused write must neither copy bytes nor grow the block.
        EXPECT_EQ(b.capacity(), capacity) << "offset " << c.offset << ", n " << c.n;
    }
}

TEST(BufferTest, MovesAndSwapsOwnership) {
    Buffer b1;
    b1.append("payload");
    const char* block = b1.read_addr();
    // Moving hands over the same block; the source is left with capacity 0 and a null read
    // address, yet still accepts appends.
    Buffer b2(std::move(b1));
    EXPECT_EQ(b2.read_addr(), block);
    EXPECT_EQ(b2.to_string(), "payload");
    EXPECT_TRUE(b1.empty());
    EXPECT_EQ(b1.capacity(), 0u);
    EXPECT_EQ(b1.read_addr(), nullptr);
    b1.append("again");
    EXPECT_EQ(b1.to_string(), "again");

    Buffer b3;
    b3.append("old");
    b3 = std::move(b2);
    EXPECT_EQ(b3.to_string(), "payload");
    EXPECT_EQ(b2.capacity(), 0u);
    Buffer& self = b3;
    // Self-move-assignment through a reference must keep the contents.
    b3 = std::move(self);
    EXPECT_EQ(b3.to_string(), "payload");
    // move_from replaces b3's contents with those of b1.
    b3.move_from(std::move(b1));
    EXPECT_EQ(b3.to_string(), "again");

    Buffer x, y;
    x.append("x");
    y.append("yy");
    x.swap(y);
    EXPECT_EQ(x.to_string(), "yy");
    EXPECT_EQ(y.to_string(), "x");
    // clear drops the bytes but keeps the 1024-byte block.
    x.clear();
    EXPECT_TRUE(x.empty());
    EXPECT_EQ(x.capacity(), 1024u);
}

TEST(BufferIteratorTest, WalksWithoutConsuming) {
    Buffer b;
    b.append("hello");
    // The iterator reads from the buffer's read position and moves only itself; b.size() stays 5
    // throughout.
    BufferIterator it(&b);
    EXPECT_EQ(it.bytes_left(), 5u);
    EXPECT_EQ(*it, 'h');
    EXPECT_EQ(it.forward(2), 2u);
    std::string s;
    EXPECT_EQ(it.copy_and_forward(&s, 10), 3u);
    EXPECT_EQ(s, "llo");
    EXPECT_EQ(it.bytes_left(), 0u);
    EXPECT_EQ(b.size(), 5u);

    BufferIterator it2(&b);
    ++it2;
    EXPECT_EQ(*it2, 'e');
    std::string longer = "0123456789";
    // The string form of copy_and_forward overwrites the string from its start and keeps its
    // length, unlike cutn, which appends: 'el' replaces '01'.
    EXPECT_EQ(it2.copy_and_forward(&longer, 2), 2u);
    EXPECT_EQ(longer, "el23456789");
    char out[4];
    // Only 2 bytes are left, so a request for 4 copies 2.
    EXPECT_EQ(it2.copy_and_forward(out, 4), 2u);
    EXPECT_EQ(std::string(out, 2), "lo");
    EXPECT_EQ(it2.forward(0), 0u);

    BufferIterator it3(&b);
    Buffer dst;
    EXPECT_EQ(it3.append_and_forward(&dst, 3), 3u);
    EXPECT_EQ(dst.to_string(), "hel");
    EXPECT_EQ(it3.bytes_left(), 2u);
}

TEST(BufferIteratorTest, BoundedCopiesCoverAtMostWhatIsLeft) {
    Buffer b;
    b.append("0123456789");
    BufferIterator it(&b);
    // A bounded copy sees the smaller of its limit and what the source has left, and forwarding it
    // does not move the source.
    BufferIterator all(it, 100);
    EXPECT_EQ(all.bytes_left(), 10u);
    BufferIterator part(it, 4);
    EXPECT_EQ(part.bytes_left(), 4u);
    EXPECT_EQ(part.forward(10), 4u);
    EXPECT_EQ(it.bytes_left(), 10u);

    // A null buffer and one that never allocated both give an iterator with nothing left and a
    // null current pointer.
    BufferIterator none(nullptr);
    EXPECT_EQ(none.bytes_left(), 0u);
    Buffer empty;
    BufferIterator from_empty(&empty);
    EXPECT_EQ(from_empty.bytes_left(), 0u);
    EXPECT_EQ(from_empty.current(), nullptr);
}

TEST(BufferDeathTest, ProgrammingErrorsAreFatal) {
    Buffer b;
    b.append("abc");
    // Death expectations match the assertion text as a regex, so the plus sign is escaped.
    EXPECT_DEATH(b.consume(4), "m_readPos \\+ bytes <= m_writePos");
    EXPECT_DEATH(b.append(nullptr, 3), "bytes == size");
    // A count near 2^64 is a total past the maximum, not a small one.
    EXPECT_DEATH(b.append("x", std::numeric_limits<size_t>::max()), "bytes == size");
    // A request equal to kMaxBufferSize is already fatal.
    EXPECT_DEATH(b.assure_space(Buffer::kMaxBufferSize), "assure_space capacity exceeds maximum");
}
