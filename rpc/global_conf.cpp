/*
 * Builds the process-wide RPC settings: the GlobalConf constructor gives every field a starting
 * value, and read_global_conf loads an INI file and overwrites the fields section by section. The
 * path form resolves a relative path against the current module's directory and hands the loaded
 * file to the file form, which does the parsing. Each key goes through SectionReader, so an absent
 * key takes the fallback written at its call, not the constructor's value. Timeouts are read in
 * seconds and stored in milliseconds, and the email section fills the shared mail settings,
 * enabling mail only when sender, password and recipient are all present.
 */
#include "rpc/global_conf.h"

#include <climits>
#include <cstdint>

#include "core/crypto/body_cipher.h"
#include "core/fs/ini/ini_file.h"
#include "core/fs/path.h"

namespace kel {
namespace rpc {

namespace {

// SMTP server used when the email section names none.
constexpr char kDefaultMailHost[] = "smtp.gmail.com";
constexpr int kDefaultMailPort = 465;

// Seconds from the file to milliseconds, saturating instead of overflowing.
int seconds_to_ms(int seconds) {
    // Widened to 64 bits before multiplying: 3000000 seconds gives 3000000000, above INT_MAX
    // (2147483647), so INT_MAX is returned instead of a wrapped negative value.
    int64_t ms = static_cast<int64_t>(seconds) * 1000;
    if (ms > INT_MAX) return INT_MAX;
    if (ms < INT_MIN) return INT_MIN;
    return static_cast<int>(ms);
}

// Reads the keys of one section; flags are integers, any non-zero is true.
class SectionReader {
public:
    SectionReader(util::ini::IniFile& file, const char* section) : m_file(file), m_section(section) {}

