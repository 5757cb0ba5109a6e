/*
 * Parses Redis replies incrementally from a Buffer into RedisReply trees whose long strings and
 * element blocks are allocated in an Arena. consume reads one reply from the front of the buffer
 * and returns false when more bytes are needed. It then resumes on the next call: RedisParseState
 * keeps how far the current line has been scanned, and an array being filled keeps its parsed
 * count, so finished elements are not read again. Length, count and depth checks pass oversized or
 * malformed input to state.refuse. The accessors, the copy into another arena and the printers
 * read the finished tree.
 */
#include "rpc/codec/redis/redis_reply.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "core/log/log.h"

namespace kel {
namespace rpc {
namespace redis {

namespace {

constexpr uint64_t kMaxLength = 0xFFFFFFFFULL;  // 2^32 - 1
constexpr uint32_t kFirstBlock = 64;             // element nodes of an array's first block
constexpr size_t kLoggedBytes = 128;             // of malformed input, in a log line

// Position of "\r\n" in data[from, n), or npos.
size_t find_crlf(const char* data, size_t from, size_t n) {
    // The search stops one byte short of n so that reading data[at + 1] stays in range. With
    // "12\r" and n = 3, memchr looks only at the first two bytes and the call returns npos until
    // the LF arrives.
    while (from + 1 < n) {
        const void* cr = std::memchr(data + from, '\r', n - from - 1);
        if (cr == nullptr) {
            return std::string::npos;
        }
        const size_t at = static_cast<const char*>(cr) - data;
        if (data[at + 1] == '\n') {
            return at;
        }
        // A CR that is not followed by LF is skipped, and the search goes on after it.
        from = at + 1;
    }
    return std::string::npos;
}

// Leading optionally signed digits as a 64-bit value; 0 without digits or
// when out of range.
int64_t read_decimal(const char* p, size_t n) {
    size_t i = 0;
    bool negative = false;
    if (i < n && (p[i] == '-' || p[i] == '+')) {
        negative = p[i] == '-';
        ++i;
    }
    uint64_t value = 0;
    bool any = false;
    // A negative value may reach 2^63, so INT64_MIN is accepted.
    const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(p[i] - '0');
        // This tests value * 10 + digit > limit without overflowing. For a positive value of
        // 922337203685477580, digit 7 passes ((limit - 7) / 10 equals it) and digit 8 returns 0.
        if (value > (limit - digit) / 10) {
            return 0;
        }
        value = value * 10 + digit;
        any = true;
    }
    if (!any) {
        return 0;
    }
    // Unsigned negation followed by the cast gives the signed value; a magnitude of 2^63 gives
    // INT64_MIN.
    return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Consumes `n` bytes: the front of the buffer is another line then.
void take(kel::util::Buffer& buf, RedisParseState& state, size_t n) {
    buf.consume(n);
    // scanned is an offset into the current line, so it has to restart at 0 once the front of the
    // buffer moves.
    state.scanned = 0;
}

RedisReply* allocate_nodes(kel::util::Arena* arena, size_t count) {
    // Returns raw memory; every caller placement-news each node before using it.
    return static_cast<RedisReply*>(arena->allocate(count * sizeof(RedisReply)));
}

}  // namespace

const char* redis_reply_type_to_string(RedisReplyType type) {
    switch (type) {
        case REDIS_REPLY_STRING: return "string";
        case REDIS_REPLY_ARRAY: return "array";
        case REDIS_REPLY_INTEGER: return "integer";
        case REDIS_REPLY_NIL: return "nil";
        case REDIS_REPLY_STATUS: return "status";
        case REDIS_REPLY_ERROR: return "error";
        default: return "unknown redis type";
    }
}

void RedisStringPrinter::print(std::ostream& os) const {
    static const char kHex[] = "0123456789ABCDEF";
    size_t run = 0;
    for (size_t i = 0; i < m_length; ++i) {
        const unsigned char c = static_cast<unsigned char>(m_data[i]);
        if (c == '"' || c == '\\' || c == 0 || c >= 0x80) {
            if (i > run) {
                os.write(m_data + run, static_cast<std::streamsize>(i - run));
            }
            if (c == '"' || c == '\\') {
                os.put('\\');
                os.put(static_cast<char>(c));
            } else {
                const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                os.write(escape, sizeof(escape));
            }
            run = i + 1;
        }
    }
    if (m_length > run) {
        os.write(m_data + run, static_cast<std::streamsize>(m_length - run));
    }
}

const RedisReply& RedisReply::nil_reply() {
    // A shared, default-built reply, returned for any index that holds no parsed element.
    static const RedisReply nil;
    return nil;
}

bool RedisReply::set_text(RedisReplyType type, const char* data, size_t length, kel::util::Arena* arena) {
    // Up to 15 bytes plus the NUL fit inline. Longer text goes into the arena, rounded up to a
    // multiple of 8 that always leaves room for the NUL: 16 bytes get 24 and 24 bytes get 32.
    if (length <= 15) {
        std::memcpy(m_data.short_str, data, length);
        m_data.short_str[length] = '\0';
    } else {
        char* copy = static_cast<char*>(arena->allocate((length / 8 + 1) * 8));
        if (copy == nullptr) {
            KEL_LOG_FATAL << "Fail to allocate string[" << length << "]";
            return false;
        }
        std::memcpy(copy, data, length);
        copy[length] = '\0';
        m_data.long_str = copy;
    }
    // Type and length are set only after the bytes are stored, so a failed allocation leaves the
    // node as it was.
    m_type = type;
    m_length = static_cast<uint32_t>(length);
    return true;
}

bool RedisReply::consume(kel::util::Buffer& buf, kel::util::Arena* arena, int depth, RedisParseState& state) {
    // An array whose header was already taken goes straight back to its elements.
    if (m_type == REDIS_REPLY_ARRAY && m_data.array.parsed >= 0) {
        return consume_elements(buf, arena, depth, state);
    }
    if (buf.empty()) {
        return false;
    }
    const char* p = buf.read_addr();
    const size_t n = buf.size();
    const char first = p[0];
    if (first == '+' || first == '-') {
        // Scanning resumes where the previous call stopped (never before index 1, past the
        // marker), so a line that arrives in pieces is not scanned again from its start.
        const size_t end = find_crlf(p, std::max<size_t>(1, state.scanned), n);
        if (end == std::string::npos) {
            // The last byte is not counted as scanned, because a CR there may still be followed by
            // an LF.
            state.scanned = n - 1;
            if (n >= (1ULL << 32)) {
                KEL_LOG_ERROR << "simple string is too long! max length=2^32-1, actually=" << n;
            }
            if (n > state.max_length) {
                return state.refuse("simple string without end longer than " + std::to_string(state.max_length) +
                                    " bytes");
            }
            return false;
        }
        // For "+OK\r\n" the CR is at 3, so the text is 2 bytes long and 5 bytes (length + 3) are
        // taken.
        const size_t length = end - 1;
        if (!set_text(first == '+' ? REDIS_REPLY_STATUS : REDIS_REPLY_ERROR, p + 1, length, arena)) {
            return state.refuse("out of memory for a text of " + std::to_string(length) + " bytes");
        }
        take(buf, state, length + 3);
        return true;
    }
    if (first != ':' && first != '$' && first != '*') {
        // Any other first byte is not a reply type this parser knows.
        KEL_LOG_FATAL << "Invalid first character=" << static_cast<int>(static_cast<signed char>(first));
        return state.refuse("invalid first character " +
                            std::to_string(static_cast<int>(static_cast<signed char>(first))));
    }
    const size_t end = find_crlf(p, std::max<size_t>(1, state.scanned), n);
    if (end == std::string::npos) {
        state.scanned = n - 1;
        if (n > state.max_length) {
            return state.refuse("number line without end longer than " + std::to_string(state.max_length) +
                                " bytes");
        }
        return false;
    }
    const size_t digits = end - 1;
    // Refuses a marker followed directly by CR LF, such as ":\r\n".
    if (digits == 0) {
        KEL_LOG_ERROR << "`" << std::string(p + 1, std::min(n - 1, kLoggedBytes))
                      << "' is not a valid 64-bit decimal";
        return state.refuse("empty number");
    }
    // read_decimal gives 0 for text without leading digits or a value out of range, so ":abc\r\n"
    // parses as the integer 0.
    const int64_t value = read_decimal(p + 1, digits);
    if (first == ':') {
        m_type = REDIS_REPLY_INTEGER;
        m_length = 0;
        m_data.integer = value;
        take(buf, state, digits + 3);
        return true;
    }
    // A negative length, as in "$-1" or "*-1", is a nil reply.
    if (value < 0) {
        set_nil();
        take(buf, state, digits + 3);
        return true;
    }
    const uint64_t count = static_cast<uint64_t>(value);
    if (first == '$') {
        if (count >= (1ULL << 32)) {
            KEL_LOG_FATAL << "bulk string is too long! max length=2^32-1, actually=" << count;
            return state.refuse("bulk string of " + std::to_string(count) + " bytes");
        }
        if (count > state.max_length) {
            return state.refuse("bulk string of " + std::to_string(count) + " bytes is longer than " +
                                std::to_string(state.max_length) + " bytes");
        }
        // The whole string must be present: header (digits + 3), payload and the trailing CR LF.
        // "$5\r\nhello\r\n" needs 5 + 1 + 5 = 11 bytes.
        if (n < count + digits + 5) {
            return false;
        }
        if (!set_text(REDIS_REPLY_STRING, p + digits + 3, count, arena)) {
            return state.refuse("out of memory for a text of " + std::to_string(count) + " bytes");
        }
        take(buf, state, count + digits + 5);
        return true;
    }
    // '*'
    if (count == 0) {
        // "*0" gives an array with no elements; set_nil resets the node before it takes the array
        // type.
        set_nil();
        m_type = REDIS_REPLY_ARRAY;
        take(buf, state, digits + 3);
        return true;
    }
    if (count > kMaxLength) {
        KEL_LOG_FATAL << "Too many sub replies! max count=2^32-1, actually=" << count;
        return state.refuse("array of " + std::to_string(count) + " elements");
    }
    // Every element takes at least three bytes ("+" CRLF).
    if (count > state.max_length / 3) {
        // With max_length 3000 this allows at most 1000 elements.
        return state.refuse("array of " + std::to_string(count) + " elements cannot fit in " +
                            std::to_string(state.max_length) + " bytes");
    }
    // Depth grows by one for each level of consume_elements, which bounds the recursion.
    if (depth >= kMaxDepth) {
        KEL_LOG_ERROR << "arrays nested deeper than " << kMaxDepth << " levels";
        return state.refuse("arrays nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    // The block grows with the elements that actually arrive, so an array
    // header alone never reserves more than the first block.
    const uint32_t capacity = static_cast<uint32_t>(std::min<uint64_t>(count, kFirstBlock));
    // A header of "*1000" reserves only 64 nodes here; consume_elements grows the block later.
    RedisReply* elements = allocate_nodes(arena, capacity);
    if (elements == nullptr) {
        KEL_LOG_FATAL << "Fail to allocate RedisReply[" << count << "]";
        return state.refuse("out of memory for an array of " + std::to_string(count) + " elements");
    }
    for (uint32_t i = 0; i < capacity; ++i) {
        new (&elements[i]) RedisReply();
    }
    take(buf, state, digits + 3);
    m_type = REDIS_REPLY_ARRAY;
    m_length = static_cast<uint32_t>(count);
    // Setting parsed to 0 marks the array as being filled, so a later call enters through the
    // check at the top of consume.
    m_data.array.parsed = 0;
    m_data.array.capacity = capacity;
    m_data.array.elements = elements;
    return consume_elements(buf, arena, depth, state);
}

bool RedisReply::consume_elements(kel::util::Buffer& buf, kel::util::Arena* arena, int depth,
                                  RedisParseState& state) {
    while (static_cast<uint32_t>(m_data.array.parsed) < m_length) {
        const uint32_t parsed = static_cast<uint32_t>(m_data.array.parsed);
        // The block doubles, capped at m_length: for 200 elements, 64 grows to 128 and then to
        // 200. Finished nodes are copied bitwise, so their pointers into the arena still hold.
        if (parsed == m_data.array.capacity) {
            const uint32_t capacity =
                static_cast<uint32_t>(std::min<uint64_t>(m_length, 2ULL * m_data.array.capacity));
            RedisReply* elements = allocate_nodes(arena, capacity);
            if (elements == nullptr) {
                KEL_LOG_FATAL << "Fail to allocate RedisReply[" << capacity << "]";
                return state.refuse("out of memory for an array of " + std::to_string(capacity) + " elements");
            }
            std::memcpy(static_cast<void*>(elements), m_data.array.elements, parsed * sizeof(RedisReply));
            for (uint32_t i = parsed; i < capacity; ++i) {
                new (&elements[i]) RedisReply();
            }
            m_data.array.elements = elements;
            m_data.array.capacity = capacity;
        }
        // On false, parsed is not advanced, so the next call resumes inside the same element with
        // the state it kept.
        if (!m_data.array.elements[parsed].consume(buf, arena, depth + 1, state)) {
            return false;
        }
        ++m_data.array.parsed;
    }
    return true;
}

void RedisReply::copy_from_different_arena(const RedisReply& other, kel::util::Arena* arena) {
    // Makes a deep copy: text is copied again into arena, and an array gets all m_length nodes in
    // one block, with only the parsed ones copied. If an allocation fails, a text reply becomes
    // nil and an array becomes empty with parsed set to -1.
    switch (other.m_type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_ERROR:
            if (!set_text(other.m_type, other.data(), other.m_length, arena)) {
                set_nil();
            }
            return;
        case REDIS_REPLY_INTEGER:
            m_type = other.m_type;
            m_length = 0;
            m_data.integer = other.m_data.integer;
            return;
        case REDIS_REPLY_ARRAY: {
            set_nil();
            m_type = REDIS_REPLY_ARRAY;
            m_length = other.m_length;
            // An array with parsed below zero, or an empty one, is copied without any element
            // nodes.
            if (other.m_data.array.parsed < 0 || other.m_length == 0) {
                m_data.array.parsed = other.m_data.array.parsed;
                return;
            }
            RedisReply* elements = allocate_nodes(arena, other.m_length);
            if (elements == nullptr) {
                KEL_LOG_FATAL << "Fail to allocate RedisReply[" << other.m_length << "]";
                m_length = 0;
                m_data.array.parsed = -1;
                return;
            }
            for (uint32_t i = 0; i < other.m_length; ++i) {
                new (&elements[i]) RedisReply();
            }
            const int32_t parsed = other.m_data.array.parsed;
            for (int32_t i = 0; i < parsed; ++i) {
                elements[i].copy_from_different_arena(other.m_data.array.elements[i], arena);
            }
            m_data.array.parsed = parsed;
            m_data.array.capacity = other.m_length;
            m_data.array.elements = elements;
            return;
        }
        default:
            set_nil();
            m_type = other.m_type;
            return;
    }
}

const char* RedisReply::data() const {
    if (m_type != REDIS_REPLY_STRING && m_type != REDIS_REPLY_STATUS && m_type != REDIS_REPLY_ERROR) {
        // Types without text get an empty literal, so callers always receive a readable pointer.
        return "";
    }
    // The 15-byte limit matches set_text, which decides where the bytes were stored.
    return m_length <= 15 ? m_data.short_str : m_data.long_str;
}

std::string RedisReply::text() const {
    // text serves string and status replies; error replies are read through error_text.
    if (m_type != REDIS_REPLY_STRING && m_type != REDIS_REPLY_STATUS) {
        KEL_LOG_WARN << "The reply is " << redis_reply_type_to_string(m_type) << " , not an string";
        return std::string();
    }
    return std::string(data(), m_length);
}

std::string RedisReply::error_text() const {
    if (m_type != REDIS_REPLY_ERROR) {
        KEL_LOG_WARN << "The reply is " << redis_reply_type_to_string(m_type) << " , not an error";
        return std::string();
    }
    return std::string(data(), m_length);
}

const RedisReply& RedisReply::operator[](size_t i) const {
    // Both m_length and parsed bound the index, so elements not parsed yet read as nil_reply.
    if (m_type == REDIS_REPLY_ARRAY && i < m_length && m_data.array.parsed >= 0 &&
        i < static_cast<size_t>(m_data.array.parsed)) {
        return m_data.array.elements[i];
    }
    return nil_reply();
}

void RedisReply::print(std::ostream& os) const {
    switch (m_type) {
        case REDIS_REPLY_STRING:
            os << '"' << RedisStringPrinter(data(), m_length) << '"';
            break;
        case REDIS_REPLY_ARRAY:
            os << '[';
            // Every slot up to m_length is printed; slots not parsed yet go through operator[] and
            // print as nil_reply.
            for (uint32_t i = 0; i < m_length; ++i) {
                if (i != 0) {
                    os << ", ";
                }
                (*this)[i].print(os);
            }
            os << ']';
            break;
        case REDIS_REPLY_INTEGER:
            os << "(integer) " << m_data.integer;
            break;
        case REDIS_REPLY_NIL:
            os << "(nil)";
            break;
        case REDIS_REPLY_STATUS:
            // Status text is written unquoted and unescaped, unlike bulk strings.
            os.write(data(), m_length);
            break;
        case REDIS_REPLY_ERROR:
            os << "(error) ";
            os.write(data(), m_length);
            break;
        default:
            os << "UnknownType=" << static_cast<int>(m_type);
            break;
    }
}

}  // namespace redis
}  // namespace rpc
}  // namespace kel
