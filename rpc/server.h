#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "core/common/function_router.h"
#include "core/future/try.h"
#include "core/log/logger.h"
#include "core/string/string_view.h"
#include "rpc/global_conf.h"
#include "rpc/protocol/name_service.pb.h"
#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace net {
class service_pump;
}  // namespace net
namespace mq {
class Distribute;
struct MsgProperty;
}  // namespace mq
namespace util {
class EventLoop;
class EventPool;
class StackTrace;
class SystemException;
namespace base {
class ThreadPool;
}  // namespace base
namespace special {
class ThreadPool;
}  // namespace special
namespace ini {
class IniFile;
}  // namespace ini
}  // namespace util

namespace rpc {

class Client;
class CommMessage;
class HealthGrpcService;
class HealthHttpService;
class MonitorService;
class Multicast;
class NsClient;
class RetryPolicy;
class RuntimeContext;
class Service;
class MonitorService;
class ServiceBase;
namespace compat {
class ServiceStub;
}  // namespace compat
namespace log {
class Log;
}  // namespace log
namespace metrics {
class Metrics;
}  // namespace metrics

namespace packer {
// The typed-message encoding of topic payloads: a signed 32-bit length n in
// host byte order (type-name length + 1), the full type name and a zero
// byte, then the serialized message. Empty when serialisation fails.
std::string protobuf_encode(const google::protobuf::Message& message);
// A new message of the encoded type; null for bytes that are not a known
// message in that encoding. Trailing zero bytes of the payload are ignored.
std::shared_ptr<google::protobuf::Message> protobuf_decode(const std::string& bytes);
}  // namespace packer

// The process-wide server: one object per process, created on first use and
// destroyed by a process-exit handler. It owns the services the process
// offers and the clients it calls, the I/O pump of every server connection,
// the main event pool (2 loops), the metrics event pool (1 loop), the four
// worker pools, the metrics registry, the named log and the global
// configuration. The objects it makes (clients, services, their channels
// and codecs) get what they need of it through its RuntimeContext; the
// embedding program reaches it through instance().
//
// start, wait and exit are called from the embedding program's thread, one
// at a time; the accessors (pools, loops, clients, metrics, settings) from
// any thread. Locks: m_client_mutex guards the clients, m_service_mutex the
// service bases used for topic routing (never both at once), m_exit_mutex
// carries the end-of-run signal to wait, m_loops_mutex guards the main
// event pool's creation, start and destruction.
class Server {
public:
    // Hashes a client name the way the client map keys it.
    struct NameHash {
        size_t operator()(const kel::util::string_view& name) const {
            return std::hash<std::string_view>()(std::string_view(name.data(), name.size()));
        }
    };
    using ServiceMap = std::map<std::string, std::unique_ptr<Service>>;
    using ClientMap = std::unordered_map<kel::util::string_view, std::unique_ptr<Client>, NameHash>;
    // 0 off; 1 or 2: verbose call logging mode.
    using VerboseLogType = int;
    using MetricsCallback = std::function<std::string()>;

    // --- singleton -----------------------------------------------------------
    // The server, created on the first call: named `name` when that is not
    // empty, with the command line applied when argc is at least 1.
    static Server* instance(const std::string& name = std::string(), int argc = 0,
                            char** argv = nullptr);
    // Null once the exit handler has destroyed the server; else the server,
    // created on first use (not started, named "default").
    static Server* get_instance();
    // Replaces the singleton pointer (the former object is not destroyed).
    static void set_instance(Server* server);
    static std::mutex& get_mutex();
    // The process-exit handler: destroys the server.
    static void on_destroy();
    // Ignores SIGCHLD, SIGPIPE, SIGTTOU, SIGTTIN and SIGTSTP; ends the
    // process with status 1 when SIGCHLD cannot be ignored.
    static void catch_signal();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Takes the name only while the current one is "default".
    void set_server_name(const std::string& name);
    // A server still named "default" takes the executable's file name.
    void rename_server();
    const std::string& name() const { return m_server_name; }

