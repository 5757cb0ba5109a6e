#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

#include "core/buffer/buffer.h"

namespace kel {
namespace rpc {

// The bytes an HTTP/2 codec writes on its connection by itself (control
// frames and their acknowledgements, DATA that waited for window, client
// requests), gathered in production order and handed to the connection by
// flush() once the codec has let go of its own locks. The hand-off never
// waits: the connection queues what it is given.
//
// A peer that provokes control frames (PING and SETTINGS acknowledgements,
// RST_STREAM) and does not read them is cut off: the frames handed over
// since the connection's send queue was last seen empty are owed; when more
// than kMaxOwedControlFrames are owed, flush() drops what is pending and
// reports the flood, and the codec ends the connection with GOAWAY
// ENHANCE_YOUR_CALM.
//
// Owned by one codec (one connection). Any thread may append and flush; one
// mutex guards the pending bytes and is held over the (non-blocking)
// hand-off, so bytes reach the connection in the order they were appended.
class H2Output {
public:
    // Queues bytes on the connection without waiting; false when it is gone.
    using Sink = std::function<bool(const char* data, std::size_t len)>;
    // Messages the connection has queued and not yet begun to write.
    using Backlog = std::function<std::size_t()>;

    // Control frames owed to a peer that does not read, past which the
    // connection is ended.
    static constexpr std::size_t kMaxOwedControlFrames = 1024;
    // A decode pass stops to flush after this many control frames, so that
    // a burst is handed over (and its owed count checked) in slices.
    static constexpr std::size_t kFlushEveryControlFrames = 128;

    H2Output(Sink sink, Backlog backlog);

    H2Output(const H2Output&) = delete;
    H2Output& operator=(const H2Output&) = delete;

    // Appends one or more whole frames. A frame of type PING, SETTINGS or
    // RST_STREAM written alone counts as a control frame. Once flooded,
    // nothing is kept, and a GOAWAY goes to the connection at once.
    void append(const char* data, std::size_t len);
    // Hands the pending bytes to the connection. False when the connection
    // is gone or the peer owes too many control frames (see flooded()).
    bool flush();
    bool flooded();
    // Control frames appended and not yet flushed.
    std::size_t pending_control();
    // Control frames counted as owed at the last flush.
    std::size_t owed_control();

private:
    Sink m_sink;
    Backlog m_backlog;
    std::mutex m_mutex;
    kel::util::Buffer m_pending;
    std::size_t m_pending_control = 0;
    std::size_t m_owed_control = 0;
    bool m_flooded = false;
};

}  // namespace rpc
}  // namespace kel
