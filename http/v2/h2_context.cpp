/*
 * Handles the receiving side of an HTTP/2 connection, for either a client or a server. consume is
 * called repeatedly on an input buffer: it first hands out messages queued by an earlier GOAWAY,
 * then checks the server-side connection preface, then reads one frame head and dispatches the
 * payload through a static table of member handlers filled once. Handlers return an H2FrameResult,
 * and handle_frame turns a stream error into RST_STREAM and a connection error into GOAWAY.
 * Streams live in a vector of (id, context) pairs kept sorted by id under m_stream_mutex, and
 * credit for received DATA collects in an atomic counter that is returned in WINDOW_UPDATE frames.
 * Outgoing control frames go through write_ack, which prefers the context's own writer and falls
 * back to a process-wide writer for its role.
 */
#include "http/v2/h2_context.h"

#include <algorithm>
#include <cstring>

#include "core/log/log.h"

namespace kel {
namespace http {

namespace {

// Process-wide fallback writers, one per role, installed by set_owner_writer and read by write_ack
// when a context has no writer of its own.
std::atomic<H2OwnerWriter> s_client_writer{nullptr};
std::atomic<H2OwnerWriter> s_server_writer{nullptr};

// Reads four bytes as a big-endian integer into a buffer that starts zeroed.
inline uint32_t read_uint32(kel::util::BufferIterator& it) {
    uint8_t b[4] = {0, 0, 0, 0};
    it.copy_and_forward(b, 4);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

inline uint8_t read_uint8(kel::util::BufferIterator& it) {
    uint8_t b = 0;
    it.copy_and_forward(&b, 1);
    return b;
}

// Works in 64 bits to see whether a + b leaves the int32 range. Operands of opposite signs cannot
// overflow, so only same-sign sums are tested: 2147483000 + 1000 = 2147484000 > 2147483647 gives
// true.
bool add_overflows_int32(int64_t a, int64_t b) {
    const int64_t sum = a + b;
    if (a >= 0 && b >= 0) {
        return sum > 2147483647;
    }
    if (a < 0 && b < 0) {
        return sum < -2147483648LL;
    }
    return false;
}

}  // namespace

// Indexed by frame type and filled once through s_frame_handlers_init_once on the first consume,
// before handle_frame reads it.
H2Context::FrameHandler H2Context::s_frame_handlers[H2_FRAME_TYPE_MAX + 1];
std::once_flag H2Context::s_frame_handlers_init_once;

void H2Context::init_frame_handlers() {
    s_frame_handlers[H2_FRAME_DATA] = &H2Context::on_data;
    s_frame_handlers[H2_FRAME_HEADERS] = &H2Context::on_headers;
    s_frame_handlers[H2_FRAME_PRIORITY] = &H2Context::on_priority;
    s_frame_handlers[H2_FRAME_RST_STREAM] = &H2Context::on_reset_stream;
    s_frame_handlers[H2_FRAME_SETTINGS] = &H2Context::on_settings;
    s_frame_handlers[H2_FRAME_PUSH_PROMISE] = &H2Context::on_push_promise;
    s_frame_handlers[H2_FRAME_PING] = &H2Context::on_ping;
    s_frame_handlers[H2_FRAME_GOAWAY] = &H2Context::on_go_away;
    s_frame_handlers[H2_FRAME_WINDOW_UPDATE] = &H2Context::on_window_update;
    s_frame_handlers[H2_FRAME_CONTINUATION] = &H2Context::on_continuation;
}

// The store is atomic, so a writer can be installed while connections run; with a null writer,
// write_ack fails for contexts that have no writer of their own.
void H2Context::set_owner_writer(bool is_client, H2OwnerWriter writer) {
    (is_client ? s_client_writer : s_server_writer).store(writer);
}

// The remote connection window starts at MAX_WINDOW_SIZE and is lowered to the protocol default
// when the first SETTINGS arrives (see on_settings). A client's first stream id is 1, and -1
// stands for no peer stream or GOAWAY limit yet.
H2Context::H2Context(void* owner, bool is_client)
    : m_owner(owner),
      m_is_client(is_client),
      m_remote_window_left(H2Settings::MAX_WINDOW_SIZE),
      m_conn_state(kWaitingPreface),
      m_last_peer_stream_id(-1),
      m_next_stream_id(1),
      m_goaway_stream_id(-1),
      m_remote_settings_received(false),
      m_remote_max_frame_size(H2Settings::DEFAULT_MAX_FRAME_SIZE),
      m_deferred_window_update(0),
      m_header_block_stream(0),
      m_orphan_refused(false) {
    // Until SETTINGS arrives, the peer's stream window is taken to be the maximum too; on_settings
    // measures its change from this value.
    m_remote_settings.stream_window_size = H2Settings::MAX_WINDOW_SIZE;
    m_remote_settings.connection_window_size = 0;
    // Only a server advertises a concurrency limit by default; a client keeps the default of
    // H2Settings.
    if (!is_client) {
        m_sent_settings.max_concurrent_streams = kH2DefaultMaxConcurrentStreams;
    }
    m_streams.reserve(128);
}

void H2Context::set_max_concurrent_streams(uint32_t max) {
    m_sent_settings.max_concurrent_streams = max;
}

// Sizes above MAX_WINDOW_SIZE are rejected and nothing changes. m_local_settings takes up
// m_sent_settings only when the peer ACKs a SETTINGS frame.
bool H2Context::set_stream_window_size(uint32_t size) {
    if (size > H2Settings::MAX_WINDOW_SIZE) {
        return false;
    }
    m_sent_settings.stream_window_size = size;
    return true;
}

// The context owns each stream context still in m_streams and each queued GOAWAY message, and
// deletes them here.
H2Context::~H2Context() {
    for (auto& entry : m_streams) {
        delete entry.second;
    }
    for (auto* msg : m_pending_messages) {
        delete msg;
    }
}

// The HPACK table size comes from m_sent_settings, so the header table size must be set before
// init is called.
int H2Context::init() {
    if (m_hpacker.init(m_sent_settings.header_table_size) != 0) {
        KEL_LOG_ERROR << "Fail to init m_hpacker";
        return -1;
    }
    return 0;
}

// Returns 0 only when a writer accepted the bytes; an empty frame, a missing owner or no
// registered writer each give -1.
int H2Context::write_ack(const void* data, size_t len) {
    if (data == nullptr || len == 0) {
        KEL_LOG_WARN << "no data can send";
        return -1;
    }
    if (m_writer) {
        return m_writer(static_cast<const char*>(data), len) == 0 ? 0 : -1;
    }
    if (m_owner == nullptr) {
        return -1;
    }
    const H2OwnerWriter writer = (m_is_client ? s_client_writer : s_server_writer).load();
    if (writer == nullptr) {
        return -1;
    }
    return writer(m_owner, static_cast<const char*>(data), len) == 0 ? 0 : -1;
}

// Returns at most one message per call. A client has no preface to read and becomes ready at once.
// A server compares the bytes available with the preface prefix, returning NOT_H2 on a mismatch
// and MORE while the prefix is incomplete.
H2ConsumeResult H2Context::consume(kel::util::BufferIterator& it) {
    std::call_once(s_frame_handlers_init_once, &H2Context::init_frame_handlers);
    // Messages queued by on_go_away are handed out first, before any new bytes are read.
    if (!m_pending_messages.empty()) {
        H2StreamContext* msg = m_pending_messages.front();
        m_pending_messages.pop_front();
        return H2ConsumeResult(msg, H2_CONSUME_OK);
    }
    if (m_conn_state == kClosed) {
        return H2ConsumeResult(nullptr, H2_CONSUME_FAIL);
    }
    if (m_conn_state == kWaitingPreface) {
        if (m_is_client) {
            m_conn_state = kReady;
            return H2ConsumeResult(nullptr, H2_CONSUME_OK);
        }
        char preface[H2_CONNECTION_PREFACE_PREFIX_SIZE];
        const size_t n = it.copy_and_forward(preface, H2_CONNECTION_PREFACE_PREFIX_SIZE);
        // memcmp over only the n bytes read lets a short correct prefix go on to MORE, while a
        // wrong one fails at once.
        if (std::memcmp(preface, H2_CONNECTION_PREFACE_PREFIX, n) != 0) {
            return H2ConsumeResult(nullptr, H2_CONSUME_NOT_H2);
        }
        if (n < H2_CONNECTION_PREFACE_PREFIX_SIZE) {
            return H2ConsumeResult(nullptr, H2_CONSUME_MORE);
        }
        // The server sends its own SETTINGS right after the preface; their values apply locally
        // only after the peer's ACK.
        m_conn_state = kReady;
        char frame[H2_SETTINGS_FRAME_MAX_BYTE_SIZE];
        const size_t size = serialize_h2_settings_frame(m_sent_settings, frame);
        if (write_ack(frame, size) != 0) {
            KEL_LOG_WARN << "Fail to respond http2-client with settings";
            return H2ConsumeResult(nullptr, H2_CONSUME_FAIL);
        }
        return H2ConsumeResult(nullptr, H2_CONSUME_OK);
    }
    H2FrameHead head;
    H2ConsumeResult r = consume_frame_head(it, &head);
    if (r.code != H2_CONSUME_OK) {
        return r;
    }
    // Types above H2_FRAME_TYPE_MAX have no slot in the handler table and are rejected before it
    // is indexed.
    if (head.type > H2_FRAME_TYPE_MAX) {
        KEL_LOG_ERROR << "Invalid frame type=" << static_cast<int>(head.type);
        return H2ConsumeResult(nullptr, H2_CONSUME_FAIL);
    }
    return handle_frame(it, head);
}

// Keeps a header block from being interleaved with other frames: between a HEADERS frame without
// END_HEADERS and its last CONTINUATION, only CONTINUATION on that stream is accepted. The type's
// handler then runs, and its result decides the outcome. With no error, the handler's message is
// passed up; a stream error (non-zero stream_id) sends RST_STREAM and drops the stream; anything
// else sends GOAWAY.
H2ConsumeResult H2Context::handle_frame(kel::util::BufferIterator& it, const H2FrameHead& head) {
    // The handler reads from a cursor bounded to the payload; the outer
    // cursor passes the whole frame whatever the handler read.
    kel::util::BufferIterator payload(it, head.payload_size);
    it.forward(head.payload_size);

    H2FrameResult res;
    if (m_header_block_stream != 0 &&
        (head.type != H2_FRAME_CONTINUATION || head.stream_id != m_header_block_stream)) {
        KEL_LOG_ERROR << "frame type=" << static_cast<int>(head.type) << " stream_id=" << head.stream_id
                      << " inside the header block of stream_id=" << m_header_block_stream;
        res = H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    } else if (head.type == H2_FRAME_CONTINUATION && m_header_block_stream == 0) {
        KEL_LOG_ERROR << "on_continuation without an open header block, stream_id=" << head.stream_id;
        res = H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    } else {
        res = (this->*s_frame_handlers[head.type])(payload, head);
        // A stream error (a refused stream) still ends or continues the
        // header block as the frame says.
        if ((head.type == H2_FRAME_HEADERS || head.type == H2_FRAME_CONTINUATION) &&
            (res.error == H2_NO_ERROR || res.stream_id != 0)) {
            // HEADERS on stream 5 without END_HEADERS sets 5 here, so only CONTINUATION on stream
            // 5 is accepted until one carries END_HEADERS and sets 0.
            m_header_block_stream = (head.flags & H2_FLAGS_END_HEADERS) ? 0 : head.stream_id;
        }
    }
    if (res.error == H2_NO_ERROR) {
        return H2ConsumeResult(res.msg, H2_CONSUME_OK);
    }
    // Stream error: the RST_STREAM payload is the 4-byte error code, and the stream is then
    // removed.
    if (res.stream_id != 0) {
        char frame[FRAME_HEAD_SIZE + 4];
        serialize_frame_head(frame, 4, H2_FRAME_RST_STREAM, 0, static_cast<uint32_t>(res.stream_id));
        save_uint32(frame + FRAME_HEAD_SIZE, static_cast<uint32_t>(res.error));
        if (write_ack(frame, sizeof(frame)) != 0) {
            KEL_LOG_WARN << "Fail to send RST_STREAM";
            return H2ConsumeResult(nullptr, H2_CONSUME_FAIL);
        }
        H2StreamContext* sctx = remove_stream(res.stream_id);
        if (sctx != nullptr) {
            // A client hands the dropped stream back as a completed response whose status code
            // comes from the H2 error, so the waiting request sees the failure; a server just
            // frees it.
            if (m_is_client) {
                sctx->header().set_status_code(static_cast<StatusCode>(h2_error_to_status_code(res.error)));
                return H2ConsumeResult(sctx, H2_CONSUME_OK);
            }
            delete sctx;
        }
        return H2ConsumeResult(nullptr, H2_CONSUME_OK);
    }
    // A connection error ends the connection: parse nothing more, so the
    // caller sees the failure and closes.
    go_away(res.error);
    return H2ConsumeResult(nullptr, H2_CONSUME_FAIL);
}

// Only the first call sends GOAWAY and marks the connection closed. The frame carries the highest
// stream id the peer opened so far and the error code.
void H2Context::go_away(H2Error error) {
    if (m_conn_state == kClosed) {
        return;
    }
    m_conn_state = kClosed;
    char frame[FRAME_HEAD_SIZE + 8];
    serialize_frame_head(frame, 8, H2_FRAME_GOAWAY, 0, 0);
    save_uint32(frame + FRAME_HEAD_SIZE, static_cast<uint32_t>(m_last_peer_stream_id));
    save_uint32(frame + FRAME_HEAD_SIZE + 4, static_cast<uint32_t>(error));
    if (write_ack(frame, sizeof(frame)) != 0) {
        KEL_LOG_WARN << "Fail to send GOAWAY";
    }
}

// The 3 length bytes are read first and checked against the locally acknowledged max_frame_size. A
// stream id with its reserved top bit set fails the frame.
H2ConsumeResult H2Context::consume_frame_head(kel::util::BufferIterator& it, H2FrameHead* head) {
    if (it.bytes_left() < 3) {
        return H2ConsumeResult(nullptr, H2_CONSUME_MORE);
    }
    uint8_t len[3];
    it.copy_and_forward(len, 3);
    const uint32_t length = (static_cast<uint32_t>(len[0]) << 16) | (static_cast<uint32_t>(len[1]) << 8) | len[2];
    if (length > m_local_settings.max_frame_size) {
        KEL_LOG_ERROR << "Too large frame length=" << length << " max=" << m_local_settings.max_frame_size;
        return H2ConsumeResult(nullptr, H2_CONSUME_FAIL);
    }
    // Returns MORE until the whole frame is buffered, so handlers never see a partial payload; a
    // length of 16 needs 6 + 16 = 22 bytes after the length field.
    if (it.bytes_left() < static_cast<size_t>(length) + 6) {
        return H2ConsumeResult(nullptr, H2_CONSUME_MORE);
    }
    const uint8_t type = read_uint8(it);
    const uint8_t flags = read_uint8(it);
    const uint32_t stream_word = read_uint32(it);
    if (stream_word & 0x80000000u) {
        KEL_LOG_ERROR << "Invalid stream_id=" << stream_word;
        return H2ConsumeResult(nullptr, H2_CONSUME_FAIL);
    }
    head->payload_size = length;
    head->type = static_cast<H2FrameType>(type);
    head->flags = flags;
    head->stream_id = static_cast<int>(stream_word);
    return H2ConsumeResult(nullptr, H2_CONSUME_OK);
}

// A padded frame carries a pad-length byte first: for payload_size 10 and pad_length 3, the data
// fragment is 10 - 1 - 3 = 6 bytes. A pad length that does not fit in the rest of the payload is a
// connection error.
H2FrameResult H2Context::on_data(kel::util::BufferIterator& it, const H2FrameHead& head) {
    uint32_t frag_size = head.payload_size;
    uint8_t pad_length = 0;
    if (head.flags & H2_FLAGS_PADDED) {
        if (head.payload_size == 0) {
            KEL_LOG_ERROR << "on_data invalid payload_size=" << head.payload_size;
            return H2FrameResult::connection_error(H2_FRAME_SIZE_ERROR);
        }
        pad_length = read_uint8(it);
        if (pad_length > head.payload_size - 1) {
            KEL_LOG_ERROR << "on_data invalid payload_size=" << head.payload_size;
            return H2FrameResult::connection_error(H2_FRAME_SIZE_ERROR);
        }
        frag_size = head.payload_size - 1 - pad_length;
    }
    // The whole payload (padding included) counts against the connection
    // window, whatever stream it belongs to. The connection's credit is
    // returned on its own count: a peer spreading its window over many
    // streams, none of which reaches half a stream window, must still get
    // its connection window back.
    m_deferred_window_update.fetch_add(head.payload_size);
    H2FrameResult res;
    H2StreamContext* sctx = find_stream(head.stream_id);
    if (sctx != nullptr) {
        res = sctx->on_data(it, head, frag_size, pad_length);
    } else {
        KEL_LOG_ERROR << "on_data fail to find stream_id=" << head.stream_id;
        // DATA for an unknown or already removed stream resets that stream, but its bytes were
        // still counted for the connection window above.
        res = H2FrameResult::stream_error(H2_STREAM_CLOSED_ERROR, head.stream_id);
    }
    // A failed write is logged; the connection's writer reports its loss.
    flush_window_update();
    return res;
}

// Sends one connection-level WINDOW_UPDATE once the pending credit reaches half the local stream
// window; with a 65535-byte window, credit goes back in batches of at least 32767 bytes.
// exchange(0) takes the whole count in one step, and a caller that lost the race sees 0 and sends
// nothing.
bool H2Context::flush_window_update() {
    if (m_deferred_window_update.load() < static_cast<int64_t>(m_local_settings.stream_window_size / 2)) {
        return true;
    }
    const int64_t taken = m_deferred_window_update.exchange(0);
    if (taken <= 0) {
        return true;
    }
    char frame[FRAME_HEAD_SIZE + 4];
    serialize_frame_head(frame, 4, H2_FRAME_WINDOW_UPDATE, 0, 0);
    save_uint32(frame + FRAME_HEAD_SIZE, static_cast<uint32_t>(taken));
    if (write_ack(frame, sizeof(frame)) != 0) {
        KEL_LOG_WARN << "Fail to send WINDOW_UPDATE";
        return false;
    }
    return true;
}

// Strips the padding and the 5-byte priority block to get the length of the header fragment, then
// routes it. A client, or a server seeing an id it has already passed, goes to the existing
// stream; on a server, a new higher odd id opens a stream, subject to max_concurrent_streams.
H2FrameResult H2Context::on_headers(kel::util::BufferIterator& it, const H2FrameHead& head) {
    if (head.stream_id == 0) {
        KEL_LOG_ERROR << "on_headers invalid stream_id=" << head.stream_id;
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    uint32_t frag_size = head.payload_size;
    uint8_t pad_length = 0;
    if (head.flags & H2_FLAGS_PADDED) {
        if (frag_size < 1) {
            KEL_LOG_ERROR << "on_headers invalid payload_size=" << head.payload_size;
            return H2FrameResult::connection_error(H2_FRAME_SIZE_ERROR);
        }
        pad_length = read_uint8(it);
        --frag_size;
    }
    if (head.flags & H2_FLAGS_PRIORITY) {
        if (frag_size < 5) {
            KEL_LOG_ERROR << "on_headers invalid payload_size=" << head.payload_size;
            return H2FrameResult::connection_error(H2_FRAME_SIZE_ERROR);
        }
        it.forward(5);
        frag_size -= 5;
    }
    // Checked after the priority bytes are taken off: payload 10 with PADDED and PRIORITY leaves
    // 10 - 1 - 5 = 4, so a pad_length above 4 fails.
    if (frag_size < pad_length) {
        KEL_LOG_ERROR << "on_headers invalid payload_size=" << head.payload_size;
        return H2FrameResult::connection_error(H2_FRAME_SIZE_ERROR);
    }
    frag_size -= pad_length;
    // On a server, an id not above the last one the peer opened must name a live stream. On a
    // client, the block of an unknown id is still decoded, so the HPACK state stays in step.
    if (m_is_client || head.stream_id <= m_last_peer_stream_id) {
        H2StreamContext* sctx = find_stream(head.stream_id);
        if (sctx != nullptr) {
            return sctx->on_headers(it, head, frag_size, pad_length);
        }
        if (m_is_client) {
            KEL_LOG_WARN << "on_headers fail to find stream_id=" << head.stream_id;
            return on_orphan_headers(it, head, frag_size, pad_length);
        }
        KEL_LOG_ERROR << "on_headers fail to find stream_id=" << head.stream_id;
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    if ((head.stream_id & 1) == 0) {
        KEL_LOG_ERROR << "stream_id=" << head.stream_id << " created by client is not odd";
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    // Recorded before the concurrency check, so a refused id still counts as used and is the one
    // reported in GOAWAY.
    m_last_peer_stream_id = head.stream_id;
    if (stream_count() >= m_sent_settings.max_concurrent_streams) {
        return refuse_stream(it, head, frag_size, pad_length);
    }
    auto* sctx = new H2StreamContext(false);
    sctx->init(this, head.stream_id);
    // try_insert_stream returns -1 when the id already holds a live context and 1 when the id lies
    // above a GOAWAY limit.
    const int rc = try_insert_stream(head.stream_id, sctx);
    if (rc < 0) {
        delete sctx;
        KEL_LOG_ERROR << "on_headers fail to insert existing stream_id=" << head.stream_id;
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    if (rc > 0) {
        delete sctx;
        return H2FrameResult::connection_error(H2_REFUSED_STREAM);
    }
    return sctx->on_headers(it, head, frag_size, pad_length);
}

// The refused block is still decoded for the HPACK table, on a copy of the head with END_STREAM
// cleared. When the block ends in this frame, RST_STREAM(REFUSED_STREAM) is requested at once.
// Otherwise m_orphan_refused makes on_continuation request it when the block ends.
H2FrameResult H2Context::refuse_stream(kel::util::BufferIterator& it, const H2FrameHead& head, uint32_t frag_size,
                                       uint8_t pad_length) {
    if (!m_refusal_logged) {
        m_refusal_logged = true;
        KEL_LOG_WARN << "stream_id=" << head.stream_id << " refused: max_concurrent_streams="
                     << m_sent_settings.max_concurrent_streams << " reached (logged once per connection)";
    }
    // The block is decoded for the HPACK table only; the stream never opens.
    H2FrameHead block_head = head;
    block_head.flags = static_cast<uint8_t>(block_head.flags & ~H2_FLAGS_END_STREAM);
    H2FrameResult res = on_orphan_headers(it, block_head, frag_size, pad_length);
    if (res.error != H2_NO_ERROR) {
        return res;
    }
    if (head.flags & H2_FLAGS_END_HEADERS) {
        return H2FrameResult::stream_error(H2_REFUSED_STREAM, head.stream_id);
    }
    m_orphan_refused = true;
    return H2FrameResult();
}

// Decodes a header block for a stream that will not be kept, in the single m_orphan_stream
// context. The context outlives this frame only while END_HEADERS is unset. Starting a new orphan
// block clears any earlier refusal mark.
H2FrameResult H2Context::on_orphan_headers(kel::util::BufferIterator& it, const H2FrameHead& head,
                                           uint32_t frag_size, uint8_t pad_length) {
    m_orphan_refused = false;
    m_orphan_stream.reset(new H2StreamContext(false));
    m_orphan_stream->init(this, head.stream_id);
    H2FrameResult res = m_orphan_stream->on_headers(it, head, frag_size, pad_length);
    if (res.error != H2_NO_ERROR) {
        m_orphan_stream.reset();
        return res;
    }
    if (head.flags & H2_FLAGS_END_HEADERS) {
        m_orphan_stream.reset();
    }
    return H2FrameResult();
}

H2FrameResult H2Context::on_priority(kel::util::BufferIterator&, const H2FrameHead& head) {
    // Priorities are advisory: a well-formed PRIORITY frame is read and ignored.
    if (head.stream_id == 0) {
        KEL_LOG_ERROR << "on_priority invalid stream_id=" << head.stream_id;
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    // A wrong size resets only that stream, not the connection.
    if (head.payload_size != 5) {
        KEL_LOG_ERROR << "on_priority invalid payload_size=" << head.payload_size;
        return H2FrameResult::stream_error(H2_FRAME_SIZE_ERROR, head.stream_id);
    }
    return H2FrameResult();
}

H2FrameResult H2Context::on_reset_stream(kel::util::BufferIterator& it, const H2FrameHead& head) {
    if (head.payload_size != 4) {
        KEL_LOG_ERROR << "on_reset_stream invalid payload_size=" << head.payload_size;
        return H2FrameResult::connection_error(H2_FRAME_SIZE_ERROR);
    }
    // Unknown codes are legal and read as INTERNAL_ERROR.
    const uint32_t code = read_uint32(it);
    const H2Error error = code <= H2_HTTP_1_1_REQUIRED ? static_cast<H2Error>(code) : H2_INTERNAL_ERROR;
    // A RST_STREAM for an unknown or already removed stream is only logged.
    H2StreamContext* sctx = find_stream(head.stream_id);
    if (sctx != nullptr) {
        return sctx->on_reset_stream(error, head);
    }
    KEL_LOG_WARN << "on_reset_stream fail to find stream_id=" << head.stream_id;
    return H2FrameResult();
}

// An ACK makes the settings this side sent take effect locally, including the frame size limit and
// the window used for WINDOW_UPDATE batching. A non-ACK frame is parsed into m_remote_settings and
// the peer's max frame size is published. Each open stream's send window is then shifted by the
// change in the peer's initial stream window, and an ACK is sent.
H2FrameResult H2Context::on_settings(kel::util::BufferIterator& it, const H2FrameHead& head) {
    if (head.stream_id != 0) {
        KEL_LOG_ERROR << "on_settings invalid stream_id=" << head.stream_id;
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    if (head.flags & H2_FLAGS_ACK) {
        if (head.payload_size != 0) {
            KEL_LOG_ERROR << "on_settings non-zero payload_size=" << head.payload_size << " for settings-ACK";
            return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
        }
        m_local_settings = m_sent_settings;
        return H2FrameResult();
    }
    // Taken before parsing, because window_diff is the new initial window minus this one.
    const int64_t old_stream_window = m_remote_settings.stream_window_size;
    if (!m_remote_settings_received) {
        // Settings the peer leaves out keep the protocol's defaults, not ours.
        H2Settings tmp;
        tmp.stream_window_size = H2Settings::DEFAULT_INITIAL_WINDOW_SIZE;
        if (!parse_h2_settings(&tmp, it, head.payload_size)) {
            KEL_LOG_ERROR << "on_settings fail to parse from SETTINGS";
            return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
        }
        m_remote_settings = tmp;
        // The connection window started at MAX_WINDOW_SIZE. Subtracting the gap brings it to the
        // protocol default while keeping any WINDOW_UPDATE credit already added.
        m_remote_window_left.fetch_sub(H2Settings::MAX_WINDOW_SIZE - H2Settings::DEFAULT_INITIAL_WINDOW_SIZE);
        m_remote_settings_received = true;
    } else if (!parse_h2_settings(&m_remote_settings, it, head.payload_size)) {
        // The entries before the bad one stay applied; the published copy follows them.
        m_remote_max_frame_size.store(m_remote_settings.max_frame_size, std::memory_order_relaxed);
        KEL_LOG_ERROR << "on_settings fail to parse from SETTINGS";
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    // Published before the ACK below is written.
    m_remote_max_frame_size.store(m_remote_settings.max_frame_size, std::memory_order_relaxed);
    // If the stream window was 65535 and the peer now sends 131070, each open stream gains 65535
    // bytes; a smaller value subtracts, possibly taking windows below zero.
    const int64_t window_diff = static_cast<int64_t>(m_remote_settings.stream_window_size) - old_stream_window;
    if (window_diff != 0) {
        std::unique_lock<std::mutex> guard(m_stream_mutex);
        for (auto& entry : m_streams) {
            const int64_t window = entry.second->m_remote_window_left.fetch_add(window_diff);
            // window is the value before fetch_add, so this test recomputes the sum that was just
            // stored.
            if (add_overflows_int32(window, window_diff)) {
                guard.unlock();
                KEL_LOG_ERROR << "on_settings stream_window_size overflows the window of stream_id="
                              << entry.first;
                return H2FrameResult::connection_error(H2_FLOW_CONTROL_ERROR);
            }
        }
    }
    char ack[FRAME_HEAD_SIZE];
    serialize_frame_head(ack, 0, H2_FRAME_SETTINGS, H2_FLAGS_ACK, 0);
    if (write_ack(ack, sizeof(ack)) != 0) {
        KEL_LOG_WARN << "on_settings fail to respond settings with ack";
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    return H2FrameResult();
}

// Server push is not accepted on either side; any PUSH_PROMISE ends the connection.
H2FrameResult H2Context::on_push_promise(kel::util::BufferIterator&, const H2FrameHead&) {
    KEL_LOG_ERROR << "on_push_promise not support PUSH_PROMISE frame yet";
    return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
}

H2FrameResult H2Context::on_ping(kel::util::BufferIterator& it, const H2FrameHead& head) {
    if (head.payload_size != 8) {
        KEL_LOG_ERROR << "on_ping invalid payload_size=" << head.payload_size;
        return H2FrameResult::connection_error(H2_FRAME_SIZE_ERROR);
    }
    if (head.stream_id != 0) {
        KEL_LOG_ERROR << "on_ping invalid stream_id=" << head.stream_id;
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    // An incoming ACK needs no reply; otherwise the same 8 payload bytes are echoed back with the
    // ACK flag.
    if (head.flags & H2_FLAGS_ACK) {
        return H2FrameResult();
    }
    char frame[FRAME_HEAD_SIZE + 8];
    serialize_frame_head(frame, 8, H2_FRAME_PING, H2_FLAGS_ACK, 0);
    it.copy_and_forward(frame + FRAME_HEAD_SIZE, 8);
    if (write_ack(frame, sizeof(frame)) != 0) {
        KEL_LOG_WARN << "on_ping fail to send ack of PING";
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    return H2FrameResult();
}

// On a server the frame is only validated. On a client, streams with ids above the peer's last
// stream id were not processed by the peer, so they are removed and completed with 503 and their
// requests see a failure.
H2FrameResult H2Context::on_go_away(kel::util::BufferIterator& it, const H2FrameHead& head) {
    if (head.payload_size < 8) {
        KEL_LOG_ERROR << "on_go_away invalid payload_size=" << head.payload_size;
        return H2FrameResult::connection_error(H2_FRAME_SIZE_ERROR);
    }
    if (head.stream_id != 0) {
        KEL_LOG_ERROR << "on_go_away invalid stream_id=" << head.stream_id;
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    if (head.flags != 0) {
        KEL_LOG_ERROR << "on_go_away invalid flags=" << static_cast<int>(head.flags);
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    // The reserved top bit is masked off, and any debug data after the 8 fixed bytes is skipped.
    const int last_stream_id = static_cast<int>(read_uint32(it) & 0x7FFFFFFFu);
    read_uint32(it);  // error code
    it.forward(head.payload_size - 8);
    if (!m_is_client) {
        return H2FrameResult();
    }
    std::vector<H2StreamContext*> removed;
    remove_go_away_streams(last_stream_id, &removed);
    if (removed.empty()) {
        return H2FrameResult();
    }
    // Every removed stream is completed with 503: the first now, the rest by
    // the next calls of consume.
    for (auto* sctx : removed) {
        sctx->header().set_status_code(HTTP_STATUS_SERVICE_UNAVAILABLE);
        sctx->on_message_complete();
    }
    for (size_t i = 1; i < removed.size(); ++i) {
        m_pending_messages.push_back(removed[i]);
    }
    // The first removed stream is returned now; later consume calls hand out the rest before
    // reading further input.
    return H2FrameResult(removed.front());
}

// The increment goes to the connection window (stream 0) or to one stream's send window, and a
// total above MAX_WINDOW_SIZE is a flow-control error. Updates for unknown streams are ignored;
// only a client logs them.
H2FrameResult H2Context::on_window_update(kel::util::BufferIterator& it, const H2FrameHead& head) {
    if (head.payload_size != 4) {
        KEL_LOG_ERROR << "on_window_update invalid payload_size=" << head.payload_size;
        return H2FrameResult::connection_error(H2_FRAME_SIZE_ERROR);
    }
    const uint32_t increment = read_uint32(it);
    if (increment == 0 || (increment & 0x80000000u)) {
        KEL_LOG_ERROR << "on_window_update invalid window_size_increment=" << increment;
        return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
    }
    if (head.stream_id == 0) {
        // fetch_add returns the old value, so adding the increment again gives the new total.
        const int64_t after = m_remote_window_left.fetch_add(increment) + increment;
        if (after > H2Settings::MAX_WINDOW_SIZE) {
            KEL_LOG_ERROR << "on_window_update invalid connection-level window_size_increment=" << increment;
            return H2FrameResult::connection_error(H2_FLOW_CONTROL_ERROR);
        }
        return H2FrameResult();
    }
    H2StreamContext* sctx = find_stream(head.stream_id);
    if (sctx == nullptr) {
        if (m_is_client) {
            KEL_LOG_WARN << "on_window_update fail to find stream_id=" << head.stream_id;
        }
        return H2FrameResult();
    }
    const int64_t after = sctx->m_remote_window_left.fetch_add(increment) + increment;
    if (after > H2Settings::MAX_WINDOW_SIZE) {
        KEL_LOG_ERROR << "on_window_update invalid stream-level window_size_increment=" << increment
                      << " to remote_window_left=" << after;
        return H2FrameResult::connection_error(H2_FLOW_CONTROL_ERROR);
    }
    return H2FrameResult();
}

// Routes CONTINUATION to a live stream, or else to the orphan context when it is decoding that
// stream's block. The orphan is dropped when the block ends or fails. If its stream was refused,
// RST_STREAM(REFUSED_STREAM) is requested only at the end of the block.
H2FrameResult H2Context::on_continuation(kel::util::BufferIterator& it, const H2FrameHead& head) {
    H2StreamContext* sctx = find_stream(head.stream_id);
    if (sctx != nullptr) {
        return sctx->on_continuation(it, head);
    }
    if (m_orphan_stream && m_orphan_stream->stream_id() == head.stream_id) {
        H2FrameResult res = m_orphan_stream->on_continuation(it, head);
        // Read before the reset below clears the flag.
        const bool refused = m_orphan_refused;
        if (res.error != H2_NO_ERROR || (head.flags & H2_FLAGS_END_HEADERS)) {
            m_orphan_stream.reset();
            m_orphan_refused = false;
        }
        if (res.error != H2_NO_ERROR) {
            return res;
        }
        if (refused && (head.flags & H2_FLAGS_END_HEADERS)) {
            return H2FrameResult::stream_error(H2_REFUSED_STREAM, head.stream_id);
        }
        return H2FrameResult();
    }
    if (m_is_client) {
        KEL_LOG_WARN << "on_continuation fail to find stream_id=" << head.stream_id;
        return H2FrameResult();
    }
    KEL_LOG_ERROR << "on_continuation fail to find stream_id=" << head.stream_id;
    return H2FrameResult::connection_error(H2_PROTOCOL_ERROR);
}

// m_streams stays sorted by id because try_insert_stream inserts at the lower_bound position, and
// this binary search depends on that order.
H2StreamContext* H2Context::find_stream(int stream_id) {
    std::lock_guard<std::mutex> guard(m_stream_mutex);
    auto it = std::lower_bound(m_streams.begin(), m_streams.end(), stream_id,
                               [](const std::pair<int, H2StreamContext*>& e, int id) { return e.first < id; });
    if (it != m_streams.end() && it->first == stream_id) {
        return it->second;
    }
    return nullptr;
}

// Returns 1 without inserting when a GOAWAY limit lies below this id, -1 when the id already holds
// a live context, and 0 otherwise. An existing entry whose context is null is filled in place.
int H2Context::try_insert_stream(int stream_id, H2StreamContext* ctx) {
    std::lock_guard<std::mutex> guard(m_stream_mutex);
    if (m_goaway_stream_id >= 0 && m_goaway_stream_id < stream_id) {
        return 1;
    }
    auto it = std::lower_bound(m_streams.begin(), m_streams.end(), stream_id,
                               [](const std::pair<int, H2StreamContext*>& e, int id) { return e.first < id; });
    if (it != m_streams.end() && it->first == stream_id) {
        if (it->second != nullptr) {
            return -1;
        }
        it->second = ctx;
        return 0;
    }
    m_streams.insert(it, std::make_pair(stream_id, ctx));
    return 0;
}

// The returned context passes to the caller; the result is null when the id is absent.
H2StreamContext* H2Context::remove_stream(int stream_id) {
    H2StreamContext* sctx = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_stream_mutex);
        auto it = std::lower_bound(
            m_streams.begin(), m_streams.end(), stream_id,
            [](const std::pair<int, H2StreamContext*>& e, int id) { return e.first < id; });
        if (it == m_streams.end() || it->first != stream_id) {
            return nullptr;
        }
        sctx = it->second;
        m_streams.erase(it);
    }
    // The stream's received bytes were counted for the connection as they
    // came; what the stream itself had not returned dies with it.
    return sctx;
}

// Charges sent bytes to the stream's send window while holding the lock that guards the vector;
// unknown ids and null entries are ignored.
void H2Context::spend_stream_window(int stream_id, int64_t size) {
    std::lock_guard<std::mutex> guard(m_stream_mutex);
    auto it = std::lower_bound(m_streams.begin(), m_streams.end(), stream_id,
                               [](const std::pair<int, H2StreamContext*>& e, int id) { return e.first < id; });
    if (it != m_streams.end() && it->first == stream_id && it->second != nullptr) {
        it->second->m_remote_window_left.fetch_sub(size);
    }
}

// A goaway_stream_id of 0 takes every stream and makes try_insert_stream refuse all later ids.
// Otherwise only ids above the limit are removed: limit 5 with streams 1, 3, 5, 7, 9 removes 7 and
// 9. Null entries are dropped without being reported.
void H2Context::remove_go_away_streams(int goaway_stream_id, std::vector<H2StreamContext*>* out) {
    out->clear();
    if (goaway_stream_id == 0) {
        std::vector<std::pair<int, H2StreamContext*>> old;
        {
            std::lock_guard<std::mutex> guard(m_stream_mutex);
            m_goaway_stream_id = 0;
            old.reserve(128);
            // The vector is swapped out under the lock, and the old one is walked after the lock
            // is released.
            m_streams.swap(old);
        }
        for (auto& entry : old) {
            if (entry.second != nullptr) {
                out->push_back(entry.second);
            }
        }
        return;
    }
    std::lock_guard<std::mutex> guard(m_stream_mutex);
    m_goaway_stream_id = goaway_stream_id;
    auto it = std::upper_bound(m_streams.begin(), m_streams.end(), goaway_stream_id,
                               [](int id, const std::pair<int, H2StreamContext*>& e) { return id < e.first; });
    for (auto p = it; p != m_streams.end(); ++p) {
        if (p->second != nullptr) {
            out->push_back(p->second);
        }
    }
    m_streams.erase(it, m_streams.end());
}

// Counts every entry in the vector, including any whose context is null.
size_t H2Context::stream_count() {
    std::lock_guard<std::mutex> guard(m_stream_mutex);
    return m_streams.size();
}

// Adds credit to the pending connection WINDOW_UPDATE and sends it once the half-window threshold
// is met; sizes of zero or less are ignored.
void H2Context::defer_window_update(int64_t size) {
    if (size <= 0) {
        return;
    }
    m_deferred_window_update.fetch_add(size);
    flush_window_update();
}

// Only queues the id, under its own mutex; clear_abandoned_streams_impl removes and frees the
// stream later.
void H2Context::add_abandoned_stream(uint32_t stream_id) {
    std::lock_guard<std::mutex> guard(m_abandoned_mutex);
    m_abandoned_streams.push_back(stream_id);
}

// Pops one id at a time under m_abandoned_mutex and removes its stream outside that lock, so ids
// added meanwhile are handled before the method returns. For an id no longer present,
// remove_stream gives null and the delete does nothing.
void H2Context::clear_abandoned_streams_impl() {
    for (;;) {
        uint32_t stream_id = 0;
        {
            std::lock_guard<std::mutex> guard(m_abandoned_mutex);
            if (m_abandoned_streams.empty()) {
                return;
            }
            stream_id = m_abandoned_streams.back();
            m_abandoned_streams.pop_back();
        }
        delete remove_stream(static_cast<int>(stream_id));
    }
}

// Client stream ids are odd and rise by 2: 1, 3, 5. A negative m_next_stream_id restarts numbering
// at 1, with 3 next.
int H2Context::allocate_client_streamId() {
    if (m_next_stream_id < 0) {
        m_next_stream_id = 3;
        return 1;
    }
    const int id = m_next_stream_id;
    m_next_stream_id = static_cast<int>(static_cast<uint32_t>(m_next_stream_id) + 2u);
    return id;
}

}  // namespace http
}  // namespace kel
