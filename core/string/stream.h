#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class string_buffer;

namespace kel {
namespace util {

class Buffer;

// Integer-to-text routines. None writes a terminating NUL; each returns the
// number of characters written. `out` must hold the longest text of the type
// (u32toa 10, u64toa 20, i32toa 11, i64toa 20, u32toh 10, u64toh 18).
int u32toa(uint32_t v, char* out);
int u64toa(uint64_t v, char* out);
int i32toa(int32_t v, char* out);
int i64toa(int64_t v, char* out);
// "0x" and lower-case hexadecimal digits without leading zeros ("0x0" for 0).
int u32toh(uint32_t v, char* out);
int u64toh(uint64_t v, char* out);

// Shortest round-trip text of a double ("0.0" for both zeros, "1.0", "1e21",
// "0.000001", ...). Writes at most 25 characters, no NUL; returns the count.
int dtoa(double v, char* out);

// Append-only text builder: the body of every stream-style log line and of
// small key builders. Raw bytes (NULs allowed) in one block grown with
// realloc; numbers are converted straight into the block without locale.
// Owned by one thread at a time; no lock.
class stream {
public:
    stream() noexcept : m_capacity(0), m_size(0), m_p(nullptr) {}
    explicit stream(size_t capacity);
    ~stream();

    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;
    // Moves take the block over and leave the source empty (single owner).
    stream(stream&& other) noexcept;
    stream& operator=(stream&& other) noexcept;

    const char* data() const { return m_p; }
    char* data() { return m_p; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    size_t capacity() const { return m_capacity; }
    char& front() { return m_p[0]; }
    const char& front() const { return m_p[0]; }
    char& back() { return m_p[m_size - 1]; }
    const char& back() const { return m_p[m_size - 1]; }
    char& operator[](size_t n) { return m_p[n]; }
    const char& operator[](size_t n) const { return m_p[n]; }

    // NUL-terminates the text in place (growing to exactly size + 1 when
    // needed); the size is unchanged.
    const char* c_str();
    std::string to_string() const { return std::string(m_p ? m_p : "", m_size); }

    void reserve(size_t n);
    void resize(size_t n);
    void clear() { m_size = 0; }
    // Makes room for n more bytes: capacity * 3 / 2 + n when it is short.
    void ensure(size_t n) {
        if (m_capacity < m_size + n) grow(n);
    }
    void swap(stream& other) noexcept;
    void swap(stream&& other) noexcept { swap(other); }

    stream& append(char c) {
        ensure(1);
        m_p[m_size++] = c;
        return *this;
    }
    stream& append(const void* p, size_t n) {
        ensure(n);
        if (n) std::memcpy(m_p + m_size, p, n);
        m_size += n;
        return *this;
    }
    stream& append(const char* s) { return append(s, std::strlen(s)); }
    stream& append(const std::string& s) { return append(s.data(), s.size()); }
    stream& append(const stream& s) { return append(s.data(), s.size()); }
    stream& append(char c, size_t n);
    stream& append(size_t n, char c) { return append(c, n); }

    stream& operator<<(bool v) {
        return v ? append("true", 4) : append("false", 5);
    }
    stream& operator<<(char v) { return append(v); }
    stream& operator<<(unsigned char v) {
        ensure(4);
        m_size += u32toa(v, m_p + m_size);
        return *this;
    }
    stream& operator<<(short v) {
        ensure(8);
        m_size += i32toa(v, m_p + m_size);
        return *this;
    }
    stream& operator<<(unsigned short v) {
        ensure(8);
        m_size += u32toa(v, m_p + m_size);
        return *this;
    }
    stream& operator<<(int v) {
        ensure(12);
        m_size += i32toa(v, m_p + m_size);
        return *this;
    }
    stream& operator<<(unsigned int v) {
        ensure(12);
        m_size += u32toa(v, m_p + m_size);
        return *this;
    }
    stream& operator<<(long v) {
        ensure(24);
        m_size += i64toa(v, m_p + m_size);
        return *this;
    }
    stream& operator<<(long long v) {
        ensure(24);
        m_size += i64toa(v, m_p + m_size);
        return *this;
    }
    stream& operator<<(unsigned long v) {
        ensure(24);
        m_size += u64toa(v, m_p + m_size);
        return *this;
    }
    stream& operator<<(unsigned long long v) {
        ensure(24);
        m_size += u64toa(v, m_p + m_size);
        return *this;
    }
    stream& operator<<(const char* s) { return append(s); }
    stream& operator<<(const std::string& s) { return append(s); }
    stream& operator<<(const stream& s) { return append(s); }
    stream& operator<<(const void* p) {
        ensure(20);
        m_size += u64toh(reinterpret_cast<uintptr_t>(p), m_p + m_size);
        return *this;
    }
    stream& operator<<(float v) { return *this << static_cast<double>(v); }
    stream& operator<<(double v);

    // The unread bytes of a buffer, not consumed (defined with Buffer).
    stream& operator<<(const Buffer& b);

    // string_buffer members; defined beside string_buffer in
    // core/string/string_buffer.cpp.
    string_buffer str() const;
    stream& append(const string_buffer& s);
    stream& operator<<(const string_buffer& s);

private:
    void grow(size_t need);

    uint64_t m_capacity;
    uint64_t m_size;
    char* m_p;
};

}  // namespace util
}  // namespace kel
