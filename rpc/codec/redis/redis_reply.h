#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "core/buffer/buffer.h"
#include "core/memory/arena.h"
#include "net/base/packet_limit.h"

namespace kel {
namespace rpc {
namespace redis {

enum RedisReplyType : int32_t {
    REDIS_REPLY_STRING = 1,
    REDIS_REPLY_ARRAY = 2,
    REDIS_REPLY_INTEGER = 3,
    REDIS_REPLY_NIL = 4,
    REDIS_REPLY_STATUS = 5,
    REDIS_REPLY_ERROR = 6,
};

// "string", "array", "integer", "nil", "status", "error"; "unknown redis
// type" for any other value.
const char* redis_reply_type_to_string(RedisReplyType type);

// Prints a text with double quotes and backslashes escaped and NUL and
// bytes of 0x80 and above as \u00XX.
class RedisStringPrinter {
public:
    RedisStringPrinter(const char* data, size_t length) : m_data(data), m_length(length) {}
    void print(std::ostream& os) const;

private:
    const char* m_data;
    size_t m_length;
};

inline std::ostream& operator<<(std::ostream& os, const RedisStringPrinter& printer) {
    printer.print(os);
    return os;
}

// What one parse of a reply may take, why it was refused, and how far the
// line it waits for was searched. A refused
// reply can never complete: its bytes are malformed, claim more than
// `max_length` (a text of more bytes, an array of more elements), or the
// arena is exhausted. Made by the caller for one parse call.
struct RedisParseState {
    std::size_t max_length = kel::net::kDefaultPacketMaxLength;
    bool refused = false;
    std::string reason;
    // Bytes at the front of the buffer already searched for the end of the
    // line that starts there, without finding it: a line that arrives in
    // many reads is searched once, not once per read. In: from the previous
    // call (0 when unknown); out: for the next one.
    std::size_t scanned = 0;

    // Marks the parse refused for `why`; false, for the parser to return.
    bool refuse(std::string why) {
        refused = true;
        reason = std::move(why);
        return false;
    }
};

// One node of a reply tree, a plain 24-byte value: texts of up to 15 bytes
// live inside it, longer texts and element blocks in the arena of the
// response that owns the tree. Parsing resumes where it stopped: an array
// keeps its parsed count and only the element in progress is read again when
// more bytes arrive. Used by one thread at a time (the owner's).
class RedisReply {
public:
    // Arrays nested deeper than this are refused as malformed.
    static constexpr int kMaxDepth = 512;

    RedisReply() { set_nil(); }

    // Parses one reply from the unread bytes of `buf`, consuming only the
    // parts it completes. True once the reply is complete; false when more
    // bytes are needed or the bytes are malformed (logged; nothing consumed).
    bool consume_partial_buf(kel::util::Buffer& buf, kel::util::Arena* arena) {
        RedisParseState state;
        return consume(buf, arena, 0, state);
    }
    // The same; a false return with `state.refused` set means the reply can
    // never complete (see RedisParseState).
    bool consume_partial_buf(kel::util::Buffer& buf, kel::util::Arena* arena, RedisParseState& state) {
        return consume(buf, arena, 0, state);
    }
    // Deep copy of `other` with its texts and blocks in `arena`.
    void copy_from_different_arena(const RedisReply& other, kel::util::Arena* arena);

    void print(std::ostream& os) const;

    RedisReplyType type() const { return m_type; }
    // Text length, element count, or 0.
    uint32_t size() const { return m_length; }
    bool is_nil() const { return m_type == REDIS_REPLY_NIL; }
    bool is_string() const { return m_type == REDIS_REPLY_STRING; }
    bool is_status() const { return m_type == REDIS_REPLY_STATUS; }
    bool is_error() const { return m_type == REDIS_REPLY_ERROR; }
    bool is_integer() const { return m_type == REDIS_REPLY_INTEGER; }
    bool is_array() const { return m_type == REDIS_REPLY_ARRAY; }
    int64_t integer() const { return m_type == REDIS_REPLY_INTEGER ? m_data.integer : 0; }
    // The text of a string or status reply; others log a warning and give "".
    std::string text() const;
    // The text of an error reply; others log a warning and give "".
    std::string error_text() const;
    // The bytes of a string, status or error reply (no copy); empty otherwise.
    const char* data() const;
    // Element i of an array, or a shared nil reply.
    const RedisReply& operator[](size_t i) const;

    // The shared nil reply handed out for out-of-range accesses.
    static const RedisReply& nil_reply();

private:
    bool consume(kel::util::Buffer& buf, kel::util::Arena* arena, int depth, RedisParseState& state);
    bool consume_elements(kel::util::Buffer& buf, kel::util::Arena* arena, int depth, RedisParseState& state);
    bool set_text(RedisReplyType type, const char* data, size_t length, kel::util::Arena* arena);
    void set_nil() {
        m_type = REDIS_REPLY_NIL;
        m_length = 0;
        m_data.array.parsed = -1;
        m_data.array.capacity = 0;
        m_data.array.elements = nullptr;
    }

    RedisReplyType m_type;
    uint32_t m_length;
    union {
        char short_str[16];
        const char* long_str;
        int64_t integer;
        struct {
            int32_t parsed;     // elements complete; -1 before the array started
            uint32_t capacity;  // nodes in the block (grows with the input)
            RedisReply* elements;
        } array;
    } m_data;
};

inline std::ostream& operator<<(std::ostream& os, const RedisReply& reply) {
    reply.print(os);
    return os;
}

}  // namespace redis
}  // namespace rpc
}  // namespace kel