    // --- lifecycle -----------------------------------------------------------
    // Loads the configuration file (relative paths from the executable's
    // directory; a file that does not load leaves the current settings),
    // then starts. The flags ask for the bus client and the name-service
    // client made from the configuration.
    bool start(const std::string& conf_path, bool is_auto_set_ps = false,
               bool is_auto_set_ns = false);
    bool start(const char* conf_path, bool is_auto_set_ps = false, bool is_auto_set_ns = false) {
        return start(std::string(conf_path), is_auto_set_ps, is_auto_set_ns);
    }
    bool start(kel::util::ini::IniFile* conf, bool is_auto_set_ps = false,
               bool is_auto_set_ns = false);
    bool start(GlobalConf* conf, bool is_auto_set_ps = false, bool is_auto_set_ns = false);
    // Blocks until the server is told to end (exit, a main loop dying, the
    // daemon link lost), then stops the main event pool. Returns at once on
    // a server that is not started.
    void wait();
    // Stops the metrics pool, stops and destroys the main event pool, stops
    // the pump, releases the worker pools, the bus, every client and the
    // name-service client, in that order; wakes wait. Services, the pump
    // object, the log and the configuration stay until destruction.
    void exit();
    // Marks the server ended and wakes wait.
    void notify_exit();
    bool is_started() { return m_is_started.load(std::memory_order_acquire); }

    // --- services and clients ---------------------------------------------------
    // Takes ownership; false (destroying the service) for a key already
    // present (full name "." protocol name), a null service, or a server
    // already started.
    bool add_service(Service* service);
    bool add_service(std::unique_ptr<Service>&& service);
    // The one JSON-over-bus stub; a second one throws std::logic_error.
    bool add_service_stub(std::shared_ptr<compat::ServiceStub> stub);
    // The same as add_client.
    bool add_service_stub(Client* client, bool is_special) { return add_client(client, is_special); }
    std::shared_ptr<compat::ServiceStub> get_service_stub() { return m_service_stub; }
    // Takes ownership; false when a client of that name exists (the client
    // is destroyed) or, for a special client, when one exists already (the
    // raw-pointer form destroys the client, the other leaves it to the
    // caller). Started at once when the server has started.
    bool add_client(Client* client, bool is_special);
    bool add_client(std::unique_ptr<Client>&& client, bool is_special);
    bool has_special_client();
    // Under the client mutex: the client of that name, else the special
    // client, else null. The client stays owned by the server.
    Client* get_client(const kel::util::string_view& name);

    // --- built-in services (before start) ----------------------------------------------
    // One health service per process, HTTP or gRPC (a second one is refused
    // with a warning). An empty `service` installs the default object. The
    // address gets "|http" (or "|grpc") appended when it lacks it. A service
    // that add_service refuses leaves the slot empty.
    void set_health_service(const std::string& address,
                            const std::shared_ptr<HealthHttpService>& service);
    void set_grpc_health_service(const std::string& address,
                                 const std::shared_ptr<HealthGrpcService>& service);
    // The monitor service, registered with the name service; an empty
    // address listens on loopback with a port the system chooses.
    void set_monitor_service(const std::string& address,
                             const std::shared_ptr<MonitorService>& service);

