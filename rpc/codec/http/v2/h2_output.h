#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
// RST_STREAM) and does not read them is cut off. A control frame is owed
// from its hand-off until the connection has written past the message it
// went out in (the connection's send totals, see Progress); when more than
// kMaxOwedControlFrames are owed, flush() drops what is pending and reports
// the flood, and the codec ends the connection with GOAWAY
// ENHANCE_YOUR_CALM. A peer that reads is never cut off, however long the
// connection's send queue stays busy with other messages.
//
// Owned by one codec (one connection). Any thread may append and flush; one
// mutex guards the pending bytes and is held over the (non-blocking)
// hand-off, so bytes reach the connection in the order they were appended.
class H2Output {
public:
    // Queues bytes on the connection without waiting; false when it is gone.
    using Sink = std::function<bool(const char* data, std::size_t len)>;
    // The connection's send totals: messages ever queued, and those of them
    // that have left (written or dropped). A message queued when `queued`
    // read N has left once `passed` reaches N.
    struct Totals {
        uint64_t queued = 0;
        uint64_t passed = 0;
    };
    using Progress = std::function<Totals()>;

    // Control frames owed to a peer that does not read, past which the
    // connection is ended.
    static constexpr std::size_t kMaxOwedControlFrames = 1024;
    // A decode pass stops to flush after this many control frames, so that
    // a burst is handed over (and its owed count checked) in slices.
    static constexpr std::size_t kFlushEveryControlFrames = 128;

    // Without `progress` every message counts as written once handed over.
    H2Output(Sink sink, Progress progress);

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
    // Control frames handed over in one message, owed until the connection's
    // `passed` total reaches `ticket`.
    struct Owed {
        uint64_t ticket = 0;
        std::size_t frames = 0;
    };

    Sink m_sink;
    Progress m_progress;
    std::mutex m_mutex;
    kel::util::Buffer m_pending;
    std::size_t m_pending_control = 0;
    std::size_t m_owed_control = 0;
    // Oldest first; at most kMaxOwedControlFrames entries.
    std::deque<Owed> m_owed;
    bool m_flooded = false;
};

}  // namespace rpc
}  // namespace kel
