/*
 * Implements string_buffer around one heap record (rep) holding capacity, size, a reference count
 * and a malloc'd byte block; make_rep creates it and release frees it when the count falls from
 * one. Growth goes through grow_for, which applies capacity * 3 / 2 + n, and inner_reserve, which
 * reallocates to an exact size. Operations that need C text (c_str, single-byte rfind, replace,
 * match) first call terminate, which writes a NUL after the content and may reallocate. Copies
 * build a fresh record while moves hand the pointer over; the file ends with stream's members that
 * convert to and from string_buffer.
 */
#include "core/string/string_buffer.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "core/string/stream.h"

namespace {

// Matches the NUL-terminated text `t` against `p` ("*" any run, "?" one byte).
bool wildcard_match(const char* p, const char* t) {
    // Backtracking match: at a '*' with more pattern after it, the rest of the pattern is tried at
    // each later position of t. Example: "a*c" against "abc" matches 'a', fails "c" against "bc",
    // then succeeds with "c" against "c".
    for (;;) {
        if (*p == '\0') {
            return *t == '\0';
        }
        // Once the text is used up, only a pattern of exactly one remaining "*" still matches.
        if (*t == '\0') {
            return p[0] == '*' && p[1] == '\0';
        }
        if (*p == '*') {
            if (p[1] == '\0') {
                return true;
            }
            for (; *t != '\0'; ++t) {
                if (wildcard_match(p + 1, t)) {
                    return true;
                }
            }
            return false;
        }
        // t is not at its NUL here, so '?' always consumes a real byte.
        if (*p != '?' && *p != *t) {
            return false;
        }
        ++p;
        ++t;
    }
}

// A 256-entry membership table indexed by unsigned byte value, built once per call so each test is
// a single lookup; the set's NUL ends it, so NUL itself can never be a member.
struct ByteSet {
    explicit ByteSet(const char* set) {
        for (const unsigned char* q = reinterpret_cast<const unsigned char*>(set); *q; ++q) {
            member[*q] = true;
        }
    }
    bool operator()(char c) const { return member[static_cast<unsigned char>(c)]; }
    bool member[256] = {};
};

}  // namespace

// The record comes from malloc, so the atomic count is constructed with placement new; a capacity
// of 0 still gets a one-byte block, so s points at real storage.
string_buffer::rep* string_buffer::make_rep(size_t capacity) {
    rep* p = static_cast<rep*>(std::malloc(sizeof(rep)));
    assert(p);
    p->capacity = capacity;
    p->size = 0;
    new (&p->refs) std::atomic<int64_t>(1);
    p->s = static_cast<char*>(std::malloc(capacity > 0 ? capacity : 1));
    assert(p->s);
    return p;
}

void string_buffer::release(rep* p) noexcept {
    // fetch_sub returns the previous count, so 1 means this was the last holder; the bytes, the
    // atomic and the record are then freed in that order. A null record is ignored, which is what
    // lets empty and moved-from buffers be destroyed.
    if (p != nullptr && p->refs.fetch_sub(1) == 1) {
        std::free(p->s);
        p->refs.~atomic();
        std::free(p);
    }
}

string_buffer::string_buffer(size_t n) : m_p(make_rep(n)) {}

string_buffer::string_buffer(const void* p, size_t n) : m_p(nullptr) {
    if (n == 0) {
        return;
    }
    // The extra byte leaves room for a later terminate without reallocating.
    m_p = make_rep(n + 1);
    std::memcpy(m_p->s, p, n);
    m_p->size = n;
}

string_buffer::string_buffer(const char* text) : m_p(nullptr) {
    const size_t n = text ? std::strlen(text) : 0;
    if (n == 0) {
        return;
    }
    m_p = make_rep(n + 1);
    // Copies the NUL too, which fills the n + 1 capacity exactly.
    std::memcpy(m_p->s, text, n + 1);
    m_p->size = n;
}

string_buffer::string_buffer(size_t n, char c) : m_p(make_rep(n + 1)) {
    std::memset(m_p->s, c, n);
    m_p->size = n;
}

