#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kel {
namespace util {

// Lets at most one log line of one kind through per interval and counts the
// lines it held back, so that a flood caused from outside (a peer sending
// bytes nobody asked for) costs one line per interval instead of one per
// event. The caller writes the line when allow() says so, adding the count
// of the lines held back since the previous one. Owned by whoever logs the
// event; any thread, without a lock.
class log_rate_limiter {
public:
    using clock = std::chrono::steady_clock;

    // An interval of 0 lets every line through.
    explicit log_rate_limiter(std::chrono::milliseconds interval = std::chrono::milliseconds(1000))
        : m_interval(std::chrono::duration_cast<clock::duration>(interval).count()) {}

    log_rate_limiter(const log_rate_limiter&) = delete;
    log_rate_limiter& operator=(const log_rate_limiter&) = delete;

    // True when a line may be written now; `held_back` then gets the number
    // of lines held back since the last one let through (and the count
    // starts again). False counts one more line held back.
    bool allow(uint64_t& held_back) {
        const int64_t now = clock::now().time_since_epoch().count();
        int64_t next = m_next.load(std::memory_order_relaxed);
        if (now >= next && m_next.compare_exchange_strong(next, now + m_interval, std::memory_order_relaxed)) {
            held_back = m_held_back.exchange(0, std::memory_order_relaxed);
            return true;
        }
        m_held_back.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

private:
    const int64_t m_interval;
    // Clock ticks from which the next line may pass.
    std::atomic<int64_t> m_next{INT64_MIN};
    std::atomic<uint64_t> m_held_back{0};
};

}  // namespace util
}  // namespace kel
