// Translation of the metrics registry into Prometheus metric families.

#include <string>
#include <vector>

#include "core/log/unified_out.h"
#include "core/string/string_util.h"
#include "core/system/process.h"
#include "rpc/metrics/metrics.h"
#include "core/metrics/prometheus.h"

namespace kel {
namespace rpc {
namespace metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;

// "." and then "-" become "_" in the whole composed name.
std::string clean_name(std::string name) {
    util::string_util::replace(name, ".", "_");
    util::string_util::replace(name, "-", "_");
    return name;
}

// "service." + process name + "." + name, cleaned; no process part when the
// process name is empty.
std::string prefixed_name(const char* prefix, const std::string& process_name,
                          const std::string& name) {
    // For example, the prefix "service.", the process "my-app" and the name "a.b" compose
    // "service.my-app.a.b", which clean_name turns into "service_my_app_a_b".
    std::string composed = prefix;
    if (!process_name.empty()) composed += process_name + ".";
    composed += name;
    return clean_name(std::move(composed));
}

ClientMetric gauge(std::vector<ClientMetric::Label> labels, double value) {
    ClientMetric metric;
    metric.labels = std::move(labels);
    metric.gauge_value = value;
    return metric;
}

// Shorthand for samples whose only label is type, as used by the process and topic families.
ClientMetric typed_gauge(const char* type, double value) {
    return gauge({{"type", type}}, value);
}

}  // namespace

// Stored under m_mutex because the process family reads these facts while holding it.
void Metrics::set_server_facts(ServerFacts facts) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_server_facts = std::move(facts);
}

std::string Metrics::to_string() const {
    std::vector<MetricFamily> families;
    {
        // The process, service and client families are built under m_mutex. The nested translate
        // calls lock it again, which the recursive mutex allows.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        translate(families);
        translate(m_service_metrics, true, families);
        translate(m_client_metrics, false, families);
    }
    {
        // Topic maps are read under m_push_mutex. The topic translate also takes m_mutex briefly
        // through process_name while this lock is held.
        std::lock_guard<std::recursive_mutex> lock(m_push_mutex);
        translate(m_provider_push, true, families);
        translate(m_customer_push, false, families);
    }
    {
        // Only service-side records feed the two delay families; client-side delays never appear
        // in them.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        translate_request_duration(m_service_metrics, true, families);
        translate_request_last_duration(m_service_metrics, true, families);
    }
    return prometheus::serialize(families);
}

void Metrics::translate(std::vector<MetricFamily>& families) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Without a process name there is no process family, but the service, client and topic
    // families are still emitted.
    if (m_process_name.empty()) return;
    MetricFamily family;
    family.name = clean_name(m_process_name);
    family.help = "it is kel server";
    family.type = prometheus::Gauge;
    std::vector<ClientMetric>& samples = family.metrics;
    samples.push_back(typed_gauge("cpu_usage", util::Process::get_cpu_usage_ratio()));
    samples.push_back(typed_gauge("memory_usage", util::Process::get_memory_usage()));
    // These count every distinct service and client, including those the service and client
    // families hide.
    samples.push_back(typed_gauge("service_num", static_cast<double>(m_service_metrics.size())));
    samples.push_back(typed_gauge("stub_num", static_cast<double>(m_client_metrics.size())));
    samples.push_back(typed_gauge("handle_count", util::Process::get_handle_count()));
    samples.push_back(typed_gauge("thread_count", util::Process::get_thread_count()));
    // Pool and log samples appear only after set_server_facts has marked a server present. Each
    // pool is reported only while its weak pointer still locks, so a destroyed pool simply loses
    // its sample.
    if (m_server_facts.present) {
        if (auto pool = m_server_facts.pool.lock()) {
            samples.push_back(
                typed_gauge("pool_thread_queue_count", static_cast<double>(pool->queue_size())));
        }
        if (auto pool = m_server_facts.special_pool.lock()) {
            samples.push_back(typed_gauge("special_pool_thread_queue_count",
                                          static_cast<double>(pool->queue_size())));
        }
        util::unified_out* out = util::unified_out::get_instance();
        // A missing unified_out instance or logger skips all three log counts.
        std::shared_ptr<util::logger> logger = out != nullptr ? out->get() : nullptr;
        if (logger) {
            samples.push_back(typed_gauge("wlog_count", logger->get_type_count(util::logger::kWarning)));
            samples.push_back(typed_gauge("elog_count", logger->get_type_count(util::logger::kError)));
            samples.push_back(typed_gauge("flog_count", logger->get_type_count(util::logger::kFatal)));
        }
    }
    families.push_back(std::move(family));
}

