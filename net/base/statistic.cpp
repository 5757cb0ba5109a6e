/*
 * Zeroes every counter and renders them as one text line: durations are shown in microseconds, the
 * send and receive times and the establish time as local clock text, and the sums, sizes and break
 * time as plain numbers.
 */
#include "net/base/statistic.h"

#include <cstdio>

#include "core/time/timestamp.h"

namespace kel {
namespace net {

// Each field is stored with its own relaxed atomic store, so a thread reading during a reset may
// see some counters already zeroed and others not yet.
void statistic::reset() {
    send_message_sum = 0;
    send_size_in_bytes = 0;
    send_delay = 0;
    send_duration = 0;
    pack_duration = 0;
    recv_message_sum = 0;
    recv_size_in_bytes = 0;
    dispatch_delay = 0;
    recv_idle_duration = 0;
    msg_handle_duration = 0;
    unpack_duration = 0;
    last_send_time = 0;
    last_recv_time = 0;
    establish_time = 0;
    break_time = 0;
    handle_times_sum = 0;
    recv_queue_size = 0;
    send_queue_size = 0;
}

std::string statistic::strftime(unsigned long long time_ns) {
    kel::util::LocalTime t{kel::util::Timestamp(time_ns)};
    char text[64];
    // Each of the three sub-second parts is zero-padded to three digits and they are joined, so 12
    // ms, 345 µs and 678 ns print as ".012345678"; snprintf truncates rather than overflows the
    // 64-byte buffer.
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d%03d%03d", t.year(), t.month(), t.day(),
                  t.hour(), t.minute(), t.second(), t.millisecond(), t.microsecond(), t.nanosecond());
    return text;
}

std::string statistic::to_string() const {
    auto num = [](uint64_t v) { return std::to_string(v); };
    // Integer division truncates, so 1999 ns prints as 1 and anything under 1000 ns prints as 0.
    auto micro = [](uint64_t v) { return std::to_string(v / 1000); };
    std::string s;
    s.reserve(512);
    s += "session_statistic:";
    s += " send_message_sum:" + num(send_message_sum);
    s += " send_size_in_bytes:" + num(send_size_in_bytes);
    s += " recv_message_sum:" + num(recv_message_sum);
    s += " recv_size_in_bytes:" + num(recv_size_in_bytes);
    s += " send_delay(micro):" + micro(send_delay);
    s += " send_duration(micro):" + micro(send_duration);
    s += " pack_duration(micro):" + micro(pack_duration);
    s += " dispatch_delay(micro):" + micro(dispatch_delay);
    s += " recv_idle_duration(micro):" + micro(recv_idle_duration);
    s += " msg_handle_duration(micro):" + micro(msg_handle_duration);
    s += " unpack_duration(micro):" + micro(unpack_duration);
    s += " last_send_time:" + strftime(last_send_time);
    s += " last_recv_time:" + strftime(last_recv_time);
    s += " send_queue_size:" + num(send_queue_size);
    s += " recv_queue_size:" + num(recv_queue_size);
    s += " establish_time:" + strftime(establish_time);
    s += " break_time:" + num(break_time);
    s += " handle_times_sum:" + num(handle_times_sum);
    return s;
}

}  // namespace net
}  // namespace kel
