#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kel {
namespace rpc {
namespace prometheus {

// The metric-family model of the Prometheus text exposition: plain values,
// copied into vectors, built by the caller on its own thread.

enum MetricType : int {
    Counter = 0,
    Gauge = 1,
    Summary = 2,
    Untyped = 3,
    Histogram = 4,
};

// One sample of a family, with the value of its family's type.
struct ClientMetric {
    struct Label {
        std::string name;
        std::string value;
    };

    struct Quantile {
        double quantile = 0.0;
        double value = 0.0;
    };

    struct SummaryValue {
        uint64_t sample_count = 0;
        double sample_sum = 0.0;
        std::vector<Quantile> quantiles;
    };

    struct Bucket {
        uint64_t cumulative_count = 0;
        double upper_bound = 0.0;
    };

    struct HistogramValue {
        uint64_t sample_count = 0;
        double sample_sum = 0.0;
        std::vector<Bucket> buckets;  // ascending bounds
    };

    std::vector<Label> labels;
    double counter_value = 0.0;
    double gauge_value = 0.0;
    SummaryValue summary;
    HistogramValue histogram;
    double untyped_value = 0.0;
    int64_t timestamp_ms = 0;  // 0: none
};

// A named family of samples of one type.
struct MetricFamily {
    std::string name;
    std::string help;  // empty: no help line
    MetricType type = Untyped;
    std::vector<ClientMetric> metrics;
};

}  // namespace prometheus
}  // namespace rpc
}  // namespace kel
