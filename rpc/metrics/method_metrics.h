#pragma once

#include <atomic>
#include <cstdint>

#include "rpc/metrics/histogram.h"

namespace kel {
namespace rpc {
namespace metrics {

// The statistics of one method of one service or client: counts of the
// current window (since the last clear_data) and since start, the window's
// delays, a delay histogram since start and the last delay. Owned by the
// Metrics registry (shared pointer); counted from any thread without a lock.
class MethodMetrics {
public:
    MethodMetrics();

    MethodMetrics(const MethodMetrics&) = delete;
    MethodMetrics& operator=(const MethodMetrics&) = delete;

    void increment_total_num();
    void increment_failed_num();
    void increment_timeout_num();
    // One delay in microseconds: summed for the window, observed in seconds.
    void increment_delay_time(unsigned long long microseconds);
    // Resets the window; grand totals, histogram and last delay stay.
    void clear_data();

    std::atomic<uint64_t> m_total_num{0};
    std::atomic<uint64_t> m_failed_num{0};
    std::atomic<uint64_t> m_timeout_num{0};
    std::atomic<uint64_t> m_grand_total_num{0};
    std::atomic<uint64_t> m_grand_total_failed_num{0};
    std::atomic<uint64_t> m_grand_total_timeout_num{0};
    std::atomic<uint64_t> m_delay_sum{0};  // microseconds
    std::atomic<uint64_t> m_delay_count{0};
    Histogram m_histogram;
    // Seconds; last writer wins.
    std::atomic<double> m_last_duration{0.0};
};

}  // namespace metrics
}  // namespace rpc
}  // namespace kel
