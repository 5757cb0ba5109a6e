/*
 * Implements the client of the framework's own name service. The constructor finds or creates the
 * internal client of "rpc.name_service" in the server. Upload builds one `KeepaliveInfoReq` per
 * marked service on the first started tick and sends those requests one-way on every tick.
 * Endpoint lists come from `fetch`, a single "GetEndpoints" call. Poll mode repeats `fetch` on a
 * timer. The subscribe modes route and subscribe each name's push topic, then fetch once
 * synchronously and, in some cases, again after a delay. Every answer ends in `m_callback`.
 */
#include "rpc/naming/default_ns_client.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <google/protobuf/message.h>

#include "core/log/log.h"
#include "core/system/process.h"
#include "core/timer/event_loop.h"
#include "rpc/call_helper.h"
#include "rpc/client/client.h"
#include "rpc/ext/service_base.h"
#include "rpc/retry_call.h"
#include "rpc/retry_policy/retry_policy.h"
#include "rpc/server.h"
#include "rpc/service/service.h"

namespace kel {
namespace rpc {

namespace {

using name_service::KeepaliveInfoReq;
using name_service::QueryServiceListReq;
using name_service::QueryServiceListRsp;

constexpr const char* kGetEndpoints = "GetEndpoints";
constexpr const char* kKeepalive = "Keepalive";

// The request goes in a shared_ptr because the call helpers take the request that way;
// `async_get_endpoints_all` reuses this helper.
std::shared_ptr<QueryServiceListReq> query_of(const std::string& name) {
    auto request = std::make_shared<QueryServiceListReq>();
    request->set_service_name(name);
    return request;
}

Future<Try<QueryServiceListRsp>> fetch(const std::string& name, const Option& option,
                                       const Endpoint& endpoint) {
    // Each call goes to the name service at `m_endpoint`, with the options chosen by the caller.
    return call<QueryServiceListRsp, QueryServiceListReq>(DefaultNsClient::kNameService,
                                                          kGetEndpoints, query_of(name), option,
                                                          endpoint);
}

}  // namespace

DefaultNsClient::DefaultNsClient(const std::string& name) : NsClient(name) {
    Server* server = Server::get_instance();
    // Without a server, `m_client` stays null, and subscribe mode 2 then only routes topics.
    if (server == nullptr) {
        return;
    }
    const kel::util::string_view key(kNameService);
    // A client the server already holds under the name is used as it is; a
    // refused client is destroyed by the server, so the pointer is taken
    // from the server's map again.
    Client* existing = server->get_client(key);
    // The client stored under that key is reused only when its full name is exactly
    // "rpc.name_service".
    if (existing != nullptr && existing->full_name() == kNameService) {
        m_client = existing;
        return;
    }
    auto client = std::make_unique<Client>(kNameService, false, 1, 0, kLoadBalanceRoundRobin,
                                           nullptr, 0);
    // The raw pointer is taken before ownership moves to the server.
    Client* raw = client.get();
    if (server->add_client(std::move(client), false)) {
        m_client = raw;
        return;
    }
    // If neither the new client nor an existing one is found, `m_client` stays null.
    existing = server->get_client(key);
    if (existing != nullptr && existing->full_name() == kNameService) {
        m_client = existing;
    }
}

DefaultNsClient::~DefaultNsClient() = default;

std::string DefaultNsClient::endpoint_topic(const std::string& name) {
    // endpoint_topic("a.B") gives "topic.push.endpoint.a.B".
    return std::string(kEndpointTopic) + "." + name;
}

int DefaultNsClient::interval_ms(int seconds) {
    // interval_ms(5) is 5000; interval_ms(0) and interval_ms(-2) are both 3000.
    return (seconds > 0 ? seconds : kDefaultInterval) * 1000;
}

// --- registration -------------------------------------------------------------------

void DefaultNsClient::start_loop_upload(ServiceMap* services) {
    if (services == nullptr || services->empty()) {
        return;
    }
    KEL_LOG_DEBUG << "service use nameservice: " << m_name;
    // The first upload tick runs at once, because the timer is scheduled at now. Later ticks
    // follow every interval_ms(m_send_inval) ms, which is 3000 when that setting is unset.
    Server* server = Server::get_instance();
    kel::util::EventLoop* loop = server != nullptr ? server->next() : nullptr;
    if (loop == nullptr) {
        KEL_LOG_WARN << "start_loop_upload failed: the server has no event loop";
        return;
    }
    // Upload loop thread.
    loop->schedule_at_with_repeat<-1>(kel::util::EventLoop::clock::now(),
                                      std::chrono::milliseconds(interval_ms(m_send_inval)),
                                      [this, services] { upload_once(services); });
}

void DefaultNsClient::upload_once(ServiceMap* services) {
    Server* server = Server::get_instance();
    // Ticks before the server starts neither build nor send anything.
    if (server == nullptr || !server->is_started()) {
        return;
    }
    // The requests are built once, on the first started tick, and resent unchanged after that. If
    // no service is marked, the list stays empty and the map is scanned again on every tick.
    if (m_keepalive_reqs.empty()) {
        // Every request carries the same process id.
        const uint64_t pid = kel::util::Process::current_process_id();
        for (auto& entry : *services) {
            Service* service = entry.second.get();
            if (service == nullptr || !service->is_register_ns()) {
                continue;
            }
            const auto& base = service->get_service();
            KeepaliveInfoReq req;
            req.set_service_name(base->full_name());
            *req.mutable_endpoint() = service->get_endpoint();
            req.set_service_type(base->get_basic_type());
            req.set_service_group(base->get_basic_group());
            req.set_weight(base->get_basic_weight());
            req.set_provider_type(base->get_basic_provider_type());
            req.set_service_version(base->service_version());
            req.set_start_time(base->start_time());
            req.set_process_id(pid);
            m_keepalive_reqs.push_back(std::move(req));
        }
    }
    Option option;
    // Verbose logging is turned off so the periodic calls do not flood the log.
    option.set_disable_verbose_log(true);
    for (const KeepaliveInfoReq& req : m_keepalive_reqs) {
        // One-way; the future is dropped.
        call<void, KeepaliveInfoReq>(kNameService, kKeepalive,
                                     std::make_shared<KeepaliveInfoReq>(req), option, m_endpoint);
    }
}

// --- endpoint lists -----------------------------------------------------------------

void DefaultNsClient::add_client_name(const std::string& name) {
    // The name service's own client name is never followed or subscribed.
    if (name == kNameService) {
        return;
    }
    if (m_subscribe_type == kSubscribeServer || m_subscribe_type == kSubscribeClient) {
        subscribe(name);
    }
    // In poll mode the first name starts the download loop; `start_loop_download` checks the flag
    // again itself.
    if (m_subscribe_type == kSubscribePoll && !m_download_started) {
        start_loop_download();
    }
    NsClient::add_client_name(name);
}

void DefaultNsClient::subscribe(const std::string& name) {
    const std::string topic = endpoint_topic(name);
    // Each topic is routed before the subscription is made, so the push handler is already in
    // place by the time pushes can arrive. Poll mode does nothing here.
    if (m_subscribe_type == kSubscribeServer) {
        route_topic(topic);
        if (Server* server = Server::get_instance()) {
            server->subscribe(topic, std::string());
        }
    } else if (m_subscribe_type == kSubscribeClient) {
        route_topic(topic);
        // Without an internal client, mode 2 only routes the topic.
        if (m_client != nullptr) {
            m_client->subscribe(topic);
        }
    }
}

void DefaultNsClient::route_topic(const std::string& topic) {
    Server* server = Server::get_instance();
    if (server == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_routed_mutex);
        // `insert().second` is false for a topic already in the set, so each topic is routed once.
        // The lock covers only the set, not the handler registration.
        if (!m_routed_topics.insert(topic).second) {
            return;
        }
    }
    // The pushes of one followed name come in under the name's own topic;
    // they take the same handler as those under the bare prefix. Runs on
    // the thread that routes the topic message.
    server->register_push_handler(topic,
                                  [server](std::shared_ptr<google::protobuf::Message> message) {
                                      server->on_push_endpoint(std::move(message));
                                  });
}

void DefaultNsClient::start_loop_download() {
    // This check also covers direct calls, so non-poll modes never start a download loop.
    if (m_download_started || m_subscribe_type != kSubscribePoll) {
        return;
    }
    Server* server = Server::get_instance();
    kel::util::EventLoop* loop = server != nullptr ? server->next() : nullptr;
    if (loop == nullptr) {
        KEL_LOG_WARN << "start_loop_download failed: the server has no event loop";
        return;
    }
    // The flag is set only once a loop has been found, so a failed start can be tried again by the
    // next `add_client_name`. The first download tick runs after one interval, unlike the upload
    // loop.
    m_download_started = true;
    // Download loop thread.
    loop->schedule_after_with_repeat<-1>(std::chrono::milliseconds(interval_ms(m_get_inval)),
                                         [this] { download_once(); });
}

void DefaultNsClient::download_once() {
    Server* server = Server::get_instance();
    // Ticks before the server starts fetch nothing.
    if (server == nullptr || !server->is_started()) {
        return;
    }
    Option option;
    option.set_disable_verbose_log(true);
    // The names are copied: the calls take the server's client lock, which
    // is held while names are added.
    for (const std::string& name : get_client_names()) {
        // Runs on the thread that completes the call.
        fetch(name, option, m_endpoint).then([this, name](Try<QueryServiceListRsp> result) {
            // Here every answer, including a failed one, is passed with the flags (true, true,
            // true).
            m_callback(std::move(result), name, true, true, true);
        });
    }
}

bool DefaultNsClient::sync_get_endpoints_all() {
    KEL_LOG_DEBUG << "client use nameservice: " << m_name;
    const std::vector<std::string> names = get_client_names();
    // With no followed names, nothing is sent and the result is true.
    if (names.empty()) {
        return true;
    }
    Option option;
    option.set_is_blocked(true);
    for (const std::string& name : names) {
        // The subscription is made before the snapshot is fetched, so changes pushed after the
        // fetch are still followed.
        subscribe(name);
        try {
            // A wait that exceeds `sync_all_wait` throws into the handler below; the remaining
            // names are then not fetched.
            Try<QueryServiceListRsp> result = fetch(name, option, m_endpoint).wait(m_timings.sync_all_wait);
            m_callback(std::move(result), name, false, true, true);
            // Mode 1 always schedules a follow-up fetch. Mode 2 does so only when the internal
            // client is multi-threaded on call. Poll mode never does.
            if (m_subscribe_type == kSubscribeServer ||
                (m_subscribe_type == kSubscribeClient && m_client != nullptr &&
                 m_client->is_multi_thread_on_call())) {
                fetch_later(name, m_timings.follow_up_delay);
            }
        } catch (const std::exception& e) {
            // The first failure is logged as fatal and ends the loop with false.
            kel::util::log_saver("sync_get_endpoints_all", 181, kel::util::logger::kFatal).fs()
                << "sync_get_endpoints_all wait timeout, detail: " << e.what();
            return false;
        }
    }
    return true;
}

void DefaultNsClient::sync_get_endpoints(const std::string& name) {
    Option option;
    option.set_is_blocked(true);
    Try<QueryServiceListRsp> result = fetch(name, option, m_endpoint).wait(m_timings.sync_one_wait);
    // In mode 1, an answer that failed, holds no value, or lists no service schedules a later
    // fetch. The callback still receives this answer now, with (true, true, false).
    if (m_subscribe_type == kSubscribeServer &&
        (result.has_exception() || !result.has_value() || result.value().service_infos_size() == 0)) {
        fetch_later(name, m_timings.follow_up_delay);
    }
    m_callback(std::move(result), name, true, true, false);
}

void DefaultNsClient::async_get_endpoints(const std::string& name, int delay_seconds) {
    // Negative delays are clamped to 0, which means an immediate fetch; a delay of 2 becomes 2000
    // ms.
    fetch_later(name, std::chrono::seconds(delay_seconds > 0 ? delay_seconds : 0));
}

void DefaultNsClient::fetch_later(const std::string& name, std::chrono::milliseconds delay) {
    // The default `Option` is used, so this fetch does not block, unlike the synchronous ones.
    auto run = [this, name] {
        // Runs on the thread that completes the call.
        fetch(name, Option(), m_endpoint).then([this, name](Try<QueryServiceListRsp> result) {
            m_callback(std::move(result), name, true, true, true);
        });
    };
    // A zero delay sends the fetch on the caller's thread.
    if (delay.count() <= 0) {
        run();
        return;
    }
    Server* server = Server::get_instance();
    kel::util::EventLoop* loop = server != nullptr ? server->next() : nullptr;
    // Without an event loop, the delayed fetch is dropped with no log.
    if (loop == nullptr) {
        return;
    }
    // Event-loop thread.
    loop->schedule_after(delay, std::move(run));
}

void DefaultNsClient::async_get_endpoints_all() {
    // The delay is logged in whole seconds, so the default of 3000 ms shows as 3.
    KEL_LOG_INFO << "async_get_endpoints: delayed execution for "
                 << std::chrono::duration_cast<std::chrono::seconds>(m_timings.refresh_delay).count()
                 << " seconds";
    Server* server = Server::get_instance();
    kel::util::EventLoop* loop = server != nullptr ? server->next() : nullptr;
    if (loop == nullptr) {
        return;
    }
    // Event-loop thread.
    loop->schedule_after(m_timings.refresh_delay, [this] {
        // All names share one policy, whose retry interval is `refresh_retry` in milliseconds.
        auto policy = std::make_shared<DummyRetryPolicy>();
        policy->set_retry_interval(static_cast<int>(m_timings.refresh_retry.count()));
        Option option;
        option.set_retry_count(-1);
        // The names are read when the timer fires, so names added during the delay are included.
        for (const std::string& name : get_client_names()) {
            // Runs on the thread that completes the last attempt.
            retry_call<QueryServiceListRsp, QueryServiceListReq>(kNameService, kGetEndpoints,
                                                                 query_of(name), policy, option,
                                                                 m_endpoint)
                .then([this, name](Try<QueryServiceListRsp> result) {
                    m_callback(std::move(result), name, true, true, true);
                });
        }
    });
}

}  // namespace rpc
}  // namespace kel
