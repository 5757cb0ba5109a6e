/*
 * Tests the Prometheus text writer and the metrics registry's export of that text. The writer
 * tests build a `MetricFamily` with `family`, push `ClientMetric` samples into it and compare
 * `serialize` output byte for byte. They cover number format, labels, escaping, summaries,
 * histograms and name rules. The registry tests feed a `Metrics` object counts, delays, pushes and
 * server facts, then search its `to_string` text for expected lines. The last test hands the whole
 * text to promtool.
 */
#include "core/metrics/prometheus.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/metrics/metrics.h"
#include "support/command.h"
#include "support/exit_race.h"
#include "support/scratch.h"

namespace kel {
namespace rpc {
namespace prometheus {
namespace {

// Builds a family that has no samples yet; each test pushes its own `ClientMetric` entries before
// serializing.
MetricFamily family(const std::string& name, const std::string& help, MetricType type) {
    MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    return f;
}

TEST(PrometheusWriterTest, NoFamiliesWriteNothing) {
    // With no families there are no header lines either, so the result is the empty string.
    EXPECT_EQ(serialize(std::vector<MetricFamily>{}), "");
}

TEST(PrometheusWriterTest, GaugeWithoutLabelsWritesHelpTypeAndOneLine) {
    MetricFamily f = family("load", "the load", Gauge);
    ClientMetric m;
    m.gauge_value = 1.5;
    f.metrics.push_back(m);
    // A non-empty help string gives a `# HELP` line; the empty-help tests below start straight at
    // `# TYPE`.
    EXPECT_EQ(serialize(f), "# HELP load the load\n# TYPE load gauge\nload 1.500000\n");
}

// Every value is printed with six decimals, so 0.0000001 rounds away to 0.000000, while NaN and
// the infinities get names instead.
TEST(PrometheusWriterTest, NumbersAreFixedPointWithSixDecimalsOrNamed) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {3, "3.000000"},
        {0.00001, "0.000010"},
        {0.0000001, "0.000000"},
        {-2.25, "-2.250000"},
        {std::numeric_limits<double>::quiet_NaN(), "Nan"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {1e300, nullptr},  // only: must not overflow a buffer
    };
    for (const Case& c : cases) {
        MetricFamily f = family("x", "", Untyped);
        ClientMetric m;
        m.untyped_value = c.value;
        f.metrics.push_back(m);
        const std::string text = serialize(f);
        if (c.text != nullptr) {
            // Streaming the value names the failing case in the test output.
            EXPECT_EQ(text, std::string("# TYPE x untyped\nx ") + c.text + "\n") << c.value;
        } else {
            // 1e300 in fixed notation has 301 integer digits, plus 7 for the point and six
            // decimals, plus 1 for the line feed.
            EXPECT_EQ(text.size(), std::string("# TYPE x untyped\nx ").size() + 301 + 7 + 1);
        }
    }
}

// Only `counter_value` is used for a counter, so the gauge value 99 never appears in the output.
TEST(PrometheusWriterTest, CounterUsesItsOwnValueAndTimestampTrails) {
    MetricFamily f = family("calls_total", "", Counter);
    ClientMetric m;
    m.counter_value = 7;
    m.gauge_value = 99;
    m.timestamp_ms = -12;
    m.labels = {{"a", "1"}, {"b", "2"}};
    f.metrics.push_back(m);
    // Labels keep their given order, joined by commas, and the timestamp follows the value after
    // one space, even when it is negative.
    EXPECT_EQ(serialize(f), "# TYPE calls_total counter\ncalls_total{a=\"1\",b=\"2\"} 7.000000 -12\n");
}

TEST(PrometheusWriterTest, LabelValuesEscapeBackslashQuoteAndLineFeed) {
    MetricFamily f = family("g", "", Gauge);
    ClientMetric m;
    m.labels = {{"v", "a\\b\"c\nd"}, {"plain", "x.y-z"}};
    f.metrics.push_back(m);
    // A backslash becomes two backslashes, a quote becomes a backslash and a quote, and a line
    // feed becomes a backslash and n. Dots and hyphens pass unchanged.
    EXPECT_EQ(serialize(f),
              "# TYPE g gauge\ng{v=\"a\\\\b\\\"c\\nd\",plain=\"x.y-z\"} 0.000000\n");
}

TEST(PrometheusWriterTest, SummaryWritesCountSumAndQuantilesWithTheExtraLabelLast) {
    MetricFamily f = family("s", "", Summary);
    ClientMetric m;
    m.labels = {{"k", "v"}};
    m.summary.sample_count = 4;
    m.summary.sample_sum = 2;
    m.summary.quantiles = {{0.5, 0.25}, {0.99, 1}};
    f.metrics.push_back(m);
    // The count is printed as an integer (4, not 4.000000) and the sum in fixed point. Each
    // quantile becomes its own sample, with the `quantile` label appended after the sample's own
    // labels.
    EXPECT_EQ(serialize(f),
              "# TYPE s summary\n"
              "s_count{k=\"v\"} 4\n"
              "s_sum{k=\"v\"} 2.000000\n"
              "s{k=\"v\",quantile=\"0.500000\"} 0.250000\n"
              "s{k=\"v\",quantile=\"0.990000\"} 1.000000\n");
}

TEST(PrometheusWriterTest, HistogramGetsAnInfBucketOnlyWhenItsLastBoundIsFinite) {
    MetricFamily bounded = family("h", "", Histogram);
    ClientMetric m;
    m.histogram.sample_count = 3;
    m.histogram.sample_sum = 0.5;
    m.histogram.buckets = {{1, 0.1}, {2, 1}};
    bounded.metrics.push_back(m);
    // Buckets are given as {cumulative count, upper bound}. The last bound 1 is finite, so a
    // `+Inf` bucket carrying `sample_count` 3 is appended.
    EXPECT_EQ(serialize(bounded),
              "# TYPE h histogram\nh_count 3\nh_sum 0.500000\n"
              "h_bucket{le=\"0.100000\"} 1\nh_bucket{le=\"1.000000\"} 2\n"
              "h_bucket{le=\"+Inf\"} 3\n");

    MetricFamily empty = family("h", "", Histogram);
    ClientMetric none;
    none.histogram.sample_count = 2;
    empty.metrics.push_back(none);
    // With no buckets at all, only the `+Inf` bucket is written; the unset sum prints as 0.000000.
    EXPECT_EQ(serialize(empty),
              "# TYPE h histogram\nh_count 2\nh_sum 0.000000\nh_bucket{le=\"+Inf\"} 2\n");
}

TEST(PrometheusWriterTest, UnknownTypeWritesOnlyTheHelpLine) {
    // A type value of 9 is outside the named types, so the TYPE line and every sample are dropped
    // and only HELP remains.
    MetricFamily f = family("odd", "help me", static_cast<MetricType>(9));
    f.metrics.push_back(ClientMetric{});
    EXPECT_EQ(serialize(f), "# HELP odd help me\n");
}

// Metric names may contain colons but label names may not. Both reject a leading double
// underscore, a leading digit, a hyphen, a space and the empty string.
TEST(PrometheusWriterTest, NameChecks) {
    struct Case {
        const char* name;
        bool metric;
        bool label;
    } cases[] = {
        {"", false, false},          {"__x", false, false},  {"1abc", false, false},
        {"abc_1:x", true, false},    {"_ab9", true, true},   {"a-b", false, false},
        {"Abc_09", true, true},      {":x", true, false},    {"a b", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_metric_name(c.name), c.metric) << c.name;
        EXPECT_EQ(check_label_name(c.name), c.label) << c.name;
    }
}

// Worker threads that still export while the process exits check names.
TEST(PrometheusWriterTest, NamesCanBeCheckedWhileTheProcessExits) {
    // The threadsafe style re-runs the test binary for the child, so the exit happens in a fresh
    // process rather than a fork of this threaded one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must end with code 0; the empty pattern accepts any stderr text.
    EXPECT_EXIT(kel_test::exit_while_running([] {
                    check_metric_name("kel_calls_total");
                    check_label_name("service");
                }),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace prometheus

namespace metrics {
namespace {

// A delay of 2500 is reported as 0.002500 seconds, so it falls above the 0.001 bound and at or
// below 0.005. Each cumulative bucket from 0.005 upward reads 1.
TEST(MetricsExportTest, HistogramOfOneDelayOfTwoAndAHalfMilliseconds) {
    Metrics registry;
    registry.increment_total_num("svc", "Echo", true);
    registry.increment_delay_time("svc", "Echo", 2500, true);
    const std::string text = registry.to_string();
    EXPECT_NE(text.find("rpc_request_duration_seconds_count{service=\"svc\",method=\"Echo\"} 1\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("rpc_request_duration_seconds_sum{service=\"svc\",method=\"Echo\"} 0.002500\n"),
              std::string::npos);
    for (const char* le : {"0.000010", "0.000100", "0.001000"}) {
        EXPECT_NE(text.find(std::string("method=\"Echo\",le=\"") + le + "\"} 0\n"), std::string::npos)
            << le;
    }
    for (const char* le : {"0.005000", "0.010000", "10.000000", "+Inf"}) {
        EXPECT_NE(text.find(std::string("method=\"Echo\",le=\"") + le + "\"} 1\n"), std::string::npos)
            << le;
    }
    // The collected histogram ends in +Inf itself: no second +Inf line.
    EXPECT_EQ(text.find("le=\"+Inf\""), text.rfind("le=\"+Inf\""));
    // The last-duration gauge repeats the single delay, also in seconds.
    EXPECT_NE(text.find("# TYPE rpc_request_last_duration_seconds gauge\n"
                        "rpc_request_last_duration_seconds{service=\"svc\",method=\"Echo\"} 0.002500\n"),
              std::string::npos);
}

// With an interval of 2, four calls give tps 4 / 2 = 2. The delays 300 and 100 sum to 400, which
// gives `deal_delay` 200. The service name "a.svc-x" turns its dot and hyphen into underscores.
TEST(MetricsExportTest, ServiceFamilyHasEightSamplesPerShownMethodInOrder) {
    Metrics registry;
    registry.set_interval(2);
    for (int i = 0; i < 4; ++i) registry.increment_total_num("a.svc-x", "Echo", true);
    registry.increment_failed_num("a.svc-x", "Echo", true);
    registry.increment_delay_time("a.svc-x", "Echo", 300, true);
    registry.increment_delay_time("a.svc-x", "Echo", 100, true);
    const std::string text = registry.to_string();
    const std::string expected =
        "# HELP service_a_svc_x it is from kel service\n"
        "# TYPE service_a_svc_x gauge\n"
        "service_a_svc_x{method=\"Echo\",type=\"total_num\"} 4.000000\n"
        "service_a_svc_x{method=\"Echo\",type=\"grand_total_num\"} 4.000000\n"
        "service_a_svc_x{method=\"Echo\",type=\"failed_num\"} 1.000000\n"
        "service_a_svc_x{method=\"Echo\",type=\"grand_total_failed_num\"} 1.000000\n"
        "service_a_svc_x{method=\"Echo\",type=\"timeout_num\"} 0.000000\n"
        "service_a_svc_x{method=\"Echo\",type=\"grand_total_timeout_num\"} 0.000000\n"
        "service_a_svc_x{method=\"Echo\",type=\"deal_delay\"} 200.000000\n"
        "service_a_svc_x{method=\"Echo\",type=\"tps\"} 2.000000\n";
    // Checks all eight samples as one block, so both their order and their contents are fixed.
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // Without a process name there is no process family.
    EXPECT_EQ(text.find("it is kel server"), std::string::npos);
}

// Keepalive and push_log calls leave the svc family with its header lines but no samples. The
// rpc.consul and rpc.http.prometheus services add nothing at all, not even a duration histogram.
TEST(MetricsExportTest, HiddenMethodsLeaveAnEmptyFamilyAndNoDurations) {
    Metrics registry;
    registry.increment_total_num("svc", "Keepalive", true);
    registry.increment_total_num("svc", "push_log", true);
    registry.increment_total_num("rpc.consul", "Echo", true);
    registry.increment_total_num("rpc.http.prometheus", "x", false);
    const std::string text = registry.to_string();
    EXPECT_EQ(text, "# HELP service_svc it is from kel service\n# TYPE service_svc gauge\n");
}

// The cleaned process name prefixes client, provider and customer families, while the method label
// "Do.It" stays as given.
TEST(MetricsExportTest, ProcessNameIsCleanedInNamesButNotInLabelValues) {
    Metrics registry;
    registry.set_process_name("my-app.1");
    registry.increment_total_num("svc.v-1", "Do.It", false);
    registry.increment_push_num("topic.a", true);
    registry.increment_push_num("topic-b", false);
    const std::string text = registry.to_string();
    // The process family must start the text at offset 0, ahead of every service family.
    EXPECT_EQ(text.find("# HELP my_app_1 it is kel server\n# TYPE my_app_1 gauge\n"
                        "my_app_1{type=\"cpu_usage\"} "), 0u) << text;
    for (const char* type : {"memory_usage", "service_num", "stub_num", "handle_count",
                             "thread_count"}) {
        EXPECT_NE(text.find(std::string("my_app_1{type=\"") + type + "\"}"), std::string::npos);
    }
    // No server facts were set: no pool or log samples.
    EXPECT_EQ(text.find("pool_thread_queue_count"), std::string::npos);
    EXPECT_EQ(text.find("wlog_count"), std::string::npos);
    EXPECT_NE(text.find("client_my_app_1_svc_v_1{method=\"Do.It\",type=\"total_num\"} 1.000000"),
              std::string::npos);
    EXPECT_NE(text.find("# HELP provider_my_app_1_topic_a it is kel provider\n"
                        "# TYPE provider_my_app_1_topic_a gauge\n"
                        "provider_my_app_1_topic_a{type=\"push_num\"} 1.000000\n"),
              std::string::npos);
    // A push flagged false lands under the customer prefix rather than the provider one.
    EXPECT_NE(text.find("customer_my_app_1_topic_b{type=\"push_num\"} 1.000000\n"),
              std::string::npos);
}

// Pool and log samples appear only when server facts are marked present.
TEST(MetricsExportTest, ServerFactsAddPoolAndLogSamples) {
    Metrics registry;
    registry.set_process_name("p");
    auto pool = std::make_shared<util::base::ThreadPool>(1);
    auto special = std::make_shared<util::special::ThreadPool>(2);
    Metrics::ServerFacts facts;
    facts.present = true;
    facts.pool = pool;
    facts.special_pool = special;
    registry.set_server_facts(facts);
    const std::string text = registry.to_string();
    for (const char* type : {"pool_thread_queue_count", "special_pool_thread_queue_count",
                             "wlog_count", "elog_count", "flog_count"}) {
        EXPECT_NE(text.find(std::string("p{type=\"") + type + "\"}"), std::string::npos) << type;
    }
    pool.reset();
    // After the test drops its pool pointer, the pool sample disappears from the next export.
    EXPECT_EQ(registry.to_string().find("p{type=\"pool_thread_queue_count\"}"), std::string::npos);
}

// Writes the export of a registry with every family kind to a file and needs promtool to exit with
// status 0.
TEST(MetricsExportTest, PromtoolAcceptsTheExposition) {
    Metrics registry;
    registry.set_process_name("kel-app");
    registry.increment_total_num("svc", "Echo", true);
    registry.increment_delay_time("svc", "Echo", 1200, true);
    registry.increment_total_num("peer.svc", "Call", false);
    registry.increment_push_num("news", true);
    kel_test::Scratch scratch;
    const std::string file = scratch.path("metrics.txt");
    scratch.write("metrics.txt", registry.to_string());
    const kel_test::CommandResult result =
        kel_test::run_command("promtool check metrics < '" + file + "' 2>&1");
    EXPECT_EQ(result.status, 0) << result.out;
}

}  // namespace
}  // namespace metrics
}  // namespace rpc
}  // namespace kel