void Metrics::translate(const MetricsMap& metrics, bool is_service,
                        std::vector<MetricFamily>& families) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // set_interval already rejects values of 0 and below; the fallback of 1 keeps the tps division
    // finite regardless.
    const double interval = m_interval > 0 ? m_interval : 1;
    for (const auto& service : metrics) {
        if (unshow_service(service.first, is_service)) continue;
        MetricFamily family;
        // Each shown service gets its own gauge family, such as "service_<process>_<service>". A
        // service whose methods are all hidden still yields an empty family.
        family.name = prefixed_name(is_service ? "service." : "client.", m_process_name,
                                    service.first);
        family.help = is_service ? "it is from kel service" : "it is from kel client";
        family.type = prometheus::Gauge;
        for (const auto& method : service.second) {
            if (unshow_method(method.first)) continue;
            const MethodMetrics& m = *method.second;
            auto sample = [&](const char* type, double value) {
                family.metrics.push_back(gauge({{"method", method.first}, {"type", type}}, value));
            };
            // Read once so the zero check and the divisor see the same value.
            const uint64_t delay_count = m.m_delay_count.load();
            sample("total_num", static_cast<double>(m.m_total_num.load()));
            sample("grand_total_num", static_cast<double>(m.m_grand_total_num.load()));
            sample("failed_num", static_cast<double>(m.m_failed_num.load()));
            sample("grand_total_failed_num", static_cast<double>(m.m_grand_total_failed_num.load()));
            sample("timeout_num", static_cast<double>(m.m_timeout_num.load()));
            sample("grand_total_timeout_num",
                   static_cast<double>(m.m_grand_total_timeout_num.load()));
            // deal_delay is the window's mean delay in microseconds: a sum of 30000 over 3 delays
            // gives 10000. With no delays in the window it reports 0 instead of dividing by zero.
            sample("deal_delay", delay_count != 0 ? static_cast<double>(m.m_delay_sum.load()) /
                                                        static_cast<double>(delay_count)
                                                  : 0.0);
            // tps is the window's call count per interval second: 50 calls with an interval of 5
            // gives 10.
            sample("tps", static_cast<double>(m.m_total_num.load()) / interval);
        }
        families.push_back(std::move(family));
    }
}

void Metrics::translate(const PushMap& pushes, bool is_provider,
                        std::vector<MetricFamily>& families) const {
    // Uses the locking getter because the caller holds only m_push_mutex.
    const std::string process = process_name();
    for (const auto& topic : pushes) {
        // Only topics with a nonzero count get a family, one per topic, each holding a single
        // push_num sample.
        if (topic.second == 0) continue;
        MetricFamily family;
        family.name = prefixed_name(is_provider ? "provider." : "customer.", process, topic.first);
        family.help = is_provider ? "it is kel provider" : "it is kel customer";
        family.type = prometheus::Gauge;
        family.metrics.push_back(typed_gauge("push_num", static_cast<double>(topic.second)));
        families.push_back(std::move(family));
    }
}

// All shown methods share one histogram family, told apart by service and method labels. The
// family is left out when no method is shown.
void Metrics::translate_request_duration(const MetricsMap& metrics, bool is_service,
                                         std::vector<MetricFamily>& families) const {
    MetricFamily family;
    family.name = "rpc_request_duration_seconds";
    family.help = "How many seconds is this rpc running?";
    family.type = prometheus::Histogram;
    for (const auto& service : metrics) {
        if (unshow_service(service.first, is_service)) continue;
        for (const auto& method : service.second) {
            if (unshow_method(method.first)) continue;
            // collect returns the buckets, count and sum without labels; the labels are set right
            // after.
            ClientMetric sample = method.second->m_histogram.collect();
            sample.labels = {{"service", service.first}, {"method", method.first}};
            family.metrics.push_back(std::move(sample));
        }
    }
    if (!family.metrics.empty()) families.push_back(std::move(family));
}

void Metrics::translate_request_last_duration(const MetricsMap& metrics, bool is_service,
                                              std::vector<MetricFamily>& families) const {
    MetricFamily family;
    family.name = "rpc_request_last_duration_seconds";
    family.help = "How many seconds is last rpc running?";
    family.type = prometheus::Gauge;
    for (const auto& service : metrics) {
        if (unshow_service(service.first, is_service)) continue;
        for (const auto& method : service.second) {
            if (unshow_method(method.first)) continue;
            // The most recent delay in seconds, or 0 for a method that has never been timed.
            family.metrics.push_back(gauge({{"service", service.first}, {"method", method.first}},
                                           method.second->m_last_duration.load()));
        }
    }
    // As with the histogram family, nothing is added when every method is hidden or none exists.
    if (!family.metrics.empty()) families.push_back(std::move(family));
}

}  // namespace metrics
}  // namespace rpc
}  // namespace kel