string_buffer::string_buffer(const string_buffer& other) : m_p(nullptr) {
    if (other.m_p != nullptr) {
        // The copy keeps the source's capacity, not only its size.
        m_p = make_rep(other.m_p->capacity);
        std::memcpy(m_p->s, other.m_p->s, other.m_p->size);
        m_p->size = other.m_p->size;
    }
}

string_buffer::~string_buffer() {
    release(m_p);
    m_p = nullptr;
}

string_buffer& string_buffer::operator=(const string_buffer& other) {
    if (this != &other) {
        // Copy-and-swap: the old record ends up in copy and is released when copy leaves scope.
        string_buffer copy(other);
        std::swap(m_p, copy.m_p);
    }
    return *this;
}

string_buffer& string_buffer::operator=(string_buffer&& other) noexcept {
    if (this != &other) {
        release(m_p);
        m_p = other.m_p;
        other.m_p = nullptr;
    }
    return *this;
}

string_buffer& string_buffer::operator=(const std::string& text) {
    // Empty text keeps the record and its capacity; only the size drops to zero.
    if (text.empty()) {
        if (m_p != nullptr) {
            m_p->size = 0;
        }
        return *this;
    }
    const size_t n = text.size();
    if (m_p == nullptr) {
        m_p = make_rep(n + 1);
    } else if (m_p->capacity < n + 1) {
        inner_reserve(n + 1);
    }
    std::memcpy(m_p->s, text.data(), n);
    m_p->size = n;
    return *this;
}

string_buffer& string_buffer::operator=(const char* text) {
    const size_t n = text ? std::strlen(text) : 0;
    if (n == 0) {
        if (m_p != nullptr) {
            m_p->size = 0;
        }
        return *this;
    }
    // Text that points into the buffer's own content must not be copied after a realloc could free
    // it, so that case never grows. Example: "hello world" with text at s + 6 moves "world" to the
    // front, size 5.
    const bool inside = m_p != nullptr && text >= m_p->s && text < m_p->s + m_p->size;
    if (!inside) {
        if (m_p == nullptr) {
            m_p = make_rep(n + 1);
        } else if (m_p->capacity < n + 1) {
            inner_reserve(n + 1);
        }
        std::memcpy(m_p->s, text, n + 1);
        m_p->size = n;
        return *this;
    }
    // Assigning the buffer's own start returns it unchanged, size included.
    if (text == m_p->s) {
        return *this;
    }
    assert(n <= m_p->size);
    std::memmove(m_p->s, text, n);
    m_p->size = n;
    return *this;
}

void string_buffer::reserve(size_t n) {
    if (m_p == nullptr) {
        m_p = make_rep(n);
    } else if (m_p->capacity < n) {
        inner_reserve(n);
    }
}

void string_buffer::inner_reserve(size_t capacity) {
    // realloc may move the block, so any pointer taken into the old s is invalid afterwards.
    m_p->s = static_cast<char*>(std::realloc(m_p->s, capacity > 0 ? capacity : 1));
    assert(m_p->s);
    m_p->capacity = capacity;
}

// A missing record gets exactly n + 1; otherwise the buffer grows only when short. Example:
// capacity 16, size 16, n 4 gives 16 * 3 / 2 + 4 = 28.
void string_buffer::grow_for(size_t n) {
    if (m_p == nullptr) {
        m_p = make_rep(n + 1);
    } else if (m_p->capacity < m_p->size + n) {
        inner_reserve(m_p->capacity * 3 / 2 + n);
    }
}

// Callers must ensure a record exists. const does not stop writing through m_p, and const_cast is
// needed to reach inner_reserve.
void string_buffer::terminate() const {
    if (m_p->capacity < m_p->size + 1) {
        const_cast<string_buffer*>(this)->inner_reserve(m_p->size + 1);
    }
    m_p->s[m_p->size] = '\0';
}

const char* string_buffer::c_str() const {
    if (m_p == nullptr) {
        return "";
    }
    terminate();
    return m_p->s;
}

