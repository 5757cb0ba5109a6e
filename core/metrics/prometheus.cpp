/*
 * Writes MetricFamily values as Prometheus text, one family after another. SerializeFamily writes
 * an optional HELP line, a TYPE line, then the sample lines of each ClientMetric. Each sample line
 * is built by three calls in order: WriteHead writes name, suffix and label set, WriteValue writes
 * the number, and WriteTail writes the optional timestamp and the line feed. Summaries and
 * histograms expand into _count, _sum and per-quantile or per-bucket lines, and one scratch string
 * per family is shared by all label escapes.
 */
#include "core/metrics/prometheus.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>
#include <sstream>

namespace kel {
namespace rpc {
namespace prometheus {
namespace {

// Fixed-point with six decimals; the three special values by name.
void WriteValue(std::ostream& out, double value) {
    // NaN is tested first because isinf is false for it, so it would otherwise reach the snprintf
    // branch.
    if (std::isnan(value)) {
        out << "Nan";
    } else if (std::isinf(value)) {
        out << (value < 0 ? "-Inf" : "+Inf");
    } else {
        char text[400];  // a double's integral part has at most 309 digits
        // Always six decimals: 0.5 becomes "0.500000", and 1e-7 collapses to "0.000000".
        std::snprintf(text, sizeof(text), "%.6f", value);
        out << text;
    }
}

void WriteValue(std::ostream& out, uint64_t value) {
    out << value;
}

// Escapes backslash, double quote and line feed; other bytes pass.
void EscapeLabelValue(std::ostream& out, const std::string& value, std::string& scratch) {
    // A value without any of the three characters is written as is, leaving the scratch string
    // untouched.
    if (value.find_first_of("\\\"\n") == std::string::npos) {
        out << value;
        return;
    }
    // The scratch string is reused across all labels of the family, so its capacity carries over;
    // a"b followed by a line feed is written as a\"b\n.
    scratch.clear();
    for (char c : value) {
        switch (c) {
            case '\\': scratch += "\\\\"; break;
            case '"': scratch += "\\\""; break;
            case '\n': scratch += "\\n"; break;
            default: scratch += c; break;
        }
    }
    out << scratch;
}

// Name, suffix and label set of one sample line, then one space. The extra
// label (quantile or le) is written last, after the sample's own labels.
void WriteHead(std::ostream& out, const MetricFamily& family, const ClientMetric& metric,
               const char* suffix, const char* extra_name, double extra_value,
               std::string& scratch) {
    out << family.name << suffix;
    // Braces appear only when something goes inside them, so an unlabelled counter gives just
    // "name "; labels method=get plus quantile 0.5 give name{method="get",quantile="0.500000"}
    // followed by a space.
    if (!metric.labels.empty() || extra_name != nullptr) {
        out << '{';
        const char* separator = "";
        for (const ClientMetric::Label& label : metric.labels) {
            out << separator << label.name << "=\"";
            EscapeLabelValue(out, label.value, scratch);
            out << '"';
            separator = ",";
        }
        if (extra_name != nullptr) {
            out << separator << extra_name << "=\"";
            // The extra label value is formatted like a sample value, so an infinite bucket bound
            // prints as le="+Inf".
            WriteValue(out, extra_value);
            out << '"';
        }
        out << '}';
    }
    out << ' ';
}

void WriteHead(std::ostream& out, const MetricFamily& family, const ClientMetric& metric,
               const char* suffix, std::string& scratch) {
    WriteHead(out, family, metric, suffix, nullptr, 0.0, scratch);
}

void WriteTail(std::ostream& out, const ClientMetric& metric) {
    // Zero is the "none" marker, so a timestamp of exactly 0 cannot be written.
    if (metric.timestamp_ms != 0) out << ' ' << metric.timestamp_ms;
    out << '\n';
}

void SerializeFamily(std::ostream& out, const MetricFamily& family) {
    if (!family.help.empty()) out << "# HELP " << family.name << ' ' << family.help << '\n';
    const char* type_name = nullptr;
    // Switching on the int lets values outside the five named types reach the default branch.
    switch (static_cast<int>(family.type)) {
        case Counter: type_name = " counter\n"; break;
        case Gauge: type_name = " gauge\n"; break;
        case Summary: type_name = " summary\n"; break;
        case Untyped: type_name = " untyped\n"; break;
        case Histogram: type_name = " histogram\n"; break;
        // A HELP line, if there was one, has already been written at this point.
        default: return;  // unknown type: no type line, no samples
    }
    out << "# TYPE " << family.name << type_name;

    std::string scratch;
    for (const ClientMetric& metric : family.metrics) {
        switch (family.type) {
            case Counter:
            case Gauge:
            case Untyped: {
                WriteHead(out, family, metric, "", scratch);
                // Only the field that matches the family's type is read; the other value fields
                // are ignored.
                WriteValue(out, family.type == Counter ? metric.counter_value
                                : family.type == Gauge ? metric.gauge_value
                                                       : metric.untyped_value);
                WriteTail(out, metric);
                break;
            }
            case Summary: {
                // A summary sample becomes _count, then _sum, then one unsuffixed line per
                // quantile, each with the sample's own labels and timestamp.
                WriteHead(out, family, metric, "_count", scratch);
                WriteValue(out, metric.summary.sample_count);
                WriteTail(out, metric);
                WriteHead(out, family, metric, "_sum", scratch);
                WriteValue(out, metric.summary.sample_sum);
                WriteTail(out, metric);
                for (const ClientMetric::Quantile& q : metric.summary.quantiles) {
                    WriteHead(out, family, metric, "", "quantile", q.quantile, scratch);
                    WriteValue(out, q.value);
                    WriteTail(out, metric);
                }
                break;
            }
            case Histogram: {
                const ClientMetric::HistogramValue& h = metric.histogram;
                WriteHead(out, family, metric, "_count", scratch);
                WriteValue(out, h.sample_count);
                WriteTail(out, metric);
                WriteHead(out, family, metric, "_sum", scratch);
                WriteValue(out, h.sample_sum);
                WriteTail(out, metric);
                // Buckets are written in vector order with no sorting or check.
                for (const ClientMetric::Bucket& b : h.buckets) {
                    WriteHead(out, family, metric, "_bucket", "le", b.upper_bound, scratch);
                    WriteValue(out, b.cumulative_count);
                    WriteTail(out, metric);
                }
                // A closing +Inf bucket with sample_count is added unless the last bound already
                // is +Inf; the sign test stops a final -Inf from counting as +Inf. For bounds {1,
                // 5} and 7 samples, the lines are le="1.000000", le="5.000000", then le="+Inf"
                // with 7.
                if (h.buckets.empty() || !std::isinf(h.buckets.back().upper_bound) ||
                    h.buckets.back().upper_bound < 0) {
                    WriteHead(out, family, metric, "_bucket", "le",
                              std::numeric_limits<double>::infinity(), scratch);
                    WriteValue(out, h.sample_count);
                    WriteTail(out, metric);
                }
                break;
            }
        }
    }
}

bool matches_name(const std::string& name, const std::regex& pattern) {
    // A name with a leading double underscore is refused before the regex runs; "_" alone does not
    // match and still reaches the regex.
    if (name.compare(0, 2, "__") == 0) return false;
    // regex_match must cover the whole name, so the empty name fails.
    return std::regex_match(name, pattern);
}

}  // namespace

// Families go straight into the caller's stream with no separator between them.
void serialize(std::ostream& out, const std::vector<MetricFamily>& families) {
    for (const MetricFamily& family : families) SerializeFamily(out, family);
}

std::string serialize(const std::vector<MetricFamily>& families) {
    std::ostringstream out;
    serialize(out, families);
    return out.str();
}

std::string serialize(const MetricFamily& family) {
    std::ostringstream out;
    SerializeFamily(out, family);
    return out.str();
}

// The patterns are never destroyed: worker threads that still export while
// the process exits may check names.
bool check_metric_name(const std::string& name) {
    // The function-local static is built once, on first call, with thread-safe initialisation.
    static const auto* pattern = new std::regex("[a-zA-Z_:][a-zA-Z0-9_:]*");
    return matches_name(name, *pattern);
}

bool check_label_name(const std::string& name) {
    static const auto* pattern = new std::regex("[a-zA-Z_][a-zA-Z0-9_]*");
    return matches_name(name, *pattern);
}

}  // namespace prometheus
}  // namespace rpc
}  // namespace kel
