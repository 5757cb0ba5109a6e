/*
 * Builds Memcache binary-protocol request packets. Each operation writes a 24-byte header followed
 * by its extras, key and value into one buffer, so several operations form a pipeline sent as one
 * frame. The header holds the magic byte, opcode, key and extras lengths, the big-endian body
 * length and the cas. The opaque field stays zero until stamp_opaque writes the client's value
 * into every packet. The pipelined count records how many packets the buffer holds, and an
 * operation whose key is longer than 65535 bytes is refused before anything is written.
 */
#include "rpc/codec/memcache/memcache_request.h"

#include <cstring>
#include <utility>

#include "core/log/log.h"

namespace kel {
namespace rpc {
namespace memcache {

namespace {

constexpr uint8_t kRequestMagic = 0x80;

// Big-endian, most significant byte first: 0x1234 is written as 12 34.
void put_be16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}
void put_be32(char* p, uint32_t v) {
    // Fills from the last byte backwards: 0x01020304 gives 01 02 03 04.
    for (int i = 3; i >= 0; --i) {
        p[i] = static_cast<char>(v);
        v >>= 8;
    }
}
// The same scheme over eight bytes, used for the cas and for the counter's delta and initial
// value.
void put_be64(char* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<char>(v);
        v >>= 8;
    }
}

// The header holds the key length in 16 bits: a longer key would make the
// packet's length fields disagree and the server misread the stream.
bool key_fits(const std::string& key) {
    if (key.size() > 0xFFFF) {
        KEL_LOG_ERROR << "memcache key of " << key.size() << " bytes is longer than 65535";
        return false;
    }
    return true;
}

}  // namespace

// Any opcode not listed returns false; the set holds fifteen codes.
bool is_supported_opcode(uint8_t opcode) {
    switch (opcode) {
        case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x08:
        case 0x0A: case 0x0B: case 0x0E: case 0x0F: case 0x10: case 0x1C: case 0x21:
            return true;
        default:
            return false;
    }
}

MemcacheRequest::MemcacheRequest() { type_name = "MemcacheRequest"; }

MemcacheRequest::~MemcacheRequest() = default;

MemcacheRequest::MemcacheRequest(const MemcacheRequest& other)
    : CommMessage(),
      m_pipelined_count(other.m_pipelined_count),
      m_tracing_key(other.m_tracing_key),
      m_disable_verbose_log(other.m_disable_verbose_log) {
    // The base is default-constructed, so type_name is copied by hand.
    type_name = other.type_name;
    m_buf.append(other.m_buf);
}

MemcacheRequest& MemcacheRequest::operator=(const MemcacheRequest& other) {
    if (this != &other) {
        m_pipelined_count = other.m_pipelined_count;
        // Cleared first so the copy replaces, rather than extends, this request's packets.
        m_buf.clear();
        m_buf.append(other.m_buf);
        m_tracing_key = other.m_tracing_key;
        m_disable_verbose_log = other.m_disable_verbose_log;
    }
    return *this;
}

MemcacheRequest::MemcacheRequest(MemcacheRequest&& other) noexcept
    : CommMessage(),
      m_pipelined_count(other.m_pipelined_count),
      m_buf(std::move(other.m_buf)),
      m_tracing_key(std::move(other.m_tracing_key)),
      m_disable_verbose_log(other.m_disable_verbose_log) {
    type_name = other.type_name;
    // The source's count is zeroed so it no longer claims the packets it gave up.
    other.m_pipelined_count = 0;
    other.m_disable_verbose_log = false;
}

MemcacheRequest& MemcacheRequest::operator=(MemcacheRequest&& other) noexcept {
    if (this != &other) {
        m_pipelined_count = other.m_pipelined_count;
        m_buf = std::move(other.m_buf);
        m_tracing_key = std::move(other.m_tracing_key);
        m_disable_verbose_log = other.m_disable_verbose_log;
        other.m_pipelined_count = 0;
        other.m_disable_verbose_log = false;
    }
    return *this;
}

void MemcacheRequest::append_packet(uint8_t opcode, const std::string& key, const char* extras,
                                    uint8_t extras_length, const std::string& value, uint64_t cas) {
    // Zero-initialized, so bytes not written below, including the opaque at offsets 12 to 15, stay
    // zero.
    char header[24] = {};
    header[0] = static_cast<char>(kRequestMagic);
    header[1] = static_cast<char>(opcode);
    // The key length is cast to 16 bits; every keyed operation checks key_fits first, and flush
    // and version send no key.
    put_be16(header + 2, static_cast<uint16_t>(key.size()));
    header[4] = static_cast<char>(extras_length);
    // Example: a set of key "foo" with value "hello" gives a body of 8 + 3 + 5 = 16, so the packet
    // is 24 + 16 = 40 bytes.
    put_be32(header + 8, static_cast<uint32_t>(extras_length + key.size() + value.size()));
    put_be64(header + 16, cas);
    m_buf.append(header, sizeof(header));
    if (extras_length > 0) {
        m_buf.append(extras, extras_length);
    }
    m_buf.append(key);
    m_buf.append(value);
    // One more response to expect for this pipeline.
    ++m_pipelined_count;
}

bool MemcacheRequest::get_or_delete(uint8_t opcode, const std::string& key) {
    if (!key_fits(key)) {
        return false;
    }
    append_packet(opcode, key, nullptr, 0, std::string(), 0);
    return true;
}

bool MemcacheRequest::store(uint8_t opcode, const std::string& key, const std::string& value, uint32_t flags,
                            uint32_t exptime, uint64_t cas) {
    if (!key_fits(key)) {
        return false;
    }
    // Flags then expiration, four big-endian bytes each.
    char extras[8];
    put_be32(extras, flags);
    put_be32(extras + 4, exptime);
    append_packet(opcode, key, extras, sizeof(extras), value, cas);
    return true;
}

bool MemcacheRequest::counter(uint8_t opcode, const std::string& key, uint64_t delta, uint64_t initial_value,
                              uint32_t exptime) {
    if (!key_fits(key)) {
        return false;
    }
    // Delta and initial value of eight bytes each, then expiration of four: 20 bytes in all.
    char extras[20];
    put_be64(extras, delta);
    put_be64(extras + 8, initial_value);
    put_be32(extras + 16, exptime);
    append_packet(opcode, key, extras, sizeof(extras), std::string(), 0);
    return true;
}

bool MemcacheRequest::get(const std::string& key) { return get_or_delete(0x00, key); }
bool MemcacheRequest::set(const std::string& key, const std::string& value, uint32_t flags, uint32_t exptime,
                          uint64_t cas) {
    return store(0x01, key, value, flags, exptime, cas);
}
bool MemcacheRequest::add(const std::string& key, const std::string& value, uint32_t flags, uint32_t exptime,
                          uint64_t cas) {
    return store(0x02, key, value, flags, exptime, cas);
}
bool MemcacheRequest::replace(const std::string& key, const std::string& value, uint32_t flags, uint32_t exptime,
                              uint64_t cas) {
    return store(0x03, key, value, flags, exptime, cas);
}
// Append and prepend carry no extras: the binary protocol refuses (and the
// server closes the connection on) an append with flags and expiration. The
// flags and expiration arguments are kept for callers and not sent.
bool MemcacheRequest::concat(uint8_t opcode, const std::string& key, const std::string& value, uint64_t cas) {
    if (!key_fits(key)) {
        return false;
    }
    append_packet(opcode, key, nullptr, 0, value, cas);
    return true;
}

bool MemcacheRequest::append(const std::string& key, const std::string& value, uint32_t, uint32_t,
                             uint64_t cas) {
    // An empty value is refused before key_fits runs, so nothing is appended.
    if (value.empty()) {
        KEL_LOG_ERROR << "value to append must be non-empty";
        return false;
    }
    return concat(0x0E, key, value, cas);
}
bool MemcacheRequest::prepend(const std::string& key, const std::string& value, uint32_t, uint32_t,
                              uint64_t cas) {
    if (value.empty()) {
        KEL_LOG_ERROR << "value to prepend must be non-empty";
        return false;
    }
    return concat(0x0F, key, value, cas);
}
bool MemcacheRequest::del(const std::string& key) { return get_or_delete(0x04, key); }
bool MemcacheRequest::flush(uint32_t timeout) {
    // A zero timeout sends no extras at all, giving a bare 24-byte packet; any other timeout adds
    // four bytes.
    if (timeout == 0) {
        append_packet(0x08, std::string(), nullptr, 0, std::string(), 0);
        return true;
    }
    char extras[4];
    put_be32(extras, timeout);
    append_packet(0x08, std::string(), extras, sizeof(extras), std::string(), 0);
    return true;
}
bool MemcacheRequest::increment(const std::string& key, uint64_t delta, uint64_t initial_value, uint32_t exptime) {
    return counter(0x05, key, delta, initial_value, exptime);
}
bool MemcacheRequest::decrement(const std::string& key, uint64_t delta, uint64_t initial_value, uint32_t exptime) {
    return counter(0x06, key, delta, initial_value, exptime);
}
bool MemcacheRequest::touch(const std::string& key, uint32_t exptime) {
    if (!key_fits(key)) {
        return false;
    }
    char extras[4];
    put_be32(extras, exptime);
    append_packet(0x1C, key, extras, sizeof(extras), std::string(), 0);
    return true;
}
bool MemcacheRequest::version() {
    // No key, extras or value: a bare 24-byte header.
    append_packet(0x0B, std::string(), nullptr, 0, std::string(), 0);
    return true;
}

void stamp_opaque(kel::util::Buffer& packets, uint32_t opaque) {
    char* p = packets.read_addr();
    const std::size_t n = packets.size();
    std::size_t at = 0;
    // Walks the buffer packet by packet using each header's body length; a tail shorter than a
    // header is left untouched.
    while (at + 24 <= n) {
        // Offsets 12 to 15 hold the opaque, which append_packet left zero.
        put_be32(p + at + 12, opaque);
        const uint32_t body = (static_cast<uint32_t>(static_cast<uint8_t>(p[at + 8])) << 24) |
                              (static_cast<uint32_t>(static_cast<uint8_t>(p[at + 9])) << 16) |
                              (static_cast<uint32_t>(static_cast<uint8_t>(p[at + 10])) << 8) |
                              static_cast<uint32_t>(static_cast<uint8_t>(p[at + 11]));
        // Example: packets with bodies of 16 and 0 are stamped at offsets 0 and 40; the next
        // offset, 64, plus 24 exceeds the size of 64, which ends the loop.
        at += 24 + static_cast<std::size_t>(body);
    }
}

int MemcacheRequest::serialize_to(kel::util::Buffer* out) {
    // A null out writes nothing, yet the call still returns 1.
    if (out != nullptr) {
        out->append(m_buf);
    }
    return 1;
}

}  // namespace memcache
}  // namespace rpc
}  // namespace kel
