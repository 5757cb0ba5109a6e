#pragma once

#include <cstdint>
#include <string>

#include "core/buffer/buffer.h"
#include "rpc/codec/common/comm_message.h"

namespace kel {
namespace rpc {
namespace memcache {

// Response opcodes a MemcacheResponse accepts: get, set, add, replace,
// delete, increment, decrement, flush, no-op, version, append, prepend, stat,
// touch and authentication. The set is fixed, so lookups need no lock.
bool is_supported_opcode(uint8_t opcode);

// Writes `opaque` into the header of every packet of `packets` (whole
// request packets back to back, as MemcacheRequest::serialize_to writes
// them); a response echoes it, which is how a client tells its replies.
void stamp_opaque(kel::util::Buffer& packets, uint32_t opaque);

// The request frame of a Memcache client channel: one or more operations
// (a pipeline) encoded as binary-protocol packets, and how many responses
// they will get. Built by one thread, then handed to the client.
class MemcacheRequest : public CommMessage {
public:
    MemcacheRequest();
    ~MemcacheRequest() override;
    MemcacheRequest(const MemcacheRequest& other);
    MemcacheRequest& operator=(const MemcacheRequest& other);
    MemcacheRequest(MemcacheRequest&& other) noexcept;
    MemcacheRequest& operator=(MemcacheRequest&& other) noexcept;

    bool get(const std::string& key);
    bool set(const std::string& key, const std::string& value, uint32_t flags, uint32_t exptime, uint64_t cas);
    bool add(const std::string& key, const std::string& value, uint32_t flags, uint32_t exptime, uint64_t cas);
    bool replace(const std::string& key, const std::string& value, uint32_t flags, uint32_t exptime,
                 uint64_t cas);
    // False (logged, nothing added) for an empty value. Sent without extras,
    // as the protocol demands: flags and exptime are not sent.
    bool append(const std::string& key, const std::string& value, uint32_t flags, uint32_t exptime,
                uint64_t cas);
    bool prepend(const std::string& key, const std::string& value, uint32_t flags, uint32_t exptime,
                 uint64_t cas);
    bool del(const std::string& key);
    bool flush(uint32_t timeout);
    bool increment(const std::string& key, uint64_t delta, uint64_t initial_value, uint32_t exptime);
    bool decrement(const std::string& key, uint64_t delta, uint64_t initial_value, uint32_t exptime);
    bool touch(const std::string& key, uint32_t exptime);
    bool version();

    // The generic packet writers behind the operations.
    bool get_or_delete(uint8_t opcode, const std::string& key);
    bool store(uint8_t opcode, const std::string& key, const std::string& value, uint32_t flags, uint32_t exptime,
               uint64_t cas);
    bool counter(uint8_t opcode, const std::string& key, uint64_t delta, uint64_t initial_value, uint32_t exptime);

    // Appends every packet to `out` and returns 1; the packets stay.
    int serialize_to(kel::util::Buffer* out) override;

    int pipelined_count() const { return m_pipelined_count; }
    const kel::util::Buffer& buffer() const { return m_buf; }
    void set_tracing_key(const std::string& key) { m_tracing_key = key; }
    std::string tracing_key() const { return m_tracing_key; }
    void set_disable_verbose_log(bool disable) { m_disable_verbose_log = disable; }
    bool disable_verbose_log() const { return m_disable_verbose_log; }

private:
    bool concat(uint8_t opcode, const std::string& key, const std::string& value, uint64_t cas);
    // Header, extras, key and value of one packet.
    void append_packet(uint8_t opcode, const std::string& key, const char* extras, uint8_t extras_length,
                       const std::string& value, uint64_t cas);

    int m_pipelined_count = 0;
    kel::util::Buffer m_buf;
    std::string m_tracing_key;
    bool m_disable_verbose_log = false;
};

}  // namespace memcache
}  // namespace rpc
}  // namespace kel
