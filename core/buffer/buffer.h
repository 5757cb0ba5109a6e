#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace kel {
namespace util {

// Contiguous growable byte buffer with a read and a write position in one
// heap block: the unit of data between transports and codecs. Consuming only
// moves the read position; compaction moves the unread bytes to the front when
// that makes room; growth goes to 1024, then a power of two grows by half and
// any other size to the next power of two (1024, 1536, 2048, 3072, ...).
// Move-only; one owner at a time (a session strand or a codec call), no lock.
class Buffer {
public:
    static constexpr uint64_t kDefaultSize = 1024;
    static constexpr uint64_t kHighWaterMark = 8192;
    static constexpr uint64_t kMaxBufferSize = 9223372036854775807ULL;

    Buffer() noexcept = default;
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    void move_from(Buffer&& other) noexcept;

    size_t size() const { return m_writePos - m_readPos; }
    size_t length() const { return size(); }
    size_t readable_size() const { return size(); }
    size_t writable_size() const { return m_capacity - m_writePos; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_readPos == m_writePos; }

    // First unread byte (the block's start when nothing is unread; null only
    // while there is no block). `c_str()` is the same and is not terminated.
    char* read_addr() { return m_data + m_readPos; }
    const char* read_addr() const { return m_data + m_readPos; }
    const char* c_str() const { return m_data + m_readPos; }
    char* write_addr() { return m_data + m_writePos; }
    size_t read_pos() const { return m_readPos; }
    size_t write_pos() const { return m_writePos; }

    // Writing; each returns the number of bytes written.
    size_t append(const void* p, size_t n);
    size_t append(const char* s);
    size_t append(const std::string& s) { return append(s.data(), s.size()); }
    size_t append(char c) { return append(&c, 1); }
    // The unread bytes of other, which is not consumed (other may be *this).
    size_t append(const Buffer& other);
    size_t push_data(const void* p, size_t n) { return append(p, n); }
    // Copies n bytes to write position + offset without moving the write
    // position; 0 for a null p, n = 0 or a size that would reach the maximum.
    size_t push_data_at(const void* p, size_t n, size_t offset);
    // Counts n bytes written in place at write_addr() (after assure_space).
    void produce(size_t n) { m_writePos += n; }
    // Makes at least n bytes writable after the write position.
    void assure_space(size_t n);

    // Reading.
    void consume(size_t n);
    void pop_front(size_t n) { consume(n); }
    size_t pop_data(void* dst, size_t n);
    size_t cutn(void* dst, size_t n) { return pop_data(dst, n); }
    // Appends up to n bytes to *s and consumes them.
    size_t cutn(std::string* s, size_t n);
    // Copies up to n bytes starting offset bytes after the read position,
    // without consuming.
    size_t copy_to(void* dst, size_t n, size_t offset = 0) const;
    size_t peek_data_at(void* dst, size_t n, size_t offset) const {
        return copy_to(dst, n, offset);
    }
    std::string to_string() const;

    void clear() { m_readPos = m_writePos = 0; }
    // Gives memory back: an empty buffer keeps a block of up to 8192 bytes; a
    // buffer whose unread bytes fill at most a quarter of its block moves them
    // to a block of the next power of two.
    void shrink();
    void swap(Buffer& other) noexcept;

private:
    // Copies to write position + offset after making room; the write position
    // stays.
    size_t write_at(const void* data, size_t size, size_t offset);
    void reset_if_drained() {
        if (m_readPos == m_writePos) m_readPos = m_writePos = 0;
    }

    uint64_t m_readPos = 0;
    uint64_t m_writePos = 0;
    uint64_t m_capacity = 0;
    char* m_data = nullptr;
};

inline void swap(Buffer& a, Buffer& b) noexcept { a.swap(b); }

// Writes the unread bytes unchanged.
std::ostream& operator<<(std::ostream& os, const Buffer& b);

// Read cursor over a buffer's unread bytes; never changes the buffer and is
// invalidated by any write to it. Covers at most 2^32 - 1 bytes. Used by one
// thread (the HTTP/2 frame parser of a connection).
class BufferIterator {
public:
    explicit BufferIterator(const Buffer* b);
    BufferIterator(const BufferIterator& other) = default;
    BufferIterator& operator=(const BufferIterator& other) = default;
    // The first n bytes of what other has left (all of it when n is larger).
    BufferIterator(const BufferIterator& other, size_t n);

    // The current byte; only while bytes are left.
    char operator*() const { return *m_current; }
    BufferIterator& operator++() {
        ++m_current;
        --m_remaining;
        return *this;
    }

    size_t forward(size_t n);
    size_t copy_and_forward(void* dst, size_t n);
    // Copies over the start of *s: a shorter string is resized to n first and
    // cut to the count copied afterwards; a longer one keeps its length.
    size_t copy_and_forward(std::string* s, size_t n);
    size_t append_and_forward(Buffer* dst, size_t n);

    size_t bytes_left() const { return m_remaining; }
    size_t remaining() const { return m_remaining; }
    bool empty() const { return m_remaining == 0; }
    const char* current() const { return m_current; }
    const Buffer* buffer() const { return m_buffer; }

private:
    const char* m_current = nullptr;
    const char* m_end = nullptr;
    uint32_t m_remaining = 0;
    const Buffer* m_buffer = nullptr;
};

}  // namespace util
}  // namespace kel
