/*
 * Registers services with a Consul agent through its HTTP API and reads the agent's catalog back.
 * init stores the agent endpoint, adds the client that carries every agent call, and schedules
 * register_run (plus ttl_run for TTL checks) on a server loop. register_service records an entry
 * under the recursive mutex and sends its registration. Each entry's atomic status is shared by
 * these loops and the reply callbacks: 2 while a registration is in flight, 1 after success, 3
 * after failure; register_run sends again any entry at 0 or 3. The query methods return futures
 * that complete on the call's completion thread.
 */
#include "rpc/naming/consul.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <exception>
#include <system_error>
#include <utility>

#include "core/log/log.h"
#include "core/timer/event_loop.h"
#include "http/log_mask.h"
#include "http/uri.h"
#include "rpc/call_helper.h"
#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/rpc_exception.h"
#include "rpc/server.h"
#include "rpc/service/service.h"

namespace kel {
namespace rpc {

namespace {

using kel::util::unified_out;

// Timeout for every agent call, applied through call_option.
constexpr int kCallTimeoutMs = 3000;

// Only 200 and 202 count as success; any other status, such as 204, is treated as a failure.
bool is_success(int status) {
    return status == 200 || status == 202;
}

// A reply body or error text fit for a log line: credentials masked,
// control bytes escaped, cut short.
std::string loggable(const std::string& text) {
    return kel::http::loggable_raw_bytes(text.data(), text.size());
}

// Rethrows the stored exception to read its what(). A null pointer or an exception not derived
// from std::exception gives "unknown error".
std::string error_text(const std::exception_ptr& error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

// Only a std::system_error yields its code; a null pointer or any other exception gives 0.
int error_code(const std::exception_ptr& error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::system_error& e) {
        return e.code().value();
    } catch (...) {
    }
    return 0;
}

// The leading decimal number of `text` (0 without one), held within the
// 32-bit range.
int32_t stub_count(const std::string& text) {
    // Reads as strtoll does: "12abc" gives 12 and "abc" gives 0. "99999999999" is clamped to
    // INT32_MAX.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    return value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
}

// A configured address overrides the endpoint's own ip in what the agent is told.
std::string host_of(const Endpoint& endpoint, const std::string& address) {
    return address.empty() ? endpoint.ip() : address;
}

}  // namespace

Consul::Consul() = default;

Consul::Consul(Service* service, const Endpoint& endpoint, const std::string& address, bool enable,
               CheckType check_type, bool short_connection) {
    init(service, endpoint, address, enable, check_type, short_connection);
}

Consul::~Consul() = default;

// Any value other than HTTP or GRPC is named TTL, matching the normalisation in init.
const char* Consul::check_type_name(CheckType type) {
    switch (type) {
        case kCheckHttp:
            return "HTTP";
        case kCheckGrpc:
            return "GRPC";
        default:
            return "TTL";
    }
}

void Consul::init(Service* service, const Endpoint& endpoint, const std::string& address,
                  bool enable, CheckType check_type, bool short_connection) {
    // Acts only once: a second call is ignored once an endpoint is stored, even if the first call
    // was disabled and therefore never started.
    if (endpoint.port() == 0 || m_endpoint.port() != 0 || m_started) {
        return;
    }
    m_service = service;
    m_endpoint = endpoint;
    m_enable = enable;
    m_address = address;
    // A value outside the enum (a configuration typo) would register a TTL
    // check that nothing passes: it is taken as TTL.
    m_check_type = check_type == kCheckHttp || check_type == kCheckGrpc ? check_type : kCheckTtl;
    m_short_connection = short_connection;
    // When disabled, the fields are kept but no client or loop is set up, and every agent method
    // returns early on !m_enable.
    if (m_endpoint.port() == 0 || !m_enable) {
        return;
    }
    // Set before the server checks, so an init that finds no server or loop still blocks any later
    // init.
    m_started = true;

    Server* server = Server::get_instance();
    if (server != nullptr) {
        // Every agent call is addressed by kConsulClientName, so this client must be added to the
        // server before the loops or register_service call out.
        auto client = std::make_unique<Client>(kConsulClientName, false, 1, 0,
                                               kLoadBalanceRoundRobin, nullptr, 0);
        client->set_used_verbose_log(false);
        client->disable_session_log();
        server->add_client(std::move(client), false);
    }

    // HTTP and GRPC checks target the service's own endpoint, so without a service only a TTL
    // check can be registered.
    if (m_service == nullptr) {
        m_check_type = kCheckTtl;
    }
    // A server named "name_server" gets a TTL check instead of a GRPC one.
    if (server != nullptr && server->name() == "name_server" && m_check_type == kCheckGrpc) {
        m_check_type = kCheckTtl;
    }
    unified_out::debug_out("consul use check_type: %s", check_type_name(m_check_type));

    // Without a server or loop, nothing is repeated: register_service still sends each
    // registration once, but failures are never retried and no TTL pass is sent.
    kel::util::EventLoop* loop = server == nullptr ? nullptr : server->next();
    if (loop == nullptr) {
        unified_out::error_out("server is not started, consul loop register failed.");
        return;
    }
    // The loops hold the object weakly when it is shared (the name-service
    // client owns it), else by plain pointer: it must then outlive the loop.
    std::weak_ptr<Consul> weak = weak_from_this();
    // True only while a shared_ptr owns this object; a plain-pointer owner must keep it alive as
    // long as the loop runs.
    const bool shared = !weak.expired();
    auto run = [weak, shared, self = this](void (Consul::*step)()) {
        if (!shared) {
            (self->*step)();
        } else if (std::shared_ptr<Consul> alive = weak.lock()) {
            (alive.get()->*step)();
        }
    };
    // register_run is scheduled for every check type; ttl_run is scheduled only when the agent
    // expects TTL passes.
    loop->schedule_after_with_repeat<-1>(m_loop_interval,
                                         [run] { run(&Consul::register_run); });
    if (m_check_type == kCheckTtl) {
        loop->schedule_after_with_repeat<-1>(m_loop_interval, [run] { run(&Consul::ttl_run); });
    }
}

// Retries every entry at 0 or 3. register_service repeats the status test and claims the entry
// atomically, so a concurrent direct call cannot send it twice.
void Consul::register_run() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const InfoPtr& info : m_services) {
        const int32_t status = info->status.load(std::memory_order_acquire);
        if (status == 0 || status == 3) {
            register_service(info);
        }
    }
}

