#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "rpc/closure.h"
#include "rpc/ext/service_base.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/monitor.pb.h"

namespace kel {
namespace rpc {

// The built-in service of a central monitor process ("rpc.monitor_service"):
// takes the metrics and log lines other servers push, forwards pushed
// metrics to a Prometheus push gateway, answers metric queries from the
// Prometheus query API, and gives operators access to files below one root
// folder (listing, zip archives, chunked downloads).
//
// Owned by the Service that hosts it. Handlers run on the server's worker
// threads; the query continuation runs on the thread that completes the HTTP
// call. The settings are given before the server starts and only read
// afterwards (the Prometheus settings under their own lock, because the
// server hands them over while the service already listens).
//
// File access is confined: every path is resolved (relative ones below the
// executable's folder), made canonical with links resolved, and must lie
// inside the file root (default: the executable's folder + "../log/"). The
// file methods answer only calls on an authenticated channel or from a peer
// address on the allow list (default: the loopback addresses).
class MonitorService : public ServiceBase {
public:
    using QueryTargetReqPtr = std::shared_ptr<monitor::QueryTargetReq>;
    using QueryTargetRspPtr = std::shared_ptr<monitor::QueryTargetRsp>;
    using ErrorPtr = std::shared_ptr<Error>;
    using ClosurePtr = std::shared_ptr<Closure>;
    using LastPtr = std::shared_ptr<bool>;
    // Sends pushed metrics on to a push gateway: (gateway, Base64 account
    // and password or empty, path, body). Called on a worker thread.
    using MetricsForwarder = std::function<void(const Endpoint&, const std::string&,
                                                const std::string&, const std::string&)>;

    static constexpr size_t kChunkSize = 102400;
    static constexpr uint64_t kMd5SizeLimit = 1048576;
    // Longest accepted file-name pattern; longer ones are refused.
    static constexpr size_t kMaxPatternLength = 256;

    MonitorService();

    void set_prometheus_conf(const std::string& account, const std::string& password,
                             const std::string& query_addr, const Endpoint& push_endpoint);
    void set_metrics_forwarder(MetricsForwarder forwarder) { m_forwarder = std::move(forwarder); }
    // The folder the file methods may read and write below.
    void set_file_root(const std::string& root);
    const std::string& file_root() const { return m_file_root; }
    // Peer addresses whose calls reach the file methods without a channel
    // verified by the service's authentication provider.
    void set_file_peers(std::set<std::string> peers) { m_file_peers = std::move(peers); }

    // The Prometheus query URL of a request; throws kel_exception 202 for a
    // field holding control characters.
    std::string packer_request(QueryTargetReqPtr request);
    void convert_target_data(const std::string& body, QueryTargetRspPtr response);

    virtual void on_push_metrics(std::shared_ptr<monitor::MetricHttpDataPush> message);
    virtual void on_push_log(std::shared_ptr<monitor::LogDataPush> message);

    void on_method_metrics_push(std::shared_ptr<monitor::MetricHttpDataPush> message);
    void on_method_log_push(std::shared_ptr<monitor::LogDataPush> message);
    void on_method_metrics(QueryTargetReqPtr request, QueryTargetRspPtr response, ErrorPtr error,
                           ClosurePtr closure);
    void on_method_query_dir_info(std::shared_ptr<monitor::QueryDirInfoDetailsReq> request,
                                  std::shared_ptr<monitor::QueryDirInfoDetailsRsp> response,
                                  ErrorPtr error, ClosurePtr closure);
    void on_method_compress_file(std::shared_ptr<monitor::CompressFileReq> request,
                                 std::shared_ptr<monitor::CompressFileRsp> response, ErrorPtr error,
                                 ClosurePtr closure);
    void on_method_download_file(std::shared_ptr<monitor::DownloadFileReq> request,
                                 std::shared_ptr<monitor::DownloadFileRsp> response, ErrorPtr error,
                                 LastPtr last, ClosurePtr closure);

private:
    struct PrometheusConf {
        std::string authorization;
        Endpoint push_endpoint;
        std::string query_addr;
    };
    PrometheusConf prometheus_conf() const;

    // Resolved, canonical path inside the file root; throws kel_exception
    // 202 otherwise.
    std::string confined_path(const std::string& path) const;
    // Throws kel_exception 202 unless the closure's caller may use files.
    void check_file_caller(const Closure& closure) const;
    static void check_pattern(const std::string& pattern);
    // Runs one file method body; turns its exceptions into error 202.
    template <typename F>
    void run_file_method(const ErrorPtr& error, const ClosurePtr& closure, const LastPtr& last,
                         F&& body);

    const std::string m_query_path;
    mutable std::mutex m_conf_mutex;
    PrometheusConf m_conf;
    MetricsForwarder m_forwarder;
    std::string m_file_root;
    std::set<std::string> m_file_peers;
    std::shared_timed_mutex m_file_mutex;
};

}  // namespace rpc
}  // namespace kel
