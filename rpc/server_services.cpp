// The installers of the server's built-in services: the HTTP or gRPC health
// service and the monitor service.

#include <memory>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "core/log/unified_out.h"
#include "rpc/endpoint.h"
#include "rpc/monitor/health_grpc_service.h"
#include "rpc/monitor/health_http_service.h"
#include "rpc/monitor/monitor_service.h"
#include "rpc/server.h"
#include "rpc/service/service.h"

namespace kel {
namespace rpc {

namespace {

std::string with_protocol(const std::string& address, const std::string& suffix) {
    if (address.size() >= suffix.size() &&
        address.compare(address.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return address;
    }
    return address + suffix;
}

// A health service object of type T served on `address`, its channels
// prepared by T::on_create_health_channel; not registered with the name
// service.
template <typename T>
std::unique_ptr<Service> make_health_service(const std::string& address,
                                             const std::shared_ptr<T>& given) {
    std::shared_ptr<T> object = given ? given : std::make_shared<T>();
    auto service = std::make_unique<Service>(object, false);
    service->set_endpoint(endpoint_from_string(address), "", 0);
    service->set_on_create_channel(
        [object](ServiceChannel* channel) { object->on_create_health_channel(channel); });
    return service;
}

}  // namespace

void Server::set_health_service(const std::string& address,
                                const std::shared_ptr<HealthHttpService>& service) {
    if (m_is_exit) {
        return;
    }
    if (m_health_service != nullptr) {
        KEL_LOG_WARN << "set_health_service this m_health_service is created! multi_create!";
        return;
    }
    std::unique_ptr<Service> made = make_health_service(with_protocol(address, "|http"), service);
    Service* raw = made.get();
    util::unified_out::debug_out("enable health service on %s", address.c_str());
    // A refused service is destroyed by add_service: the slot stays empty.
    if (add_service(std::move(made))) {
        m_health_service = raw;
    }
}

void Server::set_grpc_health_service(const std::string& address,
                                     const std::shared_ptr<HealthGrpcService>& service) {
    if (m_is_exit) {
        return;
    }
    if (m_health_service != nullptr) {
        KEL_LOG_WARN << "set_grpc_health_service this m_health_service is created! multi_create!";
        return;
    }
    std::unique_ptr<Service> made = make_health_service(with_protocol(address, "|grpc"), service);
    Service* raw = made.get();
    util::unified_out::debug_out("enable grpc health service on %s", address.c_str());
    if (add_service(std::move(made))) {
        m_health_service = raw;
    }
}

void Server::set_monitor_service(const std::string& address,
                                 const std::shared_ptr<MonitorService>& service) {
    if (m_is_exit) {
        return;
    }
    if (m_monitor_service != nullptr) {
        KEL_LOG_WARN << "Server::set_monitor_service this m_monitor_service is created! "
                        "multi_create!";
        return;
    }
    const std::string listen = address.empty() ? std::string("tcp://127.0.0.1:0") : address;
    std::shared_ptr<MonitorService> object = service ? service : std::make_shared<MonitorService>();
    auto made = std::make_unique<Service>(object, true);
    made->set_endpoint(endpoint_from_string(listen), "", 0);
    Service* raw = made.get();
    util::unified_out::debug_out("enable monitor service on %s", address.c_str());
    if (add_service(std::move(made))) {
        m_monitor_service = raw;
        // Pushes the monitor receives go on to the push gateway through the
        // server's own push request.
        wire_metrics_forwarder(*object);
    }
}

}  // namespace rpc
}  // namespace kel
