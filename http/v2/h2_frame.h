#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>

#include "core/buffer/buffer.h"

namespace kel {
namespace http {

// HTTP/2 wire vocabulary: frame head, types, flags, error codes, stream
// states, the settings record and SETTINGS payloads. Plain functions and
// records; no threads of their own.

enum H2FrameType : uint8_t {
    H2_FRAME_DATA = 0x0,
    H2_FRAME_HEADERS = 0x1,
    H2_FRAME_PRIORITY = 0x2,
    H2_FRAME_RST_STREAM = 0x3,
    H2_FRAME_SETTINGS = 0x4,
    H2_FRAME_PUSH_PROMISE = 0x5,
    H2_FRAME_PING = 0x6,
    H2_FRAME_GOAWAY = 0x7,
    H2_FRAME_WINDOW_UPDATE = 0x8,
    H2_FRAME_CONTINUATION = 0x9,
    H2_FRAME_TYPE_MAX = 0x9,
};

enum H2FrameFlags : uint8_t {
    H2_FLAGS_END_STREAM = 0x1,
    H2_FLAGS_ACK = 0x1,
    H2_FLAGS_END_HEADERS = 0x4,
    H2_FLAGS_PADDED = 0x8,
    H2_FLAGS_PRIORITY = 0x20,
};

enum H2Error : uint32_t {
    H2_NO_ERROR = 0x0,
    H2_PROTOCOL_ERROR = 0x1,
    H2_INTERNAL_ERROR = 0x2,
    H2_FLOW_CONTROL_ERROR = 0x3,
    H2_SETTINGS_TIMEOUT = 0x4,
    H2_STREAM_CLOSED_ERROR = 0x5,
    H2_FRAME_SIZE_ERROR = 0x6,
    H2_REFUSED_STREAM = 0x7,
    H2_CANCEL = 0x8,
    H2_COMPRESSION_ERROR = 0x9,
    H2_CONNECT_ERROR = 0xa,
    H2_ENHANCE_YOUR_CALM = 0xb,
    H2_INADEQUATE_SECURITY = 0xc,
    H2_HTTP_1_1_REQUIRED = 0xd,
};

enum H2StreamState {
    H2_STREAM_IDLE = 0,
    H2_STREAM_RESERVED_LOCAL,
    H2_STREAM_RESERVED_REMOTE,
    H2_STREAM_OPEN,
    H2_STREAM_HALF_CLOSED_LOCAL,
    H2_STREAM_HALF_CLOSED_REMOTE,
    H2_STREAM_CLOSED,
};

struct H2FrameHead {
    uint32_t payload_size = 0;
    H2FrameType type = H2_FRAME_DATA;
    uint8_t flags = 0;
    int stream_id = 0;
};

constexpr size_t FRAME_HEAD_SIZE = 9;
extern const char* const H2_CONNECTION_PREFACE_PREFIX;
constexpr size_t H2_CONNECTION_PREFACE_PREFIX_SIZE = 24;

// One side's settings, with the framework's own defaults.
struct H2Settings {
    H2Settings();

    // Checks the ranges; logs the first failure when `log_error` is set.
    bool is_valid(bool log_error = false) const;

    static constexpr uint32_t DEFAULT_HEADER_TABLE_SIZE = 4096;
    static constexpr uint32_t DEFAULT_INITIAL_WINDOW_SIZE = 65535;
    static constexpr uint32_t MAX_WINDOW_SIZE = 2147483647;
    static constexpr uint32_t DEFAULT_MAX_FRAME_SIZE = 16384;
    static constexpr uint32_t MAX_OF_MAX_FRAME_SIZE = 16777215;

    uint32_t header_table_size;
    bool enable_push;
    uint32_t max_concurrent_streams;
    uint32_t stream_window_size;
    uint32_t connection_window_size;
    uint32_t max_frame_size;
    uint32_t max_header_list_size;
};

std::ostream& operator<<(std::ostream& os, const H2Settings& s);

const char* h2_error_to_string(H2Error e);
int h2_error_to_status_code(H2Error e);
const char* h2_stream_state_to_string(H2StreamState s);
const char* H2StreamState2Str(H2StreamState s);

// Big-endian store of 32 bits.
void save_uint32(void* out, uint32_t v);

void serialize_frame_head(void* out, uint32_t payload_size, H2FrameType type, uint8_t flags,
                          uint32_t stream_id);
inline void serialize_frame_head(void* out, const H2FrameHead& h) {
    serialize_frame_head(out, h.payload_size, h.type, h.flags, static_cast<uint32_t>(h.stream_id));
}

// Reads a SETTINGS payload of `n` bytes into `out`; entries before a bad one stay applied.
bool parse_h2_settings(H2Settings* out, kel::util::BufferIterator& it, size_t n);

constexpr size_t H2_SETTINGS_MAX_BYTE_SIZE = 36;
// The entries that differ from the protocol defaults; returns the byte count.
size_t serialize_h2_settings(const H2Settings& in, void* out);

constexpr size_t H2_SETTINGS_FRAME_MAX_BYTE_SIZE = 58;
// A SETTINGS frame, plus a connection-level WINDOW_UPDATE when the wanted
// connection window exceeds the protocol's; returns the byte count.
size_t serialize_h2_settings_frame(const H2Settings& in, void* out);

// Takes `size` from `window` when it holds that much; false otherwise.
bool minus_window_size(std::atomic<int64_t>* window, int64_t size);

}  // namespace http
}  // namespace kel
