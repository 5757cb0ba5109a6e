/*
 * Implements a growable byte buffer over one heap block, with a read and a write position, plus a
 * read-only cursor over its unread bytes. Writes go through assure_space, which first tries
 * compacting the unread bytes to the front and only then moves them to a larger block. Reads only
 * advance the read position. Once everything is read, consume resets both positions to 0, so the
 * next write starts at the front of the block.
 */
#include "core/buffer/buffer.h"

#include <cassert>
#include <cstring>
#include <new>
#include <ostream>
#include <utility>

#include "core/log/log_saver.h"
#include "core/string/stream.h"

namespace kel {
namespace util {

namespace {

// Zero is excluded: 0 & (0 - 1) is 0, but 0 is no power of two.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint64_t next_power_of_two(uint64_t v) {
    // The smallest power of two strictly above v.
    return uint64_t(1) << (64 - __builtin_clzll(v));
}

// The smallest power of two not below v (v >= 1).
uint64_t power_of_two_at_least(uint64_t v) {
    return is_power_of_two(v) ? v : next_power_of_two(v);
}

}  // namespace

Buffer::~Buffer() { delete[] m_data; }

Buffer::Buffer(Buffer&& other) noexcept
    : m_readPos(other.m_readPos),
      m_writePos(other.m_writePos),
      m_capacity(other.m_capacity),
      m_data(other.m_data) {
    // Leaves the source with no block and zero positions, so its destructor deletes nothing and it
    // can be written again.
    other.m_readPos = other.m_writePos = other.m_capacity = 0;
    other.m_data = nullptr;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    move_from(std::move(other));
    return *this;
}

void Buffer::move_from(Buffer&& other) noexcept {
    // Without this, a self-move would delete the block and then adopt the freed pointer.
    if (this == &other) return;
    delete[] m_data;
    m_readPos = other.m_readPos;
    m_writePos = other.m_writePos;
    m_capacity = other.m_capacity;
    m_data = other.m_data;
    other.m_readPos = other.m_writePos = other.m_capacity = 0;
    other.m_data = nullptr;
}

void Buffer::assure_space(size_t n) {
    // Enough room already follows the write position: nothing moves.
    if (m_capacity - m_writePos >= n) return;
    const uint64_t unread = size();
    // Example: capacity 1024, read position 600, write position 1000, n = 300. Only 24 bytes
    // follow the write position, but 1024 - 400 = 624, so the 400 unread bytes move to the front
    // and 624 become writable.
    if (m_capacity - unread >= n) {
        // The free room at both ends together suffices: compact.
        assert(m_readPos > 0);
        std::memmove(m_data, m_data + m_readPos, unread);
        m_readPos = 0;
        m_writePos = unread;
        return;
    }

    // Steps the capacity until the room after the unread bytes reaches n. Example: capacity 1024,
    // 1000 unread, n = 600 tries 1536 (536 free, too few), then 2048 (1048 free).
    uint64_t s = m_capacity;
    do {
        if (s < kDefaultSize) {
            s = kDefaultSize;
        } else if (is_power_of_two(s)) {
            s = s * 3 / 2;
        } else {
            s = next_power_of_two(s);
        }
        // Capacities must stay below 2^63; this is checked only by assert.
        if (s >= (uint64_t(1) << 63)) {
            assert(false && "assure_space capacity exceeds maximum");
        }
    } while (s - unread < n);

    char* block = nullptr;
    try {
        // An allocation failure is logged as fatal and leaves block null for the assert below.
        block = new char[s];
    } catch (const std::exception& e) {
        log_saver("assure_space", __LINE__, logger::kFatal).fs() << "assure_space failed. " << e.what();
    }
    assert(block != nullptr);
    // Only the unread bytes are carried over, and the read position restarts at 0.
    if (unread) std::memcpy(block, m_data + m_readPos, unread);
    delete[] m_data;
    m_data = block;
    m_capacity = s;
    m_readPos = 0;
    m_writePos = unread;
}

size_t Buffer::write_at(const void* data, size_t size, size_t offset) {
    // Room is made for offset + size bytes after the write position, so the copy stays inside the
    // block even when offset skips bytes not yet written.
    assure_space(size + offset);
    assert(size + offset <= writable_size());
    std::memcpy(m_data + m_writePos + offset, data, size);
    return size;
}

size_t Buffer::append(const void* data, size_t size) {
    size_t bytes = 0;
    // Compared by subtraction: a size near 2^64 must not wrap the sum.
    if (size != 0 && data != nullptr && size < kMaxBufferSize - this->size()) {
        bytes = write_at(data, size, 0);
        // write_at leaves the write position alone; only appending moves it.
        m_writePos += bytes;
    }
    assert(bytes == size);
    return bytes;
}

size_t Buffer::append(const char* s) {
    if (s == nullptr) return 0;
    return append(s, std::strlen(s));
}

size_t Buffer::append(const Buffer& other) {
    if (&other != this) return append(other.read_addr(), other.size());
    // Growth would free the source bytes: copy them first.
    std::string copy = to_string();
    return append(copy.data(), copy.size());
}

size_t Buffer::push_data_at(const void* data, size_t size, size_t offset) {
    if (data == nullptr || size == 0) return 0;
    // unread + offset + size must stay below the maximum; compared by
    // subtraction, so an offset or size near 2^64 cannot wrap the sum.
    if (offset >= kMaxBufferSize || size >= kMaxBufferSize - offset ||
        this->size() >= kMaxBufferSize - offset - size) {
        return 0;
    }
    return write_at(data, size, offset);
}

void Buffer::consume(size_t bytes) {
    // n must not exceed size(). Reading everything resets both positions to 0, so later writes
    // reuse the whole block.
    assert(m_readPos + bytes <= m_writePos);
    m_readPos += bytes;
    reset_if_drained();
}

size_t Buffer::pop_data(void* dst, size_t n) {
    if (dst == nullptr || n == 0 || empty()) return 0;
    // At most size() bytes are taken: for n = 10 with 4 unread, 4 are copied and consumed.
    size_t count = n < size() ? n : size();
    std::memcpy(dst, m_data + m_readPos, count);
    consume(count);
    return count;
}

size_t Buffer::cutn(std::string* s, size_t n) {
    if (s == nullptr || n == 0 || empty()) return 0;
    size_t count = n < size() ? n : size();
    s->append(m_data + m_readPos, count);
    consume(count);
    return count;
}

size_t Buffer::copy_to(void* dst, size_t n, size_t offset) const {
    // offset counts from the read position; an offset at or past size() copies nothing.
    if (dst == nullptr || n == 0 || offset >= size()) return 0;
    size_t available = size() - offset;
    size_t count = n < available ? n : available;
    std::memcpy(dst, m_data + m_readPos + offset, count);
    return count;
}

std::string Buffer::to_string() const {
    // An empty buffer may have no block, so its pointer is not used.
    if (empty()) return std::string();
    return std::string(m_data + m_readPos, size());
}

void Buffer::shrink() {
    // An empty buffer keeps its block unless the block is larger than kHighWaterMark.
    if (empty()) {
        m_readPos = m_writePos = 0;
        if (m_capacity > kHighWaterMark) {
            delete[] m_data;
            m_data = nullptr;
            m_capacity = 0;
        }
        return;
    }
    const uint64_t unread = size();
    // Example: capacity 4096 with 1000 unread moves them to a 1024-byte block; with 1025 unread
    // (above 4096 / 4) the block stays as it is.
    if (unread > m_capacity / 4) return;
    const uint64_t s = power_of_two_at_least(unread);
    char* block = nullptr;
    try {
        block = new char[s];
    } catch (const std::exception& e) {
        log_saver("shrink", __LINE__, logger::kFatal).fs() << "shrink failed. " << e.what();
    }
    assert(block != nullptr);
    std::memcpy(block, m_data + m_readPos, unread);
    delete[] m_data;
    m_data = block;
    m_capacity = s;
    m_readPos = 0;
    m_writePos = unread;
}

void Buffer::swap(Buffer& other) noexcept {
    std::swap(m_readPos, other.m_readPos);
    std::swap(m_writePos, other.m_writePos);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_data, other.m_data);
}

