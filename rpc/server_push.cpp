// The server's periodic metrics push (to a Prometheus push gateway or to
// the monitor service), the forwarding of error lines of the named log to
// the monitor service, and the pruning of old files of the named log.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto/base64.h"
#include "core/fs/directory.h"
#include "core/fs/file.h"
#include "core/fs/file_system_exception.h"
#include "core/fs/path.h"
#include "core/log/log.h"
#include "core/time/time.h"
#include "core/time/timestamp.h"
#include "core/timer/event_loop.h"
#include "core/timer/event_pool.h"
#include "mq/zmq/ext/distribute.h"
#include "rpc/call_helper.h"
#include "rpc/ext/service_base.h"
#include "rpc/metrics/metrics.h"
#include "rpc/monitor/monitor_service.h"
#include "rpc/protocol/http.pb.h"
#include "rpc/protocol/monitor.pb.h"
#include "rpc/server.h"

namespace kel {
namespace rpc {

namespace {

// Client and method names under which each push is called: the HTTP client carries gateway pushes,
// and the monitor client carries both metrics and log lines.
constexpr const char* kPrometheusClient = "rpc.http.prometheus";
constexpr const char* kMonitorClient = "rpc.monitor_service";
constexpr const char* kMetricsPushMethod = "metrics_push";
constexpr const char* kPushLogMethod = "push_log";

// Allowed characters of a job or instance name are ASCII letters, digits, '_', '-' and '.'.
// Because '/' is excluded, a name always stays within one URL path segment.
bool is_safe_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
}

}  // namespace

// A label is accepted only if it is non-empty, is not "." or ".." (which a URL path reads as the
// current or parent segment), and is built from the allowed characters alone.
bool Server::is_safe_push_label(const std::string& value) {
    return !value.empty() && value != "." && value != ".." &&
           std::all_of(value.begin(), value.end(), is_safe_label_char);
}

// Splits the path as /metrics/job/<job>/instance/<instance> and checks both labels.
// "/metrics/job/api/instance/node-1" gives job "api" and instance "node-1" and passes;
// "/metrics/job/api/instance/a/b" fails because the instance "a/b" holds '/'.
bool Server::is_safe_push_path(const std::string& path) {
    static const std::string job_prefix = "/metrics/job/";
    static const std::string instance_part = "/instance/";
    if (path.compare(0, job_prefix.size(), job_prefix) != 0) {
        return false;
    }
    // The job ends at the first '/' after the prefix, so the job label can never hold '/'. A path
    // with no later '/', or whose next part is not "/instance/", is refused.
    const size_t job_end = path.find('/', job_prefix.size());
    if (job_end == std::string::npos ||
        path.compare(job_end, instance_part.size(), instance_part) != 0) {
        return false;
    }
    const std::string job = path.substr(job_prefix.size(), job_end - job_prefix.size());
    const std::string instance = path.substr(job_end + instance_part.size());
    return is_safe_push_label(job) && is_safe_push_label(instance);
}

// Builds one push body by concatenating, in this order: the server's metrics, every registered
// service's metrics, the user callback's text, then the distributor's text.
std::string Server::collect_push_text() {
    std::string text = m_metrics->to_string();
    // Clearing right after reading makes each push carry only what was recorded since the previous
    // collection.
    m_metrics->clear_data();
    {
        // Held while the service list is walked, so another thread cannot change the list during
        // the loop.
        std::lock_guard<std::recursive_mutex> lock(m_service_mutex);
        for (ServiceBase* base : m_service_bases) {
            text += base->metrics();
        }
    }
    if (m_metrics_cb) {
        text += m_metrics_cb();
    }
    if (m_distribute) {
        text += m_distribute->metrics();
    }
    return text;
}

// Arms a repeating timer on one of the metrics loops, and each tick calls push_metrics_once.
// Nothing is started while exiting, when this server itself hosts the monitor service, or when a
// gateway push (not to_monitor) has a target port of 0.
void Server::start_push_metrics(const Endpoint& target, const std::string& job,
                                const std::string& instance, const std::string& account,
                                const std::string& password, bool to_monitor,
                                int interval_seconds) {
    if (m_is_exit || m_monitor_service != nullptr || (target.port() == 0 && !to_monitor)) {
        return;
    }
    if (!is_safe_push_label(job) || !is_safe_push_label(instance)) {
        // The names become two segments of the gateway's URL path.
        KEL_LOG_ERROR << "metrics push not started: job and instance may hold only letters, "
                         "digits, '_', '-' and '.' (job:"
                      << job << " instance:" << instance << ")";
        return;
    }
    // Stays empty unless both account and password are given; then it holds the Base64 of
    // "account:password", which is later sent as an HTTP Basic Authorization header.
    std::string credential;
    if (!account.empty() && !password.empty()) {
        credential = kel::util::Base64::encode(account + ":" + password, 0);
    }
    m_metrics->set_interval(interval_seconds);
    // An interval of 0 or less would push every millisecond: at least 1 s.
    const int seconds = std::max(interval_seconds, 1);
    // A loop is taken from the pool only once the pool is started; with no loop no timer can be
    // armed, so the push is not started.
    kel::util::EventLoop* loop =
        m_metrics_loops && m_metrics_loops->is_started() ? m_metrics_loops->next() : nullptr;
    if (loop == nullptr) {
        KEL_LOG_ERROR << "metrics push not started: no metrics loop";
        return;
    }
    // Built in the same shape that is_safe_push_path expects; since both labels were checked
    // above, this path passes that check.
    const std::string path = "/metrics/job/" + job + "/instance/" + instance;
    loop->schedule_after_with_repeat<-1>(
        std::chrono::seconds(seconds), [this, target, credential, path, to_monitor]() {
            // An exception from one tick is logged and dropped, so the repeating timer keeps
            // running.
            try {
                push_metrics_once(target, credential, path, to_monitor);
            } catch (const std::exception& e) {
                KEL_LOG_ERROR << "metrics push failed: " << e.what();
            }
        });
}

// One tick. It does nothing until the server is started, or when the collected text is empty.
// Otherwise it posts the text to the gateway over HTTP, or sends it to the monitor service as a
// one-way message.
void Server::push_metrics_once(const Endpoint& target, const std::string& credential,
                               const std::string& path, bool to_monitor) {
    if (!is_started()) {
        return;
    }
    std::string text = collect_push_text();
    if (text.empty()) {
        return;
    }
    if (!to_monitor) {
        metrics_http_call(target, credential, path, text);
        return;
    }
    // Reaching the monitor needs either the name service client or an explicit port; with neither,
    // the text already collected (and cleared) for this tick is dropped.
    if (!m_ns_client && target.port() == 0) {
        return;
    }
    auto message = std::make_shared<monitor::MetricHttpDataPush>();
    message->set_path(path);
    message->set_body(std::move(text));
    Option option;
    option.set_always_service_available(true);
    option.set_disable_verbose_log(true);
    // A nonzero port sends straight to the target endpoint; a port of 0 leaves the monitor to be
    // found through the name service.
    option.set_no_name_service(target.port() != 0);
    // One-way: the monitor answers nothing, so no reply is waited for.
    call<void, monitor::MetricHttpDataPush>(kMonitorClient, kMetricsPushMethod, message, option,
                                            target);
}

// Also reached from the monitor service's forwarder, with a path taken from a pushed message. That
// is why the path is checked here on every call and not only at start.
void Server::metrics_http_call(const Endpoint& target, const std::string& credential,
                               const std::string& path, const std::string& body) {
    if (!is_safe_push_path(path)) {
        KEL_LOG_ERROR << "push metrics refused: the path is not /metrics/job/<job>/instance/"
                         "<instance> with letters, digits, '_', '-' and '.' only";
        return;
    }
    auto request = std::make_shared<http::HttpRequest>();
    request->set_version("1.1");
    request->set_method("POST");
    request->set_path(path);
    request->set_body(body);
    (*request->mutable_headers())["Connection"] = "keep-alive";
    if (!credential.empty()) {
        (*request->mutable_headers())["Authorization"] = "Basic " + credential;
    }
    Option option;
    option.set_always_service_available(true);
    option.set_no_name_service(true);
    option.set_disable_verbose_log(true);
    // Runs on the thread that completes the call.
    call<http::HttpResponse, http::HttpRequest>(kPrometheusClient, kMetricsPushMethod, request,
                                                option, target)
        .then([target](Try<http::HttpResponse> reply) {
            // On failure, check() rethrows the stored exception only so its text can be read;
            // "unknown error" stays if nothing is thrown.
            if (!reply.has_value()) {
                std::string text = "unknown error";
                try {
                    reply.check();
                } catch (const std::exception& e) {
                    text = e.what();
                }
                kel::util::unified_out::error_out("exception: call metrics http failed. (%s)",
                                                  text.c_str());
                return;
            }
            const http::HttpResponse& response = reply.value();
            // Both 200 and 202 count as success; any other status is logged with the response body
            // and the target endpoint.
            if (response.status() != 200 && response.status() != 202) {
                kel::util::unified_out::error_out(
                    "push metics falied status:%d err:%s ep:%s", response.status(),
                    response.body().c_str(), endpoint_to_string(target).c_str());
            }
        });
}

// Gives the monitor service a callback that sends forwarded bodies through metrics_http_call, so
// they get the same path check and HTTP request as the server's own pushes. The lambda keeps this
// server's pointer.
void Server::wire_metrics_forwarder(MonitorService& service) {
    service.set_metrics_forwarder([this](const Endpoint& target, const std::string& credential,
                                         const std::string& path, const std::string& body) {
        metrics_http_call(target, credential, path, body);
    });
}

// Sends one log line to the monitor service as a LogDataPush. It runs only when pushing to the
// monitor is switched on in the configuration, the server is started and not exiting, and this
// server does not itself host the monitor service.
void Server::log_call_push(const std::string& name, kel::util::logger::LogLevelType level,
                           const std::string& text) {
    // A push that fails inside the call machinery logs a line of its own,
    // which comes back here on the same thread: that line is not pushed.
    thread_local bool in_push = false;
    if (in_push || !m_conf || !m_conf->open_push_metrics_to_monitor || m_is_exit ||
        m_monitor_service != nullptr || !is_started()) {
        return;
    }
    // Sets the thread-local flag for the whole call and clears it on every way out, exceptions
    // included.
    struct Guard {
        bool& flag;
        explicit Guard(bool& f) : flag(f) { flag = true; }
        ~Guard() { flag = false; }
    } guard(in_push);
    try {
        Endpoint target;
        // Without push_monitor_addr the target stays default-constructed; if there is also no name
        // service client and the port is 0, the line is dropped.
        if (!m_conf->push_monitor_addr.empty()) {
            target = endpoint_from_string(m_conf->push_monitor_addr);
        }
        if (!m_ns_client && target.port() == 0) {
            return;
        }
        // The stamp is the local time of the current UTC instant: date, time, milliseconds and
        // microseconds.
        const kel::util::LocalTime now{kel::util::UtcTimestamp()};
        char stamp[32];
        std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%3d%3d", now.year(),
                      now.month(), now.day(), now.hour(), now.minute(), now.second(),
                      now.millisecond(), now.microsecond());
        auto message = std::make_shared<monitor::LogDataPush>();
        message->set_file_name(name);
        message->set_log_type(static_cast<int>(level));
        message->set_content(text);
        message->set_server_name(m_server_name);
        message->set_stamps(stamp);
        Option option;
        option.set_always_service_available(true);
        option.set_disable_verbose_log(true);
        option.set_no_name_service(target.port() != 0);
        // Fire and forget: nothing waits for the outcome.
        call<void, monitor::LogDataPush>(kMonitorClient, kPushLogMethod, message, option, target);
    } catch (const std::exception&) {
        // A lost line must not take the logging thread down.
    }
}