    // --- threads and shared objects -------------------------------------------------
    // A loop of the main event pool, the pool started on first use; null
    // after exit.
    kel::util::EventLoop* next();
    std::shared_ptr<kel::util::base::ThreadPool>& pool() { return m_pool; }
    std::shared_ptr<kel::util::special::ThreadPool>& special_pool() { return m_special_pool; }
    std::shared_ptr<kel::util::special::ThreadPool>& blocked_pool() { return m_blocked_pool; }
    std::shared_ptr<kel::util::base::ThreadPool>& verbose_pool() { return m_verbose_pool; }
    std::shared_ptr<metrics::Metrics>& metrics() { return m_metrics; }
    // What the server hands the clients, services, channels and codecs it
    // makes: its name, pools, loops, registry, verbose settings and hooks.
    const std::shared_ptr<RuntimeContext>& runtime() const { return m_runtime; }
    // The shared default retry policy (interval 0).
    std::shared_ptr<RetryPolicy> default_retry_policy() { return m_retry_policy; }
    const std::shared_ptr<kel::net::service_pump>& get_service_pump() const {
        return m_service_pump;
    }
    // Before start: I/O threads of the pump, one context per thread (true)
    // or one shared context, main event loops, bus push-response threads.
    void set_io_thread(unsigned io_thread_num, bool multi_io_context, unsigned loop_num,
                       unsigned push_thread_num);
    size_t nums() const { return m_io_thread_num + m_loop_num + m_push_thread_num; }
    size_t io_thread_num() const { return m_io_thread_num; }
    bool used_verbose_log() const { return m_verbose_log_type != 0; }
    VerboseLogType verbose_log_type() const { return m_verbose_log_type; }
    bool used_reduce_log() const { return m_conf->used_reduce_log; }
    const std::shared_ptr<GlobalConf>& get_conf() const { return m_conf; }
    const ServiceMap& services() const { return m_services; }
    const std::map<std::string, std::string>& passwords() const { return m_passwords; }
    const std::string& args() const { return m_args; }
    const std::string& start_time() const { return m_start_time; }
    const std::string& tracing_conf_path() const { return m_tracing_conf_path; }
    const std::set<std::string>& topics() const { return m_topics; }
    bool is_console_log() const { return m_is_console_log; }
    const std::shared_ptr<log::Log>& inner_log() const { return m_log; }

    // --- command line ---------------------------------------------------------------
    // Applies the switches (-h -v -f -d -u -k -s -n -z) once, before any
    // configuration is read.
    void set_arg(int argc, char** argv);

    // --- logging ---------------------------------------------------------------------
    // Console or named log file, and the log directory; applied at start.
    void set_log_dir(bool is_console_log, const std::string& log_dir);
    // Installs `logger` as the process logger (else, when not in console
    // mode, the named log file) and sets the process logger's level.
    void set_log_level(int level, int max_files, int max_size_mib,
                       std::shared_ptr<kel::util::logger> logger = nullptr);
    // Makes the named log file (server name + ".log" in the log directory)
    // and installs it as the process logger.
    void create_inner_log(int max_files, int max_size_mib);

    // --- crash handling --------------------------------------------------------------
    // Turns crash handling on once (the -d, -u and -k switches): a fatal or
    // terminating signal then runs exception_handler and ends the process.
    void open_stack_trace();
    // The crash handler, on the thread that received the signal (inside the
    // signal hook): writes ../crash/<name>.<utc ns>.dmp beside the
    // executable's directory, adds gdb's back-traces when configured, and
    // mails the files. Never throws.
    void exception_handler(const kel::util::SystemException& exception,
                           const kel::util::StackTrace& trace);
    // The path of the gdb detail file; with `run`, gdb (by fork and execvp,
    // no shell) writes the back-traces of every thread there first, waited
    // for at most 30 s.
    std::string backtrace_detail(bool run);
    // The alert mail over SMTP with TLS from the first byte; `to` empty: the
    // configured recipients ('|'-separated). True only when the server
    // accepted the mail. Blocks the calling thread.
    bool send_email(const std::string& subject, const std::string& content,
                    const std::vector<std::string>& attachments, const std::string& to,
                    int timeout_ms);