// Sends a pass only for entries the agent has accepted (status 1). Entries still in flight or
// failed wait for register_run.
void Consul::ttl_run() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const InfoPtr& info : m_services) {
        if (m_check_type != kCheckTtl) {
            break;
        }
        if (info->status.load(std::memory_order_acquire) == 1) {
            ttl_check_pass(info);
        }
    }
}

// Copies the vector under the lock. The entries themselves are shared, so their status can still
// change after return.
std::vector<Consul::InfoPtr> Consul::services() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_services;
}

// The agent is reached directly at m_endpoint, without a name-service lookup, within 3 s, and on a
// short connection when configured.
Option Consul::call_option() const {
    Option option;
    option.set_always_service_available(true);
    option.set_no_name_service(true);
    option.set_disable_verbose_log(true);
    option.set_timeout_interval(kCallTimeoutMs);
    option.set_is_short_connection(m_short_connection);
    return option;
}

// The Bearer header is sent only when a token is set; otherwise requests go without Authorization.
void Consul::add_token(http::HttpRequest& request) const {
    if (!m_acl_token.empty()) {
        (*request.mutable_headers())["Authorization"] = "Bearer " + m_acl_token;
    }
}

// Builds the JSON for the agent's register call. The checks point at the endpoint of m_service,
// not at info.endpoint, while Address and Port advertise info.endpoint.
std::string Consul::registration_body(const consul_service_info& info) const {
    const std::string protocol = protocol_to_string(info.endpoint);
    // nlohmann's object keeps its keys sorted, so the text comes out with
    // the keys in ascending byte order.
    nlohmann::json body;
    body["ID"] = info.id;
    body["Name"] = info.service_name;
    body["Port"] = info.endpoint.port();
    body["Address"] = host_of(info.endpoint, m_address);
    if (!info.tags.empty()) {
        body["Tags"] = info.tags;
    }
    // The protocol is written under both protocol and data_proto; consul_catalog_to_list reads
    // protocol first and falls back to data_proto.
    body["Meta"] = {{"protocol", protocol}, {"data_proto", protocol}, {"provider_type", "cpp"}};

    nlohmann::json check;
    // With no service, a default Endpoint is used; init has then forced TTL, so no check address
    // is built from it.
    const Endpoint checked = m_service != nullptr ? m_service->get_endpoint() : Endpoint();
    const std::string host = host_of(checked, m_address);
    switch (info.check_type) {
        case kCheckHttp: {
            kel::http::URI uri;
            uri.set_schema("http");
            uri.set_host(host);
            uri.set_port(static_cast<int>(checked.port()));
            uri.set_path("/consul_check");
            uri.set_query("register_name", info.register_name);
            uri.set_query("service_name", info.service_name);
            uri.set_query("endpoint", endpoint_to_string(info.endpoint));
            check["http"] = uri.to_string();
            check["interval"] = "5s";
            check["Timeout"] = "3s";
            check["DeregisterCriticalServiceAfter"] = "1m";
            break;
        }
        case kCheckGrpc:
            check["GRPC"] =
                host + ":" + std::to_string(checked.port()) + "/" + info.service_name;
            check["DeregisterCriticalServiceAfter"] = "1m";
            break;
        default:
            // The agent marks the service critical unless a pass arrives within each 15 s, and
            // drops it after 1 minute critical.
            check["TTL"] = "15s";
            check["DeregisterCriticalServiceAfter"] = "1m";
            break;
    }
    body["checks"] = nlohmann::json::array({check});
    return body.dump();
}

