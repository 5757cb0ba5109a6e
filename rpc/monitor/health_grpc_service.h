#pragma once

#include <memory>

#include "rpc/closure.h"
#include "rpc/ext/service_base.h"
#include "rpc/protocol/grpc_health_check.pb.h"
#include "rpc/protocol/kel.pb.h"

namespace kel {
namespace rpc {

class ServiceChannel;

// The published gRPC health-checking service ("grpc.health.v1.Health",
// methods Check and Watch). It always reports the process as SERVING.
//
// Installed with Server::set_grpc_health_service and owned by the Service
// that hosts it. Check runs on the server's worker threads; the Watch
// answers go out from one loop of the server's main event pool.
class HealthGrpcService : public ServiceBase {
public:
    using RequestPtr = std::shared_ptr<grpc::health::v1::HealthCheckRequest>;
    using ResponsePtr = std::shared_ptr<grpc::health::v1::HealthCheckResponse>;
    using ErrorPtr = std::shared_ptr<Error>;
    using ClosurePtr = std::shared_ptr<Closure>;
    using LastPtr = std::shared_ptr<bool>;

    HealthGrpcService();

    // Keeps health traffic out of the verbose log.
    void on_create_health_channel(ServiceChannel* channel);

    void on_method_check(RequestPtr request, ResponsePtr response, ErrorPtr error,
                         ClosurePtr closure);
    // Five SERVING answers one second apart, the fifth ending the call.
    void on_method_watch(RequestPtr request, ResponsePtr response, ErrorPtr error, LastPtr last,
                         ClosurePtr closure);
};

}  // namespace rpc
}  // namespace kel
