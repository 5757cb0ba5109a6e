/*
 * Collects the bytes the codec writes by itself in one pending buffer and hands them to the sink
 * as a single piece per flush(). PING, SETTINGS and RST_STREAM frames appended alone are counted.
 * Each flush that hands some over records them under the connection's queued total, and later
 * flushes release them once the passed total reaches it. When too many are owed, a sticky flooded
 * state drops pending bytes and lets only GOAWAY through. One mutex covers append(), flush() and
 * the sink call, so bytes reach the connection in append order.
 */
#include "rpc/codec/http/v2/h2_output.h"

#include <cstdint>
#include <utility>

#include "http/v2/h2_frame.h"

namespace kel {
namespace rpc {

namespace {

// Reads the type byte at offset 3, after the three-byte length. Only the first frame of an append
// is inspected, so a batch of several frames counts as at most one control frame.
bool is_control_frame(const char* data, std::size_t len) {
    if (len < kel::http::FRAME_HEAD_SIZE) {
        return false;
    }
    const auto type = static_cast<uint8_t>(data[3]);
    return type == kel::http::H2_FRAME_PING || type == kel::http::H2_FRAME_SETTINGS ||
           type == kel::http::H2_FRAME_RST_STREAM;
}

}  // namespace

H2Output::H2Output(Sink sink, Progress progress) : m_sink(std::move(sink)), m_progress(std::move(progress)) {}

void H2Output::append(const char* data, std::size_t len) {
    if (data == nullptr || len == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag is never cleared. A GOAWAY bypasses m_pending and goes straight to the sink, so it
    // is not lost with the dropped bytes.
    if (m_flooded) {
        // Only the GOAWAY that ends the connection still goes out.
        if (len >= kel::http::FRAME_HEAD_SIZE && static_cast<uint8_t>(data[3]) == kel::http::H2_FRAME_GOAWAY) {
            m_sink(data, len);
        }
        return;
    }
    m_pending.append(data, len);
    if (is_control_frame(data, len)) {
        ++m_pending_control;
    }
}

bool H2Output::flush() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_flooded) {
        return false;
    }
    if (m_pending.empty()) {
        return true;
    }
    // Owed entries are pruned only when control frames are pending, so a flush of DATA alone makes
    // no Progress call.
    if (m_pending_control > 0) {
        // Frames of messages the connection has written are no longer owed.
        const uint64_t passed = m_progress ? m_progress().passed : UINT64_MAX;
        while (!m_owed.empty() && m_owed.front().ticket <= passed) {
            m_owed_control -= m_owed.front().frames;
            m_owed.pop_front();
        }
        // Example: 1000 owed plus 30 pending is 1030, over 1024. Every pending byte is dropped,
        // DATA included, and the counts are kept for owed_control().
        if (m_owed_control + m_pending_control > kMaxOwedControlFrames) {
            m_owed_control += m_pending_control;
            m_pending_control = 0;
            m_flooded = true;
            m_pending.clear();
            return false;
        }
    }
    // The pending bytes are cleared whether or not the sink took them.
    const bool sent = m_sink(m_pending.read_addr(), m_pending.readable_size());
    m_pending.clear();
    if (sent && m_pending_control > 0 && m_progress) {
        // Read after the hand-off: at or past the message just queued.
        m_owed.push_back(Owed{m_progress().queued, m_pending_control});
        m_owed_control += m_pending_control;
    }
    m_pending_control = 0;
    return sent;
}

bool H2Output::flooded() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flooded;
}

std::size_t H2Output::pending_control() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending_control;
}

std::size_t H2Output::owed_control() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_owed_control;
}

}  // namespace rpc
}  // namespace kel