// Ignored when disabled or when the id is already known; the first entry is kept and its fields
// are not updated. The check type is taken from m_check_type at the time of the call.
void Consul::register_service(const std::string& id, const std::string& register_name,
                              const std::string& service_name, const Endpoint& endpoint,
                              const std::vector<std::string>& tags) {
    if (m_endpoint.port() == 0 || !m_enable) {
        return;
    }
    auto info = std::make_shared<consul_service_info>();
    info->id = id;
    info->register_name = register_name;
    info->service_name = service_name;
    info->endpoint = endpoint;
    info->tags = tags;
    info->check_type = m_check_type;

    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const InfoPtr& known : m_services) {
        if (known->id == id) {
            return;
        }
    }
    // The registration is sent before the entry is listed. Both happen under the lock, so
    // register_run cannot see the entry in between.
    register_service(info);
    m_services.push_back(std::move(info));
}

// Only entries at 0 or 3 are sent; the compare-exchange lets exactly one of two racing callers
// move the entry to 2.
void Consul::register_service(InfoPtr info) {
    if (m_endpoint.port() == 0 || !m_enable || !info) {
        return;
    }
    int32_t status = info->status.load(std::memory_order_acquire);
    if (status != 0 && status != 3) {
        return;
    }
    // Only one caller moves the entry to "in flight".
    if (!info->status.compare_exchange_strong(status, 2, std::memory_order_acq_rel)) {
        return;
    }
    // Runs on the thread that completes the agent call.
    generate_http_request("/v1/agent/service/register", registration_body(*info))
        .then([info](Try<http::HttpResponse> reply) {
            // Status 3 makes the next register_run send the entry again. The captured pointer
            // keeps the entry alive even if it was deregistered meanwhile.
            if (!reply.has_value()) {
                info->status.store(3, std::memory_order_release);
                const std::string text = error_text(reply.exception());
                unified_out::warning_out("call consul register http failed, id: %s, err: %s",
                                         info->id.c_str(), text.c_str());
                return;
            }
            const http::HttpResponse& response = reply.value();
            if (is_success(response.status())) {
                info->status.store(1, std::memory_order_release);
                unified_out::debug_out("consul register [%s] success, code[%d]", info->id.c_str(),
                                       response.status());
            } else {
                info->status.store(3, std::memory_order_release);
                unified_out::error_out("consul register falied status: %d, err: %s, id: %s",
                                       response.status(), loggable(response.body()).c_str(),
                                       info->id.c_str());
            }
        });
}

// Removes the entry first, so the loops neither re-register it nor send it passes. The deregister
// call goes to the agent even when the id was not in the list.
void Consul::deregister_service(const std::string& id) {
    if (m_endpoint.port() == 0 || !m_enable) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (auto it = m_services.begin(); it != m_services.end(); ++it) {
            if ((*it)->id == id) {
                m_services.erase(it);
                break;
            }
        }
    }
    // An empty body means generate_http_request sets none.
    generate_http_request("/v1/agent/service/deregister/" + id, std::string())
        .then([id](Try<http::HttpResponse> reply) {
            if (!reply.has_value()) {
                const std::string text = error_text(reply.exception());
                unified_out::warning_out("call consul deregister http failed, id: %s, err: %s",
                                         id.c_str(), text.c_str());
                return;
            }
            const http::HttpResponse& response = reply.value();
            if (is_success(response.status())) {
                unified_out::debug_out("consul deregister [%s] success code[%d]", id.c_str(),
                                       response.status());
            } else {
                unified_out::error_out("consul deregister [%s] falied status: %d err: %s",
                                       id.c_str(), response.status(),
                                       loggable(response.body()).c_str());
            }
        });
}

