#pragma once

#include <cstdint>
#include <string>

#include "core/buffer/buffer.h"
#include "http/http_header.h"
#include "rpc/codec/common/comm_message.h"

namespace kel {
namespace rpc {

// One HTTP/2 message of one stream as the gRPC codecs pass it around: the
// header (status, method, URI, fields), the DATA payload (one or more gRPC
// length-prefixed messages), the stream, and on the client side the request
// id of the call. Made and filled by one thread, then handed on by shared
// pointer; never shared between threads at the same time.
class Http2Frame : public CommMessage {
public:
    Http2Frame() = default;
    ~Http2Frame() override;

    // Moves the frame's own members; the source keeps stream_end false and
    // both ids 0.
    Http2Frame(Http2Frame&& other) noexcept;
    Http2Frame& operator=(Http2Frame&& other) noexcept;

    void set_stream_end() { m_stream_end = true; }
    bool stream_end() const { return m_stream_end; }
    void set_stream_id(uint64_t id) { m_stream_id = id; }
    uint64_t stream_id() const { return m_stream_id; }
    void set_ctx_id(uint64_t id) { m_ctx_id = id; }
    uint64_t ctx_id() const { return m_ctx_id; }
    void set_tracing_key(const std::string& key) { m_tracing_key = key; }
    std::string tracing_key() const { return m_tracing_key; }

    kel::http::HttpHeader& header() { return m_header; }
    const kel::http::HttpHeader& header() const { return m_header; }
    kel::util::Buffer& body() { return m_body; }
    const kel::util::Buffer& body() const { return m_body; }

private:
    bool m_stream_end = false;
    uint64_t m_stream_id = 0;
    uint64_t m_ctx_id = 0;
    kel::http::HttpHeader m_header;
    kel::util::Buffer m_body;
    std::string m_tracing_key;
};

}  // namespace rpc
}  // namespace kel
