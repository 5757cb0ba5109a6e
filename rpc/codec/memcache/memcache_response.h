#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/buffer/buffer.h"
#include "net/base/packet_limit.h"
#include "rpc/codec/common/comm_message.h"

namespace kel {
namespace rpc {
namespace memcache {

// The reply frame of a Memcache client channel: the response packets of one
// request, taken from the received bytes until as many arrived as the
// request had operations, then handed out again one pop per operation in
// order. Filled on the connection's I/O thread, then read by the caller; one
// thread at a time. Movable, not copyable.
class MemcacheResponse : public CommMessage {
public:
    enum Status : uint16_t {
        STATUS_SUCCESS = 0x00,
        STATUS_KEY_ENOENT = 0x01,
        STATUS_KEY_EEXISTS = 0x02,
        STATUS_E2BIG = 0x03,
        STATUS_EINVAL = 0x04,
        STATUS_NOT_STORED = 0x05,
        STATUS_DELTA_BADVAL = 0x06,
        STATUS_AUTH_ERROR = 0x20,
        STATUS_AUTH_CONTINUE = 0x21,
        STATUS_UNKNOWN_COMMAND = 0x81,
        STATUS_ENOMEM = 0x82,
    };

    MemcacheResponse();
    ~MemcacheResponse() override;
    MemcacheResponse(const MemcacheResponse&) = delete;
    MemcacheResponse& operator=(const MemcacheResponse&) = delete;
    MemcacheResponse(MemcacheResponse&& other) noexcept;
    MemcacheResponse& operator=(MemcacheResponse&& other) noexcept;

    static const char* status_str(Status status);

    // consume_data(buf): true once the expected packets have arrived.
    int consume_partial_buf(kel::util::Buffer& buf) override;
    // Takes the complete packets it still needs from the front of `input`;
    // packets with an unknown opcode are dropped (logged) and not counted,
    // and so are packets of another request (an opaque other than the one
    // set, when one is set; see dropped()). A packet that is not a response
    // or whose body is longer than max_length() refuses the response: it
    // never completes and refusal() says why.
    bool consume_data(kel::util::Buffer& input);

    // Drops the complete packet at the front of `input`: 1 dropped, 0 more
    // bytes needed, -1 the bytes cannot be a response packet of at most
    // `max_length` body bytes (`why` says how).
    static int skip_packet(kel::util::Buffer& input, std::size_t max_length, std::string* why);

    // Each takes the next packet. False with error_text() set when it is not
    // the expected response or the server reported an error (its own text).
    bool pop_get(kel::util::Buffer* value, uint32_t* flags, uint64_t* cas);
    // A hit with an empty value is a success with an empty string.
    bool pop_get(std::string* value, uint32_t* flags, uint64_t* cas);
    bool pop_set(uint64_t* cas) { return pop_store(0x01, cas); }
    bool pop_add(uint64_t* cas) { return pop_store(0x02, cas); }
    bool pop_replace(uint64_t* cas) { return pop_store(0x03, cas); }
    bool pop_append(uint64_t* cas) { return pop_store(0x0E, cas); }
    bool pop_prepend(uint64_t* cas) { return pop_store(0x0F, cas); }
    bool pop_delete() { return pop_store(0x04, nullptr); }
    bool pop_flush() { return pop_store(0x08, nullptr); }
    bool pop_increment(uint64_t* new_value, uint64_t* cas) { return pop_counter(0x05, new_value, cas); }
    bool pop_decrement(uint64_t* new_value, uint64_t* cas) { return pop_counter(0x06, new_value, cas); }
    bool pop_version(std::string* version);
    bool pop_store(uint8_t opcode, uint64_t* cas);
    bool pop_counter(uint8_t opcode, uint64_t* new_value, uint64_t* cas);

    const std::string& error_text() const { return m_err; }
    // The opaque of the request this answers; 0 takes packets of any.
    void set_opaque(uint32_t opaque) { m_opaque = opaque; }
    uint32_t opaque() const { return m_opaque; }
    void set_max_length(std::size_t max) { m_max_length = max; }
    std::size_t max_length() const { return m_max_length; }
    bool refused() const { return !m_refusal.empty(); }
    const std::string& refusal() const { return m_refusal; }
    // Packets of other requests dropped so far; reading starts the count anew.
    int take_dropped() {
        const int n = m_dropped;
        m_dropped = 0;
        return n;
    }
    void set_stream_id(unsigned long long id) { m_stream_id = id; }
    unsigned long long stream_id() const { return m_stream_id; }
    void set_pipelined_count(int count) { m_pipelined_count = count; }
    int pipelined_count() const { return m_pipelined_count; }
    int received_count() const { return m_count; }
    void set_tracing_key(const std::string& key) { m_tracing_key = key; }
    std::string tracing_key() const { return m_tracing_key; }
    void set_disable_verbose_log(bool disable) { m_disable_verbose_log = disable; }
    bool disable_verbose_log() const { return m_disable_verbose_log; }

private:
    struct Header;
    bool peek_header(Header* header, uint8_t expected, const char* wrong_opcode_text, const char* short_text);
    // The head of a response that carries neither extras nor key (`what`
    // names it in the warnings): takes header, extras and key and leaves the
    // value's `value_size` bytes. False, the packet taken whole and m_err
    // set, for a negative value length or a failure status (whose text is
    // the value).
    bool take_plain_head(const Header& h, const char* what, long long* value_size);

    std::string m_err;
    kel::util::Buffer m_buf;
    unsigned long long m_stream_id = 0;
    int m_pipelined_count = 0;
    int m_count = 0;
    std::string m_tracing_key;
    bool m_disable_verbose_log = false;
    uint32_t m_opaque = 0;
    std::size_t m_max_length = kel::net::kDefaultPacketMaxLength;
    std::string m_refusal;
    int m_dropped = 0;
};

}  // namespace memcache
}  // namespace rpc
}  // namespace kel
