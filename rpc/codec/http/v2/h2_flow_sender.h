#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/buffer/buffer.h"

namespace kel {
namespace http {
class H2Context;
}  // namespace http

namespace rpc {

// Sends the frames of outgoing HTTP/2 messages within the peer's flow-control
// windows (RFC 7540 section 6.9). The connection window starts at 65535 and
// every stream's at the peer's initial window; the receive path reports the
// peer's WINDOW_UPDATE frames and SETTINGS. A message whose DATA does not fit
// goes out as far as the windows allow; the rest waits, in order, for the
// next WINDOW_UPDATE and is written by flush() on the thread that reports it.
// Nothing is ever dropped for want of window.
//
// Owned by one HTTP/2 codec (one connection). Every member may be called from
// any thread; one mutex serialises them, and bytes are given to the writer
// (the codec's H2Output, which never blocks) under it, so the frames of one
// stream reach the connection in order. The context's stream table lock is
// taken under it, never the other way round. Frames are cut by the peer's frame
// size limit as the context publishes it (H2Context::remote_max_frame_size),
// which the receive path may change at any time without this mutex.
class H2FlowSender {
public:
    // Writes bytes onto the connection; false when it is gone.
    using Writer = std::function<bool(const char* data, std::size_t len)>;

    static constexpr int64_t kInitialWindow = 65535;

    H2FlowSender(kel::http::H2Context* context, Writer writer);

    H2FlowSender(const H2FlowSender&) = delete;
    H2FlowSender& operator=(const H2FlowSender&) = delete;

    // A stream that may send from now on, with the peer's initial window.
    void open_stream(int stream_id);
    // Forgets the stream and what waits for it (reset, or its reply ended).
    void close_stream(int stream_id);
    bool has_stream(int stream_id);

    // How send() hands the bytes over.
    enum class Mode {
        // Everything fits and nothing of the stream waits: return the bytes
        // for the caller to send; otherwise write what fits, keep the rest
        // and return a one-byte stream WINDOW_UPDATE for the caller to send.
        kReturnWhole,
        // Write the header block and the DATA that fits at once; when all of
        // it fits, return the closing empty DATA frame (END_STREAM) for the
        // caller to send, else keep the rest (closed by flush()) and return
        // the one-byte stream WINDOW_UPDATE.
        kWriteHoldEnd,
    };

    // One outgoing message of `stream_id`: an HPACK header block (empty: no
    // HEADERS), the DATA payload and a trailer block (written only with
    // `end_stream`). An empty result means the stream is unknown (reset or
    // never opened) or the connection is gone; nothing was sent then.
    kel::util::Buffer send(int stream_id, kel::util::Buffer& headers, const char* body, std::size_t body_len,
                           kel::util::Buffer& trailers, bool end_stream, Mode mode);
    kel::util::Buffer send(int stream_id, kel::util::Buffer& headers, const kel::util::Buffer& body,
                           kel::util::Buffer& trailers, bool end_stream, Mode mode) {
        return send(stream_id, headers, body.read_addr(), body.readable_size(), trailers, end_stream, mode);
    }

    // A message framed ahead of sending, so that its body can be written
    // straight into its DATA frames and the frames queued on the connection
    // without a copy: lay_out() writes the frames send() writes in
    // Mode::kReturnWhole when everything fits, for a body of `body_len`
    // bytes that the caller fills in afterwards (`pieces`: where each DATA
    // frame's payload goes, in order), cut at the peer's frame size as it
    // is now (returned). The string's storage comes from the block cache
    // when large. Nothing is sent or spent; the blocks are left as they are.
    struct Piece {
        std::size_t offset = 0;
        std::size_t len = 0;
    };
    uint32_t lay_out(int stream_id, const kel::util::Buffer& headers, std::size_t body_len,
                     const kel::util::Buffer& trailers, bool end_stream, std::string& wire,
                     std::vector<Piece>& pieces);
    // Sends a message laid out by lay_out() when the stream is known,
    // nothing of it waits, the body fits both windows and the peer's frame
    // size is still `frame_size`: spends the windows, appends any deferred
    // connection WINDOW_UPDATE to `wire`, forgets a stream that ended, and
    // returns true (the caller queues `wire`). False, with nothing changed,
    // otherwise: the caller goes on with send().
    bool commit_laid_out(int stream_id, std::size_t body_len, uint32_t frame_size, bool end_stream,
                         std::string& wire);
    // Whether a body of `body_len` bytes would fit now (the stream known,
    // nothing of it waiting); the answer may be stale when acted on.
    bool would_fit(int stream_id, std::size_t body_len);

    // The peer's WINDOW_UPDATE (stream 0: the connection) and its initial
    // stream window from SETTINGS; both then write what became sendable.
    void on_window_update(int stream_id, uint32_t increment);
    void on_initial_window(int64_t window);

    // Bytes waiting for window, over all streams.
    std::size_t waiting_bytes();

private:
    struct Waiting {
        kel::util::Buffer body;
        kel::util::Buffer trailers;
        bool end_stream = false;
    };
    struct Stream {
        int64_t window = 0;
        std::deque<Waiting> waiting;
    };

    // The frame writers below append to a Buffer or to a FrameString; they
    // cut frames at `max` bytes (the peer's frame size when 0).
    struct FrameString;
    // Appends DATA frames of `len` bytes (END_STREAM on the last one when
    // asked; an empty frame when len is 0 and end_stream). A null `data`
    // leaves the payloads unwritten and lists them in `pieces`.
    template <typename Out>
    void append_data(Out& out, int stream_id, const char* data, std::size_t len, bool end_stream,
                     std::size_t max = 0, std::vector<Piece>* pieces = nullptr);
    // Appends a header block as HEADERS (+ CONTINUATION).
    template <typename Out>
    void append_headers(Out& out, int stream_id, kel::util::Buffer& block, bool end_stream, std::size_t max = 0);
    // Appends the deferred connection WINDOW_UPDATE of the receive side.
    template <typename Out>
    void append_window_credit(Out& out);
    // Moves what the windows allow from the waiting messages into `out`.
    void drain(kel::util::Buffer& out);
    // Spends `n` bytes sent on `stream_id` from the stream's and the
    // connection's windows, here and in the context.
    void take_window(int stream_id, Stream& stream, int64_t n);
    uint32_t max_frame_size() const;

    kel::http::H2Context* m_context;
    Writer m_writer;
    std::mutex m_mutex;
    int64_t m_connection_window = kInitialWindow;
    int64_t m_initial_window = kInitialWindow;
    std::map<int, Stream> m_streams;
};

// A one-byte stream WINDOW_UPDATE: the harmless frame a caller sends when
// the real frames were written by the codec itself.
kel::util::Buffer h2_stream_credit_frame(int stream_id);

}  // namespace rpc
}  // namespace kel