std::ostream& operator<<(std::ostream& os, const Buffer& b) {
    // Skipped when empty, since read_addr() may be null then.
    if (!b.empty()) os.write(b.read_addr(), static_cast<std::streamsize>(b.size()));
    return os;
}

stream& stream::operator<<(const Buffer& b) {
    // Appends the unread bytes without consuming them.
    return append(b.read_addr(), b.size());
}

BufferIterator::BufferIterator(const Buffer* b) : m_buffer(b) {
    // A null or empty buffer leaves the cursor with null pointers and nothing left.
    if (b == nullptr || b->empty()) return;
    m_current = b->read_addr();
    m_end = m_current + b->size();
    m_remaining = static_cast<uint32_t>(b->size());
}

BufferIterator::BufferIterator(const BufferIterator& other, size_t n)
    : m_current(other.m_current), m_end(other.m_end), m_buffer(other.m_buffer) {
    // The new cursor starts where other stands; its remaining count is recomputed from the
    // pointers.
    if (n < other.m_remaining) m_end = m_current + n;
    m_remaining = static_cast<uint32_t>(m_end - m_current);
}

size_t BufferIterator::forward(size_t n) {
    // Clamped to what is left; returns the number of bytes actually skipped.
    size_t count = n < m_remaining ? n : m_remaining;
    m_current += count;
    m_remaining -= static_cast<uint32_t>(count);
    return count;
}

size_t BufferIterator::copy_and_forward(void* dst, size_t n) {
    size_t count = n < m_remaining ? n : m_remaining;
    if (count) std::memcpy(dst, m_current, count);
    return forward(count);
}

size_t BufferIterator::copy_and_forward(std::string* s, size_t n) {
    bool shorter = s->size() < n;
    // Example: an empty *s, n = 10 and 4 bytes left: s grows to 10, 4 bytes are copied, then s is
    // cut to 4.
    if (shorter) s->resize(n);
    size_t count = copy_and_forward(&(*s)[0], n);
    if (shorter) s->resize(count);
    return count;
}

size_t BufferIterator::append_and_forward(Buffer* dst, size_t n) {
    size_t count = n < m_remaining ? n : m_remaining;
    // dst grows as needed; the buffer being read is not consumed.
    if (count) dst->append(m_current, count);
    return forward(count);
}

}  // namespace util
}  // namespace kel
