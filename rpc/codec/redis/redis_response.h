#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "core/buffer/buffer.h"
#include "core/memory/arena.h"
#include "core/string/stream.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/codec/redis/redis_reply.h"

namespace kel {
namespace rpc {
namespace redis {

// The reply frame of a Redis client channel: the replies of one request, as
// many as it had commands, parsed as their bytes arrive. Reply 0 lives in the
// response itself, the others in a block of the response's arena, which also
// holds every long text; everything is released at once. Filled on the
// connection's I/O thread, then handed to the caller; one thread at a time.
class RedisResponse : public CommMessage {
public:
    RedisResponse();
    ~RedisResponse() override;
    RedisResponse(const RedisResponse& other);
    RedisResponse& operator=(const RedisResponse& other);
    RedisResponse(RedisResponse&& other) noexcept;
    RedisResponse& operator=(RedisResponse&& other) noexcept;

    // Reply i, or a shared nil reply at or beyond reply_size().
    const RedisReply& reply(int i) const;
    int reply_size() const { return m_nreply; }

    // consume_data(buf, needed replies).
    int consume_partial_buf(kel::util::Buffer& buf) override;
    // 1 once `needed` replies are complete; 0 while bytes are missing or
    // after a parse error (logged), which also marks the response refused.
    int consume_data(kel::util::Buffer& buf, int needed);
    // The most bytes one reply may take (its texts, and the reply in
    // progress as a whole); a reply that claims or needs more is refused.
    void set_max_length(std::size_t max) { m_max_length = max; }
    std::size_t max_length() const { return m_max_length; }
    // The bytes received cannot complete the response (malformed, or over
    // the limit); refusal() says why. Parsing it again refuses again.
    bool refused() const { return !m_refusal.empty(); }
    const std::string& refusal() const { return m_refusal; }
    void clear();
    // Appends the replies of `other` (deep copies into this arena).
    void merge_from(const RedisResponse& other);

    void set_need_reply(int needed) { m_need_reply = needed; }
    int need_reply() const { return m_need_reply; }
    void set_stream_id(unsigned long long id) { m_stream_id = id; }
    unsigned long long stream_id() const { return m_stream_id; }
    void set_tracing_key(const std::string& key) { m_tracing_key = key; }
    std::string tracing_key() const { return m_tracing_key; }
    void set_disable_verbose_log(bool disable) { m_disable_verbose_log = disable; }
    bool disable_verbose_log() const { return m_disable_verbose_log; }

    void print(std::ostream& os) const;

private:
    void move_from(RedisResponse& other) noexcept;
    // Parses `reply` on; false while incomplete, with m_refusal set when it
    // never can be.
    bool consume_reply(RedisReply& reply, kel::util::Buffer& buf);

    RedisReply m_first_reply;
    RedisReply* m_other_replies = nullptr;
    kel::util::Arena m_arena;
    int m_nreply = 0;
    int m_need_reply = 1;
    unsigned long long m_stream_id = 0;
    std::string m_tracing_key;
    bool m_disable_verbose_log = false;
    std::size_t m_max_length = kel::net::kDefaultPacketMaxLength;
    // Bytes already taken by the reply in progress.
    std::size_t m_partial_bytes = 0;
    // How far the line at the front of the buffer was searched.
    std::size_t m_line_scanned = 0;
    std::string m_refusal;
};

std::ostream& operator<<(std::ostream& os, const RedisResponse& response);
kel::util::stream& operator<<(kel::util::stream& os, const RedisResponse& response);

}  // namespace redis
}  // namespace rpc
}  // namespace kel
