#include "core/json/compact/compact_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kel::util::json {

namespace {

// Deeper documents take the library's way.
constexpr int kMaxDepth = 64;
// Integers of more digits may not fit the library's 64-bit numbers.
constexpr size_t kMaxDigits = 18;

// Bytes copied as they are inside a string: printable ASCII and DEL, apart
// from the quotation mark and the backslash.
constexpr std::array<bool, 256> plain_bytes() {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) {
        plain[c] = c != '"' && c != '\\';
    }
    return plain;
}
constexpr std::array<bool, 256> kPlain = plain_bytes();

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// True when one of the eight bytes of `x` is zero.
inline bool has_zero_byte(uint64_t x) { return ((x - kOnes) & ~x & kHighBits) != 0; }

// The end of the run of plain bytes that starts at `p`, sixteen or eight
// at a time.
const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i controls = _mm_set1_epi8(0x1F);
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i stops = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            // Below 0x20 exactly when the unsigned maximum with 0x1F is 0x1F.
            _mm_cmpeq_epi8(_mm_max_epu8(bytes, controls), controls));
        // The bytes' own high bits mark those of 0x80 and above.
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops)) |
                              static_cast<unsigned>(_mm_movemask_epi8(bytes));
        if (mask != 0) {
            return p + __builtin_ctz(mask);
        }
    }
#endif
    while (end - p >= 8) {
        uint64_t x;
        std::memcpy(&x, p, sizeof(x));
        // A byte below 0x20 (exact for any byte when the limit is at most
        // 0x80), a quotation mark, a backslash or a byte of 0x80 and above.
        const bool control = ((x - kOnes * 0x20) & ~x & kHighBits) != 0;
        if (control || has_zero_byte(x ^ (kOnes * '"')) || has_zero_byte(x ^ (kOnes * '\\')) ||
            (x & kHighBits) != 0) {
            break;
        }
        p += 8;
    }
    while (p != end && kPlain[static_cast<unsigned char>(*p)]) {
        ++p;
    }
    return p;
}

