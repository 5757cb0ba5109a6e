#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/future/future.h"
#include "rpc/protocol/http.pb.h"
#include "rpc/protocol/name_service.pb.h"
#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {

class Service;

// The client "rpc.consul" through which every agent request goes.
constexpr const char* kConsulClientName = "rpc.consul";

// Speaks the HTTP API of a Consul agent: registers the services of this
// process with the agent and keeps them registered (a TTL check passed from
// here, or an HTTP or gRPC check the agent runs against the server's health
// service), and reads the agent's catalog into endpoint lists.
//
// One per process, owned by the Consul name-service client; idle until the
// server calls `init` once started. The registration and TTL loops run on a
// server event loop; reply continuations run on the thread that completes
// the agent call and only write the entries' atomic status. The other
// operations may be called from any thread (`m_mutex` guards the entries).
class Consul : public std::enable_shared_from_this<Consul> {
public:
    enum CheckType : int32_t { kCheckTtl = 0, kCheckHttp = 1, kCheckGrpc = 2 };

    // One service registered through this object; shared with the requests
    // in flight.
    struct consul_service_info {
        std::string id;
        std::string register_name;
        std::string service_name;
        Endpoint endpoint;
        std::vector<std::string> tags;
        // 0 not yet registered, 1 registered, 2 register request in flight,
        // 3 must register again.
        std::atomic<int32_t> status{0};
        CheckType check_type = kCheckTtl;
    };
    using InfoPtr = std::shared_ptr<consul_service_info>;

    Consul();
    Consul(Service* service, const Endpoint& endpoint, const std::string& address, bool enable,
           CheckType check_type, bool short_connection);
    ~Consul();

    Consul(const Consul&) = delete;
    Consul& operator=(const Consul&) = delete;

    // Takes the health service whose endpoint the agent checks, the agent
    // endpoint, the address to advertise (empty: the endpoints' own ip) and
    // the check type, creates the client "rpc.consul" and starts the
    // registration loop (and for TTL checks the TTL loop) on a server event
    // loop. Has effect once, and only with an agent port and `enable`.
    void init(Service* service, const Endpoint& endpoint, const std::string& address, bool enable,
              CheckType check_type, bool short_connection);
    bool is_started() const { return m_started; }

    // Records a service and sends its registration; an id already recorded
    // sends nothing.
    void register_service(const std::string& id, const std::string& register_name,
                          const std::string& service_name, const Endpoint& endpoint,
                          const std::vector<std::string>& tags);
    // Sends one registration when the entry is not registered (status 0 or 3).
    void register_service(InfoPtr info);
    // Forgets the service and deregisters it at the agent.
    void deregister_service(const std::string& id);
    // Reports the TTL check of one service as passing.
    void ttl_check_pass(InfoPtr info);

    // The catalog reply for one service (empty name: the list of all
    // services) as JSON; null for an empty body.
    Future<Try<nlohmann::json>> query_service(const std::string& name, bool is_blocked);
    // The catalog rows of one service as an endpoint list.
    Future<Try<name_service::QueryServiceListRsp>> query_service_list(const std::string& name,
                                                                      bool is_blocked);
    // Sends one PUT with `body` (none when empty) to `path` of the agent.
    Future<Try<http::HttpResponse>> generate_http_request(const std::string& path,
                                                          const std::string& body);

    // The registration document of one entry, as sent to the agent.
    std::string registration_body(const consul_service_info& info) const;

    // An ACL token sent with every agent request as a Bearer credential;
    // empty (the default) sends none. Never logged. Before `init`.
    void set_acl_token(const std::string& token) { m_acl_token = token; }
    // Period of the registration and TTL loops (5 s by default); before
    // `init`.
    void set_loop_interval(std::chrono::milliseconds interval) { m_loop_interval = interval; }

    CheckType check_type() const { return m_check_type; }
    const Endpoint& endpoint() const { return m_endpoint; }
    // A copy of the entries, in registration order.
    std::vector<InfoPtr> services() const;

    // "TTL", "HTTP" or "GRPC".
    static const char* check_type_name(CheckType type);

private:
    // The headers every agent request carries besides its own.
    void add_token(http::HttpRequest& request) const;
    // Options of every agent call.
    Option call_option() const;
    // One run of each loop (on the loop's thread).
    void register_run();
    void ttl_run();

    Service* m_service = nullptr;
    bool m_enable = false;
    CheckType m_check_type = kCheckTtl;
    bool m_short_connection = true;
    bool m_started = false;
    std::string m_address;
    Endpoint m_endpoint;
    std::vector<InfoPtr> m_services;
    mutable std::recursive_mutex m_mutex;
    std::string m_acl_token;
    std::chrono::milliseconds m_loop_interval{5000};
};

// Turns a catalog reply of `name` into an endpoint list: rows that are not
// objects with a "ServiceMeta" object or that lack "ServiceName",
// "ServiceAddress" or "ServicePort" are skipped; a value of the wrong type
// or a port outside 0..65535 throws. A reply that is not an array gives an
// empty list and a warning. Any thread.
name_service::QueryServiceListRsp consul_catalog_to_list(const nlohmann::json& reply,
                                                        const std::string& name);

}  // namespace rpc
}  // namespace kel
