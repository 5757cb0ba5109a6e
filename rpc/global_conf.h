#pragma once

#include <memory>
#include <string>

#include "rpc/mail_conf.h"

namespace kel {
namespace util {
namespace ini {
class IniFile;
}  // namespace ini
}  // namespace util

namespace rpc {

// The process-wide server settings: logging, worker pools, bus addresses,
// name-service and daemon links, metrics export, client time-outs, the
// password file and the alert mail. A plain record owned by the server
// through a shared pointer; it is filled from the configuration file before
// start and only read afterwards, so readers on any thread need no lock.
//
// A default-constructed record holds the values of a process that read no
// file; read_global_conf overwrites every member it knows, a missing key
// with the value a file without that key stands for.
class GlobalConf {
public:
    GlobalConf();
    GlobalConf(const GlobalConf&) = default;
    // Copies every member; `mail` is shared, not duplicated.
    GlobalConf& operator=(const GlobalConf&) = default;

    // rpc
    std::string tracing_plugin;
    std::string tracing_conf;
    bool open_tracing;
    std::string host_ip;
    int log_level;
    int log_max_files;
    int log_file_max_size;  // MiB; 0: one file per day
    int used_verbose_log;
    bool used_verbose_async;
    bool used_reduce_log;
    bool used_backtrace_gdb;
    bool disable_client_multi_thread_cb;
    bool disable_service_multi_thread_cb;

    // metrics
    std::string prometheus_addr;
    std::string prometheus_account;
    std::string prometheus_pwd;
    int prometheus_push_interval;  // seconds
    bool open_push_metrics_to_monitor;
    std::string push_monitor_addr;
    std::string prometheus_pull_addr;
    std::string prometheus_job_prefix;
    std::string prometheus_instance_prefix;

    // auth
    std::string auth_file;

    // bus
    std::string rpc_pub_addr;
    std::string rpc_pull_addr;
    int rpc_push_resp_thread_num;
    int wait_bus_start_time;  // seconds

    // name_service
    std::string bind_name_service_addr;
    std::string health_addr;
    int tcp_use_access_ip;
    std::string consul_addr;

    // name_client
    std::string name_service_addr;
    int send_inval;  // seconds
    int get_inval;   // seconds
    int name_service_type;
    int client_subscribe_type;
    int consul_check_type;

    // client (milliseconds; the file holds seconds)
    int request_timeout;
    int connect_timeout;

    // daemon
    std::string daemon_service_addr;

    // email
    std::shared_ptr<kel::net::email::mail_conf_t> mail;

    // Directory of the file the record was read from; empty when none was.
    std::string conf_dir;
};

// Loads the INI file at `path` (a relative path is taken from the running
// executable's directory) and fills `conf`. False, with `conf` untouched,
// when the file cannot be loaded.
bool read_global_conf(const std::string& path, GlobalConf* conf);

// Fills `conf` from an already loaded file. False when either pointer is null.
bool read_global_conf(kel::util::ini::IniFile* file, GlobalConf* conf);

}  // namespace rpc
}  // namespace kel