// The agent names a service's TTL check "service:" plus the service id, which is the check this
// pass targets.
void Consul::ttl_check_pass(InfoPtr info) {
    if (!info) {
        return;
    }
    generate_http_request("/v1/agent/check/pass/service:" + info->id, std::string())
        .then([info](Try<http::HttpResponse> reply) {
            if (!reply.has_value()) {
                const std::string text = error_text(reply.exception());
                unified_out::error_out("call consul ttl_check http failed. (%s) (%s)",
                                       info->id.c_str(), text.c_str());
                const int code = error_code(reply.exception());
                // Only lost, reset or refused connections send the entry back to registration; a
                // timeout or any other error leaves it at 1.
                if (code == ConnectionLost || code == ConnectionReset || code == ConnectRefused) {
                    info->status.store(3, std::memory_order_release);
                }
                return;
            }
            const http::HttpResponse& response = reply.value();
            if (is_success(response.status())) {
                return;
            }
            unified_out::error_out("consul ttl_check falied status: %d, err: %s",
                                   response.status(), loggable(response.body()).c_str());
            // Besides the log line, a 500 reply moves the entry to 3 so register_run registers it
            // again; other failing statuses only log.
            if (response.status() == 500) {
                info->status.store(3, std::memory_order_release);
            }
        });
}

// Every agent write goes through here as an HTTP/1.1 PUT. The Host header carries the agent ip,
// and a body is set only when one is given.
Future<Try<http::HttpResponse>> Consul::generate_http_request(const std::string& path,
                                                              const std::string& body) {
    auto request = std::make_shared<http::HttpRequest>();
    request->set_version("1.1");
    request->set_method("PUT");
    request->set_path(path);
    if (!body.empty()) {
        request->set_body(body);
    }
    auto& headers = *request->mutable_headers();
    headers["Connection"] = "keep-alive";
    headers["Host"] = m_endpoint.ip();
    headers["Accept"] = "*/*";
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    add_token(*request);
    return call<http::HttpResponse, http::HttpRequest>(kConsulClientName, path, request,
                                                       call_option(), m_endpoint);
}

// With an empty name this asks for all catalog services; otherwise it asks for the rows of that
// one service. The port and enable checks fail the future at once instead of throwing.
Future<Try<nlohmann::json>> Consul::query_service(const std::string& name, bool is_blocked) {
    if (m_endpoint.port() == 0) {
        return make_exception_future<Try<nlohmann::json>>(
            kel_exception(NoAvailableEndpoint, "no available endpoint"));
    }
    if (!m_enable) {
        return make_exception_future<Try<nlohmann::json>>(
            kel_exception(ServerNotStarted, "server is not started"));
    }
    auto request = std::make_shared<http::HttpRequest>();
    request->set_version("1.1");
    request->set_method("GET");
    request->set_path(name.empty() ? std::string("/v1/catalog/services")
                                   : "/v1/catalog/service/" + name);
    auto& headers = *request->mutable_headers();
    headers["Connection"] = "keep-alive";
    // An HTTP/1.1 request without Host is refused by the agent.
    headers["Host"] = m_endpoint.ip();
    add_token(*request);
    Option option = call_option();
    option.set_is_blocked(is_blocked);
    const std::string path = request->path();
    // Runs on the thread that completes the agent call.
    return call<http::HttpResponse, http::HttpRequest>(kConsulClientName, path, request, option,
                                                       m_endpoint)
        .then([name](Try<http::HttpResponse> reply) -> Try<nlohmann::json> {
            // A reply holding neither a value nor an exception becomes UninitializedTry.
            if (!reply.has_value()) {
                return Try<nlohmann::json>(reply.has_exception()
                                               ? reply.exception()
                                               : std::make_exception_ptr(UninitializedTry()));
            }
            const http::HttpResponse& response = reply.value();
            if (!is_success(response.status())) {
                unified_out::error_out("consul query falied, service: %s, status: %d, err:%s",
                                       name.c_str(), response.status(),
                                       loggable(response.body()).c_str());
                // The HTTP status becomes the error code: a 403 reply fails with ErrorCode 403.
                return Try<nlohmann::json>(std::make_exception_ptr(
                    kel_exception(static_cast<ErrorCode>(response.status()),
                                  "consul query falied")));
            }
            // An empty body gives a null json, which consul_catalog_to_list turns into an empty
            // list with a warning.
            if (response.body().empty()) {
                return Try<nlohmann::json>(nlohmann::json());
            }
            try {
                return Try<nlohmann::json>(nlohmann::json::parse(response.body()));
            } catch (const std::exception&) {
                unified_out::error_out("consul query json parse failed, service: %s, body: %s",
                                       name.c_str(), loggable(response.body()).c_str());
                return Try<nlohmann::json>(std::current_exception());
            }
        });
}

