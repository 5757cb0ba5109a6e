// Registration of a service with the further name services listed in a YAML
// file: one "Keepalive" a second to each, and a reload of the list when the
// watched file changes.

#include <chrono>
#include <exception>
#include <memory>
#include <set>
#include <string>

#include "core/fs/file_watcher.h"
#include "core/fs/yaml/yaml.h"
#include "core/log/log.h"
#include "core/system/process.h"
#include "core/timer/event_loop.h"
#include "rpc/client/client.h"
#include "rpc/ext/service_base.h"
#include "rpc/protocol/name_service.pb.h"
#include "rpc/runtime_context.h"
#include "rpc/service/service.h"

namespace kel {
namespace rpc {

using kel::util::unified_out;

namespace {

constexpr const char* kNameService = "rpc.name_service";
constexpr const char* kKeepalive = "Keepalive";
constexpr int kWatchSeconds = 3;
// Request and connect time-out of the Keepalive calls.
constexpr int kCallTimeoutMs = 3000;

}  // namespace

bool Service::register_with_other_name_service(const std::string& path, bool watch) {
    if (!m_ns_file.empty()) {
        return false;
    }
    m_ns_file = path;
    if (watch) {
        open_monitor_file(m_ns_file, kWatchSeconds);
    }
    refresh_ns_endpoints(path);
    kel::util::EventLoop* loop = m_runtime->next_loop();
    if (loop == nullptr) {
        KEL_LOG_WARN << "RPC_SERVER_PTR get next() failed";
        return false;
    }

    auto req = std::make_shared<name_service::KeepaliveInfoReq>();
    req->set_service_name(m_service->full_name());
    *req->mutable_endpoint() = get_endpoint();
    req->set_service_type(m_service->get_basic_type());
    req->set_service_group(m_service->get_basic_group());
    req->set_weight(m_service->get_basic_weight());
    req->set_provider_type(m_service->get_basic_provider_type());
    req->set_service_version(m_service->service_version());
    req->set_start_time(m_service->start_time());
    req->set_process_id(kel::util::Process::current_process_id());

    Option option;
    option.set_no_name_service(true);
    option.set_disable_verbose_log(true);

    // The listed name services are called through a client of this
    // service's own, on the runtime of the server that runs it.
    m_ns_caller = std::make_unique<Client>(kNameService, false, 1, 0, kLoadBalanceRoundRobin,
                                           nullptr, 0);
    m_ns_caller->set_runtime(m_runtime);
    m_ns_caller->set_used_verbose_log(false);

    std::weak_ptr<int> alive = m_ns_alive;
    // Runtime loop thread.
    loop->schedule_after_with_repeat<-1>(std::chrono::seconds(1), [this, alive, req, option] {
        if (alive.expired() || !m_runtime->server_started() || !m_ns_caller) {
            return;
        }
        if (!m_ns_caller_started) {
            // Replies complete on the client pool the running server lends,
            // or on the I/O thread when the server keeps none.
            m_ns_caller->start(kCallTimeoutMs, kCallTimeoutMs);
            m_ns_caller_started = true;
        }
        std::lock_guard<std::mutex> lock(m_ns_mutex);
        for (const Endpoint& endpoint : m_ns_endpoints) {
            // One-way; the future is dropped.
            m_ns_caller->call<void, name_service::KeepaliveInfoReq>(kKeepalive, req, endpoint,
                                                                    option);
        }
    });
    return true;
}

void Service::release_ns_caller() {
    m_ns_caller.reset();
    m_ns_caller_started = false;
}

bool Service::open_monitor_file(const std::string& path, int interval) {
    if (path.empty()) {
        return false;
    }
    auto watcher = std::make_shared<kel::util::FileWatcher>();
    try {
        if (watcher->init(path, false) != 1) {
            return false;
        }
    } catch (const std::exception& e) {
        // The path exists but cannot be examined (a link whose target is
        // missing, a file replaced while it was looked at).
        KEL_LOG_WARN << "open_monitor_file (" << path << ") failed, the file is not watched: "
                     << e.what();
        return false;
    }
    kel::util::EventLoop* loop = m_runtime->next_loop();
    if (loop == nullptr) {
        return false;
    }
    const auto every = interval > 0 ? std::chrono::milliseconds(interval * 1000LL)
                                    : std::chrono::milliseconds(1);
    std::weak_ptr<int> alive = m_ns_alive;
    // Whether the last poll failed; only the loop's thread touches it.
    auto failing = std::make_shared<bool>(false);
    // Runtime loop thread.
    loop->schedule_after_with_repeat<-1>(every, [this, alive, watcher, failing] {
        if (alive.expired()) {
            return;
        }
        kel::util::FileWatcher::ChangeType change = kel::util::FileWatcher::UNCHANGED;
        try {
            change = watcher->loop_check(nullptr);
        } catch (const std::exception& e) {
            // The file cannot be examined this time (a link whose target is
            // missing, a file replaced between two status questions): the
            // list stays, the watcher keeps its stamp, and the next poll
            // compares with it. Logged once until a poll succeeds again.
            if (!*failing) {
                *failing = true;
                KEL_LOG_WARN << "watch of (" << watcher->filepath().string()
                             << ") failed, the name-service list stays as it is: " << e.what();
            }
            return;
        }
        if (*failing) {
            *failing = false;
            KEL_LOG_INFO << "watch of (" << watcher->filepath().string() << ") works again";
        }
        on_inner_watch_file(change, watcher->filepath().string());
    });
    return true;
}

void Service::on_inner_watch_file(kel::util::FileWatcher::ChangeType change,
                                  const std::string& path) {
    if (change == kel::util::FileWatcher::MODIFIED) {
        refresh_ns_endpoints(path);
    }
}

void Service::refresh_ns_endpoints(const std::string& path) {
    KEL_LOG_DEBUG << "refresh_ns_endpoints:" << path;
    std::lock_guard<std::mutex> lock(m_ns_mutex);
    try {
        kel::util::Yaml::Node root;
        kel::util::Yaml::Parse(root, path.c_str());
        if (!root.is_map()) {
            return;
        }
        kel::util::Yaml::Node& list = root["ns_support"];
        if (!list.is_sequence()) {
            return;
        }
        std::set<Endpoint> fresh;
        for (auto it = list.begin(); it != list.end(); it++) {
            kel::util::Yaml::Node& entry = (*it).second;
            if (!entry.is_map()) {
                continue;
            }
            const kel::util::Yaml::Node& remark = entry["service_remark"];
            const kel::util::Yaml::Node& text = entry["endpoint"];
            const std::string remark_text = remark.is_scalar() ? remark.as_string() : std::string();
            const std::string endpoint_text = text.is_scalar() ? text.as_string() : std::string();
            KEL_LOG_DEBUG << "refresh_ns_endpoints remark:" << remark_text
                          << " ep:" << endpoint_text;
            Endpoint endpoint = endpoint_from_string(endpoint_text);
            if (!is_valid_endpoint(endpoint)) {
                // An empty endpoint would let the call pick any endpoint of
                // the client: such entries are skipped.
                KEL_LOG_WARN << "refresh_ns_endpoints skips the invalid endpoint ("
                             << endpoint_text << ")";
                continue;
            }
            fresh.insert(std::move(endpoint));
        }
        m_ns_endpoints.swap(fresh);
    } catch (const std::exception& e) {
        unified_out::error_out("refresh_ns_endpoints filed.(exception:%s)!", e.what());
    }
}

std::set<Endpoint> Service::ns_endpoints() {
    std::lock_guard<std::mutex> lock(m_ns_mutex);
    return m_ns_endpoints;
}

}  // namespace rpc
}  // namespace kel
