/*
 * Sends HTTP/2 HEADERS, CONTINUATION and DATA frames while keeping within the peer's per-stream
 * and connection flow-control windows. send either hands a message's frames back whole when both
 * windows allow it, or writes what fits through the writer and queues the rest per stream;
 * on_window_update and on_initial_window later drain those queues. lay_out and commit_laid_out
 * split the same work into two steps: lay_out builds the frames into a string, leaving gaps for
 * body bytes, without taking the lock, and commit_laid_out spends window only if nothing has
 * changed since. One mutex guards the stream map and both windows, and every window spend goes
 * through take_window, which mirrors it into the H2Context.
 */
#include "rpc/codec/http/v2/h2_flow_sender.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/buffer/block_cache.h"
#include "core/log/log.h"
#include "http/v2/h2_context.h"
#include "http/v2/h2_frame.h"

namespace kel {
namespace rpc {

// A string the frames of one message are written into at `pos` (the
// string may be longer: room made beforehand, cut to `pos` at the end).
struct H2FlowSender::FrameString {
    // Target string; it grows only when a write runs past its end.
    std::string& bytes;
    // Offset of the next write, and so the length of what has been written so far.
    std::size_t pos = 0;
};

namespace {

using kel::http::FRAME_HEAD_SIZE;

// Buffers are simply appended to; only FrameString writes at an offset.
void put(kel::util::Buffer& out, const char* data, std::size_t len) { out.append(data, len); }
// Buffers only ever get written payloads.
std::size_t skip(kel::util::Buffer&, std::size_t) { return 0; }

template <typename FrameString>
std::size_t skip(FrameString& out, std::size_t len) {
    // Reserves len bytes at pos, growing the string when needed, and returns where they start so
    // the caller can fill them later.
    const std::size_t at = out.pos;
    if (out.bytes.size() < at + len) {
        out.bytes.resize(at + len);
    }
    out.pos += len;
    return at;
}
template <typename FrameString>
void put(FrameString& out, const char* data, std::size_t len) {
    if (len > 0) {
        std::memcpy(&out.bytes[skip(out, len)], data, len);
    }
}


// Writes the fixed-size frame head: payload length, type, flags and stream id.
template <typename Out>
void append_head(Out& out, uint32_t size, kel::http::H2FrameType type, uint8_t flags, int stream) {
    char head[FRAME_HEAD_SIZE];
    kel::http::serialize_frame_head(head, size, type, flags, static_cast<uint32_t>(stream));
    put(out, head, sizeof(head));
}

// Frames of `len` payload bytes cut at `max` bytes (at least one frame).
std::size_t frames_of(std::size_t len, std::size_t max) { return len == 0 ? 1 : (len + max - 1) / max; }

}  // namespace

// A stream WINDOW_UPDATE that grants the peer one byte; send returns it when the message's own
// frames have already gone through the writer.
kel::util::Buffer h2_stream_credit_frame(int stream_id) {
    kel::util::Buffer out;
    char frame[FRAME_HEAD_SIZE + 4];
    kel::http::serialize_frame_head(frame, 4, kel::http::H2_FRAME_WINDOW_UPDATE, 0, static_cast<uint32_t>(stream_id));
    kel::http::save_uint32(frame + FRAME_HEAD_SIZE, 1);
    out.append(frame, sizeof(frame));
    return out;
}

H2FlowSender::H2FlowSender(kel::http::H2Context* context, Writer writer)
    : m_context(context), m_writer(std::move(writer)) {}

uint32_t H2FlowSender::max_frame_size() const {
    // The context's receive side may be taking the peer's SETTINGS right now:
    // read the limit it publishes, not its settings record.
    const uint32_t size = m_context->remote_max_frame_size();
    // Limits below the protocol default are raised to it, so an advertised 0 still yields
    // DEFAULT_MAX_FRAME_SIZE.
    return size < kel::http::H2Settings::DEFAULT_MAX_FRAME_SIZE ? kel::http::H2Settings::DEFAULT_MAX_FRAME_SIZE
                                                                 : size;
}

// An existing stream keeps its current window; a new one starts from the latest initial window.
void H2FlowSender::open_stream(int stream_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_streams.find(stream_id);
    if (it == m_streams.end()) {
        m_streams[stream_id].window = m_initial_window;
    }
}

// Drops the stream together with anything queued on it, which is then never sent.
void H2FlowSender::close_stream(int stream_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streams.erase(stream_id);
}

bool H2FlowSender::has_stream(int stream_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streams.count(stream_id) != 0;
}

// Counts queued body bytes only, not queued trailers.
std::size_t H2FlowSender::waiting_bytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t total = 0;
    for (const auto& entry : m_streams) {
        for (const auto& w : entry.second.waiting) {
            total += w.body.readable_size();
        }
    }
    return total;
}

template <typename Out>
void H2FlowSender::append_data(Out& out, int stream_id, const char* data, std::size_t len, bool end_stream,
                               std::size_t max, std::vector<Piece>* pieces) {
    // A max of 0 means the peer's current frame limit.
    if (max == 0) {
        max = max_frame_size();
    }
    // An empty body writes a single empty DATA frame only when it must carry END_STREAM, and
    // otherwise nothing.
    if (len == 0) {
        if (end_stream) {
            append_head(out, 0, kel::http::H2_FRAME_DATA, kel::http::H2_FLAGS_END_STREAM, stream_id);
        }
        return;
    }
    while (len > 0) {
        const std::size_t n = std::min(len, max);
        len -= n;
        // END_STREAM goes on the last chunk only: 40000 bytes at max 16384 become frames of 16384,
        // 16384 and 7232, and only the third carries the flag.
        append_head(out, static_cast<uint32_t>(n), kel::http::H2_FRAME_DATA,
                    (len == 0 && end_stream) ? kel::http::H2_FLAGS_END_STREAM : 0, stream_id);
        if (data != nullptr) {
            put(out, data, n);
            data += n;
        } else if (pieces != nullptr) {
            pieces->push_back(Piece{skip(out, n), n});
        }
    }
}

template <typename Out>
void H2FlowSender::append_headers(Out& out, int stream_id, kel::util::Buffer& block, bool end_stream,
                                  std::size_t max) {
    if (max == 0) {
        max = max_frame_size();
    }
    bool first = true;
    // Runs at least once, so an empty block still yields one HEADERS frame; later pieces go out as
    // CONTINUATION, END_HEADERS marks the last, and END_STREAM only ever sits on the first.
    do {
        const std::size_t n = std::min(block.readable_size(), max);
        const bool last = n == block.readable_size();
        uint8_t flags = last ? kel::http::H2_FLAGS_END_HEADERS : 0;
        if (first && end_stream) {
            flags |= kel::http::H2_FLAGS_END_STREAM;
        }
        append_head(out, static_cast<uint32_t>(n),
                    first ? kel::http::H2_FRAME_HEADERS : kel::http::H2_FRAME_CONTINUATION, flags, stream_id);
        put(out, block.read_addr(), n);
        block.consume(n);
        first = false;
    } while (!block.empty());
}

template <typename Out>
void H2FlowSender::append_window_credit(Out& out) {
    // Takes the whole deferred connection credit and zeroes it in one atomic step, so two senders
    // cannot both send the same credit.
    const int64_t credit = m_context->deferred_window_update().exchange(0);
    if (credit > 0) {
        char frame[FRAME_HEAD_SIZE + 4];
        kel::http::serialize_frame_head(frame, 4, kel::http::H2_FRAME_WINDOW_UPDATE, 0, 0);
        kel::http::save_uint32(frame + FRAME_HEAD_SIZE, static_cast<uint32_t>(credit));
        put(out, frame, sizeof(frame));
    }
}

uint32_t H2FlowSender::lay_out(int stream_id, const kel::util::Buffer& headers, std::size_t body_len,
                               const kel::util::Buffer& trailers, bool end_stream, std::string& wire,
                               std::vector<Piece>& pieces) {
    // Returned to the caller so commit_laid_out can tell whether the peer's limit changed in
    // between.
    const uint32_t max = max_frame_size();
    const bool with_trailers = end_stream && !trailers.empty();
    // Room for every frame and a connection WINDOW_UPDATE, so the string
    // never grows; a kept block is not cleared first.
    const std::size_t room = headers.readable_size() + frames_of(headers.readable_size(), max) * FRAME_HEAD_SIZE +
                             body_len + frames_of(body_len, max) * FRAME_HEAD_SIZE + trailers.readable_size() +
                             frames_of(trailers.readable_size(), max) * FRAME_HEAD_SIZE + FRAME_HEAD_SIZE + 4;
    // With 100 header bytes, a 40000-byte body, no trailers and max 16384, room is 100 + 40000 + 4
    // plus six frame heads: one for headers, three for the body, one counted for empty trailers,
    // and one for the WINDOW_UPDATE.
    if (room >= kel::util::BlockCache::kMinBlock) {
        wire = kel::util::BlockCache::take(room);
    } else {
        wire.assign(room, '\0');
    }
    pieces.clear();
    FrameString out{wire};
    if (!headers.empty()) {
        kel::util::Buffer block;
        // Headers are copied into a scratch Buffer because append_headers consumes its block,
        // while lay_out receives them as const.
        block.append(headers);
        append_headers(out, stream_id, block, end_stream && body_len == 0 && !with_trailers, max);
    }
    append_data(out, stream_id, nullptr, body_len, end_stream && !with_trailers, max, &pieces);
    if (with_trailers) {
        kel::util::Buffer block;
        block.append(trailers);
        append_headers(out, stream_id, block, true, max);
    }
    // Cuts the string to what was written; the capacity left over still holds the WINDOW_UPDATE
    // that commit_laid_out may append.
    wire.resize(out.pos);
    return max;
}

// Fails without spending any window if the stream is gone, already has queued data, lacks the
// window in either place, or the peer's max frame size differs from the one laid out.
bool H2FlowSender::commit_laid_out(int stream_id, std::size_t body_len, uint32_t frame_size, bool end_stream,
                                   std::string& wire) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_streams.find(stream_id);
    if (it == m_streams.end()) {
        return false;
    }
    Stream& stream = it->second;
    const int64_t size = static_cast<int64_t>(body_len);
    if (!stream.waiting.empty() || size > stream.window || size > m_connection_window ||
        max_frame_size() != frame_size) {
        return false;
    }
    take_window(stream_id, stream, size);
    // Appends the deferred connection credit after the laid-out frames.
    FrameString out{wire, wire.size()};
    append_window_credit(out);
    if (end_stream) {
        m_streams.erase(it);
    }
    return true;
}

