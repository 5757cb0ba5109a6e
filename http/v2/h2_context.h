#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/buffer/buffer.h"
#include "http/v2/h2_frame.h"
#include "http/v2/h2_stream_context.h"
#include "http/v2/hpack/hpacker.h"

namespace kel {
namespace http {

enum H2ConsumeCode {
    H2_CONSUME_OK = 0,
    H2_CONSUME_NOT_H2 = 1,
    H2_CONSUME_MORE = 2,
    H2_CONSUME_FAIL = 5,
};

// Result of H2Context::consume: a completed or returned stream (owned by the
// receiver from now on) or none, and an H2ConsumeCode.
struct H2ConsumeResult {
    H2ConsumeResult() : msg(nullptr), code(H2_CONSUME_OK) {}
    H2ConsumeResult(HttpMessage* m, int c) : msg(m), code(c) {}

    HttpMessage* msg;
    int code;
};

// The number of streams a server-side connection lets its peer have open at
// once (SETTINGS_MAX_CONCURRENT_STREAMS); a HEADERS frame that would open one
// more is answered with RST_STREAM REFUSED_STREAM.
constexpr uint32_t kH2DefaultMaxConcurrentStreams = 1000;

// Writes control frames on the connection of an owner channel: 0 on
// success, -1 on failure. Called on the connection's consume thread.
using H2OwnerWriter = int (*)(void* owner, const char* data, size_t len);

// The receiving half of one HTTP/2 connection, client or server side: checks
// the preface, cuts frames, keeps the stream table, both sides' settings,
// the HPACK coder, flow-control windows and stream ids, and writes the
// control frames the protocol requires onto the connection. Owned (by shared
// pointer) by the connection's codec. consume and the handlers run on one
// thread at a time; the sending side (encoding, window takes, packing,
// stream creation) may run on other threads at the same time.
//
// The peer's settings belong to the consume side: remote_settings() is read
// on the thread that consumes, or under the lock that serialises consume.
// A sending thread reads the one setting it needs, the peer's frame size
// limit, through remote_max_frame_size(), which on_settings publishes.
class H2Context {
public:
    H2Context(void* owner, bool is_client);
    ~H2Context();
    H2Context(const H2Context&) = delete;
    H2Context& operator=(const H2Context&) = delete;

    int init();

    // The limit of streams the peer may open at once, advertised in this
    // side's SETTINGS and enforced on new streams (server side). Set before
    // the first consume; the server side starts at
    // kH2DefaultMaxConcurrentStreams, the client side advertises none.
    void set_max_concurrent_streams(uint32_t max);
    // The initial window of every stream the peer sends on, advertised in
    // this side's SETTINGS and held to once the peer acknowledges them:
    // DATA past it is answered with RST_STREAM FLOW_CONTROL_ERROR. Set
    // before this side's SETTINGS go out (the first consume on the server
    // side); false, and nothing changes, above 2^31 - 1.
    bool set_stream_window_size(uint32_t size);

    // Ends the connection with GOAWAY carrying `error` (the last stream the
    // peer opened as last stream id): nothing more is parsed and every
    // further consume reports failure. Called on the consume thread.
    void go_away(H2Error error);

    // Consumes at most one frame (or the preface) from `it`.
    H2ConsumeResult consume(kel::util::BufferIterator& it);
    H2ConsumeResult consume_frame_head(kel::util::BufferIterator& it, H2FrameHead* head);

    H2FrameResult on_data(kel::util::BufferIterator& it, const H2FrameHead& head);
    H2FrameResult on_headers(kel::util::BufferIterator& it, const H2FrameHead& head);
    H2FrameResult on_priority(kel::util::BufferIterator& it, const H2FrameHead& head);
    H2FrameResult on_reset_stream(kel::util::BufferIterator& it, const H2FrameHead& head);
    H2FrameResult on_settings(kel::util::BufferIterator& it, const H2FrameHead& head);
    H2FrameResult on_push_promise(kel::util::BufferIterator& it, const H2FrameHead& head);
    H2FrameResult on_ping(kel::util::BufferIterator& it, const H2FrameHead& head);
    H2FrameResult on_go_away(kel::util::BufferIterator& it, const H2FrameHead& head);
    H2FrameResult on_window_update(kel::util::BufferIterator& it, const H2FrameHead& head);
    H2FrameResult on_continuation(kel::util::BufferIterator& it, const H2FrameHead& head);

    // Raw bytes onto the connection: 0 on success, -1 on failure.
    int write_ack(const void* data, size_t len);

