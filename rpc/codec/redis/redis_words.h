#pragma once

// The word list one builder collects before it appends its command: every
// value converted by the builders' rules. Words that the caller's strings
// (or literals) already hold are only referred to, so collecting them
// copies nothing; numbers and keyword texts are kept here. The list lives
// for one builder call, while the caller's arguments do. Internal to the
// builders.

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer/buffer.h"

namespace kel {
namespace rpc {
namespace redis {

class RedisWords {
public:
    RedisWords() = default;
    RedisWords(const RedisWords&) = delete;
    RedisWords& operator=(const RedisWords&) = delete;
    RedisWords(RedisWords&&) = default;

    // A caller's string: referred to.
    RedisWords& operator<<(const std::string& word) { return view(word.data(), word.size()); }
    // A temporary string (a keyword text): kept.
    RedisWords& operator<<(std::string&& word) { return own(std::move(word)); }
    RedisWords& operator<<(const char* word) { return view(word, std::strlen(word)); }
    RedisWords& operator<<(int value) { return own(std::to_string(value)); }
    RedisWords& operator<<(unsigned long value) { return own(std::to_string(value)); }
    // Fixed point, six decimals, never an exponent.
    RedisWords& operator<<(double value) {
        char text[64];
        const int n = std::snprintf(text, sizeof(text), "%f", value);
        if (n > 0 && static_cast<size_t>(n) < sizeof(text)) {
            return own(std::string(text, static_cast<size_t>(n)));
        }
        std::string large(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
        std::snprintf(&large[0], large.size(), "%f", value);
        large.resize(static_cast<size_t>(n > 0 ? n : 0));
        return own(std::move(large));
    }
    RedisWords& operator<<(const std::vector<std::string>& words) {
        for (const std::string& w : words) {
            view(w.data(), w.size());
        }
        return *this;
    }

    size_t size() const { return m_count; }

    // The first word as text (for bounds converted on their own).
    std::string front() const {
        const Piece& p = piece(0);
        return std::string(data_of(p), p.size);
    }

    // Appends the words as one array of bulk strings; one reservation, no
    // intermediate copy. Throws (nothing written) when memory runs out.
    void write_to(kel::util::Buffer* out) const {
        size_t total = 24;
        for (size_t i = 0; i < m_count; ++i) {
            total += piece(i).size + 24;
        }
        out->assure_space(total);
        char* const start = out->write_addr();
        char* p = header(start, '*', m_count);
        for (size_t i = 0; i < m_count; ++i) {
            const Piece& w = piece(i);
            p = header(p, '$', w.size);
            if (w.size != 0) {
                std::memcpy(p, data_of(w), w.size);
            }
            p += w.size;
            *p++ = '\r';
            *p++ = '\n';
        }
        out->produce(static_cast<size_t>(p - start));
    }

private:
    static constexpr size_t kInline = 12;

    // A word: `data` when it is the caller's, else the text kept at `owned`.
    struct Piece {
        const char* data;
        size_t size;
        long owned;
    };

    RedisWords& view(const char* data, size_t size) { return add(Piece{data, size, -1}); }
    RedisWords& own(std::string&& word) {
        m_owned.push_back(std::move(word));
        return add(Piece{nullptr, m_owned.back().size(), static_cast<long>(m_owned.size() - 1)});
    }
    RedisWords& add(const Piece& p) {
        if (m_count < kInline) {
            m_inline[m_count] = p;
        } else {
            m_overflow.push_back(p);
        }
        ++m_count;
        return *this;
    }
    const Piece& piece(size_t i) const { return i < kInline ? m_inline[i] : m_overflow[i - kInline]; }
    const char* data_of(const Piece& p) const {
        return p.owned < 0 ? p.data : m_owned[static_cast<size_t>(p.owned)].data();
    }

    static char* header(char* p, char marker, size_t n) {
        char digits[24];
        char* end = digits + sizeof(digits);
        char* begin = end;
        do {
            *--begin = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        *p++ = marker;
        std::memcpy(p, begin, static_cast<size_t>(end - begin));
        p += end - begin;
        *p++ = '\r';
        *p++ = '\n';
        return p;
    }

    Piece m_inline[kInline];
    std::vector<Piece> m_overflow;
    std::vector<std::string> m_owned;
    size_t m_count = 0;
};

}  // namespace redis
}  // namespace rpc
}  // namespace kel
