/*
 * Implements the per-method counters. Each increment bumps both the window counter and its grand
 * total. Each delay feeds the window sum, the histogram and the last-duration gauge.
 */
#include "rpc/metrics/method_metrics.h"

namespace kel {
namespace rpc {
namespace metrics {

MethodMetrics::MethodMetrics() : m_histogram(s_base_boundaries) {}

void MethodMetrics::increment_total_num() {
    m_total_num.fetch_add(1);
    m_grand_total_num.fetch_add(1);
}

void MethodMetrics::increment_failed_num() {
    m_failed_num.fetch_add(1);
    m_grand_total_failed_num.fetch_add(1);
}

void MethodMetrics::increment_timeout_num() {
    m_timeout_num.fetch_add(1);
    m_grand_total_timeout_num.fetch_add(1);
}

void MethodMetrics::increment_delay_time(unsigned long long microseconds) {
    m_delay_sum.fetch_add(microseconds);
    m_delay_count.fetch_add(1);
    // Converts to seconds to match the histogram bounds. For example, 2500 microseconds becomes
    // 0.0025, which lands in the 0.005 bucket.
    double seconds = static_cast<double>(microseconds) / 1000000.0;
    m_histogram.observe(seconds);
    m_last_duration.store(seconds, std::memory_order_relaxed);
}

void MethodMetrics::clear_data() {
    m_total_num.store(0);
    m_failed_num.store(0);
    m_timeout_num.store(0);
    m_delay_sum.store(0);
    m_delay_count.store(0);
}

}  // namespace metrics
}  // namespace rpc
}  // namespace kel