    // --- bus, multicast and topics ------------------------------------------------------
    // Creates the bus client of the process (once); it starts in
    // start_broadcast.
    void set_push_server(const std::string& pull_addr, const std::string& pub_addr);
    void set_push_server(const std::string& pull_addr, const std::string& private_sub_addr,
                         const std::string& pub_addr);
    // Makes the UDP multicast channel of the server (a former one is
    // released). Mode 0 sender only, 1 receiver only, other values both. The
    // receiver takes the group's datagrams from every interface, or only
    // through the interface with the address `iface` when one is given.
    // The pump must have its I/O threads already; set-up thread.
    void set_multicast_server(const std::string& group, unsigned short port, int mode,
                              const std::string& iface = std::string());
    // Joins the multicast group, starts the bus and subscribes the kept
    // topics on both; true without a bus.
    bool start_broadcast(int wait_time);
    // Before start the topic is kept for start; after start it goes to the
    // bus and multicast (warning "subscribe topic failed:" without either).
    // A non-empty group does nothing.
    void subscribe(const std::string& topic, const std::string& group);
    void unsubscribe(const std::string& topic, const std::string& group);
    // Publishes a topic message; without a bus (or multicast) only the
    // warning of the missing channel.
    void broadcast(const std::string& topic, const std::string& suffix,
                   const google::protobuf::Message& message, const std::string& keywords,
                   bool multicast, bool disable_verbose);
    // The same for a shared message (null: nothing is sent, an error is
    // logged).
    void broadcast(const std::string& topic, const std::string& suffix,
                   const std::shared_ptr<google::protobuf::Message>& message,
                   const std::string& keywords, bool multicast, bool disable_verbose);
    // Topic messages received (bus, multicast, client-channel pushes):
    // 0 delivered; -1 no client took an undecodable payload; -2 no handler.
    int on_multicast_data(const std::string& topic, const std::string& suffix,
                          const std::string& keywords, const char* data, unsigned len,
                          bool disable_verbose);
    int on_multicast_pb(const std::string& topic, std::shared_ptr<google::protobuf::Message> message);
    int on_multicast_string(const std::string& topic, const std::string& text);
    int on_multicast_comm(const std::string& topic, std::shared_ptr<CommMessage> frame);
    // Bus worker thread: routes a received bus message by its msgtype (P:
    // topic routing, B: dropped, others: the service stub).
    int on_bus_push(const std::string& topic, kel::mq::MsgProperty&& property, const char* data,
                    int len);
    // Verbose record of a topic message, written on the verbose pool.
    void record_broadcast_log(const std::string& topic, const std::string& suffix,
                              const std::string& keywords,
                              std::shared_ptr<google::protobuf::Message> message,
                              const std::string& label);
    // Bus sender ("from") whose endpoint pushes are accepted; endpoint
    // pushes of any other sender are dropped. Before start.
    void set_endpoint_push_sender(const std::string& sender) { m_endpoint_push_sender = sender; }
    // The server's own handlers of decoded topic messages that no service
    // and no client took: `fn` takes a shared protobuf message (any callable
    // with that one signature). False, with the router's error line, when
    // the topic is taken. Any thread, also while messages are dispatched;
    // the router step of on_multicast_pb copies the handler under the same
    // mutex and runs it outside it.
    template <typename F>
    bool register_push_handler(const std::string& topic, F&& fn) {
        std::lock_guard<std::mutex> lock(m_push_router_mutex);
        return m_push_router.register_handler(topic, std::forward<F>(fn));
    }
    // False when the topic had no handler.
    bool unregister_push_handler(const std::string& topic);

    // --- Kafka ---------------------------------------------------------------------------
    // This build has no Kafka client. The set-up calls log an error for an
    // empty broker list and throw std::logic_error ("please install kafka
    // first") for any other; produce logs a warning and sends nothing;
    // on_consume does nothing.
    void set_kafka_producer(const std::string& broker_list, const std::string& option,
                            const std::string& extra, bool flag);
    void set_kafka_consumer(const std::string& broker_list, const std::string& option,
                            const std::string& extra, const std::string& group, bool flag);
    bool produce(const std::string& topic, const std::string& suffix, const std::string& keywords,
                 std::shared_ptr<google::protobuf::Message> message, int partition,
                 const std::string* key, std::string* error);
    void on_consume(const std::string& topic, int partition, long long offset,
                    const std::string* key, const char* data, int len);

