/*
 * Accumulates one or more RedisReply values parsed incrementally from a byte buffer, keeping the
 * first reply inline and the rest in an array allocated from the response's own arena.
 * consume_data fills the first reply, then allocates needed-1 slots and fills them in order. It
 * returns 0 whenever a reply is still incomplete, so a later call with more bytes resumes at
 * m_nreply. Progress counters persist between calls, and once m_refusal is set no more data is
 * consumed until clear. Copies go through merge_from with cross-arena copies, while moves swap the
 * arena and the first reply.
 */
#include "rpc/codec/redis/redis_response.h"

#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "core/log/log.h"

namespace kel {
namespace rpc {
namespace redis {

namespace {

// Takes raw arena memory and placement-constructs each slot with a default RedisReply. Returns
// nullptr when the arena cannot supply the bytes.
RedisReply* allocate_replies(kel::util::Arena* arena, int count) {
    void* memory = arena->allocate(static_cast<size_t>(count) * sizeof(RedisReply));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* replies = static_cast<RedisReply*>(memory);
    for (int i = 0; i < count; ++i) {
        new (&replies[i]) RedisReply();
    }
    return replies;
}

}  // namespace

RedisResponse::RedisResponse() { type_name = "RedisResponse"; }

RedisResponse::~RedisResponse() = default;

// Delegating to the default constructor sets type_name and the defaults before merging. Merging
// into an empty response copies every reply into this response's arena.
RedisResponse::RedisResponse(const RedisResponse& other) : RedisResponse() { merge_from(other); }

// The self-check matters because clear() would wipe the source before merge_from reads it.
RedisResponse& RedisResponse::operator=(const RedisResponse& other) {
    if (this != &other) {
        clear();
        merge_from(other);
    }
    return *this;
}

RedisResponse::RedisResponse(RedisResponse&& other) noexcept : RedisResponse() { move_from(other); }

RedisResponse& RedisResponse::operator=(RedisResponse&& other) noexcept {
    if (this != &other) {
        clear();
        move_from(other);
    }
    return *this;
}

// The first reply and the arena are swapped rather than copied, so m_other_replies, which points
// into the arena, stays valid once the pointer is taken over. other.clear() then resets the other
// side's pointer and clears the arena it received in the swap.
void RedisResponse::move_from(RedisResponse& other) noexcept {
    std::swap(m_first_reply, other.m_first_reply);
    m_arena.swap(other.m_arena);
    m_other_replies = other.m_other_replies;
    m_nreply = other.m_nreply;
    m_need_reply = other.m_need_reply;
    m_stream_id = other.m_stream_id;
    m_tracing_key = std::move(other.m_tracing_key);
    m_disable_verbose_log = other.m_disable_verbose_log;
    m_max_length = other.m_max_length;
    m_partial_bytes = other.m_partial_bytes;
    m_line_scanned = other.m_line_scanned;
    m_refusal = std::move(other.m_refusal);
    other.clear();
}

// Index 0 is the inline first reply; index i >= 1 maps to m_other_replies[i-1]. Out-of-range
// indexes return a shared default reply. For example, with m_nreply 3, reply(2) is
// m_other_replies[1] and reply(3) is the default.
const RedisReply& RedisResponse::reply(int i) const {
    if (i < 0 || i >= m_nreply) {
        static const RedisReply nil;
        return nil;
    }
    return i == 0 ? m_first_reply : m_other_replies[i - 1];
}

// Uses m_need_reply as the number of replies to wait for.
int RedisResponse::consume_partial_buf(kel::util::Buffer& buf) { return consume_data(buf, m_need_reply); }

// m_line_scanned is restored so scanning of an incomplete reply resumes where it stopped. A
// complete reply resets both counters. Otherwise the consumed bytes are added to m_partial_bytes
// and the limit check counts them plus what is still buffered. For example, with m_max_length 100,
// 60 bytes consumed earlier and 50 buffered, 110 > 100 refuses.
bool RedisResponse::consume_reply(RedisReply& reply, kel::util::Buffer& buf) {
    RedisParseState state;
    state.max_length = m_max_length;
    state.scanned = m_line_scanned;
    const std::size_t before = buf.size();
    const bool complete = reply.consume_partial_buf(buf, &m_arena, state);
    m_line_scanned = complete ? 0 : state.scanned;
    if (complete) {
        m_partial_bytes = 0;
        return true;
    }
    m_partial_bytes += before - buf.size();
    if (!state.refused && m_partial_bytes + buf.size() > m_max_length) {
        // Everything still buffered belongs to the reply in progress.
        state.refuse("reply longer than " + std::to_string(m_max_length) + " bytes");
    }
    if (state.refused) {
        m_refusal = std::move(state.reason);
    }
    return false;
}

// Returns 1 once the needed replies are complete. It returns 0 while a reply is incomplete, after
// a refusal, or when allocation fails. m_nreply counts finished replies, so calls can be repeated
// as data arrives.
int RedisResponse::consume_data(kel::util::Buffer& buf, int needed) {
    if (refused()) {
        return 0;
    }
    if (m_nreply == 0) {
        if (!consume_reply(m_first_reply, buf)) {
            return 0;
        }
        m_nreply = 1;
    }
    if (needed > 1) {
        // The array is sized from needed on the first call that reaches here; later calls reuse it
        // as is.
        if (m_other_replies == nullptr) {
            m_other_replies = allocate_replies(&m_arena, needed - 1);
            if (m_other_replies == nullptr) {
                KEL_LOG_ERROR << "Fail to allocate RedisReply[" << (needed - 1) << "]";
                m_refusal = "out of memory for " + std::to_string(needed - 1) + " replies";
                return 0;
            }
        }
        // Slot m_nreply-1 is used because array slot 0 holds reply 1.
        while (m_nreply < needed) {
            if (!consume_reply(m_other_replies[m_nreply - 1], buf)) {
                return 0;
            }
            ++m_nreply;
        }
    }
    return 1;
}

// Resets every parse counter and the refusal, but leaves m_max_length as it is.
void RedisResponse::clear() {
    m_first_reply = RedisReply();
    m_other_replies = nullptr;
    m_arena.clear();
    m_nreply = 0;
    m_need_reply = 1;
    m_stream_id = 0;
    m_tracing_key.clear();
    m_disable_verbose_log = false;
    m_partial_bytes = 0;
    m_line_scanned = 0;
    m_refusal.clear();
}

// Appends other's replies after this one's, taking other's first reply as this one's first if this
// response is empty. Otherwise it builds a new arena block of total-1 slots. For example, 2
// existing plus 3 incoming gives a 4-slot block: this response's second reply, then other's three.
void RedisResponse::merge_from(const RedisResponse& other) {
    if (other.m_nreply == 0) {
        return;
    }
    bool first_taken = false;
    if (m_nreply == 0) {
        m_first_reply.copy_from_different_arena(other.m_first_reply, &m_arena);
        first_taken = true;
    }
    const int total = m_nreply + other.m_nreply;
    if (total == 1) {
        m_nreply = 1;
        return;
    }
    RedisReply* block = allocate_replies(&m_arena, total - 1);
    if (block == nullptr) {
        KEL_LOG_FATAL << "Fail to allocate RedisReply[" << (total - 1) << "]";
        return;
    }
    int at = 0;
    for (int i = 1; i < m_nreply; ++i) {
        block[at++] = m_other_replies[i - 1];
    }
    if (!first_taken) {
        block[at++].copy_from_different_arena(other.m_first_reply, &m_arena);
    }
    for (int i = 1; i < other.m_nreply; ++i) {
        block[at++].copy_from_different_arena(other.m_other_replies[i - 1], &m_arena);
    }
    m_other_replies = block;
    m_nreply = total;
    // The metadata is taken from other only on this multi-reply path; when total is 1 the early
    // return leaves it unchanged.
    m_need_reply = other.m_need_reply;
    m_stream_id = other.m_stream_id;
    m_tracing_key = other.m_tracing_key;
    m_disable_verbose_log = other.m_disable_verbose_log;
}

// Prints a placeholder for no replies, the bare reply for one, and otherwise a bracketed,
// comma-separated list.
void RedisResponse::print(std::ostream& os) const {
    if (m_nreply == 0) {
        os << "<empty response>";
        return;
    }
    if (m_nreply == 1) {
        m_first_reply.print(os);
        return;
    }
    os << '[';
    for (int i = 0; i < m_nreply; ++i) {
        if (i != 0) {
            os << ", ";
        }
        reply(i).print(os);
    }
    os << ']';
}

std::ostream& operator<<(std::ostream& os, const RedisResponse& response) {
    response.print(os);
    return os;
}

// Formats into an ostringstream first, then writes the finished text to the kel stream.
kel::util::stream& operator<<(kel::util::stream& os, const RedisResponse& response) {
    std::ostringstream text;
    response.print(text);
    os << text.str();
    return os;
}

}  // namespace redis
}  // namespace rpc
}  // namespace kel