    std::string text(const char* key, const std::string& fallback) {
        return m_file.get_string_value(m_section, key, fallback);
    }
    int number(const char* key, int fallback) { return m_file.get_int_value(m_section, key, fallback); }
    // The fallback becomes 1 or 0 for the integer read, and any non-zero value in the file, such
    // as 2 or -1, reads as true.
    bool flag(const char* key, bool fallback) { return number(key, fallback ? 1 : 0) != 0; }

private:
    util::ini::IniFile& m_file;
    std::string m_section;
};

}  // namespace

GlobalConf::GlobalConf()
    : tracing_conf("zipkin_config.json"),
      open_tracing(true),
      log_level(0),
      log_max_files(7),
      log_file_max_size(0),
      used_verbose_log(2),
      used_verbose_async(true),
      used_reduce_log(false),
      used_backtrace_gdb(false),
      disable_client_multi_thread_cb(false),
      disable_service_multi_thread_cb(false),
      prometheus_account("qivex"),
      prometheus_pwd("qivex"),
      prometheus_push_interval(5),
      open_push_metrics_to_monitor(false),
      auth_file("auth.yaml"),
      rpc_pub_addr("tcp://127.0.0.1:9008"),
      rpc_pull_addr("tcp://127.0.0.1:9001"),
      rpc_push_resp_thread_num(1),
      wait_bus_start_time(5),
      bind_name_service_addr("tcp://*:8091"),
      health_addr("tcp://*:41213"),
      tcp_use_access_ip(0),
      name_service_addr("tcp://127.0.0.1:8091"),
      send_inval(1),
      get_inval(3),
      name_service_type(0),
      client_subscribe_type(1),
      consul_check_type(0),
      request_timeout(5000),
      connect_timeout(5000),
      daemon_service_addr("tcp://127.0.0.1:8092"),
      mail(std::make_shared<kel::net::email::mail_conf_t>()) {}

bool read_global_conf(const std::string& path, GlobalConf* conf) {
    std::string full = path;
    // A path with no root part is relative; prefixing get_current_module_path() makes the lookup
    // independent of the working directory.
    if (util::Path(path).root().empty()) {
        full = util::get_current_module_path() + path;
    }
    util::ini::IniFile file;
    // A non-zero result from load means failure, and conf is left untouched.
    if (file.load(full) != 0) return false;
    return read_global_conf(&file, conf);
}

bool read_global_conf(util::ini::IniFile* file, GlobalConf* conf) {
    // Null arguments return false before any field changes.
    if (file == nullptr || conf == nullptr) return false;
    GlobalConf& c = *conf;
    // Taken from the loaded file's own name, so through the path form it reflects the resolved
    // path.
    c.conf_dir = util::Path(file->get_file_name()).parent().string();

    SectionReader bus(*file, "bus");
    // Apart from the mail password and the mail enable flag, every field below is assigned whether
    // or not its key exists, so a second read keeps nothing from the first, and these fallbacks,
    // not the constructor's values, are the defaults after a read.
    c.rpc_pub_addr = bus.text("rpc_pub_addr", "tcp://127.0.0.1:9003");
    c.rpc_pull_addr = bus.text("rpc_pull_addr", "tcp://127.0.0.1:9001");
    c.rpc_push_resp_thread_num = bus.number("rpc_push_resp_thread_num", 1);
    c.wait_bus_start_time = bus.number("wait_bus_start_time", 5);

    SectionReader rpc(*file, "rpc");
    c.log_level = rpc.number("log_level", 0);
    c.log_max_files = rpc.number("log_max_files", 7);
    c.log_file_max_size = rpc.number("log_file_max_size", 0);
    c.host_ip = rpc.text("host_ip", "");
    c.used_verbose_async = rpc.flag("used_verbose_async", true);
    c.open_tracing = rpc.flag("open_tracing", false);
    c.tracing_plugin = rpc.text("tracing_plugin", "");
    c.tracing_conf = rpc.text("tracing_conf", "");
    c.used_verbose_log = rpc.number("used_verbose_log", 0);
    c.used_reduce_log = rpc.flag("used_reduce_log", false);
    c.used_backtrace_gdb = rpc.flag("used_backtrace_gdb", false);
    c.disable_client_multi_thread_cb = rpc.flag("disable_client_multi_thread_cb", false);
    c.disable_service_multi_thread_cb = rpc.flag("disable_service_multi_thread_cb", false);

    SectionReader daemon(*file, "daemon");
    c.daemon_service_addr = daemon.text("daemon_service_addr", "");

    SectionReader name_service(*file, "name_service");
    c.bind_name_service_addr = name_service.text("bind_name_service_addr", "tcp://*:8091");
    c.health_addr = name_service.text("health_addr", "tcp://127.0.0.1:41213");
    c.tcp_use_access_ip = name_service.number("tcp_use_access_ip", 0);
    c.consul_addr = name_service.text("consul_addr", "");

    SectionReader name_client(*file, "name_client");
    c.name_service_addr = name_client.text("name_service_addr", "tcp://127.0.0.1:8090");
    c.send_inval = name_client.number("send_inval", 0);
    c.get_inval = name_client.number("get_inval", 0);
    c.name_service_type = name_client.number("name_service_type", 0);
    c.client_subscribe_type = name_client.number("client_subscribe_type", 1);
    c.consul_check_type = name_client.number("consul_check_type", 0);

    SectionReader metrics(*file, "metrics");
    c.prometheus_addr = metrics.text("prometheus_addr", "");
    c.prometheus_account = metrics.text("prometheus_account", "qivex");
    c.prometheus_pwd = metrics.text("prometheus_pwd", "qivex");
    c.prometheus_push_interval = metrics.number("prometheus_push_interval", 5);
    c.open_push_metrics_to_monitor = metrics.flag("open_push_metrics_to_monitor", false);
    c.push_monitor_addr = metrics.text("push_monitor_addr", "");
    c.prometheus_pull_addr = metrics.text("prometheus_pull_addr", "");
    c.prometheus_job_prefix = metrics.text("prometheus_job_prefix", "");
    c.prometheus_instance_prefix = metrics.text("prometheus_instance_prefix", "");

    SectionReader client(*file, "client");
    // The file gives seconds; the fallback 5 becomes 5000 ms, the same as the constructor's value.
    c.request_timeout = seconds_to_ms(client.number("request_timeout", 5));
    c.connect_timeout = seconds_to_ms(client.number("connect_timeout", 5));

    SectionReader auth(*file, "auth");
    c.auth_file = auth.text("auth_file", "auth.yaml");

    // A null mail pointer is replaced with a fresh default object; a non-null one is updated in
    // place, so every holder of that shared object sees the new values.
    if (!c.mail) c.mail = std::make_shared<kel::net::email::mail_conf_t>();
    kel::net::email::mail_conf_t& mail = *c.mail;
    SectionReader email(*file, "email");
    mail.from_address = email.text("from_address", "");
    // The file holds the password enciphered; an empty value keeps the one known.
    std::string enciphered = email.text("from_passwd", "");
    if (!enciphered.empty()) mail.from_passwd = util::decrypt_special(enciphered);
    mail.to_address = email.text("to_address", "");
    mail.host = email.text("host", kDefaultMailHost);
    mail.port = email.number("port", kDefaultMailPort);
    mail.prefix_title = email.text("prefix_title", "");
    // enabled is only ever set to true here and never cleared, so a file lacking one of the three
    // keeps an earlier true.
    if (!mail.from_address.empty() && !mail.from_passwd.empty() && !mail.to_address.empty()) {
        mail.enabled = true;
    }
    return true;
}

}  // namespace rpc
}  // namespace kel
