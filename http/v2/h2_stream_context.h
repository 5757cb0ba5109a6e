#pragma once

#include <atomic>
#include <cstdint>

#include "core/buffer/buffer.h"
#include "http/http_message.h"
#include "http/v2/h2_frame.h"

namespace kel {
namespace http {

class H2Context;
class H2StreamContext;

// What a frame handler reports: the completed or returned stream context
// (or none), an error, and the stream the error concerns (0: the connection).
struct H2FrameResult {
    H2FrameResult() : msg(nullptr), error(H2_NO_ERROR), stream_id(0) {}
    explicit H2FrameResult(H2StreamContext* m) : msg(m), error(H2_NO_ERROR), stream_id(0) {}
    H2FrameResult(H2Error e, int id) : msg(nullptr), error(e), stream_id(id) {}

    static H2FrameResult connection_error(H2Error e) { return H2FrameResult(e, 0); }
    static H2FrameResult stream_error(H2Error e, int id) { return H2FrameResult(e, id); }

    H2StreamContext* msg;
    H2Error error;
    int stream_id;
};

// One HTTP/2 stream: the header block and body of a request or response
// (through HttpMessage) plus the stream's flow-control windows. Created by
// the connection's receive side (server) or by the client codec; held by the
// connection's stream table until it ends, then owned by whoever receives it
// from H2Context::consume. Receive handlers run on the connection's consume
// thread; consume_window_size may run on a sending thread.
class H2StreamContext : public HttpMessage {
public:
    explicit H2StreamContext(bool verbose = false);
    ~H2StreamContext() override;

    void init(H2Context* conn, int stream_id);

    H2FrameResult on_headers(kel::util::BufferIterator& it, const H2FrameHead& head, uint32_t frag_size,
                             uint8_t pad_length);
    H2FrameResult on_continuation(kel::util::BufferIterator& it, const H2FrameHead& head);
    H2FrameResult on_data(kel::util::BufferIterator& it, const H2FrameHead& head, uint32_t frag_size,
                          uint8_t pad_length);
    H2FrameResult on_reset_stream(H2Error error, const H2FrameHead& head);
    H2FrameResult on_end_stream();

    // Decodes header fields from `it`, stopping before a field that is not
    // complete; `it` passes only the fields decoded. -1 on failure, else 0.
    int consume_headers(kel::util::BufferIterator& it);

    // Takes `size` from this stream's and the connection's send windows.
    bool consume_window_size(int64_t size);

    int stream_id() const { return m_stream_id; }
    H2Context* connection() const { return m_conn; }
    bool stream_ended() const { return m_stream_ended; }
    uint64_t ctx_id() const { return m_ctx_id; }
    void set_ctx_id(uint64_t id) { m_ctx_id = id; }
    int64_t remote_window_left() const { return m_remote_window_left.load(std::memory_order_relaxed); }

    // Largest header block kept across HEADERS and CONTINUATION frames.
    static constexpr size_t kMaxHeaderBlockSize = 64 * 1024;

private:
    friend class H2Context;

    H2FrameResult decode_header_block(const char* where, uint32_t payload_size);

    H2Context* m_conn;
    int m_stream_id;
    bool m_stream_ended;
    std::atomic<int64_t> m_remote_window_left;
    std::atomic<int64_t> m_deferred_window_update;
    uint64_t m_ctx_id;
    kel::util::Buffer m_header_fragment;
};

}  // namespace http
}  // namespace kel