// The same test that commit_laid_out makes, without the frame-size check or any spending; the
// answer can change once the lock is released.
bool H2FlowSender::would_fit(int stream_id, std::size_t body_len) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_streams.find(stream_id);
    if (it == m_streams.end()) {
        return false;
    }
    const int64_t size = static_cast<int64_t>(body_len);
    return it->second.waiting.empty() && size <= it->second.window && size <= m_connection_window;
}

kel::util::Buffer H2FlowSender::send(int stream_id, kel::util::Buffer& headers, const char* body,
                                     std::size_t body_len, kel::util::Buffer& trailers, bool end_stream, Mode mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_streams.find(stream_id);
    if (it == m_streams.end()) {
        return kel::util::Buffer();
    }
    Stream& stream = it->second;
    const int64_t size = static_cast<int64_t>(body_len);
    const bool with_trailers = end_stream && !trailers.empty();
    // A message fits only when nothing is queued ahead on its stream, so a stream's frames never
    // overtake one another, and both windows cover the whole body.
    const bool fits = stream.waiting.empty() && size <= stream.window && size <= m_connection_window;

    kel::util::Buffer out;
    // Whole mode with enough window: every frame, including the deferred credit, goes back to the
    // caller and nothing passes through the writer.
    if (fits && mode == Mode::kReturnWhole) {
        take_window(stream_id, stream, size);
        if (!headers.empty()) {
            append_headers(out, stream_id, headers, end_stream && size == 0 && !with_trailers);
        }
        append_data(out, stream_id, body, body_len, end_stream && !with_trailers);
        if (with_trailers) {
            append_headers(out, stream_id, trailers, true);
        }
        append_window_credit(out);
        if (end_stream) {
            m_streams.erase(it);
        }
        return out;
    }

    // The codec writes; the caller gets a frame that closes or a harmless one.
    std::size_t sent = 0;
    if (!headers.empty()) {
        // Headers go out without END_STREAM here; the end is marked later by DATA, trailers or the
        // returned frame.
        append_headers(out, stream_id, headers, false);
    }
    if (stream.waiting.empty()) {
        // Sends as much as both windows allow: a 100000-byte body with a stream window of 65535
        // and a connection window of 30000 sends 30000 now and queues 70000.
        const int64_t n = std::max<int64_t>(0, std::min({size, stream.window, m_connection_window}));
        sent = static_cast<std::size_t>(n);
        take_window(stream_id, stream, n);
        append_data(out, stream_id, body, sent, false);
    }
    kel::util::Buffer result;
    const bool all_sent = stream.waiting.empty() && sent == body_len;
    // With everything sent, kWriteHoldEnd holds back the closing empty DATA frame for the caller;
    // a stream that stays open gets a credit frame instead.
    if (all_sent && mode == Mode::kWriteHoldEnd && !with_trailers) {
        if (end_stream) {
            append_data(result, stream_id, nullptr, 0, true);
            m_streams.erase(it);
        } else {
            result = h2_stream_credit_frame(stream_id);
        }
    } else if (all_sent && !end_stream) {
        result = h2_stream_credit_frame(stream_id);
    } else {
        // Queues the unsent rest, moving the trailers out of the caller's buffer, then drains once
        // so that any queued data on other streams that now fits is written as well.
        Waiting rest;
        rest.body.append(body + sent, body_len - sent);
        if (end_stream) {
            rest.trailers.swap(trailers);
        }
        rest.end_stream = end_stream;
        stream.waiting.push_back(std::move(rest));
        drain(out);
        result = h2_stream_credit_frame(stream_id);
    }
    append_window_credit(out);
    // When the writer reports failure, the caller gets an empty Buffer instead of result.
    if (!out.empty() && !m_writer(out.read_addr(), out.readable_size())) {
        return kel::util::Buffer();
    }
    return result;
}

