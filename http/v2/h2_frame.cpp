/*
 * Encodes and decodes the small HTTP/2 wire pieces the connection code shares: big-endian
 * integers, the nine-byte frame head, SETTINGS payloads and frames, and printable names and HTTP
 * status codes for error codes and stream states. parse_h2_settings reads six-byte entries from a
 * BufferIterator into an existing H2Settings, and serialize_h2_settings writes back only the
 * entries that differ from what the peer would assume by default. serialize_h2_settings_frame
 * wraps that payload in a frame head and adds a connection WINDOW_UPDATE when needed.
 * minus_window_size takes bytes from an atomic flow-control window shared between threads.
 */
#include "http/v2/h2_frame.h"

#include <cstring>

#include "core/log/log.h"

namespace kel {
namespace http {

namespace {

// Reads four bytes in network order and advances the iterator; bytes 00 00 40 00 give 16384. No
// length check is made here, so callers must bound how much they read.
inline uint32_t load_uint32(kel::util::BufferIterator& it) {
    uint8_t b[4];
    it.copy_and_forward(b, 4);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

inline uint16_t load_uint16(kel::util::BufferIterator& it) {
    uint8_t b[2];
    it.copy_and_forward(b, 2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// One SETTINGS entry is six bytes, a 16-bit id then a 32-bit value, both big-endian; returns the
// position just past it so calls chain.
inline uint8_t* put_entry(uint8_t* p, uint16_t id, uint32_t value) {
    p[0] = static_cast<uint8_t>(id >> 8);
    p[1] = static_cast<uint8_t>(id);
    save_uint32(p + 2, value);
    return p + 6;
}

}  // namespace

// The 24 bytes a client sends before its first frame.
const char* const H2_CONNECTION_PREFACE_PREFIX = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The windows start above the protocol's initial window, and 0xFFFFFFFF in the two limits means
// unlimited, which serialize_h2_settings then leaves out.
H2Settings::H2Settings()
    : header_table_size(DEFAULT_HEADER_TABLE_SIZE),
      enable_push(false),
      max_concurrent_streams(0xFFFFFFFFu),
      stream_window_size(256 * 1024),
      connection_window_size(1024 * 1024),
      max_frame_size(DEFAULT_MAX_FRAME_SIZE),
      max_header_list_size(0xFFFFFFFFu) {}

// The connection window must be at least DEFAULT_INITIAL_WINDOW_SIZE because
// serialize_h2_settings_frame can only raise it with a WINDOW_UPDATE, never lower it.
bool H2Settings::is_valid(bool log_error) const {
    if (stream_window_size > MAX_WINDOW_SIZE) {
        if (log_error) {
            kel::util::unified_out::error_out("Invalid stream_window_size=%u", stream_window_size);
        }
        return false;
    }
    if (connection_window_size < DEFAULT_INITIAL_WINDOW_SIZE || connection_window_size > MAX_WINDOW_SIZE) {
        if (log_error) {
            kel::util::unified_out::error_out("Invalid connection_window_size=%u", connection_window_size);
        }
        return false;
    }
    if (max_frame_size < DEFAULT_MAX_FRAME_SIZE || max_frame_size > MAX_OF_MAX_FRAME_SIZE) {
        if (log_error) {
            kel::util::unified_out::error_out("Invalid max_frame_size=%u", max_frame_size);
        }
        return false;
    }
    return true;
}

std::ostream& operator<<(std::ostream& os, const H2Settings& s) {
    os << "{header_table_size=" << s.header_table_size << " enable_push=" << (s.enable_push ? 1 : 0)
       << " max_concurrent_streams=" << s.max_concurrent_streams
       << " stream_window_size=" << s.stream_window_size;
    // Zero connection window is left out of the printout.
    if (s.connection_window_size != 0) {
        os << " conn_window_size=" << s.connection_window_size;
    }
    os << " max_frame_size=" << s.max_frame_size << " max_header_list_size=" << s.max_header_list_size
       << "}";
    return os;
}

// Values outside the enum fall through to the fallback string.
const char* h2_error_to_string(H2Error e) {
    switch (e) {
    case H2_NO_ERROR: return "NO_ERROR";
    case H2_PROTOCOL_ERROR: return "PROTOCOL_ERROR";
    case H2_INTERNAL_ERROR: return "INTERNAL_ERROR";
    case H2_FLOW_CONTROL_ERROR: return "FLOW_CONTROL_ERROR";
    case H2_SETTINGS_TIMEOUT: return "SETTINGS_TIMEOUT";
    case H2_STREAM_CLOSED_ERROR: return "STREAM_CLOSED";
    case H2_FRAME_SIZE_ERROR: return "FRAME_SIZE_ERROR";
    case H2_REFUSED_STREAM: return "REFUSED_STREAM";
    case H2_CANCEL: return "CANCEL";
    case H2_COMPRESSION_ERROR: return "COMPRESSION_ERROR";
    case H2_CONNECT_ERROR: return "CONNECT_ERROR";
    case H2_ENHANCE_YOUR_CALM: return "ENHANCE_YOUR_CALM";
    case H2_INADEQUATE_SECURITY: return "INADEQUATE_SECURITY";
    case H2_HTTP_1_1_REQUIRED: return "HTTP_1_1_REQUIRED";
    }
    return "Unknown-H2Error";
}

// Protocol, internal, flow-control, frame-size, compression and connect errors all land on 500
// through the default.
int h2_error_to_status_code(H2Error e) {
    switch (e) {
    case H2_NO_ERROR: return 200;
    case H2_SETTINGS_TIMEOUT: return 504;
    case H2_STREAM_CLOSED_ERROR: return 400;
    case H2_REFUSED_STREAM:
    case H2_CANCEL:
    case H2_ENHANCE_YOUR_CALM: return 503;
    case H2_INADEQUATE_SECURITY: return 401;
    case H2_HTTP_1_1_REQUIRED: return 505;
    default: return 500;
    }
}

const char* h2_stream_state_to_string(H2StreamState s) {
    switch (s) {
    case H2_STREAM_IDLE: return "idle";
    case H2_STREAM_RESERVED_LOCAL: return "reserved(local)";
    case H2_STREAM_RESERVED_REMOTE: return "reserved(remote)";
    case H2_STREAM_OPEN: return "open";
    case H2_STREAM_HALF_CLOSED_LOCAL: return "half-closed(local)";
    case H2_STREAM_HALF_CLOSED_REMOTE: return "half-closed(remote)";
    case H2_STREAM_CLOSED: return "closed";
    }
    return "unknown(H2StreamState)";
}

const char* H2StreamState2Str(H2StreamState s) {
    return h2_stream_state_to_string(s);
}

// Inverse of load_uint32: most significant byte first.
void save_uint32(void* out, uint32_t v) {
    uint8_t* p = static_cast<uint8_t*>(out);
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Writes exactly nine bytes: 24-bit length (bits of payload_size above 24 are dropped), type,
// flags, then the 32-bit stream id as given.
void serialize_frame_head(void* out, uint32_t payload_size, H2FrameType type, uint8_t flags,
                          uint32_t stream_id) {
    uint8_t* p = static_cast<uint8_t*>(out);
    p[0] = static_cast<uint8_t>(payload_size >> 16);
    p[1] = static_cast<uint8_t>(payload_size >> 8);
    p[2] = static_cast<uint8_t>(payload_size);
    p[3] = static_cast<uint8_t>(type);
    p[4] = flags;
    save_uint32(p + 5, stream_id);
}

// Fields whose ids are absent keep their current values in *out, so passing the settings already
// held applies the peer's change on top. Entries apply in order, so a repeated id keeps its last
// value, and on a false return the entries before the bad one have already been written.
bool parse_h2_settings(H2Settings* out, kel::util::BufferIterator& it, size_t n) {
    if (n % 6 != 0) {
        KEL_LOG_ERROR << "parse_h2_settings invalid payload_size=" << n;
        return false;
    }
    for (size_t i = 0; i < n / 6; ++i) {
        const uint16_t id = load_uint16(it);
        const uint32_t value = load_uint32(it);
        switch (id) {
        case 1:
            out->header_table_size = value;
            break;
        case 2:
            if (value > 1) {
                KEL_LOG_ERROR << "parse_h2_settings invalid value=" << value << " for enable_push";
                return false;
            }
            out->enable_push = value != 0;
            break;
        case 3:
            out->max_concurrent_streams = value;
            break;
        case 4:
            if (value > H2Settings::MAX_WINDOW_SIZE) {
                KEL_LOG_ERROR << "parse_h2_settings invalid stream_window_size=" << value;
                return false;
            }
            out->stream_window_size = value;
            break;
        case 5:
            if (value < H2Settings::DEFAULT_MAX_FRAME_SIZE || value > H2Settings::MAX_OF_MAX_FRAME_SIZE) {
                KEL_LOG_ERROR << "parse_h2_settings invalid max_frame_size=" << value;
                return false;
            }
            out->max_frame_size = value;
            break;
        case 6:
            out->max_header_list_size = value;
            break;
        // This id is skipped without the log line unknown ids get.
        case 0xFE03:
            break;
        default:
            KEL_PLAIN_LOG(2) << "parse_h2_settings unknown setting, id=" << id << " value=" << value;
            break;
        }
    }
    return true;
}

// Needs room for up to six entries, 36 bytes. enable_push is always sent when false, since the
// protocol's default is enabled. For a default H2Settings this writes push=0 and the 256 KiB
// stream window, 12 bytes.
size_t serialize_h2_settings(const H2Settings& in, void* out) {
    uint8_t* const begin = static_cast<uint8_t*>(out);
    uint8_t* p = begin;
    if (in.header_table_size != H2Settings::DEFAULT_HEADER_TABLE_SIZE) {
        p = put_entry(p, 1, in.header_table_size);
    }
    if (!in.enable_push) {
        p = put_entry(p, 2, 0);
    }
    if (in.max_concurrent_streams != 0xFFFFFFFFu) {
        p = put_entry(p, 3, in.max_concurrent_streams);
    }
    if (in.stream_window_size != H2Settings::DEFAULT_INITIAL_WINDOW_SIZE) {
        p = put_entry(p, 4, in.stream_window_size);
    }
    if (in.max_frame_size != H2Settings::DEFAULT_MAX_FRAME_SIZE) {
        p = put_entry(p, 5, in.max_frame_size);
    }
    if (in.max_header_list_size != 0xFFFFFFFFu) {
        p = put_entry(p, 6, in.max_header_list_size);
    }
    return static_cast<size_t>(p - begin);
}

// The SETTINGS head carries no flags and stream 0; its payload sits right after the head. SETTINGS
// cannot set the connection window, so any excess over the initial window follows as a stream-0
// WINDOW_UPDATE. A default H2Settings gives 9 + 12 + 9 + 4 = 34 bytes.
size_t serialize_h2_settings_frame(const H2Settings& in, void* out) {
    uint8_t* p = static_cast<uint8_t*>(out);
    const size_t payload = serialize_h2_settings(in, p + FRAME_HEAD_SIZE);
    serialize_frame_head(p, static_cast<uint32_t>(payload), H2_FRAME_SETTINGS, 0, 0);
    size_t total = FRAME_HEAD_SIZE + payload;
    if (in.connection_window_size > H2Settings::DEFAULT_INITIAL_WINDOW_SIZE) {
        serialize_frame_head(p + total, 4, H2_FRAME_WINDOW_UPDATE, 0, 0);
        save_uint32(p + total + FRAME_HEAD_SIZE,
                    in.connection_window_size - H2Settings::DEFAULT_INITIAL_WINDOW_SIZE);
        total += FRAME_HEAD_SIZE + 4;
    }
    return total;
}

// Succeeds only if the window held at least `size`. The first load skips the atomic write when
// plainly short. If another thread took bytes between the load and fetch_sub, `before` shows it
// and the bytes go back. With 100 left and two threads taking 80, one sees 100 and succeeds and
// the other sees 20 and restores, leaving 20. Between fetch_sub and fetch_add, readers may briefly
// see a negative value.
bool minus_window_size(std::atomic<int64_t>* window, int64_t size) {
    if (window->load(std::memory_order_relaxed) < size) {
        return false;
    }
    const int64_t before = window->fetch_sub(size, std::memory_order_relaxed);
    if (before >= size) {
        return true;
    }
    window->fetch_add(size, std::memory_order_relaxed);
    return false;
}

}  // namespace http
}  // namespace kel