    H2StreamContext* find_stream(int stream_id);
    // 0 inserted, -1 the id is present, 1 the id lies above the GOAWAY limit.
    int try_insert_stream(int stream_id, H2StreamContext* ctx);
    H2StreamContext* remove_stream(int stream_id);
    // Takes `size` bytes of DATA sent on `stream_id` from that stream's send
    // window, the one the peer's WINDOW_UPDATE is checked against, while the
    // stream is in the table; any thread (under the table's lock, so that the
    // receive side cannot free the stream meanwhile).
    void spend_stream_window(int stream_id, int64_t size);
    void remove_go_away_streams(int goaway_stream_id, std::vector<H2StreamContext*>* out);
    size_t stream_count();

    void defer_window_update(int64_t size);
    // Writes the connection-level WINDOW_UPDATE once the received bytes not
    // yet returned reach half a stream window; false when the write failed.
    bool flush_window_update();
    void add_abandoned_stream(uint32_t stream_id);
    void clear_abandoned_streams_impl();

    int allocate_client_streamId();
    bool run_out_streams() const { return m_next_stream_id < 0; }
    void reset_streams() { m_next_stream_id = 1; }

    bool is_client_side() const { return m_is_client; }
    void* owner() const { return m_owner; }
    // True once a connection error was answered with GOAWAY: nothing more is
    // parsed and every consume reports failure, so the caller closes.
    bool is_closed() const { return m_conn_state == kClosed; }

    // Consume side only (see the class comment).
    const H2Settings& remote_settings() const { return m_remote_settings; }
    // The largest frame the peer takes, as its SETTINGS last said; any thread.
    uint32_t remote_max_frame_size() const { return m_remote_max_frame_size.load(std::memory_order_relaxed); }
    const H2Settings& local_settings() const { return m_local_settings; }
    const H2Settings& sent_settings() const { return m_sent_settings; }
    std::atomic<int64_t>& remote_window_left() { return m_remote_window_left; }
    std::atomic<int64_t>& deferred_window_update() { return m_deferred_window_update; }
    HPacker& hpacker() { return m_hpacker; }

    // Control-frame writers for owners that are RPC channels, installed once
    // per side by the layer that owns the channels.
    static void set_owner_writer(bool is_client, H2OwnerWriter writer);
    // A writer of this context's own, used before the owner writers.
    void set_writer(std::function<int(const char*, size_t)> writer) { m_writer = std::move(writer); }

private:
    friend class H2StreamContext;
    using FrameHandler = H2FrameResult (H2Context::*)(kel::util::BufferIterator&, const H2FrameHead&);

    static constexpr int kWaitingPreface = 0;
    static constexpr int kReady = 1;
    static constexpr int kClosed = 2;

    static void init_frame_handlers();
    H2ConsumeResult handle_frame(kel::util::BufferIterator& it, const H2FrameHead& head);
    H2FrameResult on_orphan_headers(kel::util::BufferIterator& it, const H2FrameHead& head, uint32_t frag_size,
                                    uint8_t pad_length);
    // Decodes the header block of a new stream past the limit (keeping the
    // HPACK decoder in step) and refuses the stream once the block ends.
    H2FrameResult refuse_stream(kel::util::BufferIterator& it, const H2FrameHead& head, uint32_t frag_size,
                                uint8_t pad_length);

    void* m_owner;
    bool m_is_client;
    std::atomic<int64_t> m_remote_window_left;
    int m_conn_state;
    int m_last_peer_stream_id;
    int m_next_stream_id;
    int m_goaway_stream_id;
    H2Settings m_remote_settings;
    bool m_remote_settings_received;
    // m_remote_settings.max_frame_size for the sending threads, stored before
    // the SETTINGS that changed it are acknowledged.
    std::atomic<uint32_t> m_remote_max_frame_size;
    H2Settings m_local_settings;
    H2Settings m_sent_settings;
    HPacker m_hpacker;
    std::mutex m_abandoned_mutex;
    std::vector<uint32_t> m_abandoned_streams;
    std::mutex m_stream_mutex;
    std::vector<std::pair<int, H2StreamContext*>> m_streams;
    std::atomic<int64_t> m_deferred_window_update;

    // Stream whose header block awaits CONTINUATION frames; 0 when none.
    int m_header_block_stream;
    // Receives the header block of a stream not in the table (client side),
    // keeping the HPACK decoder in step.
    std::unique_ptr<H2StreamContext> m_orphan_stream;
    // The orphan's stream was refused: RST_STREAM REFUSED_STREAM once its
    // header block ends.
    bool m_orphan_refused;
    // The first refused stream was logged; later ones are not.
    bool m_refusal_logged = false;
    // Streams ended by one GOAWAY beyond the first, handed out by the next
    // calls of consume.
    std::deque<H2StreamContext*> m_pending_messages;
    std::function<int(const char*, size_t)> m_writer;

    static FrameHandler s_frame_handlers[H2_FRAME_TYPE_MAX + 1];
    static std::once_flag s_frame_handlers_init_once;
};

}  // namespace http
}  // namespace kel