    // --- name service ------------------------------------------------------------------
    // Makes the one name-service client of the process (before start): type
    // 1 a Consul agent, any other the framework's own name service with the
    // subscribe mode (0 poll, 1 bus or multicast topics, 2 topics on its own
    // client's channels) and the upload and download intervals in seconds.
    void set_name_server(const std::string& address, int type, int subscribe_type, int send_inval,
                         int get_inval);
    // False without a name-service client.
    bool is_ns_open_sub();
    // Nothing without a name-service client.
    void async_get_endpoints_all();
    // The name-service client, null until set_name_server made one.
    const std::shared_ptr<NsClient>& ns_client() const { return m_ns_client; }
    // The handler of the pushed endpoint changes ("topic.push.endpoint" and
    // "topic.push.endpoint.<service>"): opens or removes the endpoint of the
    // info at the client of its service. A message that is not a
    // ServiceInfo is refused with a warning. Runs on the thread that routes
    // the topic message.
    void on_push_endpoint(std::shared_ptr<google::protobuf::Message> message);
    void on_push_endpoint(const name_service::ServiceInfo& info);
    // The callback of the name-service client: applies one query answer to
    // the client of `service_name` (see NsClient::Callback for the flags).
    // Runs on the thread that delivers the answer.
    void on_get_endpoints(kel::Try<name_service::QueryServiceListRsp>&& result,
                          const std::string& service_name, bool replace, bool log_each,
                          bool clear_on_error);

    // --- daemon link ------------------------------------------------------------------
    bool is_started_by_daemon() const { return m_is_started_by_daemon; }
    // Creates the client of the supervising daemon (start step for a
    // process started with -k). Does nothing yet: the daemon link comes with
    // its own part.
    void link_daemon();
    // The keep-alive toward the daemon. Does nothing yet.
    void create_timer_for_daemon();

    // --- metrics push and log push ---------------------------------------------------
    // Starts the periodic metrics push on the metrics loop (called once by
    // start): to the push gateway `target` over HTTP, or to the monitor
    // service when `to_monitor`. Nothing when the process hosts the monitor
    // service, after help/version, without a target, or when job or
    // instance hold characters other than letters, digits, '_', '-', '.'.
    // The interval is clamped to at least 1 s. A Basic credential is sent
    // only when both account and password are non-empty.
    void start_push_metrics(const Endpoint& target, const std::string& job,
                            const std::string& instance, const std::string& account,
                            const std::string& password, bool to_monitor, int interval_seconds);
    // One push to a gateway, not waited for; the reply (200/202 success,
    // other statuses and failures logged) is judged on the thread that
    // completes the call. A path other than /metrics/job/<job>/instance/
    // <instance> of safe characters is refused with an error line. Any thread.
    void metrics_http_call(const Endpoint& target, const std::string& credential,
                           const std::string& path, const std::string& body);
    // Before start; the callback runs on the metrics loop's thread.
    void register_metrics_cb(MetricsCallback callback) { m_metrics_cb = std::move(callback); }
    // Makes the monitor service forward pushed metrics through
    // metrics_http_call; for whoever installs the monitor service.
    void wire_metrics_forwarder(MonitorService& service);
    // Letters, digits, '_', '-' and '.' only, not empty, not "." or "..".
    static bool is_safe_push_label(const std::string& value);
    static bool is_safe_push_path(const std::string& path);
    // Forwards an error or fatal line of the named log to the monitor
    // service, fire and forget. Runs on the thread that logs the line; a line
    // logged while this thread is pushing is not pushed again.
    void log_call_push(const std::string& name, kel::util::logger::LogLevelType level,
                       const std::string& text);
    // Removes the files of `dir` (relative: to the executable's directory)
    // whose names match `pattern` and that are more than `days` whole days
    // old; returns how many it removed.
    int remove_path_if(const std::string& dir, int days, bool recursive,
                       const std::string& pattern);
    // Hands the services to the Consul agent of the name-service client (a
    // start step): the agent endpoint, the health service the agent's
    // checks call and the advertised host. Nothing without a Consul client.
    void register_consul(const std::string& metrics_host);

private:
    Server();
    ~Server();

