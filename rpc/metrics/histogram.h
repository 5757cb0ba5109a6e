#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/metrics/metric_family.h"

namespace kel {
namespace rpc {
namespace metrics {

// The bucket bounds, in seconds, of every method's delay histogram.
extern const std::vector<double>& s_base_boundaries;

// A fixed-bucket histogram: one count per upper bound plus one unbounded
// last bucket, and the sum of the observed values. Lock-free; observed and
// collected from any thread. Owned by its MethodMetrics.
class Histogram {
public:
    // The bounds must be ascending (asserted).
    explicit Histogram(const std::vector<double>& bounds);

    Histogram(const Histogram&) = delete;
    Histogram& operator=(const Histogram&) = delete;

    // Counts `value` in the first bucket whose bound is >= value.
    void observe(double value);
    // Sample count, sum and cumulative buckets; the last bound is +infinity.
    // Counters are read one by one, so the snapshot is not atomic as a whole.
    prometheus::ClientMetric collect() const;
    void clear_data();

    // The index of the bucket `value` falls in.
    size_t bucket_index(double value) const;

    const std::vector<double> bucket_boundaries;
    std::vector<std::atomic<uint64_t>> bucket_counts;
    std::atomic<double> sum{0.0};
};

}  // namespace metrics
}  // namespace rpc
}  // namespace kel
