/*
 * Decodes Memcache binary-protocol response packets for one request. The private front_packet
 * helper checks the magic byte, the header and the body length against a limit. consume_data then
 * moves each complete, matching packet out of the received bytes into m_buf, storing a host-order
 * Header followed by the raw body, until pipelined_count packets have been counted. Each pop_*
 * call later reads one stored packet back through peek_header and consumes it, so the pops must
 * follow the order of the request's operations. Set the opaque, the length limit and the pipelined
 * count before any bytes are consumed.
 */
#include "rpc/codec/memcache/memcache_response.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "rpc/codec/memcache/memcache_request.h"

namespace kel {
namespace rpc {
namespace memcache {

namespace {

// front_packet checks this byte before the header is complete, so a single wrong first byte
// refuses the response at once.
constexpr uint8_t kResponseMagic = 0x81;
// The body length, read from bytes 8 to 11, covers the extras, key and value that follow these 24
// bytes.
constexpr size_t kHeaderSize = 24;

// Wire integers are big-endian: bytes 0x01 0x02 read as 258.
uint16_t be16(const char* p) {
    return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}
uint32_t be32(const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v = (v << 8) | static_cast<uint8_t>(p[i]);
    }
    return v;
}
// Read from bytes 16 to 23 of a header, the result is the packet's cas.
uint64_t be64(const char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | static_cast<uint8_t>(p[i]);
    }
    return v;
}

// snprintf reads all three arguments as long long, so every caller's values are widened first;
// text past 159 characters is cut off.
std::string format(const char* fmt, long long a, long long b = 0, long long c = 0) {
    char text[160];
    std::snprintf(text, sizeof(text), fmt, a, b, c);
    return text;
}

}  // namespace

// A packet header as kept in the response: host byte order.
struct MemcacheResponse::Header {
    uint8_t magic;
    uint8_t opcode;
    uint16_t key_length;
    uint8_t extras_length;
    uint8_t data_type;
    uint16_t status;
    // The wire body length, kept whole; pops subtract extras and key from it to get the value
    // length.
    uint32_t total_body_length;
    uint32_t opaque;
    uint64_t cas;
};

MemcacheResponse::MemcacheResponse() { type_name = "MemcacheResponse"; }

MemcacheResponse::~MemcacheResponse() = default;

// The move constructor builds an empty base, then reuses the move assignment for every field.
MemcacheResponse::MemcacheResponse(MemcacheResponse&& other) noexcept : CommMessage() {
    type_name = "MemcacheResponse";
    *this = std::move(other);
}

// After the move, the source has no error, refusal, buffer or counts, so it reads as an empty
// response; its opaque and max length stay as they were.
MemcacheResponse& MemcacheResponse::operator=(MemcacheResponse&& other) noexcept {
    if (this != &other) {
        m_err = std::move(other.m_err);
        m_buf = std::move(other.m_buf);
        m_stream_id = other.m_stream_id;
        m_pipelined_count = other.m_pipelined_count;
        m_count = other.m_count;
        m_tracing_key = std::move(other.m_tracing_key);
        m_disable_verbose_log = other.m_disable_verbose_log;
        m_opaque = other.m_opaque;
        m_max_length = other.m_max_length;
        m_refusal = std::move(other.m_refusal);
        m_dropped = other.m_dropped;
        other.m_refusal.clear();
        other.m_dropped = 0;
        other.m_err.clear();
        other.m_tracing_key.clear();
        other.m_stream_id = 0;
        other.m_pipelined_count = 0;
        other.m_count = 0;
        other.m_disable_verbose_log = false;
    }
    return *this;
}

// Any code outside the enum, which the server may still send, maps to the default text.
const char* MemcacheResponse::status_str(Status status) {
    switch (status) {
        case STATUS_SUCCESS: return "SUCCESS";
        case STATUS_KEY_ENOENT: return "The key does not exist";
        case STATUS_KEY_EEXISTS: return "The key exists";
        case STATUS_E2BIG: return "Arg list is too long";
        case STATUS_EINVAL: return "Invalid argument";
        case STATUS_NOT_STORED: return "Not stored";
        case STATUS_DELTA_BADVAL: return "Bad delta";
        case STATUS_AUTH_ERROR: return "authentication error";
        case STATUS_AUTH_CONTINUE: return "authentication continue";
        case STATUS_UNKNOWN_COMMAND: return "Unknown command";
        case STATUS_ENOMEM: return "Out of memory";
        default: return "Unknown status";
    }
}

// Returns 1 once the response is complete; a refused or still partial response gives 0.
int MemcacheResponse::consume_partial_buf(kel::util::Buffer& buf) { return consume_data(buf) ? 1 : 0; }

namespace {

// What the packet at the front of `input` is: 1 complete (its body length in
// `body`), 0 incomplete, -1 not a response packet of at most `max_length`
// body bytes (`why` set).
int front_packet(const kel::util::Buffer& input, std::size_t max_length, uint32_t& body, std::string* why) {
    const size_t n = input.size();
    // Returning on an empty buffer first means p[0] below is never read past the end.
    if (n == 0) {
        return 0;
    }
    const char* p = input.read_addr();
    if (static_cast<uint8_t>(p[0]) != kResponseMagic) {
        *why = "packet magic " + std::to_string(static_cast<int>(static_cast<uint8_t>(p[0]))) + " is not a response";
        return -1;
    }
    if (n < kHeaderSize) {
        return 0;
    }
    // Example: with a body of 10 and 30 bytes received, 30 < 24 + 10 gives 0; at 34 bytes the
    // packet is complete.
    body = be32(p + 8);
    if (body > max_length) {
        *why = "packet body of " + std::to_string(body) + " bytes is longer than " + std::to_string(max_length) +
               " bytes";
        return -1;
    }
    return n < kHeaderSize + body ? 0 : 1;
}

}  // namespace

// Nothing is consumed unless the whole packet is present, so a 0 or -1 leaves `input` exactly as
// it was.
int MemcacheResponse::skip_packet(kel::util::Buffer& input, std::size_t max_length, std::string* why) {
    uint32_t body = 0;
    const int state = front_packet(input, max_length, body, why);
    if (state == 1) {
        input.consume(kHeaderSize + body);
    }
    return state;
}

bool MemcacheResponse::consume_data(kel::util::Buffer& input) {
    // Once refused, the loop never runs again, because m_refusal stays set until the response is
    // moved from.
    while (m_count < m_pipelined_count && !refused()) {
        uint32_t body = 0;
        // A state of -1 writes the reason into m_refusal, and that is what makes refused() true.
        const int state = front_packet(input, m_max_length, body, &m_refusal);
        if (state <= 0) {
            break;
        }
        const char* p = input.read_addr();
        const uint32_t opaque = be32(p + 12);
        // The opaque sits in bytes 12 to 15; an m_opaque of 0 accepts packets from any request.
        if (m_opaque != 0 && opaque != m_opaque) {
            // A reply to another request (or to none): not ours.
            input.consume(kHeaderSize + body);
            ++m_dropped;
            continue;
        }
        const uint8_t opcode = static_cast<uint8_t>(p[1]);
        // These packets are neither counted nor added to m_dropped; they are only logged.
        if (!is_supported_opcode(opcode)) {
            KEL_LOG_WARN << "Not support command=" << static_cast<int>(opcode);
            input.consume(kHeaderSize + body);
            continue;
        }
        // The header is decoded field by field into host order, so pops can memcpy it back without
        // swapping bytes.
        Header header;
        header.magic = static_cast<uint8_t>(p[0]);
        header.opcode = opcode;
        header.key_length = be16(p + 2);
        header.extras_length = static_cast<uint8_t>(p[4]);
        header.data_type = static_cast<uint8_t>(p[5]);
        header.status = be16(p + 6);
        header.total_body_length = body;
        header.opaque = opaque;
        header.cas = be64(p + 16);
        // Each stored packet is exactly sizeof(Header), which is 24, plus `body` bytes;
        // peek_header depends on that layout.
        m_buf.append(&header, sizeof(header));
        m_buf.append(p + kHeaderSize, body);
        input.consume(kHeaderSize + body);
        ++m_count;
    }
    // With a pipelined count of 0 this is true before any byte is read.
    return m_count >= m_pipelined_count;
}

// Only looks at the front stored packet and consumes nothing; on any false return m_buf is left
// unchanged.
bool MemcacheResponse::peek_header(Header* header, uint8_t expected, const char* wrong_opcode_text,
                                   const char* short_text) {
    static_assert(sizeof(Header) == kHeaderSize, "a packet header is 24 bytes");
    if (m_buf.size() < kHeaderSize) {
        m_err = "buffer is too small to contain a header";
        return false;
    }
    std::memcpy(header, m_buf.read_addr(), sizeof(Header));
    if (header->opcode != expected) {
        m_err = wrong_opcode_text;
        return false;
    }
    // Example: total_body_length 8 with only 30 bytes stored fails, since 30 < 24 + 8.
    if (m_buf.size() < kHeaderSize + header->total_body_length) {
        m_err = short_text != nullptr
                    ? std::string(short_text)
                    : format("response=%lld < header=%lld + body=%lld", static_cast<long long>(m_buf.size()),
                             static_cast<long long>(kHeaderSize), header->total_body_length);
        return false;
    }
    return true;
}

// The extras and key checks only log; the code still skips those bytes and goes on.
bool MemcacheResponse::take_plain_head(const Header& h, const char* what, long long* value_size) {
    if (h.extras_length != 0) {
        KEL_LOG_ERROR << what << " response must not have flags";
    }
    if (h.key_length != 0) {
        KEL_LOG_ERROR << what << " response must not have key";
    }
    *value_size = static_cast<long long>(h.total_body_length) - h.extras_length - h.key_length;
    // From here the packet is always taken whole, so that a malformed one
    // never leaves bytes that the next pop would read as a header.
    if (*value_size < 0) {
        // The negative length means extras plus key claim more than the body, so the whole body
        // length is consumed.
        m_buf.consume(kHeaderSize + h.total_body_length);
        m_err = format("value_size=%lld is negative", *value_size);
        return false;
    }
    // Leaves m_buf positioned at the value bytes, whose count is *value_size.
    m_buf.consume(kHeaderSize + h.extras_length + h.key_length);
    if (h.status != STATUS_SUCCESS) {
        m_err.clear();
        // On a failure status, the server's error text is the value and replaces m_err.
        m_buf.cutn(&m_err, static_cast<size_t>(*value_size));
        return false;
    }
    return true;
}

bool MemcacheResponse::pop_get(kel::util::Buffer* value, uint32_t* flags, uint64_t* cas) {
    Header h;
    if (!peek_header(&h, 0x00, "not a GET response", nullptr)) {
        return false;
    }
    const long long value_size =
        static_cast<long long>(h.total_body_length) - h.extras_length - h.key_length;
    // A miss or other failure reads like take_plain_head: the packet is consumed and its value
    // becomes the error text.
    if (h.status != STATUS_SUCCESS) {
        if (h.extras_length != 0) {
            KEL_LOG_ERROR << "GET response must not have flags";
        }
        if (h.key_length != 0) {
            KEL_LOG_ERROR << "GET response must not have key";
        }
        if (value_size < 0) {
            m_err = format("value_size=%lld is non-negative", value_size);
            m_buf.consume(kHeaderSize + h.total_body_length);
            return false;
        }
        m_buf.consume(kHeaderSize + h.extras_length + h.key_length);
        m_err.clear();
        m_buf.cutn(&m_err, static_cast<size_t>(value_size));
        return false;
    }
    // A hit carries exactly 4 extras bytes, the flags, before the value.
    if (h.extras_length != 4) {
        m_err = format("GET response must have flags as extras, actual length=%lld", h.extras_length);
        return false;
    }
    if (h.key_length != 0) {
        m_err = "GET response must not have key";
        return false;
    }
    // Guards the subtraction of 4 below: a body of 4 is a hit with an empty value.
    if (h.total_body_length <= 3) {
        m_err = format("value_size=%lld is non-negative", static_cast<long long>(h.total_body_length) - 4);
        return false;
    }
    m_buf.consume(kHeaderSize);
    char extras[4];
    m_buf.pop_data(extras, sizeof(extras));
    if (flags != nullptr) {
        *flags = be32(extras);
    }
    // Example: a body of 9 gives 4 flag bytes and a 5-byte value.
    const size_t size = h.total_body_length - 4;
    if (value != nullptr) {
        value->clear();
        value->append(m_buf.read_addr(), size);
    }
    m_buf.consume(size);
    if (cas != nullptr) {
        *cas = h.cas;
    }
    m_err.clear();
    return true;
}

// Goes through a temporary Buffer, so the string is written only on success.
bool MemcacheResponse::pop_get(std::string* value, uint32_t* flags, uint64_t* cas) {
    kel::util::Buffer bytes;
    if (!pop_get(&bytes, flags, cas)) {
        return false;
    }
    if (value != nullptr) {
        value->assign(bytes.read_addr(), bytes.size());
    }
    return true;
}

// The check for an unexpected key or extras only logs; a success consumes the whole packet
// whatever it carries.
bool MemcacheResponse::pop_store(uint8_t opcode, uint64_t* cas) {
    Header h;
    if (!peek_header(&h, opcode, "Not a STORE response", "Not enough data")) {
        return false;
    }
    if (h.extras_length != 0) {
        KEL_LOG_ERROR << "STORE response must not have flags";
    }
    if (h.key_length != 0) {
        KEL_LOG_ERROR << "STORE response must not have key";
    }
    const long long value_size =
        static_cast<long long>(h.total_body_length) - h.extras_length - h.key_length;
    if (h.status != STATUS_SUCCESS) {
        m_err.clear();
        // A negative value length cannot be cut as text, so the packet is dropped whole and m_err
        // stays empty.
        if (value_size >= 0) {
            m_buf.consume(kHeaderSize + h.extras_length + h.key_length);
            m_buf.cutn(&m_err, static_cast<size_t>(value_size));
        } else {
            m_buf.consume(kHeaderSize + h.total_body_length);
        }
        return false;
    }
    if (value_size > 0) {
        KEL_LOG_ERROR << "STORE response must not have value, actually=" << value_size;
    }
    m_buf.consume(kHeaderSize + h.total_body_length);
    if (cas != nullptr) {
        *cas = h.cas;
    }
    m_err.clear();
    return true;
}

// The body is expected to hold only the new 64-bit counter value.
bool MemcacheResponse::pop_counter(uint8_t opcode, uint64_t* new_value, uint64_t* cas) {
    Header h;
    if (!peek_header(&h, opcode, "not a INCR/DECR response", nullptr)) {
        return false;
    }
    long long value_size = 0;
    if (!take_plain_head(h, "INCR/DECR", &value_size)) {
        return false;
    }
    // Any other value length is consumed, so the next pop starts at a header.
    if (value_size != 8) {
        m_buf.consume(static_cast<size_t>(value_size));
        m_err = format("value_size=%lld is not 8", value_size);
        return false;
    }
    // Example: a value of eight bytes 00 .. 00 2A gives *new_value = 42.
    char bytes[8];
    m_buf.pop_data(bytes, sizeof(bytes));
    if (new_value != nullptr) {
        *new_value = be64(bytes);
    }
    if (cas != nullptr) {
        *cas = h.cas;
    }
    m_err.clear();
    return true;
}

// Opcode 0x0B; the value bytes are the version text.
bool MemcacheResponse::pop_version(std::string* version) {
    Header h;
    if (!peek_header(&h, 0x0B, "not a VERSION response", nullptr)) {
        return false;
    }
    long long value_size = 0;
    if (!take_plain_head(h, "VERSION", &value_size)) {
        return false;
    }
    if (version != nullptr) {
        version->clear();
        m_buf.cutn(version, static_cast<size_t>(value_size));
    } else {
        // Even with no output requested, the value is consumed to keep m_buf aligned on packet
        // boundaries.
        m_buf.consume(static_cast<size_t>(value_size));
    }
    m_err.clear();
    return true;
}

}  // namespace memcache
}  // namespace rpc
}  // namespace kel
