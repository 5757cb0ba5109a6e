/*
 * Implements the Consul name-service client on top of one shared `Consul` object. Upload turns
 * each service marked for the name service into one registration with tags built from its version,
 * protocol, start time, type and weight. Download runs a repeating timer on one server event loop;
 * each tick queries the catalog of every followed name and passes each answer to the endpoint
 * callback. The first `add_client_name` starts that timer, and later calls find it already
 * started. The synchronous fetches block the caller for up to `kSyncWait`.
 */
#include "rpc/naming/consul_ns_client.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/timer/event_loop.h"
#include "core/string/string_util.h"
#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/server.h"
#include "rpc/service/service.h"

namespace kel {
namespace rpc {

namespace {

using kel::util::unified_out;

// How long sync_get_endpoints waits for the catalog.
constexpr std::chrono::milliseconds kSyncWait{3000};

}  // namespace

ConsulNsClient::ConsulNsClient(const std::string& name)
    : NsClient(name), m_consul(std::make_shared<Consul>()) {
    // The agent's ACL token comes from the environment, never from a file
    // that is logged or shipped.
    if (const char* token = std::getenv("KEL_CONSUL_TOKEN")) {
        m_consul->set_acl_token(token);
    }
}

ConsulNsClient::~ConsulNsClient() {
    m_consul.reset();
}

std::string ConsulNsClient::service_id(const std::string& full_name, const Endpoint& endpoint) {
    return full_name + "_" + endpoint.ip() + "_" + std::to_string(endpoint.port()) + "_" +
           protocol_to_string(endpoint);
}

void ConsulNsClient::add_client_name(const std::string& name) {
    // The loop is started before the name is recorded; calls after the first return early inside
    // `start_loop_download`.
    start_loop_download();
    NsClient::add_client_name(name);
}

void ConsulNsClient::start_loop_upload(ServiceMap* services) {
    if (services == nullptr || services->empty()) {
        return;
    }
    unified_out::debug_out("service use nameservice: %s", m_name.c_str());
    for (auto& entry : *services) {
        Service* service = entry.second.get();
        // Null entries and services not marked for the name service are skipped.
        if (service == nullptr || !service->is_register_ns()) {
            continue;
        }
        const std::shared_ptr<ServiceBase>& base = service->get_service();
        const std::string full_name = base->full_name();
        const Endpoint endpoint = service->get_endpoint();
        // The version is split on '|', so "1.0|beta" yields the two tags "1.0" and "beta" ahead of
        // the fixed tags.
        std::vector<std::string> tags =
            kel::util::string_util::split(base->service_version(), '|');
        tags.push_back(protocol_to_string(endpoint));
        tags.push_back("use_consul");
        tags.push_back(base->start_time());
        tags.push_back("service_type:" + std::to_string(base->get_basic_type()));
        const uint64_t weight = base->get_basic_weight();
        // A weight of 0 is advertised as "weight:1"; any other weight, such as 5, gives
        // "weight:5".
        tags.push_back("weight:" + std::to_string(weight == 0 ? 1 : weight));
        // The full name is both the register name and the service name, and the id comes from
        // `service_id`, so calling upload again does not register twice.
        m_consul->register_service(service_id(full_name, endpoint), full_name, full_name,
                                   endpoint, tags);
    }
}

void ConsulNsClient::start_loop_download() {
    // Clients are added on any thread: the first caller starts the loop.
    {
        std::lock_guard<std::mutex> lock(m_loop_mutex);
        // The flag is set before the event loop is looked up, so a start that fails below is never
        // retried.
        if (m_download_started) {
            return;
        }
        m_download_started = true;
    }
    Server* server = Server::get_instance();
    kel::util::EventLoop* loop = server == nullptr ? nullptr : server->next();
    if (loop == nullptr) {
        unified_out::error_out("consul download loop not started: no server event loop");
        return;
    }
    std::weak_ptr<ConsulNsClient> weak = weak_from_this();
    // If no shared_ptr owns this object, the weak pointer is expired, and the timer then calls
    // through the raw pointer. If a shared_ptr owns it, ticks after its destruction do nothing.
    const bool shared = !weak.expired();
    ConsulNsClient* self = this;
    // An interval of 0 or less (a key missing from the configuration) would
    // poll the agent every millisecond: the default 3 s is used instead.
    const int seconds = m_get_inval > 0 ? m_get_inval : 3;
    loop->schedule_after_with_repeat<-1>(std::chrono::seconds(seconds), [weak, shared, self] {
        if (!shared) {
            self->download_run();
        } else if (std::shared_ptr<ConsulNsClient> alive = weak.lock()) {
            alive->download_run();
        }
    });
}

void ConsulNsClient::download_run() {
    Server* server = Server::get_instance();
    // Ticks that arrive before the server has started send no queries.
    if (server == nullptr || !server->is_started()) {
        return;
    }
    for (const std::string& name : get_client_names()) {
        // The callback is copied for each name, so the continuation holds its own copy rather than
        // a reference to the member.
        Callback callback = m_callback;
        // Runs on the thread that completes the agent call.
        m_consul->query_service_list(name, false)
            .then([callback, name](Try<name_service::QueryServiceListRsp> result) {
                // With no callback set, the answer is dropped.
                if (callback) {
                    callback(std::move(result), name, true, false, false);
                }
            });
    }
}

bool ConsulNsClient::sync_get_endpoints_all() {
    unified_out::debug_out("client use nameservice: %s", m_name.c_str());
    for (const std::string& name : get_client_names()) {
        sync_get_endpoints(name);
    }
    // Always true. A time-out or a missing callback in `sync_get_endpoints` throws out of here
    // instead of returning false.
    return true;
}

void ConsulNsClient::sync_get_endpoints(const std::string& name) {
    Try<name_service::QueryServiceListRsp> result =
        m_consul->query_service_list(name, true).wait(kSyncWait);
    // The callback is checked only after the wait, so the query is sent even when no callback is
    // set. That case throws the same exception that calling an empty std::function would.
    if (!m_callback) {
        throw std::bad_function_call();
    }
    m_callback(std::move(result), name, true, true, false);
}

}  // namespace rpc
}  // namespace kel