// Any exception thrown while converting the catalog fails the whole future; no partial list is
// returned.
Future<Try<name_service::QueryServiceListRsp>> Consul::query_service_list(const std::string& name,
                                                                          bool is_blocked) {
    using Rsp = name_service::QueryServiceListRsp;
    if (!m_enable) {
        return make_exception_future<Try<Rsp>>(
            kel_exception(ServerNotStarted, "server is not started"));
    }
    return query_service(name, is_blocked).then([name](Try<nlohmann::json> reply) -> Try<Rsp> {
        if (!reply.has_value()) {
            return Try<Rsp>(reply.has_exception() ? reply.exception()
                                                  : std::make_exception_ptr(UninitializedTry()));
        }
        try {
            return Try<Rsp>(consul_catalog_to_list(reply.value(), name));
        } catch (const std::exception& e) {
            unified_out::error_out("consul catalog of %s not read: %s", name.c_str(), e.what());
            return Try<Rsp>(std::current_exception());
        }
    });
}

// Skips rows that are not objects, that lack a ServiceMeta object, a ServiceName, a ServiceAddress
// or a ServicePort, or whose address is no ip. A non-integer or out-of-range port throws, as does
// a non-string value read with get<std::string>.
name_service::QueryServiceListRsp consul_catalog_to_list(const nlohmann::json& reply,
                                                        const std::string& name) {
    name_service::QueryServiceListRsp list;
    if (!reply.is_array()) {
        unified_out::warning_out("query_service_list, service: %s, data may be empty.",
                                 name.c_str());
        return list;
    }
    for (const nlohmann::json& row : reply) {
        if (!row.is_object()) {
            continue;
        }
        const auto meta = row.find("ServiceMeta");
        if (meta == row.end() || !meta->is_object()) {
            continue;
        }
        std::string provider = "cpp";
        if (const auto found = meta->find("provider_type"); found != meta->end()) {
            provider = found->get<std::string>();
        }
        std::string protocol = "default_json";
        if (const auto found = meta->find("protocol"); found != meta->end()) {
            protocol = found->get<std::string>();
        } else if (const auto data = meta->find("data_proto"); data != meta->end()) {
            protocol = data->get<std::string>();
        }
        const auto service_name = row.find("ServiceName");
        const auto address = row.find("ServiceAddress");
        const auto port = row.find("ServicePort");
        if (service_name == row.end() || address == row.end() || port == row.end()) {
            continue;
        }
        if (!port->is_number_integer()) {
            throw std::invalid_argument("ServicePort is not an integer");
        }
        const int64_t port_number = port->get<int64_t>();
        if (port_number < 0 || port_number > 65535) {
            throw std::out_of_range("ServicePort out of range: " + std::to_string(port_number));
        }
        // The endpoint text takes addresses only: a host name (or "*",
        // "localhost", text holding "|") would be read as this host or
        // change the parse, so such a row is left out.
        const std::string host = address->get<std::string>();
        if (!is_ip_address(host.c_str())) {
            unified_out::warning_out(
                "query_service_list, service: %s, row left out: ServiceAddress (%s) is not an "
                "ip address",
                name.c_str(), kel::http::loggable_raw_bytes(host.data(), host.size(), 64).c_str());
            continue;
        }
        // Built without a fixed buffer: long addresses and protocol names
        // are kept whole.
        const std::string text = "tcp://" + host + ":" +
                                 std::to_string(port_number) + "|" + protocol;
        Endpoint endpoint = endpoint_from_string(text);
        // Only a string value is read: "4" gives 4 channels; a number or any other type leaves the
        // endpoint's default.
        if (const auto stubs = meta->find("stub_channel_num");
            stubs != meta->end() && stubs->is_string()) {
            endpoint.set_stub_channel_num(stub_count(stubs->get<std::string>()));
        }
        name_service::ServiceInfo* info = list.add_service_infos();
        *info->mutable_endpoint() = endpoint;
        info->set_service_name(service_name->get<std::string>());
        // Any provider_type other than "cpp" is reported as the Py provider.
        info->set_provider_type(provider == "cpp" ? name_service::kProviderCpp
                                                  : name_service::kProviderPy);
    }
    return list;
}

}  // namespace rpc
}  // namespace kel