string_buffer& string_buffer::append(char c) {
    if (m_p == nullptr) {
        // An empty buffer starts with 16 bytes, so grow_for(1) then does nothing.
        m_p = make_rep(16);
    }
    grow_for(1);
    m_p->s[m_p->size++] = c;
    return *this;
}

string_buffer& string_buffer::append(char c, size_t n) {
    if (n == 0) {
        return *this;
    }
    grow_for(n);
    std::memset(m_p->s + m_p->size, c, n);
    m_p->size += n;
    return *this;
}

string_buffer& string_buffer::append(const string_buffer& other) {
    if (other.m_p == nullptr || other.m_p->size == 0) {
        return *this;
    }
    // Self-append doubles the content in place. Going through inner_append would copy from s after
    // grow_for may have moved it. Example: "ab" with capacity 2 grows to exactly 4 and becomes
    // "abab".
    if (&other == this) {
        const size_t n = m_p->size;
        if (m_p->capacity < 2 * n) {
            inner_reserve(2 * n);
        }
        std::memcpy(m_p->s + n, m_p->s, n);
        m_p->size = 2 * n;
        return *this;
    }
    return inner_append(other.m_p->s, other.m_p->size);
}

string_buffer& string_buffer::inner_append(const void* p, size_t n) {
    if (n == 0) {
        return *this;
    }
    grow_for(n);
    std::memcpy(m_p->s + m_p->size, p, n);
    m_p->size += n;
    return *this;
}

string_buffer& string_buffer::inner_ppend_safe(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    // Anything outside the allocated block takes the plain path.
    if (m_p == nullptr || p < m_p->s || p >= m_p->s + m_p->capacity) {
        return inner_append(p, n);
    }
    assert(p + n <= m_p->s + m_p->size);
    // Keep the offset: growing may move the storage under p.
    const size_t offset = static_cast<size_t>(p - m_p->s);
    // After grow_for, s may have moved, so the source is read again through the saved offset.
    grow_for(n);
    std::memmove(m_p->s + m_p->size, m_p->s + offset, n);
    m_p->size += n;
    return *this;
}

size_t string_buffer::rfind(const char* pattern) const {
    const size_t m = std::strlen(pattern);
    // strrchr stops at the first NUL, so a single-byte search only covers the content before an
    // embedded NUL.
    if (m == 1) {
        if (m_p == nullptr || m_p->size == 0) {
            return npos;
        }
        terminate();
        const char* hit = std::strrchr(m_p->s, pattern[0]);
        return hit ? static_cast<size_t>(hit - m_p->s) : npos;
    }
    const size_t n = size();
    if (m > n) {
        return npos;
    }
    if (m == 0) {
        return n;
    }
    // shift_of[b] is one more than the first index of byte b in the pattern, or 0 when b is
    // absent.
    size_t shift_of[256] = {};
    for (size_t i = 0; i < m; ++i) {
        size_t& slot = shift_of[static_cast<unsigned char>(pattern[i])];
        if (slot == 0) {
            slot = i + 1;
        }
    }
    const char* s = m_p->s;
    size_t candidate = n - m;
    // Scans leftward: on a mismatch, the byte just before the candidate is lined up with its first
    // occurrence in the pattern, and an absent byte skips m + 1. Example: "abxyz" with "ab" fails
    // at 3, 'x' is absent so the candidate moves 3 to 0, which matches.
    while (std::memcmp(s + candidate, pattern, m) != 0) {
        if (candidate == 0) {
            return npos;
        }
        size_t shift = shift_of[static_cast<unsigned char>(s[candidate - 1])];
        if (shift == 0) {
            shift = m + 1;
        }
        if (shift > candidate) {
            return npos;
        }
        candidate -= shift;
    }
    return candidate;
}

size_t string_buffer::find_last_of(const char* set) const {
    const ByteSet in_set(set);
    // size() is 0 without a record, so the loop never dereferences a null m_p.
    for (size_t i = size(); i > 0; --i) {
        if (in_set(m_p->s[i - 1])) {
            return i - 1;
        }
    }
    return npos;
}

