/*
 * Moves an HTTP/2 frame's end flag, ids, tracing key, header and body into another frame, and
 * resets the source so it no longer reads as the end of any stream.
 */
#include "rpc/codec/http/v2/http2_frame.h"

#include <utility>

namespace kel {
namespace rpc {

Http2Frame::~Http2Frame() = default;

Http2Frame::Http2Frame(Http2Frame&& other) noexcept
    : CommMessage(),
      m_stream_end(other.m_stream_end),
      m_stream_id(other.m_stream_id),
      m_ctx_id(other.m_ctx_id),
      m_tracing_key(std::move(other.m_tracing_key)) {
    // The swap leaves the source holding this frame's default-constructed header and body.
    m_header.swap(other.m_header);
    m_body.swap(other.m_body);
    other.m_stream_end = false;
    other.m_stream_id = 0;
    other.m_ctx_id = 0;
}

Http2Frame& Http2Frame::operator=(Http2Frame&& other) noexcept {
    // Without this check a self-move would zero this frame's own ids and end flag after copying
    // them.
    if (this != &other) {
        m_stream_end = other.m_stream_end;
        m_stream_id = other.m_stream_id;
        m_ctx_id = other.m_ctx_id;
        m_tracing_key = std::move(other.m_tracing_key);
        m_header.swap(other.m_header);
        m_body.swap(other.m_body);
        other.m_stream_end = false;
        other.m_stream_id = 0;
        other.m_ctx_id = 0;
    }
    return *this;
}

}  // namespace rpc
}  // namespace kel
