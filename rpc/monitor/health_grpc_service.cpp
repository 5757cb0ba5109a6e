/*
 * Implements the gRPC health service. Check answers SERVING once. Watch answers SERVING repeatedly
 * from a timer on one of the server's event loops until its countdown ends the call. Neither
 * handler looks at the request.
 */
#include "rpc/monitor/health_grpc_service.h"

#include <chrono>

#include "core/timer/event_loop.h"
#include "rpc/codec/common/service_codec.h"
#include "rpc/rpc_exception.h"
#include "rpc/server.h"
#include "rpc/service/service_channel.h"

namespace kel {
namespace rpc {

namespace {
constexpr int kWatchAnswers = 5;
}  // namespace

HealthGrpcService::HealthGrpcService() {
    set_service_name("grpc.health.v1.Health", "");
    register_cb<grpc::health::v1::HealthCheckRequest, grpc::health::v1::HealthCheckResponse>(
        "Check", &HealthGrpcService::on_method_check, this);
    register_cb_multi<grpc::health::v1::HealthCheckRequest, grpc::health::v1::HealthCheckResponse>(
        "Watch", &HealthGrpcService::on_method_watch, this);
}

void HealthGrpcService::on_create_health_channel(ServiceChannel* channel) {
    channel->get_codec()->set_verbose_log(false, false);
}

void HealthGrpcService::on_method_check(RequestPtr /*request*/, ResponsePtr response,
                                        ErrorPtr /*error*/, ClosurePtr closure) {
    response->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    closure->run();
}

void HealthGrpcService::on_method_watch(RequestPtr /*request*/, ResponsePtr response,
                                        ErrorPtr error, LastPtr last, ClosurePtr closure) {
    response->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    util::EventLoop* loop = Server::get_instance()->next();
    if (loop == nullptr) {
        // The server is ending: answer once and end the call.
        error->set_code(ServerNotStarted);
        error->set_message("server is shutting down");
        *last = true;
        closure->run();
        return;
    }
    // Touched only on the loop's thread.
    auto remaining = std::make_shared<int>(kWatchAnswers);
    loop->schedule_after_with_repeat<kWatchAnswers>(
        std::chrono::seconds(1), [remaining, last, closure] {
            if (--*remaining == 0) {
                *last = true;
            }
            closure->run();
        });
}

}  // namespace rpc
}  // namespace kel
