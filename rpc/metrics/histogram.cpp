/*
 * Implements the fixed-bucket histogram. The constructor sizes one atomic count per bound plus a
 * last, unbounded bucket. observe finds the bucket by binary search and adds the value to an
 * atomic sum. collect turns the per-bucket counts into cumulative Prometheus buckets. clear_data
 * zeroes the sum and the counts one at a time, so an observe that runs at the same moment may land
 * partly before and partly after the reset.
 */
#include "rpc/metrics/histogram.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <limits>

namespace kel {
namespace rpc {
namespace metrics {

// Never destroyed: a method's metrics may still be made on a worker thread
// while the process exits.
const std::vector<double>& s_base_boundaries = *new std::vector<double>{
    0.00001, 0.0001, 0.001, 0.005, 0.01, 0.05, 0.1, 1, 5, 10};

Histogram::Histogram(const std::vector<double>& bounds)
    : bucket_boundaries(bounds), bucket_counts(bounds.size() + 1) {
    assert(std::is_sorted(std::begin(bucket_boundaries), std::end(bucket_boundaries)));
    for (auto& count : bucket_counts) count.store(0);
}

size_t Histogram::bucket_index(double value) const {
    // lower_bound finds the first bound that is not below the value, so a value equal to a bound
    // counts in that bound's bucket. For example, 0.005 gives index 3, and 20 is past the last
    // bound of 10, so it gives index 10, the extra unbounded bucket.
    auto bound = std::lower_bound(bucket_boundaries.begin(), bucket_boundaries.end(), value);
    return static_cast<size_t>(std::distance(bucket_boundaries.begin(), bound));
}

void Histogram::observe(double value) {
    size_t index = bucket_index(value);
    // Compare-exchange loop: when the exchange fails, `current` receives the latest sum and the
    // addition is retried, so concurrent observes all reach the sum.
    double current = sum.load();
    while (!sum.compare_exchange_weak(current, current + value)) {
    }
    bucket_counts[index].fetch_add(1);
}

prometheus::ClientMetric Histogram::collect() const {
    prometheus::ClientMetric metric;
    auto& histogram = metric.histogram;
    histogram.buckets.reserve(bucket_counts.size());
    uint64_t cumulative = 0;
    // Each bucket reports every sample at or below its bound. For example, counts {2, 0, 3} give
    // cumulative counts 2, 2, 5 and a sample_count of 5.
    for (size_t i = 0; i < bucket_counts.size(); ++i) {
        cumulative += bucket_counts[i].load();
        prometheus::ClientMetric::Bucket bucket;
        bucket.cumulative_count = cumulative;
        bucket.upper_bound = i < bucket_boundaries.size() ? bucket_boundaries[i]
                                                          : std::numeric_limits<double>::infinity();
        histogram.buckets.push_back(bucket);
    }
    histogram.sample_count = cumulative;
    histogram.sample_sum = sum.load();
    return metric;
}

void Histogram::clear_data() {
    sum.store(0.0);
    for (auto& count : bucket_counts) count.store(0);
}

}  // namespace metrics
}  // namespace rpc
}  // namespace kel
