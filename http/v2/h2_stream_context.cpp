/*
 * Handles the receive side of one HTTP/2 stream and the send-window bookkeeping its sender needs.
 * HEADERS and CONTINUATION bytes are decoded through the connection's HPacker into the HttpHeader,
 * keeping an unfinished block in m_header_fragment across frames; DATA goes to on_body and is
 * counted in m_deferred_window_update until a WINDOW_UPDATE is due, written through the
 * connection's write_ack. END_STREAM and RST_STREAM take the stream out of the connection's table
 * and return it in the result. init must run first, as every handler reads the connection through
 * m_conn.
 */
#include "http/v2/h2_stream_context.h"

#include <cassert>
#include <cctype>
#include <cstdlib>

#include "core/log/log.h"
#include "http/log_mask.h"
#include "http/v2/h2_context.h"

namespace kel {
namespace http {

H2StreamContext::H2StreamContext(bool verbose)
    : HttpMessage(verbose),
      m_conn(nullptr),
      m_stream_id(0),
      m_stream_ended(false),
      m_remote_window_left(0),
      m_deferred_window_update(0),
      m_ctx_id(0) {
    // Every message built here is marked as HTTP/2.0.
    header().set_version(2, 0);
}

H2StreamContext::~H2StreamContext() = default;

void H2StreamContext::init(H2Context* conn, int stream_id) {
    m_conn = conn;
    m_stream_id = stream_id;
    // The send window starts at the stream window size the peer announced.
    m_remote_window_left.store(conn->m_remote_settings.stream_window_size);
}

int H2StreamContext::consume_headers(kel::util::BufferIterator& it) {
    while (!it.empty()) {
        HPacker::Header h;
        // Decoding runs on a copy, so `it` moves only after a field decodes whole; a partial field
        // leaves its bytes for a later call.
        kel::util::BufferIterator probe(it);
        const int n = m_conn->m_hpacker.decode(probe, &h);
        if (n < 0) {
            return -1;
        }
        // Zero means the bytes end inside a field: stop without error and leave them unread.
        if (n == 0) {
            return 0;
        }
        it.forward(static_cast<size_t>(n));
        HttpHeader& hdr = header();
        // Pseudo-headers fill the request line or status; any other name starting with ':' rejects
        // the whole block.
        if (h.name == "content-type") {
            hdr.set_content_type(h.value);
        } else if (h.name == ":authority") {
            hdr.uri().set_host_port(h.value);
        } else if (h.name == ":path") {
            hdr.uri().set_h2_path(h.value);
        } else if (h.name == ":scheme") {
            hdr.uri().set_schema(h.value);
        } else if (h.name == ":method") {
            HttpMethod method;
            if (!str_to_http_method(h.value, method)) {
                KEL_LOG_ERROR << "Invalid method=" << loggable_raw_bytes(h.value.data(), h.value.size());
                return -1;
            }
            hdr.set_method(method);
        } else if (h.name == ":status") {
            // Three digits, 100 to 599.
            const std::string& v = h.value;
            // E.g. "204" gives 2*100+0*10+4 = 204 and is kept; "20a" fails the digit test and
            // becomes 0, and "099" gives 99, both rejected.
            const bool digits = v.size() == 3 && std::isdigit(static_cast<unsigned char>(v[0])) &&
                                std::isdigit(static_cast<unsigned char>(v[1])) &&
                                std::isdigit(static_cast<unsigned char>(v[2]));
            const int code = digits ? (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0') : 0;
            if (code < 100 || code > 599) {
                KEL_LOG_ERROR << "Invalid status=" << loggable_raw_bytes(v.data(), v.size());
                return -1;
            }
            hdr.set_status_code(static_cast<StatusCode>(code));
        } else if (!h.name.empty() && h.name[0] == ':') {
            KEL_LOG_ERROR << "Unknown name=`" << loggable_raw_bytes(h.name.data(), h.name.size()) << "'";
            return -1;
        } else {
            hdr.set_header(h.name, h.value);
        }
        if (m_verbose) {
            // The dump opens lazily on the first field, labelled as a response on the client side
            // and as a request otherwise.
            if (m_vmsg == nullptr) {
                open_dump(std::string(m_conn->is_client_side() ? "[ H2 RESPONSE @" : "[ H2 REQUEST @") +
                          get_local_ip() + " ]");
            }
            std::string line("\n< ");
            line.append(h.name).append(" = ").append(loggable_header_value(h.name, h.value));
            m_vmsg->append(line);
        }
    }
    return 0;
}

H2FrameResult H2StreamContext::decode_header_block(const char* where, uint32_t payload_size) {
    // Decodes the block gathered from HEADERS and CONTINUATION frames, then drops the bytes used
    // from the fragment.
    kel::util::BufferIterator it(&m_header_fragment);
    const size_t before = it.bytes_left();
    if (consume_headers(it) != 0) {
        KEL_LOG_ERROR << where << " invalid header: payload_size=" << payload_size
                      << ", stream_id=" << m_stream_id;
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    m_header_fragment.consume(before - it.bytes_left());
    // Bytes left over mean the block ended inside a field, which is a connection-level protocol
    // error.
    if (!m_header_fragment.empty()) {
        KEL_LOG_ERROR << where << " incomplete header: payload_size=" << payload_size
                      << ", stream_id=" << m_stream_id;
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    // END_STREAM was seen on the opening HEADERS frame but only takes effect once the block is
    // complete.
    if (m_stream_ended) {
        return on_end_stream();
    }
    return H2FrameResult();
}

H2FrameResult H2StreamContext::on_headers(kel::util::BufferIterator& it, const H2FrameHead& head,
                                          uint32_t frag_size, uint8_t pad_length) {
    // The count covers the 9-byte head plus the whole payload, padding included.
    m_parsed_length += head.payload_size + FRAME_HEAD_SIZE;
    if (!(head.flags & H2_FLAGS_END_HEADERS)) {
        // The block goes on in CONTINUATION frames: keep it whole and decode
        // it once complete, wherever the frames cut it.
        if (m_header_fragment.size() + frag_size > kMaxHeaderBlockSize) {
            KEL_LOG_ERROR << "on_headers header block exceeds " << kMaxHeaderBlockSize
                          << " bytes, stream_id=" << m_stream_id;
            return H2FrameResult::connection_error(H2_ENHANCE_YOUR_CALM);
        }
        it.append_and_forward(&m_header_fragment, frag_size);
        // Padding is skipped and never stored with the block.
        it.forward(pad_length);
        m_stream_ended = (head.flags & H2_FLAGS_END_STREAM) != 0;
        return H2FrameResult();
    }
    kel::util::BufferIterator block(it, frag_size);
    const size_t before = block.bytes_left();
    if (consume_headers(block) != 0) {
        KEL_LOG_ERROR << "on_headers invalid header, frag_size=" << frag_size << ", stream_id=" << m_stream_id;
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    const size_t nskip = before - block.bytes_left();
    const size_t skipped = it.forward(nskip);
    assert(nskip == skipped && "nskip == it.forward(nskip)");
    (void)skipped;
    // Leftover bytes are still moved out of `it`, with the padding skipped, so the cursor ends
    // past the whole payload even on the error path.
    const size_t left = frag_size - nskip;
    if (left > 0) {
        it.append_and_forward(&m_header_fragment, left);
    }
    it.forward(pad_length);
    if (left > 0) {
        KEL_LOG_ERROR << "on_headers incomplete header: payload_size=" << head.payload_size
                      << ", stream_id=" << m_stream_id;
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    if (head.flags & H2_FLAGS_END_STREAM) {
        return on_end_stream();
    }
    return H2FrameResult();
}

H2FrameResult H2StreamContext::on_continuation(kel::util::BufferIterator& it, const H2FrameHead& head) {
    // CONTINUATION has no padding field, so the whole payload is header block.
    m_parsed_length += head.payload_size + FRAME_HEAD_SIZE;
    if (m_header_fragment.size() + head.payload_size > kMaxHeaderBlockSize) {
        KEL_LOG_ERROR << "on_continuation header block exceeds " << kMaxHeaderBlockSize
                      << " bytes, stream_id=" << m_stream_id;
        return H2FrameResult::connection_error(H2_ENHANCE_YOUR_CALM);
    }
    it.append_and_forward(&m_header_fragment, head.payload_size);
    if (!(head.flags & H2_FLAGS_END_HEADERS)) {
        return H2FrameResult();
    }
    return decode_header_block("on_continuation", head.payload_size);
}

H2FrameResult H2StreamContext::on_data(kel::util::BufferIterator& it, const H2FrameHead& head,
                                       uint32_t frag_size, uint8_t pad_length) {
    m_parsed_length += head.payload_size + FRAME_HEAD_SIZE;
    // The frame is buffered whole, so the fragment is contiguous at the cursor.
    if (frag_size > 0) {
        // on_body is fed the fragment only; padding is skipped afterwards and never reaches the
        // body.
        on_body(it.current(), frag_size);
    }
    it.forward(frag_size);
    it.forward(pad_length);
    // Flow control counts the whole payload, padding included. The
    // connection's share was counted by the connection; a stream update
    // takes it along when one is due, in one write of both frames.
    const int64_t acc = m_deferred_window_update.fetch_add(head.payload_size) + head.payload_size;
    const int64_t local_window = m_conn->m_local_settings.stream_window_size;
    // With a local window of 65535 the threshold is 32767: at acc 40000 one update of 40000 is
    // sent, at 70000 the peer overran the window and the stream is reset with FLOW_CONTROL_ERROR;
    // below the threshold nothing is sent.
    if (acc >= local_window / 2) {
        if (acc > local_window) {
            KEL_LOG_ERROR << "Fail to satisfy the stream-level flow control policy";
            return H2FrameResult::stream_error(H2_FLOW_CONTROL_ERROR, m_stream_id);
        }
        const int64_t stream_update = m_deferred_window_update.exchange(0);
        if (stream_update > 0) {
            // Room for two frames of head plus 4-byte increment each: the stream update and, when
            // pending, the connection one (stream 0).
            char frame[(FRAME_HEAD_SIZE + 4) * 2];
            serialize_frame_head(frame, 4, H2_FRAME_WINDOW_UPDATE, 0, static_cast<uint32_t>(m_stream_id));
            save_uint32(frame + FRAME_HEAD_SIZE, static_cast<uint32_t>(stream_update));
            size_t size = FRAME_HEAD_SIZE + 4;
            const int64_t conn_update = m_conn->m_deferred_window_update.exchange(0);
            if (conn_update > 0) {
                serialize_frame_head(frame + size, 4, H2_FRAME_WINDOW_UPDATE, 0, 0);
                save_uint32(frame + size + FRAME_HEAD_SIZE, static_cast<uint32_t>(conn_update));
                size += FRAME_HEAD_SIZE + 4;
            }
            if (m_conn->write_ack(frame, size) != 0) {
                KEL_LOG_WARN << "Fail to send WINDOW_UPDATE";
                return H2FrameResult::connection_error(H2_INTERNAL_ERROR);
            }
        }
    }
    if (head.flags & H2_FLAGS_END_STREAM) {
        return on_end_stream();
    }
    // The stream is returned even while it goes on, so the caller sees the body progress.
    return H2FrameResult(this);
}

H2FrameResult H2StreamContext::on_reset_stream(H2Error error, const H2FrameHead& head) {
    m_parsed_length += head.payload_size + FRAME_HEAD_SIZE;
    H2Context* conn = m_conn;
    // Removing the stream from the table hands ownership of the context to this code.
    H2StreamContext* sctx = conn->remove_stream(m_stream_id);
    if (sctx == nullptr) {
        KEL_LOG_ERROR << "on_reset_stream fail to find stream_id=" << m_stream_id;
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    // A client gets the stream back with a status mapped from the error, so the waiting call
    // completes; a server has no one to hand it to.
    if (conn->is_client_side()) {
        sctx->header().set_status_code(static_cast<StatusCode>(h2_error_to_status_code(error)));
        return H2FrameResult(sctx);
    }
    // sctx is this stream's context, so no member may be touched after the delete.
    delete sctx;
    return H2FrameResult();
}

H2FrameResult H2StreamContext::on_end_stream() {
    H2StreamContext* sctx = m_conn->remove_stream(m_stream_id);
    // A stream already taken out of the table is not completed a second time.
    if (sctx == nullptr) {
        KEL_LOG_WARN << "on_end_stream fail to find stream_id=" << m_stream_id;
        return H2FrameResult();
    }
    assert(sctx == this && "sctx == this");
    // Ownership now passes to the receiver of the returned result.
    on_message_complete();
    return H2FrameResult(this);
}

bool H2StreamContext::consume_window_size(int64_t size) {
    // Early refusal when either window is short, without touching them.
    if (m_remote_window_left.load() < size || m_conn->m_remote_window_left.load() < size) {
        return false;
    }
    // Another sender may have taken from the connection window since the check, so the value
    // before the subtraction is checked again and the subtraction undone if it was too small.
    const int64_t conn_before = m_conn->m_remote_window_left.fetch_sub(size);
    if (conn_before < size) {
        m_conn->m_remote_window_left.fetch_add(size);
        return false;
    }
    const int64_t stream_before = m_remote_window_left.fetch_sub(size);
    if (stream_before < size) {
        KEL_LOG_FATAL << "Impossible, the http2 impl is buggy";
        // Both subtractions are undone so neither window loses bytes that were never sent.
        m_remote_window_left.fetch_add(size);
        m_conn->m_remote_window_left.fetch_add(size);
        return false;
    }
    return true;
}

}  // namespace http
}  // namespace kel