// Deletes files in dir (and in its subdirectories when recursive) that match pattern and whose
// creation day is more than days whole UTC days before today. Returns how many it counted. A days
// value of 0 or less removes nothing.
int Server::remove_path_if(const std::string& dir, int days, bool recursive,
                           const std::string& pattern) {
    if (days <= 0) {
        return 0;
    }
    int removed = 0;
    try {
        std::string path = dir;
        // A path without a root is relative, so it is prefixed with the current module path.
        if (kel::util::Path(path).root().empty()) {
            path = kel::util::get_current_module_path() + path;
        }
        kel::util::Directory folder{kel::util::Path(path)};
        if (folder.type() != kel::util::PathKind::DIRECTORY || !folder.is_directory_exists()) {
            return 0;
        }
        const std::vector<kel::util::File> files = folder.get_files(recursive, pattern);
        constexpr uint64_t kNanosPerDay = 86400000000000ULL;
        // Day numbers are whole days since the timestamp epoch, so age is compared in UTC calendar
        // days, not in hours.
        const uint64_t today = kel::util::UtcTimestamp().total() / kNanosPerDay;
        for (const kel::util::File& file : files) {
            const uint64_t day = file.created().total() / kNanosPerDay;
            // The today > day test stops the unsigned subtraction from wrapping for a file created
            // later than today. With days 7 and a file on day 100: on day 108 the gap of 8 removes
            // it; on day 107 the gap of 7 keeps it.
            if (today > day && today - day > static_cast<uint64_t>(days)) {
                ++removed;
                KEL_LOG_INFO << "removed: " << file.filename().string();
                kel::util::Path::remove(file);
            }
        }
    } catch (const kel::util::FileSystemException& e) {
        KEL_LOG_WARN << "remove_path_if failed, detail: " << e.message();
    } catch (const std::exception& e) {
        kel::util::unified_out::warning_out("remove_path_if failed, detail: %s", e.what());
    }
    // An exception ends the scan early, and the count of files handled before it is still
    // returned.
    return removed;
}

}  // namespace rpc
}  // namespace kel
