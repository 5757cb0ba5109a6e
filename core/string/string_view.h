/*
 * Declares string_view, a pointer-and-length view. It offers bounds-asserted access, byte
 * searches, prefix and suffix tests, and ordering by strncmp then length. Views are cheap to copy.
 * remove_prefix, remove_suffix and substr narrow the window without touching the characters, and
 * to_string is the one member that copies them out.
 */
#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>

namespace kel {
namespace util {

class stream;

// Non-owning view of characters (pointer and length): service and method
// names in call signatures, searches inside texts without copying. The viewed
// text must outlive the view. Comparisons use strncmp, so a NUL inside a view
// ends the comparison there.
class string_view {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    constexpr string_view() noexcept : m_data(nullptr), m_len(0) {}
    constexpr string_view(const char* data, size_t length) noexcept : m_data(data), m_len(length) {}
    // Needs a non-null, NUL-terminated text, since strlen reads up to the terminator.
    string_view(const char* text) : m_data(text), m_len(std::strlen(text)) {}
    string_view(const std::string& s) noexcept : m_data(s.data()), m_len(s.size()) {}

    const char& operator[](size_t index) const {
        assert(index < m_len);
        return m_data[index];
    }
    const char& front() const {
        assert(m_len > 0);
        return m_data[0];
    }
    const char& back() const {
        assert(m_len > 0);
        return m_data[m_len - 1];
    }

    const char* data() const noexcept { return m_data; }
    const char* begin() const noexcept { return m_data; }
    const char* end() const noexcept { return m_data + m_len; }
    size_t size() const noexcept { return m_len; }
    size_t length() const noexcept { return m_len; }
    bool empty() const noexcept { return m_len == 0; }

    // p - data, or npos for the end pointer.
    size_t to_pos(const char* p) const noexcept { return p == end() ? npos : static_cast<size_t>(p - m_data); }

    size_t find(string_view v, size_t pos = 0) const;
    size_t find(char c, size_t pos = 0) const;

    bool starts_with(const string_view& v) const {
        // memcmp is skipped for an empty v, whose data may be null, and any view starts with an
        // empty one.
        return v.m_len <= m_len && (v.m_len == 0 || std::memcmp(m_data, v.m_data, v.m_len) == 0);
    }
    bool end_with(const string_view& v) const {
        return v.m_len <= m_len &&
               (v.m_len == 0 || std::memcmp(m_data + m_len - v.m_len, v.m_data, v.m_len) == 0);
    }

    void remove_prefix(size_t n) {
        assert(n <= m_len);
        m_data += n;
        m_len -= n;
    }
    void remove_suffix(size_t n) {
        assert(n <= m_len);
        m_len -= n;
    }
    void swap(string_view& other) noexcept {
        if (this == &other) return;
        std::swap(m_data, other.m_data);
        std::swap(m_len, other.m_len);
    }

    string_view substr(size_t pos, size_t n = npos) const {
        assert(pos <= m_len);
        // n is clamped to what follows pos, so npos takes the rest: "hello".substr(1, 10) is
        // "ello".
        size_t left = m_len - pos;
        return string_view(m_data + pos, n < left ? n : left);
    }

    // An empty view may hold a null pointer, so it yields an empty string without reading data.
    std::string to_string() const { return m_len ? std::string(m_data, m_len) : std::string(); }

    friend bool operator==(const string_view& a, const string_view& b) {
        return a.m_len == b.m_len && (a.m_len == 0 || std::strncmp(a.m_data, b.m_data, a.m_len) == 0);
    }
    friend bool operator!=(const string_view& a, const string_view& b) { return !(a == b); }
    friend bool operator<(const string_view& a, const string_view& b) {
        size_t n = a.m_len < b.m_len ? a.m_len : b.m_len;
        // When the leading bytes are equal, the shorter view sorts first, so "ab" < "abc".
        int r = n ? std::strncmp(a.m_data, b.m_data, n) : 0;
        if (r != 0) return r < 0;
        return a.m_len < b.m_len;
    }
    friend bool operator>=(const string_view& a, const string_view& b) { return !(a < b); }
    // Each of these orderings is built only from operator< and operator==.
    friend bool operator>(const string_view& a, const string_view& b) { return !(a < b) && !(a == b); }
    friend bool operator<=(const string_view& a, const string_view& b) { return a < b || a == b; }

private:
    const char* m_data;
    size_t m_len;
};

inline size_t string_view::find(string_view v, size_t pos) const {
    assert(v.size() == 0 || v.data() != nullptr);
    if (pos >= m_len) return npos;
    // An empty needle matches at pos, but only when pos is inside the view; a pos at the end has
    // already returned npos.
    if (v.m_len == 0) return pos;
    const char first = v.m_data[0];
    // The loop bound keeps the whole needle inside the view. The remaining v.m_len - 1 bytes are
    // compared only when the first byte matches.
    for (size_t i = pos; i + v.m_len <= m_len; ++i) {
        if (m_data[i] == first && std::memcmp(m_data + i + 1, v.m_data + 1, v.m_len - 1) == 0) return i;
    }
    return npos;
}

inline size_t string_view::find(char c, size_t pos) const {
    if (pos >= m_len) return npos;
    // memchr scans only the bytes from pos to the end, and the found pointer is turned back into
    // an index.
    const void* p = std::memchr(m_data + pos, c, m_len - pos);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - m_data) : npos;
}

inline std::ostream& operator<<(std::ostream& os, const string_view& v) {
    // write sends exactly size bytes, embedded NULs included, and needs no terminator.
    return os.write(v.data(), static_cast<std::streamsize>(v.size()));
}

// Appends the viewed characters to a text stream (a log line).
stream& operator<<(stream& s, const string_view& v);

}  // namespace util
}  // namespace kel
