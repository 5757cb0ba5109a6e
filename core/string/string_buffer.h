#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// A small growable byte string with its own growth policy, searches from the
// end, pattern replacement, stripping by a byte set and wildcard matching. Every
// content lives in one heap record (`rep`); a buffer without a record is empty.
// The content is not kept NUL-terminated: the operations that need a text
// terminate it first, which is why they touch the storage even when const.
// A buffer is used by one thread at a time; copies own their bytes.
class string_buffer {
public:
    struct rep {
        uint64_t capacity;
        uint64_t size;
        std::atomic<int64_t> refs;
        char* s;
    };

    static constexpr size_t npos = static_cast<size_t>(-1);

    string_buffer() noexcept : m_p(nullptr) {}
    // A record of capacity n and size 0 (also for n = 0).
    explicit string_buffer(size_t n);
    // n bytes copied into capacity n + 1; no record for n = 0.
    string_buffer(const void* p, size_t n);
    // The text and its NUL copied; no record for an empty text.
    string_buffer(const char* text);
    // n copies of c into capacity n + 1 (a record also for n = 0).
    string_buffer(size_t n, char c);
    string_buffer(const string_buffer& other);
    string_buffer(string_buffer&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ~string_buffer();

    string_buffer& operator=(const string_buffer& other);
    string_buffer& operator=(string_buffer&& other) noexcept;
    string_buffer& operator=(const std::string& text);
    // `text` may point into this buffer's own bytes.
    string_buffer& operator=(const char* text);

    // Grows the capacity to exactly n when it is smaller; never shrinks.
    void reserve(size_t n);

    string_buffer& append(char c);
    string_buffer& append(char c, size_t n);
    string_buffer& append(const string_buffer& other);
    // Appends n bytes from p, which must not lie inside this buffer.
    string_buffer& inner_append(const void* p, size_t n);
    // As inner_append; p may point into this buffer's own content.
    string_buffer& inner_ppend_safe(const void* p, size_t n);

    // Index of the last occurrence, npos when there is none.
    size_t rfind(const char* pattern) const;
    size_t find_last_of(const char* set) const;
    size_t find_last_not_of(const char* set) const;
    size_t find_last_not_of(char c) const;

    // Replaces up to `count` occurrences (0: all), left to right; replacement
    // text is not searched again. An empty pattern changes nothing.
    void replace(const char* pattern, const char* text, size_t count);
    // Removes bytes in `set` from the front ('L'/'l'), the back ('R'/'r') or both.
    string_buffer& strip(const char* set, char where);
    string_buffer& toupper();
    string_buffer& tolower();
    // Whole-content wildcard match: "*" any run, "?" one byte, case-sensitive.
    bool match(const char* pattern) const;

    bool has_rep() const noexcept { return m_p != nullptr; }
    size_t size() const noexcept { return m_p ? static_cast<size_t>(m_p->size) : 0; }
    size_t capacity() const noexcept { return m_p ? static_cast<size_t>(m_p->capacity) : 0; }
    bool empty() const noexcept { return size() == 0; }
    const char* data() const noexcept { return m_p ? m_p->s : nullptr; }
    char* data() noexcept { return m_p ? m_p->s : nullptr; }
    // NUL-terminates the content ("" without a record).
    const char* c_str() const;
    std::string to_string() const { return m_p ? std::string(m_p->s, m_p->size) : std::string(); }

private:
    static rep* make_rep(size_t capacity);
    static void release(rep* p) noexcept;
    // Reallocates the bytes to exactly `capacity`.
    void inner_reserve(size_t capacity);
    // Room for n more bytes by the growth rule: capacity * 3 / 2 + n.
    void grow_for(size_t n);
    // Makes capacity >= size + 1 and writes a NUL at s[size].
    void terminate() const;

    rep* m_p;
};
