/*
 * Tests the metrics store: a Histogram of delay seconds with fixed sorted upper bounds,
 * MethodMetrics whose window of counters can be cleared while grand totals, histogram and last
 * delay survive, and Metrics, which keeps one MethodMetrics per service, method and side plus push
 * counts per topic and side. Records are created by the first increment and looked up with
 * find_metrics, which returns null for an unknown key. The final test counts from many threads,
 * with and without a thread clearing the window, and checks the results against a single-threaded
 * replay.
 */
#include "rpc/metrics/metrics.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kel {
namespace rpc {
namespace metrics {
namespace {

TEST(HistogramTest, BaseBoundsRunFromTenMicrosecondsToTenSeconds) {
    std::vector<double> expected = {0.00001, 0.0001, 0.001, 0.005, 0.01, 0.05, 0.1, 1, 5, 10};
    EXPECT_EQ(s_base_boundaries, expected);
    Histogram histogram(s_base_boundaries);
    // Ten bounds give eleven buckets; the last one holds values above 10.
    EXPECT_EQ(histogram.bucket_counts.size(), 11u);
    EXPECT_EQ(histogram.sum.load(), 0.0);
}

TEST(HistogramTest, AValueCountsInTheFirstBucketWhoseBoundIsNotBelowIt) {
    struct Case {
        double value;
        size_t bucket;
    } cases[] = {
        {0.0, 0},   {0.00001, 0},   {0.000011, 1}, {0.0001, 1}, {0.0025, 3}, {0.005, 3},
        {0.2, 7},   {1.0, 7},       {5.0, 8},      {7.5, 9},    {10.0, 9},   {10.000001, 10},
        {1e9, 10},
    };
    for (const Case& c : cases) {
        // A fresh histogram per case, so exactly one bucket holds 1.
        Histogram histogram(s_base_boundaries);
        histogram.observe(c.value);
        for (size_t i = 0; i < histogram.bucket_counts.size(); ++i) {
            EXPECT_EQ(histogram.bucket_counts[i].load(), i == c.bucket ? 1u : 0u)
                << "value " << c.value << " bucket " << i;
        }
        EXPECT_DOUBLE_EQ(histogram.sum.load(), c.value);
    }
}

TEST(HistogramTest, CollectGivesCumulativeBucketsEndingAtInfinity) {
    Histogram histogram(s_base_boundaries);
    histogram.observe(0.0025);
    histogram.observe(20.0);
    prometheus::ClientMetric metric = histogram.collect();
    const auto& h = metric.histogram;
    EXPECT_EQ(h.sample_count, 2u);
    EXPECT_DOUBLE_EQ(h.sample_sum, 20.0025);
    ASSERT_EQ(h.buckets.size(), 11u);
    std::vector<uint64_t> counts;
    for (const auto& bucket : h.buckets) counts.push_back(bucket.cumulative_count);
    // 0.0025 counts from bucket 3 on and 20.0 only in the overflow bucket, so the cumulative
    // counts step from 0 to 1 at bucket 3 and reach 2, the sample count, at the end.
    EXPECT_EQ(counts, (std::vector<uint64_t>{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 2}));
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(h.buckets[i].upper_bound, s_base_boundaries[i]);
    // The last bucket's upper bound is positive infinity.
    EXPECT_TRUE(std::isinf(h.buckets[10].upper_bound));
    EXPECT_GT(h.buckets[10].upper_bound, 0);

    // clear_data resets both the bucket counts and the sum.
    histogram.clear_data();
    EXPECT_EQ(histogram.collect().histogram.sample_count, 0u);
    EXPECT_EQ(histogram.sum.load(), 0.0);
}

TEST(HistogramDeathTest, UnsortedBoundsFailTheAssertion) {
    // The constructor asserts that the bounds are sorted; the regex matches the asserted
    // expression text with its parentheses escaped.
    EXPECT_DEATH(Histogram(std::vector<double>{1.0, 0.5}),
                 "std::is_sorted\\(std::begin\\(bucket_boundaries\\), std::end\\(bucket_boundaries\\)\\)");
}

TEST(MethodMetricsTest, DelaysAreMicrosecondsInTheWindowAndSecondsInTheHistogram) {
    struct Case {
        unsigned long long us;
        size_t bucket;
    } cases[] = {{0, 0}, {2500, 3}, {5000000, 8}, {10000000, 9}, {10000001, 10}};
    for (const Case& c : cases) {
        MethodMetrics m;
        m.increment_delay_time(c.us);
        // The window keeps raw microseconds while the histogram and the last duration use seconds.
        EXPECT_EQ(m.m_delay_sum.load(), c.us);
        EXPECT_EQ(m.m_delay_count.load(), 1u);
        EXPECT_EQ(m.m_histogram.bucket_counts[c.bucket].load(), 1u) << c.us;
        EXPECT_DOUBLE_EQ(m.m_last_duration.load(), static_cast<double>(c.us) / 1e6);
    }
}

TEST(MethodMetricsTest, ClearingTheWindowKeepsGrandTotalsHistogramAndLastDelay) {
    MethodMetrics m;
    m.increment_total_num();
    m.increment_total_num();
    m.increment_failed_num();
    m.increment_timeout_num();
    m.increment_delay_time(1500);
    // Clearing zeroes only the window counters; the grand totals, the histogram sample and the
    // last delay of 1500 us, or 0.0015 s, remain.
    m.clear_data();
    EXPECT_EQ(m.m_total_num.load(), 0u);
    EXPECT_EQ(m.m_failed_num.load(), 0u);
    EXPECT_EQ(m.m_timeout_num.load(), 0u);
    EXPECT_EQ(m.m_delay_sum.load(), 0u);
    EXPECT_EQ(m.m_delay_count.load(), 0u);
    EXPECT_EQ(m.m_grand_total_num.load(), 2u);
    EXPECT_EQ(m.m_grand_total_failed_num.load(), 1u);
    EXPECT_EQ(m.m_grand_total_timeout_num.load(), 1u);
    EXPECT_EQ(m.m_histogram.collect().histogram.sample_count, 1u);
    EXPECT_DOUBLE_EQ(m.m_last_duration.load(), 0.0015);
}

TEST(MetricsTest, ServiceAndClientSidesKeepIndependentRecords) {
    Metrics metrics;
    // Lookups never create records; only increments do.
    EXPECT_EQ(metrics.find_metrics("svc", "Echo", true), nullptr);
    metrics.increment_total_num("svc", "Echo", true);
    metrics.increment_total_num("svc", "Echo", false);
    metrics.increment_total_num("svc", "Echo", false);
    auto served = metrics.find_metrics("svc", "Echo", true);
    auto called = metrics.find_metrics("svc", "Echo", false);
    ASSERT_TRUE(served && called);
    // The side flag is part of the key, so the served and called records are separate objects.
    EXPECT_NE(served, called);
    EXPECT_EQ(served->m_total_num.load(), 1u);
    EXPECT_EQ(called->m_total_num.load(), 2u);
}

TEST(MetricsTest, EveryOperationCountsOnItsOwnCounter) {
    Metrics metrics;
    metrics.increment_total_num("svc", "m", false);
    metrics.increment_failed_num("svc", "m", false);
    metrics.increment_failed_num("svc", "m", false);
    metrics.increment_timeout_num("svc", "m", false);
    metrics.increment_delay_time("svc", "m", 40, false);
    metrics.increment_delay_time("svc", "m", 60, false);
    auto m = metrics.find_metrics("svc", "m", false);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->m_total_num.load(), 1u);
    EXPECT_EQ(m->m_failed_num.load(), 2u);
    EXPECT_EQ(m->m_timeout_num.load(), 1u);
    // The two delays add up to 40 + 60 = 100 with a count of 2.
    EXPECT_EQ(m->m_delay_sum.load(), 100u);
    EXPECT_EQ(m->m_delay_count.load(), 2u);
}

TEST(MetricsTest, ClearDataResetsTheWindowOfEveryRecordButNotTopicCounts) {
    Metrics metrics;
    metrics.increment_total_num("a", "x", true);
    metrics.increment_failed_num("b", "y", false);
    metrics.increment_push_num("topic", true);
    metrics.increment_push_num("topic", true);
    metrics.increment_push_num("topic", false);
    // Clearing resets the window of every record but leaves the per-topic push counts untouched.
    metrics.clear_data();
    EXPECT_EQ(metrics.find_metrics("a", "x", true)->m_total_num.load(), 0u);
    EXPECT_EQ(metrics.find_metrics("a", "x", true)->m_grand_total_num.load(), 1u);
    EXPECT_EQ(metrics.find_metrics("b", "y", false)->m_failed_num.load(), 0u);
    EXPECT_EQ(metrics.push_num("topic", true), 2u);
    EXPECT_EQ(metrics.push_num("topic", false), 1u);
    // An unknown topic reads as 0.
    EXPECT_EQ(metrics.push_num("other", true), 0u);
}

TEST(MetricsTest, IntervalKeepsItsValueForZeroOrNegative) {
    Metrics metrics;
    // The default interval is 5, and zero or negative values are ignored.
    EXPECT_EQ(metrics.interval(), 5);
    metrics.set_interval(0);
    metrics.set_interval(-3);
    EXPECT_EQ(metrics.interval(), 5);
    metrics.set_interval(9);
    EXPECT_EQ(metrics.interval(), 9);
    EXPECT_EQ(metrics.process_name(), "");
    metrics.set_process_name("srv");
    EXPECT_EQ(metrics.process_name(), "srv");
}

TEST(MetricsTest, NothingBoundsTheNumberOfRecords) {
    Metrics metrics;
    // 1000 distinct methods all get their own record; no limit applies.
    for (int i = 0; i < 1000; ++i) metrics.increment_total_num("svc", "m" + std::to_string(i), true);
    int found = 0;
    for (int i = 0; i < 1000; ++i) found += metrics.find_metrics("svc", "m" + std::to_string(i), true) ? 1 : 0;
    EXPECT_EQ(found, 1000);
}

TEST(MetricsTest, HiddenServicesAndMethods) {
    struct Case {
        const char* name;
        bool is_service;
        bool hidden;
    } services[] = {{"rpc.consul", true, true},
                    {"rpc.consul", false, true},
                    {"rpc.http.prometheus", false, true},
                    {"rpc.http.prometheus", true, false},
                    {"echo.service", true, false}};
    for (const Case& c : services) {
        EXPECT_EQ(Metrics::unshow_service(c.name, c.is_service), c.hidden) << c.name << c.is_service;
    }
    // Method matching is case-sensitive: "Keepalive" is hidden but "keepalive" is not, and the
    // empty name is not hidden.
    for (const char* name : {"Keepalive", "consul_check", "metrics_push", "push_log"}) {
        EXPECT_TRUE(Metrics::unshow_method(name)) << name;
    }
    for (const char* name : {"keepalive", "Echo", ""}) EXPECT_FALSE(Metrics::unshow_method(name)) << name;
}

// Calls, failures, time-outs and delays from many threads over several
// services and methods, first alone and then against a thread that keeps
// clearing the window: grand totals and histograms must come out exact.
TEST(MetricsTest, ConcurrentCountingLosesNothing) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    const std::vector<std::string> services = {"svc.a", "svc.b", "svc.c"};
    const std::vector<std::string> methods = {"Echo", "Add", "Sub", "Mul"};

