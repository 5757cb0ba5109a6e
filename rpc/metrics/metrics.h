#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/threadpool/base_thread_pool.h"
#include "core/threadpool/keyed_thread_pool.h"
#include "rpc/metrics/method_metrics.h"
#include "core/metrics/metric_family.h"

namespace kel {
namespace rpc {
namespace metrics {

// The process-wide registry of call statistics: one MethodMetrics per method
// of every service this process serves and every client it calls through,
// and the counts of topic messages published and received. Made once by the
// server and handed out by `Server::metrics()`; counted from worker pools
// and I/O threads at once, read by the Prometheus export.
//
// The method maps change only under `m_mutex`, the topic maps only under
// `m_push_mutex`; the records themselves are atomics. Entries are made on
// first use and never removed.
class Metrics {
public:
    using MethodMap = std::map<std::string, std::shared_ptr<MethodMetrics>>;
    using MetricsMap = std::map<std::string, MethodMap>;
    using PushMap = std::map<std::string, unsigned long long>;

    Metrics();

    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // The record of `method` of `service` on the service side (true) or the
    // client side (false), made when missing. The caller holds `m_mutex`.
    std::shared_ptr<MethodMetrics> get_metrics(const std::string& service, const std::string& method,
                                               bool is_service);

    void increment_total_num(const std::string& service, const std::string& method, bool is_service);
    void increment_failed_num(const std::string& service, const std::string& method, bool is_service);
    void increment_timeout_num(const std::string& service, const std::string& method, bool is_service);
    void increment_delay_time(const std::string& service, const std::string& method,
                              unsigned long long microseconds, bool is_service);
    // One topic message published (true) or received (false).
    void increment_push_num(const std::string& topic, bool is_provider);

    // Resets the window of every method record; topic counts stay.
    void clear_data();
    void set_process_name(const std::string& name);
    // Ignores values of 0 and below.
    void set_interval(int seconds);

    // Read side: the record when it exists (null otherwise), without making one.
    std::shared_ptr<MethodMetrics> find_metrics(const std::string& service, const std::string& method,
                                                bool is_service) const;
    unsigned long long push_num(const std::string& topic, bool is_provider) const;
    std::string process_name() const;
    int interval() const;

    // What the process family reports of the server: whether there is one,
    // and its worker pool and client callback pool while they live. Set by
    // the server; without it the export has no pool or log samples.
    struct ServerFacts {
        bool present = false;
        std::weak_ptr<util::base::ThreadPool> pool;
        std::weak_ptr<util::special::ThreadPool> special_pool;
    };
    void set_server_facts(ServerFacts facts);

    // Entries the export leaves out; their counts are kept all the same.
    static bool unshow_service(const std::string& name, bool is_service);
    static bool unshow_method(const std::string& name);

    // Prometheus export of the whole registry, defined with the text
    // exposition: the process family, one family per service, client and
    // topic, and the two delay families.
    std::string to_string() const;
    void translate(std::vector<prometheus::MetricFamily>& families) const;
    void translate(const MetricsMap& metrics, bool is_service,
                   std::vector<prometheus::MetricFamily>& families) const;
    void translate(const PushMap& pushes, bool is_provider,
                   std::vector<prometheus::MetricFamily>& families) const;
    void translate_request_duration(const MetricsMap& metrics, bool is_service,
                                    std::vector<prometheus::MetricFamily>& families) const;
    void translate_request_last_duration(const MetricsMap& metrics, bool is_service,
                                         std::vector<prometheus::MetricFamily>& families) const;

private:
    MetricsMap& side(bool is_service) { return is_service ? m_service_metrics : m_client_metrics; }
    const MetricsMap& side(bool is_service) const {
        return is_service ? m_service_metrics : m_client_metrics;
    }

    mutable std::recursive_mutex m_mutex;
    MetricsMap m_service_metrics;
    MetricsMap m_client_metrics;
    mutable std::recursive_mutex m_push_mutex;
    PushMap m_provider_push;
    PushMap m_customer_push;
    std::string m_process_name;
    int m_interval;
    ServerFacts m_server_facts;  // under m_mutex
};

}  // namespace metrics
}  // namespace rpc
}  // namespace kel
