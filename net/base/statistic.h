#pragma once

#include <cstdint>
#include <string>

namespace kel {
namespace net {

// The counters and times of one session; durations and times are nanoseconds
// (times from Timestamp::utc()). Written on the session's strands; the text
// line is a snapshot.
struct statistic {
    statistic() { reset(); }

    void reset();
    // The one-line "session_statistic:" text.
    std::string to_string() const;
    // Local time "%04d-%02d-%02d %02d:%02d:%02d.%03d%03d%03d".
    static std::string strftime(unsigned long long time_ns);

    uint64_t send_message_sum;
    uint64_t send_size_in_bytes;
    uint64_t send_delay;
    uint64_t send_duration;
    uint64_t pack_duration;
    uint64_t recv_message_sum;
    uint64_t recv_size_in_bytes;
    uint64_t dispatch_delay;
    uint64_t recv_idle_duration;
    uint64_t msg_handle_duration;
    uint64_t unpack_duration;
    uint64_t last_send_time;
    uint64_t last_recv_time;
    uint64_t establish_time;
    uint64_t break_time;
    uint64_t handle_times_sum;
    uint64_t recv_queue_size;
    uint64_t send_queue_size;
};

}  // namespace net
}  // namespace kel
