/*
 * Implements an HTTP monitoring service: a status page, the Prometheus metrics text and a consul
 * health check. Each channel made for it gets a custom HTTP behavior naming CommonTunnel, and its
 * verbose logging is switched off. Each handler fills the headers, status and body, then runs the
 * closure to send the response. The page and the checks read the live server through
 * Server::get_instance.
 */
#include "rpc/monitor/health_http_service.h"

#include <cstdio>

#include "core/time/time.h"
#include "core/time/timestamp.h"
#include "rpc/codec/common/service_codec.h"
#include "rpc/endpoint.h"
#include "rpc/metrics/metrics.h"
#include "rpc/server.h"
#include "rpc/service/service.h"
#include "rpc/service/service_channel.h"

namespace kel {
namespace rpc {

namespace {

// The page tells the browser to reload every 30 seconds; generate_response_body closes the body
// and html tags.
constexpr const char* kPageHead =
    "<!DOCTYPE html> \n"
    "<html>\n"
    "                 <head>\n"
    "                     <meta charset=\"UTF-8\">\n"
    "                     <meta http-equiv=\"refresh\" content=\"30\">\n"
    "                     <title>kel rpc</title> \n"
    "                     <style> div{display:inline} </style> \n"
    "                 </head>\n"
    "                 <body>\n"
    "                     welcome to use kel rpc ";

// Every response of this service is HTTP/1.1 and carries a Disable-Verbose header.
void set_common_head(http::HttpResponse& response, const char* content_type) {
    response.set_version("1.1");
    (*response.mutable_headers())["Content-Type"] = content_type;
    (*response.mutable_headers())["Disable-Verbose"] = "true";
}

std::string local_now() {
    // Formats the current local time as year-month-day hour:minute:second.millisecond; 64 bytes
    // hold that fixed layout.
    const util::LocalTime now{util::Timestamp(util::Timestamp::utc())};
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", now.year(),
                  now.month(), now.day(), now.hour(), now.minute(), now.second(),
                  now.millisecond());
    return text;
}

}  // namespace

// Wraps text in an inline div colored by the given style value; the text may itself contain markup
// such as <b>.
std::string ColorWord(const std::string& text, const std::string& color) {
    return "<div style=\"color:" + color + "\">" + text + "</div>";
}

HealthHttpService::HealthHttpService() {
    set_service_name("rpc.health_http_service", "");
    register_cb<http::HttpRequest, http::HttpResponse>(
        "CommonTunnel", &HealthHttpService::on_method_common_tunnel, this);
    register_cb<http::HttpRequest, http::HttpResponse>(
        "metrics", &HealthHttpService::on_method_metrics, this);
    register_cb<http::HttpRequest, http::HttpResponse>(
        "consul_check", &HealthHttpService::on_method_consul_check, this);
}

std::string HealthHttpService::generate_response_body() {
    std::string page = kPageHead;
    page += ColorWord("<b>" + local_now() + "</b>", "purple");
    page += "<br>";
    Server* server = Server::get_instance();
    page += ColorWord("<b>Worker threads: " + std::to_string(server->nums()) + "</b>", "maroon");
    page += "<br><br>";
    page += ColorWord("<b>Services:</b>", "fuchsia");
    page += "<br>";
    // One line per registered service, with its name, endpoint and current connection count,
    // followed by its description when it has one.
    for (const auto& entry : server->services()) {
        Service& service = *entry.second;
        page += ColorWord(entry.first, "teal");
        page += ColorWord(" @ " + endpoint_to_string(service.get_endpoint()), "Blue");
        page += ColorWord("  Connections: " + std::to_string(service.channel_count()), "green");
        page += "<br>";
        const std::string description = service.get_service()->service_description();
        if (!description.empty()) {
            page += "&ensp;&ensp;&ensp;&ensp;&ensp;&ensp;&ensp;&ensp; @";
            page += ColorWord("description:", "purple");
            page += "<br>";
            page += ColorWord(description, "olive");
            page += "<br>";
        }
    }
    page += "</body>\n</html>";
    return page;
}

void HealthHttpService::on_create_health_channel(ServiceChannel* channel) {
    auto behavior = std::make_shared<http::HttpBehavior>();
    // Names CommonTunnel as the method of the channel's custom HTTP behavior; that handler serves
    // the status page.
    behavior->set_method_name("CommonTunnel");
    const std::shared_ptr<ServiceCodec>& codec = channel->get_codec();
    codec->set_custom_behavior(behavior);
    codec->set_verbose_log(false, false);
}

void HealthHttpService::on_method_common_tunnel(RequestPtr /*request*/, ResponsePtr response,
                                                ErrorPtr /*error*/, ClosurePtr closure) {
    set_common_head(*response, "text/html");
    response->set_status(200);
    response->set_body(generate_response_body());
    closure->run();
}

void HealthHttpService::on_method_metrics(RequestPtr /*request*/, ResponsePtr response,
                                          ErrorPtr /*error*/, ClosurePtr closure) {
    set_common_head(*response, "text/plain");
    response->set_status(200);
    // The body is the whole registry export produced by Metrics::to_string.
    response->set_body(Server::get_instance()->metrics()->to_string());
    closure->run();
}

void HealthHttpService::on_method_consul_check(RequestPtr request, ResponsePtr response,
                                               ErrorPtr /*error*/, ClosurePtr closure) {
    set_common_head(*response, "text/plain");
    const auto& params = request->params();
    const auto register_name = params.find("register_name");
    const auto service_name = params.find("service_name");
    const auto endpoint = params.find("endpoint");
    // All three query parameters are required; if any is missing, the answer is a bare 400 with no
    // body.
    if (register_name == params.end() || service_name == params.end() ||
        endpoint == params.end()) {
        response->set_status(400);
        closure->run();
        return;
    }
    // Only checks registered by rpc.name_service are verified; any other register_name is reported
    // alive without a check.
    bool alive = true;
    if (register_name->second == "rpc.name_service") {
        alive = false;
        // If no hosted service has the full name rpc.name_service, alive stays false and the
        // answer is 404.
        for (const auto& entry : Server::get_instance()->services()) {
            const std::shared_ptr<ServiceBase>& base = entry.second->get_service();
            if (base->full_name() == "rpc.name_service") {
                alive = base->health_check(service_name->second, endpoint->second);
                break;
            }
        }
    }
    // 200 when alive and 404 otherwise; the body names both the registering service and the
    // checked service.
    response->set_status(alive ? 200 : 404);
    response->set_body("service " + register_name->second + " register by service " +
                       service_name->second +
                       (alive ? "is alive and reachable" : "is unreachable"));
    closure->run();
}

}  // namespace rpc
}  // namespace kel
