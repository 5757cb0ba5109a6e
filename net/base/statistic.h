#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace kel {
namespace net {

// One counter or time of the statistics: reads as a uint64_t and is read and
// written with relaxed atomic operations, so that other threads (monitoring,
// logs, tests) may look at the numbers while the I/O strands update them.
class stat_value {
public:
    stat_value(uint64_t value = 0) : m_value(value) {}
    stat_value(const stat_value& other) : m_value(other.load()) {}
    stat_value& operator=(const stat_value& other) {
        store(other.load());
        return *this;
    }
    stat_value& operator=(uint64_t value) {
        store(value);
        return *this;
    }
    stat_value& operator+=(uint64_t value) {
        m_value.fetch_add(value, std::memory_order_relaxed);
        return *this;
    }
    operator uint64_t() const { return load(); }
    uint64_t load() const { return m_value.load(std::memory_order_relaxed); }
    void store(uint64_t value) { m_value.store(value, std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_value;
};

// The counters and times of one session; durations and times are nanoseconds
// (times from Timestamp::utc()). Written on the session's strands (the pack
// time also on sending threads), readable from any thread; a copy and the
// text line are snapshots.
struct statistic {
    statistic() { reset(); }

    void reset();
    // The one-line "session_statistic:" text.
    std::string to_string() const;
    // Local time "%04d-%02d-%02d %02d:%02d:%02d.%03d%03d%03d".
    static std::string strftime(unsigned long long time_ns);

    stat_value send_message_sum;
    stat_value send_size_in_bytes;
    stat_value send_delay;
    stat_value send_duration;
    stat_value pack_duration;
    stat_value recv_message_sum;
    stat_value recv_size_in_bytes;
    stat_value dispatch_delay;
    stat_value recv_idle_duration;
    stat_value msg_handle_duration;
    stat_value unpack_duration;
    stat_value last_send_time;
    stat_value last_recv_time;
    stat_value establish_time;
    stat_value break_time;
    stat_value handle_times_sum;
    stat_value recv_queue_size;
    stat_value send_queue_size;
};

}  // namespace net
}  // namespace kel