    // The second pass runs a thread that calls clear_data in a loop until every worker has
    // finished.
    for (bool clearing : {false, true}) {
        Metrics metrics;
        std::atomic<bool> done{false};
        std::thread clearer([&] {
            while (clearing && !done.load()) metrics.clear_data();
        });
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    // Service cycles with t + i, method with i, and even i counts on the served
                    // side; the push topic is the method name.
                    const std::string& service = services[(t + i) % services.size()];
                    const std::string& method = methods[i % methods.size()];
                    bool is_service = (i & 1) == 0;
                    metrics.increment_total_num(service, method, is_service);
                    if (i % 3 == 0) metrics.increment_failed_num(service, method, is_service);
                    if (i % 5 == 0) metrics.increment_timeout_num(service, method, is_service);
                    // 1000 us is 0.001 s, exactly the third bound, so every sample lands in bucket
                    // 2 and its cumulative count equals the total.
                    metrics.increment_delay_time(service, method, 1000, is_service);
                    if (i % 7 == 0) metrics.increment_push_num(method, is_service);
                }
            });
        }
        for (auto& worker : workers) worker.join();
        done = true;
        clearer.join();

        // The expected counts, replayed single-threaded.
        struct Expect {
            uint64_t total = 0, failed = 0, timeout = 0;
        };
        std::map<std::pair<std::string, std::string>, Expect> expected[2];
        std::map<std::string, uint64_t> pushes[2];
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kRounds; ++i) {
                // Side index 1 means served, matching the is_service flag of the workers for even
                // i.
                int side = (i & 1) == 0 ? 1 : 0;
                auto& e = expected[side][{services[(t + i) % services.size()], methods[i % methods.size()]}];
                ++e.total;
                if (i % 3 == 0) ++e.failed;
                if (i % 5 == 0) ++e.timeout;
                if (i % 7 == 0) ++pushes[side][methods[i % methods.size()]];
            }
        }
        for (int side = 0; side < 2; ++side) {
            for (const auto& entry : expected[side]) {
                auto m = metrics.find_metrics(entry.first.first, entry.first.second, side == 1);
                ASSERT_TRUE(m);
                EXPECT_EQ(m->m_grand_total_num.load(), entry.second.total);
                EXPECT_EQ(m->m_grand_total_failed_num.load(), entry.second.failed);
                EXPECT_EQ(m->m_grand_total_timeout_num.load(), entry.second.timeout);
                auto histogram = m->m_histogram.collect().histogram;
                EXPECT_EQ(histogram.sample_count, entry.second.total);
                // Each sample adds 0.001 s; the 1e-6 tolerance absorbs floating-point rounding in
                // the sum.
                EXPECT_NEAR(histogram.sample_sum, entry.second.total * 0.001, 1e-6);
                EXPECT_EQ(histogram.buckets[2].cumulative_count, entry.second.total);
                // Window counters are exact only without clearing; with clearing they can only be
                // at most the total.
                if (!clearing) {
                    EXPECT_EQ(m->m_total_num.load(), entry.second.total);
                    EXPECT_EQ(m->m_failed_num.load(), entry.second.failed);
                    EXPECT_EQ(m->m_timeout_num.load(), entry.second.timeout);
                    EXPECT_EQ(m->m_delay_sum.load(), entry.second.total * 1000);
                    EXPECT_EQ(m->m_delay_count.load(), entry.second.total);
                } else {
                    EXPECT_LE(m->m_total_num.load(), entry.second.total);
                }
            }
            for (const auto& push : pushes[side]) {
                // Push counts are never cleared, so they are exact in both passes.
                EXPECT_EQ(metrics.push_num(push.first, side == 1), push.second);
            }
        }
    }
}

}  // namespace
}  // namespace metrics
}  // namespace rpc
}  // namespace kel
