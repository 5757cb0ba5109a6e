/*
 * Implements the registry's bookkeeping. Every per-method increment takes m_mutex, finds or makes
 * the record through get_metrics, and then counts on the record's atomics. Topic counts live in
 * plain maps under m_push_mutex. find_metrics and push_num only read and never make entries. The
 * names the export hides are fixed strings here.
 */
#include "rpc/metrics/metrics.h"

#include <cassert>

namespace kel {
namespace rpc {
namespace metrics {

// The interval starts at five seconds; the export divides each window's total by it to report tps.
Metrics::Metrics() : m_interval(5) {}

std::shared_ptr<MethodMetrics> Metrics::get_metrics(const std::string& service,
                                                    const std::string& method, bool is_service) {
    // operator[] adds an empty method map for a service not seen before, and that service entry
    // stays. Both maps change here, which is why the caller must hold m_mutex.
    MethodMap& methods = side(is_service)[service];
    auto found = methods.find(method);
    if (found != methods.end()) return found->second;
    // A missing method gets a fresh record with every counter at zero; the record is stored and
    // also returned.
    auto record = std::make_shared<MethodMetrics>();
    methods.emplace(method, record);
    return record;
}

void Metrics::increment_total_num(const std::string& service, const std::string& method,
                                  bool is_service) {
    // The lock guards the map lookup and insertion; the record's own counters are atomic.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::shared_ptr<MethodMetrics> pMetrics = get_metrics(service, method, is_service);
    assert(pMetrics);
    pMetrics->increment_total_num();
}

void Metrics::increment_failed_num(const std::string& service, const std::string& method,
                                   bool is_service) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::shared_ptr<MethodMetrics> pMetrics = get_metrics(service, method, is_service);
    assert(pMetrics);
    pMetrics->increment_failed_num();
}

void Metrics::increment_timeout_num(const std::string& service, const std::string& method,
                                    bool is_service) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::shared_ptr<MethodMetrics> pMetrics = get_metrics(service, method, is_service);
    assert(pMetrics);
    pMetrics->increment_timeout_num();
}

void Metrics::increment_delay_time(const std::string& service, const std::string& method,
                                   unsigned long long microseconds, bool is_service) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::shared_ptr<MethodMetrics> pMetrics = get_metrics(service, method, is_service);
    assert(pMetrics);
    pMetrics->increment_delay_time(microseconds);
}

void Metrics::increment_push_num(const std::string& topic, bool is_provider) {
    std::lock_guard<std::recursive_mutex> lock(m_push_mutex);
    // operator[] starts a new topic at zero before the increment, so the first message gives a
    // count of 1.
    ++(is_provider ? m_provider_push : m_customer_push)[topic];
}

void Metrics::clear_data() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Only the per-method windows are reset. Entries stay, so a method keeps appearing in the
    // export with zero window counts.
    for (MetricsMap* map : {&m_service_metrics, &m_client_metrics}) {
        for (auto& service : *map) {
            for (auto& method : service.second) method.second->clear_data();
        }
    }
}

void Metrics::set_process_name(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_process_name = name;
}

void Metrics::set_interval(int seconds) {
    // Zero and negative values are dropped before locking, which keeps the stored interval
    // positive for the tps division.
    if (seconds <= 0) return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_interval = seconds;
}

std::shared_ptr<MethodMetrics> Metrics::find_metrics(const std::string& service,
                                                     const std::string& method,
                                                     bool is_service) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const MetricsMap& map = side(is_service);
    auto service_entry = map.find(service);
    // Unlike get_metrics, a missing service or method yields null and adds nothing.
    if (service_entry == map.end()) return nullptr;
    auto method_entry = service_entry->second.find(method);
    return method_entry == service_entry->second.end() ? nullptr : method_entry->second;
}

unsigned long long Metrics::push_num(const std::string& topic, bool is_provider) const {
    std::lock_guard<std::recursive_mutex> lock(m_push_mutex);
    const PushMap& map = is_provider ? m_provider_push : m_customer_push;
    auto found = map.find(topic);
    return found == map.end() ? 0 : found->second;
}

std::string Metrics::process_name() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_process_name;
}

int Metrics::interval() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_interval;
}

bool Metrics::unshow_service(const std::string& name, bool is_service) {
    // rpc.consul is hidden on both sides; rpc.http.prometheus is hidden only on the client side.
    if (name == "rpc.consul") return true;
    return !is_service && name == "rpc.http.prometheus";
}

bool Metrics::unshow_method(const std::string& name) {
    return name == "Keepalive" || name == "consul_check" || name == "metrics_push" ||
           name == "push_log";
}

}  // namespace metrics
}  // namespace rpc
}  // namespace kel
