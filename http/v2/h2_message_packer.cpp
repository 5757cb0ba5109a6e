/*
 * Turns one outgoing HTTP/2 message into wire frames appended to a buffer: the HPACK header block
 * as HEADERS plus CONTINUATION frames, the body as DATA frames, the trailer block as a last
 * HEADERS frame, then any connection-level WINDOW_UPDATE left pending by the receive side.
 * END_STREAM goes on whichever frame ends the message, and cuts follow the peer's maximum frame
 * size.
 */
#include "http/v2/h2_message_packer.h"

#include "http/v2/h2_context.h"
#include "http/v2/h2_frame.h"

namespace kel {
namespace http {

namespace {

// Builds the 9-byte frame head on the stack and copies it into `out`.
void append_head(kel::util::Buffer* out, uint32_t size, H2FrameType type, uint8_t flags, int stream_id) {
    char head[FRAME_HEAD_SIZE];
    serialize_frame_head(head, size, type, flags, static_cast<uint32_t>(stream_id));
    out->append(head, sizeof(head));
}

}  // namespace

void pack_h2_message(kel::util::Buffer* out, kel::util::Buffer& headers, kel::util::Buffer& trailers,
                     const kel::util::Buffer& body, int stream_id, H2Context* ctx, bool end_stream,
                     bool with_headers) {
    if (with_headers) {
        // END_STREAM rides on HEADERS only when nothing follows; with a body or trailers it moves
        // to a later frame.
        const uint8_t end_stream_flag =
            (end_stream && body.empty() && trailers.empty()) ? H2_FLAGS_END_STREAM : 0;
        size_t max_frame = ctx->remote_max_frame_size();
        if (headers.size() <= max_frame) {
            append_head(out, static_cast<uint32_t>(headers.size()), H2_FRAME_HEADERS,
                        H2_FLAGS_END_HEADERS | end_stream_flag, stream_id);
            out->append(headers);
            headers.clear();
        } else {
            // E.g. max frame 16384 and a 20000-byte block: HEADERS of 16384 without END_HEADERS,
            // then one CONTINUATION of 3616 carrying END_HEADERS.
            append_head(out, static_cast<uint32_t>(max_frame), H2_FRAME_HEADERS, end_stream_flag, stream_id);
            out->append(headers.read_addr(), max_frame);
            headers.consume(max_frame);
            while (!headers.empty()) {
                // Read again per frame, as the peer's settings may change meanwhile.
                max_frame = ctx->remote_max_frame_size();
                const size_t size = headers.size() < max_frame ? headers.size() : max_frame;
                const uint8_t flags = size == headers.size() ? H2_FLAGS_END_HEADERS : 0;
                append_head(out, static_cast<uint32_t>(size), H2_FRAME_CONTINUATION, flags, stream_id);
                out->append(headers.read_addr(), size);
                headers.consume(size);
            }
        }
    }
    if (!body.empty()) {
        const char* p = body.read_addr();
        size_t left = body.size();
        while (left > 0) {
            const size_t max_frame = ctx->remote_max_frame_size();
            const size_t size = left < max_frame ? left : max_frame;
            const bool last = size == left;
            // A 40000-byte body at 16384 gives DATA of 16384, 16384 and 7232; only the last may
            // carry END_STREAM, and only without trailers.
            const uint8_t flags = (last && end_stream && trailers.empty()) ? H2_FLAGS_END_STREAM : 0;
            append_head(out, static_cast<uint32_t>(size), H2_FRAME_DATA, flags, stream_id);
            out->append(p, size);
            p += size;
            left -= size;
        }
    }
    if (!trailers.empty() && end_stream) {
        append_head(out, static_cast<uint32_t>(trailers.size()), H2_FRAME_HEADERS,
                    H2_FLAGS_END_STREAM | H2_FLAGS_END_HEADERS, stream_id);
        out->append(trailers);
    }
    // exchange(0) hands the pending increment to a single writer, so it goes out once.
    const int64_t update = ctx->deferred_window_update().exchange(0);
    if (update > 0) {
        append_head(out, 4, H2_FRAME_WINDOW_UPDATE, 0, 0);
        char inc[4];
        save_uint32(inc, static_cast<uint32_t>(update));
        out->append(inc, sizeof(inc));
    }
}

}  // namespace http
}  // namespace kel