    // One step of start, in start-up order: its name for the log,
    // what it does (false fails the start) and how it is undone when a later
    // step fails (empty: nothing to undo). Run on the thread that starts.
    struct StartStep {
        const char* name;
        std::function<bool()> run;
        std::function<void()> undo;
    };
    // The steps after the refusal check and the copy of the configuration.
    std::vector<StartStep> start_steps(bool is_auto_set_ps, bool is_auto_set_ns);
    // A main event pool of m_loop_num loops whose exit callback is notify_exit.
    std::unique_ptr<kel::util::EventPool> make_main_loops();
    // Gives the runtime the server's answers (loops, forwarding, topics,
    // name service).
    void install_runtime_hooks();
    // Starts the client with the configured time-outs and tracing setting.
    void start_client(Client* client);
    // One run of the metrics push timer (metrics loop's thread).
    void push_metrics_once(const Endpoint& target, const std::string& credential,
                           const std::string& path, bool to_monitor);
    // Registry text (its window then reset), service bases, callback, bus.
    std::string collect_push_text();

    // The singleton; read without a lock on the fast path.
    static std::atomic<Server*> s_rpc_server;
    static std::atomic<bool> s_server_destroy;

    ServiceMap m_services;
    ClientMap m_clients;
    std::set<ServiceBase*> m_service_bases;
    std::recursive_mutex m_service_mutex;
    std::unique_ptr<kel::util::EventPool> m_ev_loops;
    std::unique_ptr<kel::util::EventPool> m_metrics_loops;
    Client* m_special_client = nullptr;
    Service* m_health_service = nullptr;
    Service* m_monitor_service = nullptr;
    size_t m_io_thread_num;
    size_t m_loop_num = 2;
    size_t m_push_thread_num = 0;
    std::mutex m_exit_mutex;
    std::condition_variable m_exit_cond;
    std::shared_ptr<kel::net::service_pump> m_service_pump;
    std::shared_ptr<NsClient> m_ns_client;
    bool m_is_started_by_daemon = false;
    Endpoint m_daemon_endpoint;
    std::string m_args;
    std::string m_start_time;
    std::atomic<bool> m_is_started{false};
    std::recursive_mutex m_client_mutex;
    std::shared_ptr<void> m_zmq_context;
    std::shared_ptr<kel::mq::Distribute> m_distribute;
    std::shared_ptr<compat::ServiceStub> m_service_stub;
    // Guarded by m_push_router_mutex (taken alone, never held while a
    // handler runs).
    kel::util::function_router m_push_router;
    std::mutex m_push_router_mutex;
    std::set<std::string> m_topics;
    std::shared_ptr<Multicast> m_multicast;
    bool m_is_consistent_subscribed = false;
    std::string m_server_name;
    std::string m_pull_addr;
    std::string m_sub_addr;
    std::string m_pub_addr;
    std::string m_endpoint_push_sender = "rpc.name_service";
    bool m_is_stack_trace_opened = false;
    std::map<std::string, std::string> m_passwords;
    std::shared_ptr<GlobalConf> m_conf;
    MetricsCallback m_metrics_cb;
    std::shared_ptr<kel::util::base::ThreadPool> m_pool;
    std::shared_ptr<kel::util::special::ThreadPool> m_special_pool;
    std::shared_ptr<kel::util::special::ThreadPool> m_blocked_pool;
    std::shared_ptr<kel::util::base::ThreadPool> m_verbose_pool;
    std::shared_ptr<void> m_tracer;
    std::shared_ptr<metrics::Metrics> m_metrics;
    std::shared_ptr<log::Log> m_log;
    bool m_is_console_log = true;
    std::string m_log_dir;
    bool m_multi_io_context = true;
    bool m_is_exit = false;
    VerboseLogType m_verbose_log_type = 0;
    std::shared_ptr<RetryPolicy> m_retry_policy;
    // The tracing configuration path taken at start.
    std::string m_tracing_conf_path;
    // Guards m_ev_loops against concurrent first starts (next) and exit.
    std::mutex m_loops_mutex;
    // Made by the constructor; its hooks are removed first in the destructor.
    std::shared_ptr<RuntimeContext> m_runtime;
};

}  // namespace rpc
}  // namespace kel
