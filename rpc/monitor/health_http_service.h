#pragma once

#include <memory>
#include <string>

#include "rpc/closure.h"
#include "rpc/ext/service_base.h"
#include "rpc/protocol/http.pb.h"
#include "rpc/protocol/kel.pb.h"

namespace kel {
namespace rpc {

class ServiceChannel;

// A coloured inline division of the status page: <div style="color:C">T</div>.
std::string ColorWord(const std::string& text, const std::string& color);

// The built-in HTTP health service ("rpc.health_http_service"): an HTML
// status page for people ("/" and "/favicon.ico"), the Prometheus text of
// the process metrics ("/metrics") and the check a Consul agent runs against
// the registered services ("/consul_check").
//
// Installed with Server::set_health_service and owned by the Service that
// hosts it (the channel callback keeps a shared reference). Handlers run on
// the server's worker threads; on_create_health_channel on the I/O thread
// that accepts the connection. Holds no state between requests.
class HealthHttpService : public ServiceBase {
public:
    using RequestPtr = std::shared_ptr<http::HttpRequest>;
    using ResponsePtr = std::shared_ptr<http::HttpResponse>;
    using ErrorPtr = std::shared_ptr<Error>;
    using ClosurePtr = std::shared_ptr<Closure>;

    HealthHttpService();

    // The HTML status page; a derived class may replace it.
    virtual std::string generate_response_body();

    // Maps paths to methods ("/" and the icon to the page) and keeps health
    // traffic out of the verbose log.
    void on_create_health_channel(ServiceChannel* channel);

    void on_method_common_tunnel(RequestPtr request, ResponsePtr response, ErrorPtr error,
                                 ClosurePtr closure);
    void on_method_metrics(RequestPtr request, ResponsePtr response, ErrorPtr error,
                           ClosurePtr closure);
    void on_method_consul_check(RequestPtr request, ResponsePtr response, ErrorPtr error,
                                ClosurePtr closure);
};

}  // namespace rpc
}  // namespace kel