size_t string_buffer::find_last_not_of(const char* set) const {
    const ByteSet in_set(set);
    for (size_t i = size(); i > 0; --i) {
        if (!in_set(m_p->s[i - 1])) {
            return i - 1;
        }
    }
    return npos;
}

size_t string_buffer::find_last_not_of(char c) const {
    for (size_t i = size(); i > 0; --i) {
        if (m_p->s[i - 1] != c) {
            return i - 1;
        }
    }
    return npos;
}

void string_buffer::replace(const char* pattern, const char* text, size_t count) {
    if (m_p == nullptr) {
        return;
    }
    const size_t m = std::strlen(pattern);
    if (m == 0) {
        return;
    }
    // Matching is done on the NUL-terminated text, and the result is built in a separate
    // std::string, so text inserted by one replacement is never searched again.
    terminate();
    const char* s = m_p->s;
    const char* hit = std::strstr(s, pattern);
    if (hit == nullptr) {
        return;
    }
    const size_t text_length = std::strlen(text);
    std::string result;
    result.reserve(m_p->size);
    const char* rest = s;
    size_t replaced = 0;
    while (hit != nullptr) {
        result.append(rest, static_cast<size_t>(hit - rest));
        result.append(text, text_length);
        rest = hit + m;
        // A count of 0 skips this test, so every occurrence is replaced. Example: "a-b-c" with
        // count 1 gives "a+b-c".
        if (count != 0 && ++replaced == count) {
            break;
        }
        hit = std::strstr(rest, pattern);
    }
    // The rest, up to the first NUL.
    result.append(rest);
    // The capacity grows exactly to the result size and never shrinks.
    if (m_p->capacity < result.size()) {
        inner_reserve(result.size());
    }
    std::memcpy(m_p->s, result.data(), result.size());
    m_p->size = result.size();
}

string_buffer& string_buffer::strip(const char* set, char where) {
    if (m_p == nullptr || m_p->size == 0) {
        return *this;
    }
    const ByteSet in_set(set);
    // Any other value of where, such as 'B', strips both ends.
    const bool leading = where != 'R' && where != 'r';
    const bool trailing = where != 'L' && where != 'l';
    size_t n = m_p->size;
    // The trailing bytes are trimmed first so the leading scan stops at n. Example: " ab " with "
    // " gives n = 3, start = 1, and a size of 2. Content made only of set bytes ends with size 0.
    if (trailing) {
        while (n > 0 && in_set(m_p->s[n - 1])) {
            --n;
        }
    }
    size_t start = 0;
    if (leading) {
        while (start < n && in_set(m_p->s[start])) {
            ++start;
        }
        if (start > 0) {
            std::memmove(m_p->s, m_p->s + start, n - start);
        }
    }
    m_p->size = n - start;
    return *this;
}

// ASCII only and independent of locale; bytes outside 'a'..'z' are left unchanged.
string_buffer& string_buffer::toupper() {
    for (size_t i = 0; i < size(); ++i) {
        char& c = m_p->s[i];
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return *this;
}

string_buffer& string_buffer::tolower() {
    for (size_t i = 0; i < size(); ++i) {
        char& c = m_p->s[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return *this;
}

// c_str may reallocate to add the NUL, and an embedded NUL ends the text that is matched.
bool string_buffer::match(const char* pattern) const {
    return wildcard_match(pattern, c_str());
}

// --- the text stream's string_buffer members --------------------------------

namespace kel::util {

// An empty stream yields a buffer without a record, because the (p, n) constructor allocates
// nothing for n = 0.
string_buffer stream::str() const { return string_buffer(m_p, m_size); }

stream& stream::append(const string_buffer& s) {
    // Without a record, data() is null, so the append is skipped entirely.
    if (s.has_rep() && s.size() > 0) {
        append(s.data(), s.size());
    }
    return *this;
}

stream& stream::operator<<(const string_buffer& s) {
    // The space is reserved up front, so the append's own ensure call does no further growing.
    ensure(s.size());
    return append(s);
}

}  // namespace kel::util