// The length of the well-formed UTF-8 sequence at `p` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), 0 when it is not.
size_t utf8_sequence(const char* p, const char* end) {
    const auto at = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
    const auto tail = [&](size_t i, unsigned char low, unsigned char high) {
        return p + i < end && at(i) >= low && at(i) <= high;
    };
    const unsigned char lead = at(0);
    if (lead >= 0xC2 && lead <= 0xDF) {
        return tail(1, 0x80, 0xBF) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return tail(1, low, high) && tail(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return tail(1, low, high) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// The value of four hex digits, -1 when they are not.
int hex4(const char* p) {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// One object member already written: `"key":value` at [begin, end) of the
// output; the key is its raw text (it holds no escape).
struct Member {
    std::string_view key;
    size_t begin;
    size_t end;
};

// One pass over the text, writing as it goes; any step answers false for a
// text it does not decide.
class Compactor {
public:
    Compactor(std::string_view text, std::string& out)
        : m_p(text.data()), m_end(text.data() + text.size()), m_out(out) {}

    bool run() {
        skip_space();
        if (!value(0)) {
            return false;
        }
        skip_space();
        return m_p == m_end;
    }

private:
    void skip_space() {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) {
            ++m_p;
        }
    }

    bool value(int depth) {
        if (m_p == m_end) {
            return false;
        }
        switch (*m_p) {
        case '{':
            return object(depth);
        case '[':
            return array(depth);
        case '"':
            return string(nullptr);
        case 't':
            return literal("true", 4);
        case 'f':
            return literal("false", 5);
        case 'n':
            return literal("null", 4);
        default:
            return number();
        }
    }

    bool literal(const char* word, size_t size) {
        if (static_cast<size_t>(m_end - m_p) < size || std::memcmp(m_p, word, size) != 0) {
            return false;
        }
        m_out.append(word, size);
        m_p += size;
        return true;
    }

    // Integers only: the library writes them back digit for digit.
    bool number() {
        const char* start = m_p;
        const bool negative = *m_p == '-';
        if (negative) {
            ++m_p;
        }
        const char* digits = m_p;
        if (m_p == m_end || *m_p < '0' || *m_p > '9') {
            return false;
        }
        if (*m_p == '0') {
            ++m_p;
        } else {
            while (m_p != m_end && *m_p >= '0' && *m_p <= '9') {
                ++m_p;
            }
        }
        if (m_p != m_end && ((*m_p >= '0' && *m_p <= '9') || *m_p == '.' || *m_p == 'e' ||
                             *m_p == 'E')) {
            return false;
        }
        const size_t count = static_cast<size_t>(m_p - digits);
        if (count > kMaxDigits || (negative && *digits == '0')) {
            return false;
        }
        m_out.append(start, static_cast<size_t>(m_p - start));
        return true;
    }

    bool array(int depth) {
        if (depth >= kMaxDepth) {
            return false;
        }
        ++m_p;
        m_out.push_back('[');
        skip_space();
        if (m_p != m_end && *m_p == ']') {
            ++m_p;
            m_out.push_back(']');
            return true;
        }
        for (;;) {
            if (!value(depth + 1)) {
                return false;
            }
            skip_space();
            if (m_p == m_end) {
                return false;
            }
            if (*m_p == ']') {
                ++m_p;
                m_out.push_back(']');
                return true;
            }
            if (*m_p != ',') {
                return false;
            }
            ++m_p;
            m_out.push_back(',');
            skip_space();
        }
    }

    bool object(int depth) {
        if (depth >= kMaxDepth) {
            return false;
        }
        ++m_p;
        m_out.push_back('{');
        skip_space();
        if (m_p != m_end && *m_p == '}') {
            ++m_p;
            m_out.push_back('}');
            return true;
        }
        // This object's members follow those of the objects around it.
        const size_t first = m_members.size();
        for (;;) {
            if (m_p == m_end || *m_p != '"') {
                return false;
            }
            const size_t begin = m_out.size();
            const char* key = m_p + 1;
            bool escaped = false;
            if (!string(&escaped) || escaped) {
                return false;
            }
            const std::string_view key_text(key, static_cast<size_t>(m_p - 1 - key));
            skip_space();
            if (m_p == m_end || *m_p != ':') {
                return false;
            }
            ++m_p;
            m_out.push_back(':');
            skip_space();
            if (!value(depth + 1)) {
                return false;
            }
            m_members.push_back(Member{key_text, begin, m_out.size()});
            skip_space();
            if (m_p == m_end) {
                return false;
            }
            if (*m_p == '}') {
                ++m_p;
                break;
            }
            if (*m_p != ',') {
                return false;
            }
            ++m_p;
            m_out.push_back(',');
            skip_space();
        }
        if (!order_members(first)) {
            return false;
        }
        m_members.resize(first);
        m_out.push_back('}');
        return true;
    }

    // Puts the members from `first` on in key order, as the library's
    // object (a std::map of std::string keys) holds them; false for a key
    // given twice.
    bool order_members(size_t first) {
        bool sorted = true;
        for (size_t i = first + 1; i < m_members.size(); ++i) {
            const int order = m_members[i - 1].key.compare(m_members[i].key);
            if (order == 0) {
                return false;
            }
            sorted = sorted && order < 0;
        }
        if (sorted) {
            return true;
        }
        // The members are rewritten in order where they stand. All but the
        // longest wait in the scratch string meanwhile; the longest (often
        // nearly the whole object) moves once, in place.
        const size_t start = m_members[first].begin;
        const size_t stop = m_out.size();
        const auto begin = m_members.begin() + static_cast<std::ptrdiff_t>(first);
        const auto longest =
            std::max_element(begin, m_members.end(), [](const Member& a, const Member& b) {
                return a.end - a.begin < b.end - b.begin;
            });
        const Member kept = *longest;
        m_scratch.assign(m_out, start, kept.begin - start);
        m_scratch.append(m_out, kept.end, stop - kept.end);
        // Where a member other than the longest is in the scratch string.
        const auto scratch_at = [&](const Member& m) {
            return m.begin < kept.begin ? m.begin - start
                                        : m.begin - start - (kept.end - kept.begin);
        };
        std::sort(begin, m_members.end(),
                  [](const Member& a, const Member& b) { return a.key < b.key; });
        for (auto it = begin + 1; it != m_members.end(); ++it) {
            if (it->key == (it - 1)->key) {
                return false;
            }
        }
        // The longest member's new place first, then the others around it.
        size_t at = start;
        for (auto it = begin; it != m_members.end(); ++it) {
            if (it->begin == kept.begin) {
                std::memmove(&m_out[at], &m_out[kept.begin], kept.end - kept.begin);
                break;
            }
            at += it->end - it->begin + 1;
        }
        at = start;
        for (auto it = begin; it != m_members.end(); ++it) {
            if (it != begin) {
                m_out[at++] = ',';
            }
            const size_t size = it->end - it->begin;
            if (it->begin != kept.begin) {
                std::memcpy(&m_out[at], m_scratch.data() + scratch_at(*it), size);
            }
            at += size;
        }
        return true;
    }

    // A string with its quotes; `escaped` (when given) learns whether it
    // held an escape.
    bool string(bool* escaped) {
        ++m_p;
        m_out.push_back('"');
        // Bytes copied as they are (ASCII and well-formed UTF-8) go out a
        // run at a time, up to the next quotation mark or backslash.
        const char* run = m_p;
        for (;;) {
            m_p = skip_plain(m_p, m_end);
            if (m_p == m_end) {
                return false;
            }
            const auto c = static_cast<unsigned char>(*m_p);
            if (c >= 0x80) {
                const size_t size = utf8_sequence(m_p, m_end);
                if (size == 0) {
                    return false;
                }
                m_p += size;
                continue;
            }
            m_out.append(run, static_cast<size_t>(m_p - run));
            if (c == '"') {
                ++m_p;
                m_out.push_back('"');
                return true;
            }
            // Raw control characters are a syntax error.
            if (c != '\\') {
                return false;
            }
            if (escaped != nullptr) {
                *escaped = true;
            }
            if (!escape()) {
                return false;
            }
            run = m_p;
        }
    }

    bool escape() {
        if (m_end - m_p < 2) {
            return false;
        }
        const char kind = m_p[1];
        switch (kind) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            m_out.append(m_p, 2);
            m_p += 2;
            return true;
        case '/':
            m_out.push_back('/');
            m_p += 2;
            return true;
        case 'u':
            return unicode_escape();
        default:
            return false;
        }
    }

    bool unicode_escape() {
        if (m_end - m_p < 6) {
            return false;
        }
        long code = hex4(m_p + 2);
        if (code < 0) {
            return false;
        }
        m_p += 6;
        if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (m_end - m_p < 6 || m_p[0] != '\\' || m_p[1] != 'u') {
                return false;
            }
            const long low = hex4(m_p + 2);
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            m_p += 6;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        put_code_point(code);
        return true;
    }

    // One character in the library's written form.
    void put_code_point(long code) {
        switch (code) {
        case 0x08:
            m_out.append("\\b", 2);
            return;
        case 0x09:
            m_out.append("\\t", 2);
            return;
        case 0x0A:
            m_out.append("\\n", 2);
            return;
        case 0x0C:
            m_out.append("\\f", 2);
            return;
        case 0x0D:
            m_out.append("\\r", 2);
            return;
        case '"':
            m_out.append("\\\"", 2);
            return;
        case '\\':
            m_out.append("\\\\", 2);
            return;
        default:
            break;
        }
        static const char kHex[] = "0123456789abcdef";
        if (code < 0x20) {
            const char escape[] = {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 0xF]};
            m_out.append(escape, sizeof(escape));
        } else if (code < 0x80) {
            m_out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            m_out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            m_out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            m_out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            m_out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            m_out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            m_out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            m_out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            m_out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            m_out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    const char* m_p;
    const char* const m_end;
    std::string& m_out;
    // Members of the objects being written, innermost last.
    std::vector<Member> m_members;
    // The members of one object while they are put in order.
    std::string m_scratch;
};

}  // namespace

bool append_compact_text(std::string_view text, std::string& out) {
    const size_t mark = out.size();
    out.reserve(mark + text.size());
    if (Compactor(text, out).run()) {
        return true;
    }
    out.resize(mark);
    return false;
}

}  // namespace kel::util::json
