/*
 * Implements the central monitor service. The constructor registers the two push handlers, the
 * metric query and three file methods under fixed names. Pushed metrics go to a host-supplied
 * forwarder when a gateway port is configured, then to overridable hooks. A metric query builds a
 * PromQL selector, calls the Prometheus HTTP API and turns its JSON into target records in the
 * call's continuation. Every file method runs inside run_file_method, which checks the caller
 * first and turns any exception into an InvalidParameter reply, and every requested path passes
 * confined_path, so it resolves inside the canonical file root.
 */
#include "rpc/monitor/monitor_service.h"

#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/compress/zipper/zipper.h"
#include "core/crypto/base64.h"
#include "core/crypto/md5.h"
#include "core/fs/directory.h"
#include "core/fs/file.h"
#include "core/fs/file_system_exception.h"
#include "core/fs/path.h"
#include "core/log/log.h"
#include "core/string/string_util.h"
#include "rpc/http_call.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {
namespace {

// True for any byte below 0x20 or equal to 0x7f. The bytes are read as unsigned, so UTF-8 bytes
// above 0x7f never count; packer_request refuses a field that holds such a byte before it reaches
// the query string.
bool has_control_character(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// A label value inside a PromQL double-quoted string.
std::string promql_quote(const std::string& value) {
    // Only backslash and double quote are escaped, each with a leading backslash, and the quotes
    // are added around the result: the value a"b becomes "a\"b".
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The path the methods name: relative ones below the executable's folder.
std::string resolve(const std::string& path) {
    // A path with no root part is relative, and the module path is prepended as plain text, the
    // same way the default file root is built.
    if (util::Path(path).root().empty()) return util::get_current_module_path() + path;
    return path;
}

// realpath of the longest existing leading part, the rest appended, ".."
// refused in the rest; empty when nothing resolves.
std::string canonical_path(const std::string& path) {
    // realpath resolves links, "." and "..", but it fails on a path that does not exist. The
    // branches below then resolve the parent and append the missing last part: for
    // /opt/app/log/new.zip with new.zip absent, the result is the realpath of /opt/app/log
    // followed by /new.zip.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
    // With no slash, or only the leading one, there is no parent left to try, so the result is
    // empty.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    const std::string tail = path.substr(slash + 1);
    // A missing final "." or ".." would change the meaning after the parent is resolved, so such a
    // path is refused instead of appended.
    if (tail == ".." || tail == ".") return std::string();
    const std::string head = canonical_path(path.substr(0, slash));
    if (head.empty()) return std::string();
    // The realpath of the filesystem root is "/", so no second slash is added there.
    return head == "/" ? "/" + tail : head + "/" + tail;
}

// `path` as seen from the executable's folder ("../log/x.zip").
std::string relative_to_module(const std::string& path) {
    // The module folder is made canonical like the archive path passed in, and lexically_relative
    // then counts ".." steps: /opt/app/log/x.zip seen from /opt/app/bin gives ../log/x.zip.
    const std::filesystem::path module = canonical_path(util::get_current_module_path());
    return std::filesystem::path(path).lexically_relative(module).string();
}

// Compares strings once both sides are canonical. The root gets a trailing slash first, so
// /var/log2 is not taken as being inside /var/log. Callers pass a root that confined_path has
// already found non-empty.
bool inside(const std::string& path, const std::string& root) {
    if (path == root) return true;
    const std::string prefix = root.back() == '/' ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// "data_YYYYMMDD_HHMMSSmmm.zip" in local time; a counter suffix keeps names
// made within one millisecond apart.
std::string archive_name() {
    // Both counters are process-wide statics shared by all threads. exchange stores the current
    // millisecond and returns the one the previous call saw.
    static std::atomic<uint64_t> last_ms{0};
    static std::atomic<uint32_t> same_ms{0};
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    uint32_t sequence = 0;
    // Within the same millisecond as the last call, the next sequence number is used, giving the
    // suffixes _1, _2 and so on. A new millisecond resets the counter and gets no suffix.
    if (last_ms.exchange(ms) == ms) sequence = ++same_ms;
    else same_ms = 0;
    std::tm local{};
    const time_t seconds = now.tv_sec;
    ::localtime_r(&seconds, &local);
    char name[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections. The milliseconds come
    // from the same timespec as the seconds.
    std::snprintf(name, sizeof(name), "data_%04d%02d%02d_%02d%02d%02d%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(now.tv_nsec / 1000000));
    std::string text = name;
    if (sequence != 0) text += "_" + std::to_string(sequence);
    return text + ".zip";
}

}  // namespace

// The query path is appended to the configured query address in packer_request. The file root and
// the loopback allow list are defaults that set_file_root and set_file_peers replace.
MonitorService::MonitorService()
    : m_query_path("/api/v1/query?query="),
      m_file_root(util::get_current_module_path() + "../log/"),
      m_file_peers({"127.0.0.1", "::1"}) {
    set_service_name("rpc.monitor_service", "");
    // Both pushes are fire-and-forget: their handlers send no reply, and a malformed push is
    // simply dropped.
    register_cb_fire_forget<monitor::MetricHttpDataPush>(
        "metrics_push", &MonitorService::on_method_metrics_push, this);
    register_cb_fire_forget<monitor::LogDataPush>("push_log", &MonitorService::on_method_log_push,
                                                  this);
    register_cb<monitor::QueryTargetReq, monitor::QueryTargetRsp>(
        "metrics", &MonitorService::on_method_metrics, this);
    register_cb<monitor::QueryDirInfoDetailsReq, monitor::QueryDirInfoDetailsRsp>(
        "query_dir_info", &MonitorService::on_method_query_dir_info, this);
    register_cb<monitor::CompressFileReq, monitor::CompressFileRsp>(
        "compress_file", &MonitorService::on_method_compress_file, this);
    // The download is registered as multi-reply, so one request can be answered by several chunk
    // replies that run the same closure.
    register_cb_multi<monitor::DownloadFileReq, monitor::DownloadFileRsp>(
        "download_file", &MonitorService::on_method_download_file, this);
}

void MonitorService::set_prometheus_conf(const std::string& account, const std::string& password,
                                         const std::string& query_addr,
                                         const Endpoint& push_endpoint) {
    // The setter and prometheus_conf both hold m_conf_mutex, because the server may hand the
    // settings over while requests already read them.
    std::lock_guard<std::mutex> lock(m_conf_mutex);
    // The credentials are replaced only when both parts are given; otherwise an earlier
    // authorization value stays.
    if (!account.empty() && !password.empty()) {
        m_conf.authorization = util::Base64::encode(account + ":" + password);
    }
    m_conf.query_addr = query_addr;
    m_conf.push_endpoint = push_endpoint;
}

// Returns a copy, so each caller works from one consistent snapshot after the lock is released.
MonitorService::PrometheusConf MonitorService::prometheus_conf() const {
    std::lock_guard<std::mutex> lock(m_conf_mutex);
    return m_conf;
}

void MonitorService::set_file_root(const std::string& root) {
    m_file_root = root;
}

void MonitorService::on_push_metrics(std::shared_ptr<monitor::MetricHttpDataPush>) {
    // The default hooks only log; a derived class overrides them to keep what was pushed.
    KEL_LOG_DEBUG << "please overload on_push_metrics.";
}

void MonitorService::on_push_log(std::shared_ptr<monitor::LogDataPush>) {
    KEL_LOG_DEBUG << "please overload on_push_log.";
}

void MonitorService::on_method_metrics_push(std::shared_ptr<monitor::MetricHttpDataPush> message) {
    // A push without a path or a body is dropped: nothing is forwarded and the hook is not called.
    if (message->path().empty() || message->body().empty()) return;
    const PrometheusConf conf = prometheus_conf();
    // Forwarding needs both a configured gateway port and a forwarder set through
    // set_metrics_forwarder. The hook runs either way.
    if (conf.push_endpoint.port() != 0 && m_forwarder) {
        m_forwarder(conf.push_endpoint, conf.authorization, message->path(), message->body());
    }
    on_push_metrics(message);
}

void MonitorService::on_method_log_push(std::shared_ptr<monitor::LogDataPush> message) {
    // A log push reaches on_push_log only when it carries both a file name and a server name.
    if (message->file_name().empty() || message->server_name().empty()) return;
    on_push_log(message);
}

std::string MonitorService::packer_request(QueryTargetReqPtr request) {
    // One {label="value"} block is built per non-empty field, in the order job, type, instance,
    // and the blocks are joined by "and". The whole selector is then URL-encoded. For example, job
    // api and instance h:1 give {job="api"}and{instance="h:1"}. When all fields are empty, the URL
    // ends right after query=.
    std::string selector;
    const std::pair<const char*, const std::string*> fields[] = {
        {"job", &request->job()}, {"type", &request->type()}, {"instance", &request->instance()}};
    for (const auto& field : fields) {
        if (field.second->empty()) continue;
        if (has_control_character(*field.second)) {
            throw kel_exception(InvalidParameter,
                                std::string("control character in the query field ") + field.first);
        }
        if (!selector.empty()) selector += "and";
        selector += std::string("{") + field.first + "=" + promql_quote(*field.second) + "}";
    }
    return prometheus_conf().query_addr + m_query_path + util::string_util::encode(selector);
}

void MonitorService::convert_target_data(const std::string& body, QueryTargetRspPtr response) {
    nlohmann::json document;
    try {
        // The body is converted from GBK to UTF-8 before parsing. A parse error, or a missing key
        // thrown by at(), ends the whole conversion in the catch below, and the targets added so
        // far stay in the response.
        document = nlohmann::json::parse(util::string_util::gbk_to_utf8(body));
        if (!document.is_object() || document.at("status").get<std::string>() != "success") {
            KEL_LOG_WARN << "convert_target_data failed, (" << document.dump() << ")";
            return;
        }
        auto data = document.find("data");
        if (data == document.end() || !data->is_object()) return;
        const nlohmann::json& result = data->at("result");
        if (!result.is_array()) return;
        for (const nlohmann::json& element : result) {
            const nlohmann::json& metric = element.at("metric");
            const nlohmann::json& value = element.at("value");
            monitor::TargetData target;
            // Each of the three labels must be present, since at() throws otherwise, but it is
            // used only when it is a string. The first letter of the key picks the setter.
            for (const char* key : {"instance", "job", "type"}) {
                const nlohmann::json& field = metric.at(key);
                if (!field.is_string()) continue;
                const std::string text = field.get<std::string>();
                if (key[0] == 'i') target.set_instance(text);
                else if (key[0] == 'j') target.set_job(text);
                else target.set_type(text);
            }
            // An instant value is a two-element array of time and value string. The time is
            // truncated to whole seconds: [12.7, "3"] gives time 12 and value "3". Any other shape
            // leaves both fields unset.
            if (value.is_array() && value.size() == 2) {
                target.set_time(static_cast<uint64_t>(value[0].get<double>()));
                target.set_value(value[1].get<std::string>());
            }
            *response->add_target_data() = std::move(target);
        }
    } catch (const std::exception& e) {
        KEL_LOG_WARN << "convert_target_data parse (" << body << ") failed, " << e.what();
    }
}

void MonitorService::on_method_metrics(QueryTargetReqPtr request, QueryTargetRspPtr response,
                                       ErrorPtr error, ClosurePtr closure) {
    std::string url;
    // A std::system_error thrown while building the URL ends the call at once with
    // InvalidParameter, before any HTTP request is made.
    try {
        url = packer_request(request);
    } catch (const std::system_error& e) {
        error->set_code(InvalidParameter);
        error->set_message(e.what());
        closure->run();
        return;
    }
    // Basic authorization is always sent; without configured credentials its value is empty.
    const std::map<std::string, std::string> headers = {
        {"Authorization", "Basic " + prometheus_conf().authorization}};
    http_call("get", url, "", false, &headers, nullptr)
        .then([this, response, error, closure](Try<http::HttpResponse> reply) {
            if (reply.has_value()) {
                // The raw body is kept as source_data even when the conversion finds no targets.
                response->set_source_data(reply.value().body());
                convert_target_data(reply.value().body(), response);
            } else {
                // A failed call becomes error 404 with the exception's text, or "unknown error"
                // for an exception that is not a std::exception.
                std::string text = "unknown error";
                try {
                    std::rethrow_exception(reply.exception());
                } catch (const std::exception& e) {
                    text = e.what();
                } catch (...) {
                }
                error->set_code(404);
                error->set_message("get prometheus failed, " + text);
            }
            closure->run();
        });
}

// --- file methods --------------------------------------------------------------

std::string MonitorService::confined_path(const std::string& path) const {
    // Both sides are canonical, so links, "." and ".." in the request are resolved before the
    // prefix test. A link leading out of the root, an unresolvable path and an unresolvable root
    // are all refused.
    const std::string root = canonical_path(m_file_root);
    const std::string resolved = canonical_path(resolve(path));
    if (root.empty() || resolved.empty() || !inside(resolved, root)) {
        throw kel_exception(InvalidParameter, "path is outside the monitor's file root.");
    }
    return resolved;
}

void MonitorService::check_file_caller(const Closure& closure) const {
    // The request's authentication data is the caller's own text: only a
    // channel that an authentication provider verified counts.
    if (closure.channel_verified()) return;
    if (m_file_peers.count(closure.remote_ip()) != 0) return;
    throw kel_exception(InvalidParameter, "file access is not allowed for this peer.");
}

void MonitorService::check_pattern(const std::string& pattern) {
    if (pattern.size() > kMaxPatternLength) {
        throw kel_exception(InvalidParameter, "pattern is too long.");
    }
    // The pattern is compiled here only to learn whether std::regex accepts it, so a malformed one
    // fails as InvalidParameter. An empty pattern compiles and passes.
    try {
        std::regex check(pattern);
    } catch (const std::regex_error& e) {
        throw kel_exception(InvalidParameter, std::string("pattern is invalid, ") + e.what());
    }
}

template <typename F>
void MonitorService::run_file_method(const ErrorPtr& error, const ClosurePtr& closure,
                                     const LastPtr& last, F&& body) {
    // The caller check runs before the body, so a refused peer gets an error before any file is
    // touched. Each catch sets last first, so a streaming download still sees its end mark, then
    // runs the closure with the error. A download that throws after some chunks therefore sends
    // one more reply carrying the error.
    try {
        check_file_caller(*closure);
        body();
    } catch (const util::FileSystemException& e) {
        if (last) *last = true;
        error->set_code(InvalidParameter);
        error->set_message(e.message());
        closure->run();
    } catch (const std::exception& e) {
        if (last) *last = true;
        error->set_code(InvalidParameter);
        error->set_message(e.what());
        closure->run();
    }
}

void MonitorService::on_method_query_dir_info(
    std::shared_ptr<monitor::QueryDirInfoDetailsReq> request,
    std::shared_ptr<monitor::QueryDirInfoDetailsRsp> response, ErrorPtr error, ClosurePtr closure) {
    run_file_method(error, closure, nullptr, [&] {
        // The requested dir is echoed into the response before any check.
        response->set_dir(request->dir());
        check_pattern(request->pattern());
        const std::string dir = confined_path(request->dir());
        util::Directory directory(dir);
        // A confined path that is not a directory, missing ones included, is answered with an
        // empty list and no error.
        if (directory.type() != util::PathKind::DIRECTORY) {
            closure->run();
            return;
        }
        const std::string root = canonical_path(m_file_root);
        for (const util::File& file : directory.get_files(request->recursively(), request->pattern())) {
            const std::string absolute = file.absolute().string();
            if (!inside(absolute, root)) continue;  // a link out of the root
            monitor::FileDescription* entry = response->add_files();
            entry->set_file_name(file.filename().string());
            const uint64_t size = file.size();
            // Files of kMd5SizeLimit bytes or more get no checksum, so a listing does not read
            // every large file in full.
            if (size < kMd5SizeLimit) entry->set_md5(util::MD5().digest_file(absolute));
            entry->set_file_size(size);
            entry->set_file_type(static_cast<int32_t>(file.type()));
            entry->set_created_stamp(file.created().seconds());
            entry->set_modified_stamp(file.modified().seconds());
            // dir is the file's own folder, which differs from the requested dir when listing
            // recursively.
            entry->set_dir(util::Path(absolute).parent().string());
        }
        closure->run();
    });
}

void MonitorService::on_method_compress_file(std::shared_ptr<monitor::CompressFileReq> request,
                                             std::shared_ptr<monitor::CompressFileRsp> response,
                                             ErrorPtr error, ClosurePtr closure) {
    run_file_method(error, closure, nullptr, [&] {
        // Either a file list or a dir is needed. When both are given, the file list is used.
        if (request->file_name().empty() && request->dir().empty()) {
            throw kel_exception(InvalidParameter, "file_name and dir is invaild.");
        }
        check_pattern(request->pattern());
        // Archives are written into the file root, so that they can be
        // downloaded afterwards; the reply names them as seen from the
        // executable's folder.
        const std::string name = archive_name();
        const std::string root = canonical_path(m_file_root);
        const std::string archive = root + "/" + name;
        std::vector<std::string> sources;
        if (!request->file_name().empty()) {
            // file_name holds several paths separated by '|', and each is confined on its own. One
            // path outside the root fails the whole request before the archive is written.
            for (const std::string& piece : util::string_util::split(request->file_name(), '|')) {
                sources.push_back(confined_path(piece));
            }
            response->set_file_or_dir(request->file_name());
        } else {
            const std::string dir = confined_path(request->dir());
            // Without a pattern, the whole directory is one source. With a pattern, matching files
            // are collected recursively, and those that lead out of the root through links are
            // skipped.
            if (request->pattern().empty()) {
                sources.push_back(dir);
            } else {
                util::Directory directory(dir);
                for (const util::File& file : directory.get_files(true, request->pattern())) {
                    const std::string absolute = file.absolute().string();
                    if (inside(absolute, root)) sources.push_back(absolute);
                }
            }
            response->set_file_or_dir(request->dir());
        }
        {
            // The inner scope ends the zipper before the reply is built, so the archive is
            // complete when its name is sent.
            util::Zipper zipper(archive, request->password());
            for (const std::string& source : sources) zipper.add(source, util::Zipper::Better);
            zipper.close();
        }
        response->set_file_name(relative_to_module(archive));
        response->set_compress_type(request->compress_type());
        closure->run();
    });
}

void MonitorService::on_method_download_file(std::shared_ptr<monitor::DownloadFileReq> request,
                                             std::shared_ptr<monitor::DownloadFileRsp> response,
                                             ErrorPtr error, LastPtr last, ClosurePtr closure) {
    run_file_method(error, closure, last, [&] {
        // The path is confined and checked for existence before any byte is sent. The MD5 of the
        // whole file is computed up front, so a client resuming with its expected md5 is refused
        // at once if the file changed.
        const std::string path = confined_path(request->file_name());
        util::File file(path);
        if (!file.is_file_exists()) throw kel_exception(InvalidParameter, "file is not exist.");
        const std::string md5 = util::MD5().digest_file(path);
        if (!request->md5().empty() && request->md5() != md5) {
            throw kel_exception(InvalidParameter, "md5 does not match.");
        }
        file.open(true, false);
        uint64_t offset = request->offset();
        // The seek is clamped to the file size, so an offset past the end reads nothing and ends
        // the stream with one empty reply.
        if (offset != 0) file.seek(std::min<uint64_t>(offset, file.size()));
        response->set_offset(offset);
        std::vector<char> chunk(kChunkSize);
        for (;;) {
            // The shared lock on m_file_mutex covers one chunk's read and reply and is released at
            // the end of each round.
            std::shared_lock<std::shared_timed_mutex> lock(m_file_mutex);
            const size_t got = file.read(chunk.data(), chunk.size());
            // The offset advances by the bytes read, so each reply carries the next resume point.
            // A 250000-byte file read from 0 gives replies at 102400, 204800 and 250000, and the
            // last is marked final.
            offset += got;
            response->set_file_name(request->file_name());
            response->set_absolute_path(path);
            response->set_md5(md5);
            response->set_offset(offset);
            // The size is read again each round, so a file that grows during the download reports
            // its current size.
            response->set_file_size(file.size());
            response->set_buffer_length(got);
            response->set_buffer(chunk.data(), got);
            // The read that reaches the end may bring no byte: that reply
            // still carries the end mark.
            *last = got < kChunkSize;
            closure->run();
            if (*last) break;
        }
    });
}

}  // namespace rpc
}  // namespace kel