// Non-positive amounts are ignored, so callers may pass a zero chunk.
void H2FlowSender::take_window(int stream_id, Stream& stream, int64_t n) {
    if (n <= 0) {
        return;
    }
    stream.window -= n;
    m_connection_window -= n;
    // The receive side checks the peer's WINDOW_UPDATE against the context's
    // views of the connection window and of the stream's: they must see what
    // was sent, or the peer's credits for it would add up past the largest
    // window and end the connection (for the connection after about 2 GiB;
    // for a stream whose initial window is the largest, at its first credit).
    m_context->remote_window_left().fetch_sub(n);
    m_context->spend_stream_window(stream_id, n);
}

// Walks every stream, writing queued bodies while both windows allow, and removes a stream once
// its ending message has gone out; callers hold m_mutex.
void H2FlowSender::drain(kel::util::Buffer& out) {
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        Stream& stream = it->second;
        bool ended = false;
        while (!stream.waiting.empty()) {
            Waiting& w = stream.waiting.front();
            const int64_t left = static_cast<int64_t>(w.body.readable_size());
            const int64_t n = std::max<int64_t>(0, std::min({left, stream.window, m_connection_window}));
            // Stops this stream once either window is used up; an empty body (left 0) still
            // passes, so its end flags and trailers are written.
            if (n == 0 && left > 0) {
                break;
            }
            const bool done = n == left;
            const bool with_trailers = w.end_stream && !w.trailers.empty();
            append_data(out, it->first, w.body.read_addr(), static_cast<std::size_t>(n),
                        done && w.end_stream && !with_trailers);
            w.body.consume(static_cast<std::size_t>(n));
            take_window(it->first, stream, n);
            // A partly sent body stays at the front, so later queued messages on the stream wait
            // behind it.
            if (!done) {
                break;
            }
            if (with_trailers) {
                append_headers(out, it->first, w.trailers, true);
            }
            ended = w.end_stream;
            stream.waiting.pop_front();
            // Nothing after an ending message is sent on the stream.
            if (ended) {
                break;
            }
        }
        if (ended) {
            it = m_streams.erase(it);
        } else {
            ++it;
        }
    }
}

void H2FlowSender::on_window_update(int stream_id, uint32_t increment) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (stream_id == 0) {
        // Connection credit can unblock any stream, which is why drain runs over all of them.
        m_connection_window += increment;
    } else {
        auto it = m_streams.find(stream_id);
        // Credit for an unknown or already closed stream is dropped.
        if (it == m_streams.end()) {
            return;
        }
        it->second.window += increment;
    }
    kel::util::Buffer out;
    drain(out);
    if (!out.empty() && !m_writer(out.read_addr(), out.readable_size())) {
        KEL_LOG_WARN << "http2 frames waiting for window could not be written, the connection is gone";
    }
}

void H2FlowSender::on_initial_window(int64_t window) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A new initial window shifts every open stream's window by the difference, which can turn a
    // window negative: lowering 65535 to 16384 takes 49151 off each stream.
    const int64_t delta = window - m_initial_window;
    if (delta == 0) {
        return;
    }
    m_initial_window = window;
    for (auto& entry : m_streams) {
        entry.second.window += delta;
    }
    kel::util::Buffer out;
    drain(out);
    // Failure here has no caller to report to, so it is only logged.
    if (!out.empty() && !m_writer(out.read_addr(), out.readable_size())) {
        KEL_LOG_WARN << "http2 frames waiting for window could not be written, the connection is gone";
    }
}

}  // namespace rpc
}  // namespace kel
