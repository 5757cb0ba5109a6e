/*
 * Runs the process-wide RPC server: a singleton made on first use and deleted by an at-exit
 * handler. It owns services, clients, worker and event pools, the bus and name-service clients,
 * and the RuntimeContext it hands to every service and client. start() loads configuration and
 * runs an ordered list of named steps, each with an optional undo; a step that fails or throws
 * causes the earlier steps to be undone in reverse order. exit() tears everything down in a fixed
 * order, and the destructor removes the runtime hooks before calling it. wait() blocks until
 * m_is_started turns false, which exit() does, as does notify_exit when an event pool exits.
 */
#include "rpc/server.h"

#include <signal.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/exception/stack_trace_manager.h"
#include "core/fs/ini/ini_file.h"
#include "core/fs/path.h"
#include "core/log/log.h"
#include "core/system/daemonize.h"
#include "core/system/process.h"
#include "core/threadpool/base_thread_pool.h"
#include "core/threadpool/keyed_thread_pool.h"
#include "core/time/time.h"
#include "core/time/timestamp.h"
#include "core/timer/event_loop.h"
#include "core/timer/event_pool.h"
#include "net/base/service_pump.h"
#include "rpc/auth_password.h"
#include "rpc/call_helper.h"
#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/log/inner_log.h"
#include "rpc/log/log.h"
#include "rpc/metrics/metrics.h"
#include "rpc/monitor/monitor_service.h"
#include "rpc/naming/ns_client.h"
#include "rpc/retry_policy/retry_policy.h"
#include "rpc/runtime_context.h"
#include "rpc/service/service.h"
#include "rpc/tracing/open_tracer.h"

namespace kel {
namespace rpc {

using kel::util::unified_out;

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// fully constructed server.
std::atomic<Server*> Server::s_rpc_server{nullptr};
// Set once by on_destroy and never cleared; from then on get_instance answers null.
std::atomic<bool> Server::s_server_destroy{false};

namespace {

// `text` with every character that is special in an ECMAScript regular
// expression preceded by a backslash.
std::string regex_escape(const std::string& text) {
    // The characters ECMAScript treats as special outside brackets; for example "svc.v1" becomes
    // "svc\.v1".
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (special.find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

const char* const kRevision = "1.6.0";

// The build time stamp, "%Y%m%d%H%M%S", fixed when this file is compiled.
std::string build_stamp() {
    // Three letters per month; a match at index i gives month i + 1, and an unmatched name leaves
    // the month at 0.
    static const char* const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* date = __DATE__;  // "Mmm dd yyyy"
    const char* time = __TIME__;  // "hh:mm:ss"
    int month = 0;
    for (int i = 0; i < 12; ++i) {
        if (std::strncmp(date, months + i * 3, 3) == 0) {
            month = i + 1;
            break;
        }
    }
    // atoi skips the space that the macro pads single-digit days with. The year starts at offset
    // 7.
    const int day = std::atoi(date + 4);
    const int year = std::atoi(date + 7);
    char text[32];
    // The modulos keep each field within its printed width, so the 14 characters always fit in the
    // 32-byte buffer. The time fields take two characters each from offsets 0, 3 and 6 of
    // "hh:mm:ss".
    std::snprintf(text, sizeof(text), "%04d%02d%02d%.2s%.2s%.2s", year % 10000, month % 100,
                  day % 100, time, time + 3, time + 6);
    return text;
}

std::string utc_start_time() {
    kel::util::Time t{kel::util::Timestamp(kel::util::Timestamp::utc())};
    char text[32];
    // Gives the form "yyyymmdd hh:mm:ss.mmm" in UTC, taken once when the server is constructed.
    std::snprintf(text, sizeof(text), "%04d%02d%02d %02d:%02d:%02d.%03d", t.year(), t.month(),
                  t.day(), t.hour(), t.minute(), t.second(), t.millisecond());
    return text;
}

size_t default_io_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown, which gives one I/O thread.
    // Otherwise the count is capped at 32; for example, 64 hardware threads give 32.
    if (n == 0) {
        return 1;
    }
    return std::min<size_t>(n, 32);
}

}  // namespace

// --- singleton -----------------------------------------------------------------

Server* Server::instance(const std::string& name, int argc, char** argv) {
    // Fast path without the lock. The second load under the mutex catches a server that another
    // thread made between the two loads.
    if (Server* server = s_rpc_server.load(std::memory_order_acquire)) {
        return server;
    }
    std::lock_guard<std::mutex> lock(get_mutex());
    Server* server = s_rpc_server.load(std::memory_order_acquire);
    if (server == nullptr) {
        // The logging facade is made first, so that it outlives the server.
        unified_out::instance();
        // So is OpenSSL: its clean-up at exit is registered before the
        // server's destruction and runs after it, once the server's threads
        // (which hold OpenSSL state of their own) have been joined.
        ::OPENSSL_init_ssl(0, nullptr);
        server = new Server();
        s_rpc_server.store(server, std::memory_order_release);
        // A name given here replaces only the default name, and it is published to the runtime as
        // well.
        if (!name.empty() && server->m_server_name == "default") {
            server->m_server_name = name;
            server->m_runtime->set_server_name(name);
        }
        // get_instance passes argc 0, which skips argument parsing; set_arg itself also ignores
        // argc ≤ 1.
        if (argc >= 1) {
            server->set_arg(argc, argv);
        }
        std::atexit(&Server::on_destroy);
    }
    return server;
}

Server* Server::get_instance() {
    // Once on_destroy has begun, this returns null instead of making a new server during process
    // exit.
    if (s_server_destroy.load(std::memory_order_acquire)) {
        return nullptr;
    }
    if (Server* server = s_rpc_server.load(std::memory_order_acquire)) {
        return server;
    }
    // With no server yet, one is made with the default name and no arguments.
    return instance(std::string(), 0, nullptr);
}

void Server::set_instance(Server* server) {
    if (s_rpc_server.load() != nullptr) {
        KEL_LOG_WARN << "rpc_server is reset.";
    }
    // The previous pointer is overwritten and not deleted here; on_destroy deletes whatever is
    // stored at exit.
    s_rpc_server.store(server, std::memory_order_release);
}

std::mutex& Server::get_mutex() {
    // Function-local, so instance() can lock it no matter the order in which statics are
    // initialised.
    static std::mutex s_rpc_mutex;
    return s_rpc_mutex;
}

void Server::on_destroy() {
    // Marked first: whatever runs while the server is torn down (client and
    // service destructors) finds no server rather than a half-destroyed one.
    s_server_destroy.store(true);
    // Deletes whatever was stored last, including a server from set_instance; deleting null does
    // nothing.
    Server* server = s_rpc_server.load();
    delete server;
    s_rpc_server.store(nullptr);
}

void Server::catch_signal() {
    // Ignoring SIGCHLD lets the system reap children. If that fails, the process ends at once with
    // status 1, without at-exit handlers. SIGPIPE is ignored so that writes to a closed socket
    // return an error instead of killing the process, and the terminal job-control signals are
    // ignored so that a background process is not stopped.
    if (::signal(SIGCHLD, SIG_IGN) == SIG_ERR) {
        ::_exit(1);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTSTP, SIG_IGN);
}

std::unique_ptr<kel::util::EventPool> Server::make_main_loops() {
    // Replaces a stopped main pool. Its exit callback wakes wait() just as the constructor's pool
    // does, and its size is the m_loop_num from set_io_thread.
    auto loops = std::make_unique<kel::util::EventPool>(m_loop_num);
    loops->register_exit([this] { notify_exit(); });
    return loops;
}

// The two main loops and the one metrics loop are created but not started; the "event pools" step,
// or next() on first use, starts them.
Server::Server()
    : m_ev_loops(std::make_unique<kel::util::EventPool>(2)),
      m_metrics_loops(std::make_unique<kel::util::EventPool>(1)),
      m_io_thread_num(default_io_threads()),
      m_start_time(utc_start_time()),
      m_server_name("default"),
      m_conf(std::make_shared<GlobalConf>()),
      m_metrics(std::make_shared<metrics::Metrics>()),
      m_retry_policy(std::make_shared<RetryPolicy>()),
      m_runtime(std::make_shared<RuntimeContext>(m_metrics)) {
    m_ev_loops->register_exit([this] { notify_exit(); });
    m_runtime->set_server_name(m_server_name);
    // No pools yet; the worker-pool step fills these facts and its undo restores this value.
    m_metrics->set_server_facts({true, {}, {}});
    // The hooks capture this, so they must go before the members do; the destructor removes them
    // first.
    install_runtime_hooks();
    m_service_pump = std::make_shared<kel::net::service_pump>();
    m_retry_policy->set_retry_interval(0);
    // Signal dispositions are process-wide and are set again each time a Server is constructed.
    catch_signal();
}

void Server::install_runtime_hooks() {
    // Each hook runs on the thread of the object that asks (I/O threads,
    // workers, the caller's thread); the destructor removes them first.
    RuntimeContext::Hooks hooks;
    // next() answers null once exit() has taken the main loops.
    hooks.next_loop = [this] { return next(); };
    hooks.forward = [this](const std::string& service, const std::string& method,
                           const std::shared_ptr<RpcRelayReq>& request, const Option& option) {
        // Relays the call through this server's clients under the forward quota, with the default
        // endpoint; the result comes back in the future.
        return detail::call_on<Server, RpcRelay, RpcRelayReq>(this, service, method, request, option,
                                                            Endpoint::default_instance(),
                                                            &forward_client_quota());
    };
    hooks.subscribe = [this](const std::string& topic) { subscribe(topic, std::string()); };
    hooks.unsubscribe = [this](const std::string& topic) { unsubscribe(topic, std::string()); };
    hooks.on_multicast_comm = [this](const std::string& topic, std::shared_ptr<CommMessage> frame) {
        return on_multicast_comm(topic, std::move(frame));
    };
    hooks.on_multicast_data = [this](const std::string& topic, const std::string& suffix,
                                     const std::string& keywords, const char* data,
                                     std::size_t size, bool disable_verbose) {
        // The handler takes an unsigned size, so the std::size_t is narrowed here.
        return on_multicast_data(topic, suffix, keywords, data, static_cast<unsigned>(size),
                                 disable_verbose);
    };
    hooks.is_ns_open_sub = [this] { return is_ns_open_sub(); };
    hooks.async_get_endpoints_all = [this] { async_get_endpoints_all(); };
    hooks.is_started = [this] { return is_started(); };
    // Installed once per server; only the destructor replaces them with an empty set.
    m_runtime->set_hooks(std::move(hooks));
}

Server::~Server() {
    // Whatever runs while the server is torn down (client and service
    // destructors) finds no server behind the runtime.
    m_runtime->set_hooks(RuntimeContext::Hooks());
    // Runs the shutdown sequence even when the program has already called exit(). Each of its
    // steps checks for, or resets, state that the earlier call may already have cleared.
    exit();
    // Stack-trace support was turned on for this server: turn it off again.
    if (m_is_stack_trace_opened) {
        kel::util::StackTraceManager::cleanup();
    }
    // Worker tasks refer to their service: stop the pools before any service
    // goes. Members then go in reverse declaration order, the services last.
    for (auto& entry : m_services) {
        entry.second->release_pool();
    }
}

void Server::set_server_name(const std::string& name) {
    // Acts only while the name is still "default". Once instance(name), -n or an earlier call has
    // set a name, this does nothing.
    if (m_server_name == "default") {
        m_server_name = name;
        m_runtime->set_server_name(name);
    }
}

// Falls back to the executable's file name when nobody named the server, and logs a warning that
// it did so. A failure to read the path leaves the default name.
void Server::rename_server() {
    if (m_server_name != "default") {
        return;
    }
    try {
        m_server_name = kel::util::Path::executable().filename().string();
        m_runtime->set_server_name(m_server_name);
    } catch (const std::exception& e) {
        KEL_LOG_ERROR << "rename_server: " << e.what();
        return;
    }
    unified_out::warning_out("rename_server, [%s] not call SetServerName func.",
                             m_server_name.c_str());
}

// --- lifecycle --------------------------------------------------------------------

bool Server::start(const std::string& conf_path, bool is_auto_set_ps, bool is_auto_set_ns) {
    std::string path = conf_path;
    // A path without a root is taken relative to the module's folder; the two are concatenated
    // with no separator added.
    if (kel::util::Path(path).root().empty()) {
        path = kel::util::get_current_module_path() + path;
    }
    kel::util::ini::IniFile file;
    // A missing or unreadable file is not fatal; the values already in m_conf stay.
    if (file.load(path) != 0) {
        KEL_LOG_WARN << "load: (" << path << ") failed, use default global_conf.";
    } else {
        read_global_conf(&file, m_conf.get());
    }
    return start(m_conf.get(), is_auto_set_ps, is_auto_set_ns);
}

bool Server::start(kel::util::ini::IniFile* conf, bool is_auto_set_ps, bool is_auto_set_ns) {
    read_global_conf(conf, m_conf.get());
    return start(m_conf.get(), is_auto_set_ps, is_auto_set_ns);
}

bool Server::start(GlobalConf* conf, bool is_auto_set_ps, bool is_auto_set_ns) {
    // Refuses when m_is_exit is set or the server is already started.
    if (m_is_exit || m_is_started.load()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_loops_mutex);
        // m_ev_loops is null only after exit() has taken it, so a server that has exited cannot
        // start again.
        if (!m_ev_loops) {
            KEL_LOG_ERROR << "start refused: the server has already exited.";
            return false;
        }
    }
    // The copy is skipped when the caller passes m_conf itself, as the other two overloads do.
    if (conf != nullptr && conf != m_conf.get()) {
        *m_conf = *conf;
    }
    // The steps capture a reference to *m_conf, so they are built and run within this call and
    // never kept.
    const std::vector<StartStep> steps = start_steps(is_auto_set_ps, is_auto_set_ns);
    for (size_t done = 0; done < steps.size(); ++done) {
        bool ok = false;
        try {
            ok = steps[done].run();
        } catch (const std::exception& e) {
            unified_out::error_out("start step \"%s\" threw: %s", steps[done].name, e.what());
        }
        if (ok) {
            continue;
        }
        // done is the index of the failed step, which gets no undo; for example, done = 3 undoes
        // steps 2, 1 and 0 in that order. A step that returns false must therefore clean up after
        // itself.
        unified_out::error_out("start step \"%s\" failed, undoing the %zu steps before it.",
                               steps[done].name, done);
        while (done > 0) {
            --done;
            if (steps[done].undo) {
                steps[done].undo();
            }
        }
        return false;
    }
    return true;
}

// Builds the steps in run order. The undos share an Undo record with their steps, so each one
// restores only what its own step changed, for example only the loops that step itself started.
std::vector<Server::StartStep> Server::start_steps(bool is_auto_set_ps, bool is_auto_set_ns) {
    // Shared by the steps: what an undo must put back.
    struct Undo {
        size_t push_thread_num = 0;
        VerboseLogType verbose_log_type = 0;
        bool started_loops = false;
        bool started_metrics_loops = false;
        // Filled by the consul-registration step and read by the metrics step after it, as the
        // host of the instance label.
        std::string metrics_host;
    };
    auto undo = std::make_shared<Undo>();
    const GlobalConf& c = *m_conf;
    std::vector<StartStep> steps;

    steps.push_back({"bus and name-service clients",
                     [this, &c, is_auto_set_ps, is_auto_set_ns] {
                         // is_auto_set_ps and is_auto_set_ns decide whether the bus and
                         // name-service clients come from configuration; the undo drops only the
                         // clients this step made.
                         if (is_auto_set_ps) {
                             set_push_server(c.rpc_pull_addr, std::string(), c.rpc_pub_addr);
                         }
                         if (is_auto_set_ns) {
                             set_name_server(c.name_service_addr, c.name_service_type,
                                             c.client_subscribe_type, c.send_inval, c.get_inval);
                         }
                         return true;
                     },
                     [this, is_auto_set_ps, is_auto_set_ns] {
                         if (is_auto_set_ps) {
                             m_distribute.reset();
                         }
                         if (is_auto_set_ns) {
                             m_ns_client.reset();
                         }
                     }});

    // The log stays as set up, so that the failure of a later step is
    // written where the operator looks.
    steps.push_back({"logging", [this, &c] {
                         std::shared_ptr<kel::util::logger> logger = unified_out::instance()->get();
                         // In console mode the configured level applies only while the logger is
                         // still at debug, so a level the program set earlier is kept. In file
                         // mode the console output is closed, and an inner log is made only when
                         // none exists yet.
                         if (m_is_console_log) {
                             if (logger && logger->get_level() == kel::util::logger::kDebug) {
                                 logger->set_level(
                                     static_cast<kel::util::logger::LogLevelType>(c.log_level));
                             }
                         } else {
                             if (logger) {
                                 logger->close_console();
                             }
                             if (!m_log && logger) {
                                 logger->set_level(
                                     static_cast<kel::util::logger::LogLevelType>(c.log_level));
                                 create_inner_log(c.log_max_files, c.log_file_max_size);
                             }
                         }
                         return true;
                     },
                     nullptr});

    steps.push_back({"identity", [this] {
                         KEL_LOG_INFO << m_server_name;
                         KEL_LOG_INFO << "kel cmake time: " << build_stamp();
                         KEL_LOG_INFO << "kel revision: " << kRevision;
                         uint64_t soft = 0;
                         uint64_t hard = 0;
                         // The limits are logged only when they could be read.
                         if (kel::util::Process::get_max_handle_count(soft, hard)) {
                             KEL_LOG_INFO << "allowed open max files, soft:" << soft
                                          << " hard:" << hard;
                         }
                         return true;
                     },
                     nullptr});

    steps.push_back({"daemon link", [this, &c] {
                         // Only a process started with -k, and with a daemon address configured,
                         // links to the daemon.
                         if (m_is_started_by_daemon && !c.daemon_service_addr.empty()) {
                             m_daemon_endpoint = endpoint_from_string(c.daemon_service_addr);
                             link_daemon();
                         }
                         return true;
                     },
                     nullptr});

    steps.push_back({"bus push-response threads",
                     [this, &c, undo] {
                         // The count is saved before any change, so the undo restores a count set
                         // earlier by set_io_thread. A negative configured count becomes 0.
                         undo->push_thread_num = m_push_thread_num;
                         if (m_push_thread_num == 0) {
                             m_push_thread_num =
                                 static_cast<size_t>(std::max(0, c.rpc_push_resp_thread_num));
                         }
                         return true;
                     },
                     [this, undo] { m_push_thread_num = undo->push_thread_num; }});

    steps.push_back({"worker pools and verbose logging",
                     [this, &c, undo] {
                         // Capped at 32 like default_io_threads; for example, an I/O thread count
                         // of 48 from set_io_thread still gives 32 workers.
                         const size_t n = std::min<size_t>(m_io_thread_num, 32);
                         // Service callbacks get a shared-queue pool and a two-thread pool for
                         // blocked calls unless the configuration disables them, in which case no
                         // pool is made.
                         if (!c.disable_service_multi_thread_cb) {
                             m_pool = std::make_shared<kel::util::base::ThreadPool>(n, false);
                             m_blocked_pool =
                                 std::make_shared<kel::util::special::ThreadPool>(2, false);
                         }
                         if (!c.disable_client_multi_thread_cb) {
                             m_special_pool =
                                 std::make_shared<kel::util::special::ThreadPool>(n, false);
                         }
                         if (c.used_verbose_async) {
                             m_verbose_pool = std::make_shared<kel::util::base::ThreadPool>(1, false);
                         }
                         undo->verbose_log_type = m_verbose_log_type;
                         // Only the values 1 and 2 are taken from configuration, and only when -z
                         // or an earlier setting has not already set a type.
                         if (m_verbose_log_type == 0 &&
                             (c.used_verbose_log == 1 || c.used_verbose_log == 2)) {
                             m_verbose_log_type = c.used_verbose_log;
                         }
                         // Publishes the pools so that services and clients see them. Readers hold
                         // only weak references, so the undo or exit() ends the pools by dropping
                         // these members.
                         m_runtime->set_pools(m_pool, m_special_pool, m_blocked_pool,
                                              m_verbose_pool);
                         m_metrics->set_server_facts({true, m_pool, m_special_pool});
                         m_runtime->set_verbose_log(m_verbose_log_type != 0, c.used_reduce_log);
                         return true;
                     },
                     [this, undo] {
                         // Unpublishes first, then drops the strong references, then restores the
                         // saved verbose type.
                         m_runtime->set_pools(nullptr, nullptr, nullptr, nullptr);
                         m_metrics->set_server_facts({true, {}, {}});
                         m_pool.reset();
                         m_special_pool.reset();
                         m_blocked_pool.reset();
                         m_verbose_pool.reset();
                         m_verbose_log_type = undo->verbose_log_type;
                         m_runtime->set_verbose_log(m_verbose_log_type != 0,
                                                    m_conf->used_reduce_log);
                     }});

    steps.push_back({"password file and tracing configuration", [this, &c] {
                         // With a conf_dir, the password file and the tracing configuration are
                         // both read from under it. Without one, no password file is read and the
                         // tracing path is used as given.
                         if (!c.conf_dir.empty()) {
                             read_password_from_file(c.conf_dir + "/" + c.auth_file, m_passwords);
                             m_tracing_conf_path = c.conf_dir + "/tracing/" + c.tracing_conf;
                         } else {
                             m_tracing_conf_path = c.tracing_conf;
                         }
                         return true;
                     },
                     nullptr});

    steps.push_back({"event pools",
                     [this, undo] {
                         {
                             std::lock_guard<std::mutex> lock(m_loops_mutex);
                             // Only a pool this step starts is marked, so the undo leaves running
                             // a main pool that next() had already started on first use.
                             if (!m_ev_loops->is_started()) {
                                 m_ev_loops->start();
                                 undo->started_loops = true;
                             }
                         }
                         if (!m_metrics_loops->is_started()) {
                             m_metrics_loops->start();
                             undo->started_metrics_loops = true;
                         }
                         return true;
                     },
                     [this, undo] {
                         // A stopped pool does not start again: a fresh one
                         // waits for the next start.
                         if (undo->started_metrics_loops) {
                             m_metrics_loops->stop();
                             m_metrics_loops->wait();
                             m_metrics_loops = std::make_unique<kel::util::EventPool>(1);
                         }
                         if (undo->started_loops) {
                             std::unique_ptr<kel::util::EventPool> stopping;
                             {
                                 std::lock_guard<std::mutex> lock(m_loops_mutex);
                                 // The pool is swapped under m_loops_mutex, so next() hands out
                                 // loops of the fresh pool. The old pool is stopped and joined
                                 // after the lock is released.
                                 stopping = std::move(m_ev_loops);
                                 m_ev_loops = make_main_loops();
                             }
                             stopping->stop();
                             stopping->wait();
                         }
                     }});

    steps.push_back({"I/O threads", [this] {
                         // The pump gets threads only once, and only when there are services to
                         // serve. Its second argument is the inverse of m_multi_io_context.
                         if (m_service_pump->thread_count() == 0 && !m_services.empty()) {
                             m_service_pump->set_pump(static_cast<int>(m_io_thread_num),
                                                      !m_multi_io_context);
                         }
                         return true;
                     },
                     nullptr});

    // Returns start_broadcast's result, so this step can fail the start.
    steps.push_back({"bus", [this, &c] { return start_broadcast(c.wait_bus_start_time); },
                     nullptr});

    steps.push_back({"tracing plug-in", [this, &c] {
                         if (!c.tracing_plugin.empty()) {
                             // rename_server runs first, so the tracer gets the executable's name
                             // when none was set. A plug-in that fails to load only logs a
                             // warning.
                             rename_server();
                             if (!tracing::load_open_tracer(c.tracing_plugin, m_tracing_conf_path,
                                                            m_server_name, m_tracer)) {
                                 unified_out::warning_out("load plugin failed, %s, %s",
                                                          c.tracing_plugin.c_str(),
                                                          m_tracing_conf_path.c_str());
                             }
                         }
                         return true;
                     },
                     nullptr});

    // A listener made here belongs to the pump and is opened when the pump
    // starts; a later start takes the same listener again, so the undo only
    // closes an acceptor that a failed bind left open.
    steps.push_back({"services",
                     [this] {
                         for (auto& entry : m_services) {
                             // Stops at the first service that fails. The undo then calls
                             // stop_listening on every service, started or not.
                             if (!entry.second->start(m_service_pump)) {
                                 unified_out::error_out("start service: %s is failed.",
                                                        entry.first.c_str());
                                 return false;
                             }
                             unified_out::info_out("start service: %s is successed.",
                                                   entry.first.c_str());
                         }
                         return true;
                     },
                     [this] {
                         for (auto& entry : m_services) {
                             entry.second->stop_listening();
                         }
                     }});

    steps.push_back({"clients", [this] {
                         // Clients added before start are started now with the configured
                         // timeouts; add_client starts clients added later itself.
                         std::lock_guard<std::recursive_mutex> lock(m_client_mutex);
                         for (auto& entry : m_clients) {
                             Client* client = entry.second.get();
                             start_client(client);
                             if (client->is_need_name_server() && m_ns_client) {
                                 m_ns_client->add_client_name(client->full_name());
                             }
                         }
                         return true;
                     },
                     nullptr});

    steps.push_back({"pump",
                     [this] {
                         // No pump threads, which means no services, so there is nothing to start.
                         if (m_service_pump->thread_count() == 0) {
                             return true;
                         }
                         m_service_pump->start();
                         if (!m_service_pump->is_all_successed()) {
                             // A partly started pump is stopped here before the step fails; the
                             // undo of a failed step does not run.
                             m_service_pump->stop();
                             KEL_LOG_FATAL
                                 << "service_pump failed to start all services, please restart it!";
                             return false;
                         }
                         return true;
                     },
                     [this] { m_service_pump->stop(); }});

    steps.push_back({"started",
                     [this] {
                         // Set under m_exit_mutex, so a thread in wait() cannot miss the change
                         // between checking the flag and sleeping.
                         std::lock_guard<std::mutex> lock(m_exit_mutex);
                         m_is_started.store(true, std::memory_order_release);
                         return true;
                     },
                     [this] {
                         std::lock_guard<std::mutex> lock(m_exit_mutex);
                         m_is_started.store(false, std::memory_order_release);
                     }});

    steps.push_back({"consul registration", [this, &c, undo] {
                         // Registers only when the name-service client's type is 1. The host is
                         // the configured host_ip, or else the IP taken from health_addr.
                         if (m_ns_client && m_ns_client->type() == 1) {
                             undo->metrics_host = c.host_ip;
                             if (undo->metrics_host.empty()) {
                                 undo->metrics_host = endpoint_from_string(c.health_addr).ip();
                             }
                             register_consul(undo->metrics_host);
                         }
                         return true;
                     },
                     nullptr});

    steps.push_back({"metrics push and daemon keep-alive", [this, &c, undo] {
                         m_metrics->set_process_name(m_server_name);
                         Endpoint target;
                         // Pushing to the monitor takes precedence over a Prometheus address; with
                         // neither, target stays a default Endpoint.
                         if (c.open_push_metrics_to_monitor) {
                             target = endpoint_from_string(c.push_monitor_addr);
                         } else if (!c.prometheus_addr.empty()) {
                             std::string address = c.prometheus_addr;
                             const std::string suffix = "|http";
                             // Appends "|http" unless the address already ends with it; "h:1"
                             // becomes "h:1|http", while "h:1|http" stays as it is.
                             if (address.size() < suffix.size() ||
                                 address.compare(address.size() - suffix.size(), suffix.size(),
                                                 suffix) != 0) {
                                 address += suffix;
                             }
                             target = endpoint_from_string(address);
                             if (m_monitor_service != nullptr) {
                                 static_cast<MonitorService*>(
                                     m_monitor_service->get_service().get())
                                     ->set_prometheus_conf(c.prometheus_account, c.prometheus_pwd,
                                                           c.prometheus_pull_addr, target);
                             }
                         }
                         // For example, prefix p and server name svc give job p_svc. The instance
                         // label is built the same way from the host, which is the loopback
                         // address when consul registration set none.
                         const std::string job =
                             c.prometheus_job_prefix.empty()
                                 ? m_server_name
                                 : c.prometheus_job_prefix + "_" + m_server_name;
                         const std::string host = undo->metrics_host.empty()
                                                      ? std::string("127.0.0.1")
                                                      : undo->metrics_host;
                         const std::string instance_label =
                             c.prometheus_instance_prefix.empty()
                                 ? host
                                 : c.prometheus_instance_prefix + "_" + host;
                         start_push_metrics(target, job, instance_label, c.prometheus_account,
                                            c.prometheus_pwd, c.open_push_metrics_to_monitor,
                                            c.prometheus_push_interval);
                         create_timer_for_daemon();
                         KEL_LOG_INFO << m_server_name
                                      << " has started. io_thread_num:" << m_io_thread_num;
                         return true;
                     },
                     nullptr});

    steps.push_back({"name-service endpoints", [this] {
                         if (!m_ns_client) {
                             return true;
                         }
                         // Uploads this server's services, then fetches every client's endpoint
                         // lists at once. A failed fetch fails the start, and the download loop is
                         // then never started.
                         m_ns_client->start_loop_upload(&m_services);
                         if (!m_ns_client->sync_get_endpoints_all()) {
                             return false;
                         }
                         m_ns_client->start_loop_download();
                         return true;
                     },
                     nullptr});
    return steps;
}

void Server::wait() {
    // Returns at once when the server is not started. The predicate covers spurious wake-ups and a
    // notification sent before the wait began.
    if (m_is_started.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(m_exit_mutex);
        m_exit_cond.wait(lock, [this] { return !m_is_started.load(std::memory_order_acquire); });
    }
    // Then stops the main loops, unless exit() has already taken them.
    std::lock_guard<std::mutex> lock(m_loops_mutex);
    if (m_ev_loops) {
        m_ev_loops->stop();
    }
}

// Called from an event pool's exit callback; it wakes one waiter, whereas exit() wakes all of
// them.
void Server::notify_exit() {
    std::lock_guard<std::mutex> lock(m_exit_mutex);
    m_is_started.store(false, std::memory_order_release);
    m_exit_cond.notify_one();
}

void Server::exit() {
    // A thread blocked in wait returns once the server is no longer started.
    {
        std::lock_guard<std::mutex> lock(m_exit_mutex);
        m_is_started.store(false, std::memory_order_release);
        m_exit_cond.notify_all();
    }
    // 1. Metrics pushing, its thread joined: a push in progress reads the
    // metrics registry and the services, which go after this.
    if (m_metrics_loops) {
        m_metrics_loops->stop();
        m_metrics_loops->wait();
    }
    // 2. The main event pool, its threads joined.
    std::unique_ptr<kel::util::EventPool> loops;
    {
        std::lock_guard<std::mutex> lock(m_loops_mutex);
        loops = std::move(m_ev_loops);
    }
    if (loops) {
        // Stopped and destroyed outside m_loops_mutex; from now on next() answers null.
        loops->stop();
        loops.reset();
    }
    // 3. Every server connection.
    if (m_service_pump) {
        m_service_pump->stop();
    }
    // 4. Worker pools.
    m_runtime->set_pools(nullptr, nullptr, nullptr, nullptr);
    m_pool.reset();
    m_special_pool.reset();
    m_blocked_pool.reset();
    m_verbose_pool.reset();
    // 5. Bus.
    m_distribute.reset();
    // 6. Clients, the services' own included.
    for (auto& entry : m_services) {
        // Services drop their name-service callers before the clients and the name-service client
        // go.
        entry.second->release_ns_caller();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_client_mutex);
        // Clearing destroys every client. m_special_client points into this map, so it is cleared
        // under the same lock.
        m_clients.clear();
        m_special_client = nullptr;
    }
    // 7. Name-service client.
    m_ns_client.reset();
}

// --- services and clients -----------------------------------------------------------

bool Server::add_service(Service* service) {
    // Takes ownership of the raw pointer; the service is destroyed whenever it is refused.
    return add_service(std::unique_ptr<Service>(service));
}

bool Server::add_service(std::unique_ptr<Service>&& service) {
    if (!service || !service->get_service()) {
        KEL_LOG_ERROR << "add_service refused: no service.";
        service.reset();
        return false;
    }
    if (m_is_started.load()) {
        // A listener added now would never be started; refuse it.
        KEL_LOG_FATAL << "not allowed add_service,after start().";
        service.reset();
        return false;
    }
    Endpoint endpoint = service->get_endpoint();
    // The key is the service's full name, ".", then its protocol, so one service may be added once
    // for each protocol. A duplicate is destroyed and refused.
    const std::string key = service->get_service()->full_name() + "." + protocol_to_string(endpoint);
    if (m_services.count(key) != 0) {
        service.reset();
        return false;
    }
    service->set_runtime(m_runtime);
    {
        std::lock_guard<std::recursive_mutex> lock(m_service_mutex);
        // Records the bare service object under m_service_mutex; m_services itself is filled
        // without a lock.
        m_service_bases.insert(service->get_service().get());
    }
    m_services.emplace(key, std::move(service));
    return true;
}

bool Server::add_service_stub(std::shared_ptr<compat::ServiceStub> stub) {
    if (m_service_stub) {
        // Only one stub is allowed; a second call throws instead of returning false.
        throw std::logic_error("prohibit adding duplicate services...");
    }
    m_service_stub = std::move(stub);
    return true;
}

bool Server::add_client(Client* client, bool is_special) {
    std::unique_ptr<Client> owned(client);
    // The caller's client is destroyed whatever the answer.
    return add_client(std::move(owned), is_special);
}

bool Server::add_client(std::unique_ptr<Client>&& client, bool is_special) {
    if (!client) {
        return false;
    }
    std::string name;
    bool need_name_server = false;
    {
        std::unique_lock<std::recursive_mutex> lock(m_client_mutex);
        name = client->full_name();
        // Refused when a special client already exists or the name is already taken.
        if (is_special && m_special_client != nullptr) {
            return false;
        }
        if (m_clients.count(kel::util::string_view(name)) != 0) {
            client.reset();
            return false;
        }
        Client* raw = client.get();
        raw->set_runtime(m_runtime);
        // The key views the client's own name text.
        m_clients.emplace(kel::util::string_view(raw->full_name()), std::move(client));
        if (is_special) {
            m_special_client = raw;
        }
        // Before start, the "clients" step starts the client and registers it with the name
        // service.
        if (!m_is_started.load()) {
            return true;
        }
        start_client(raw);
        need_name_server = raw->is_need_name_server();
        if (need_name_server) {
            if (!m_is_consistent_subscribed) {
                // The first name-service client added after start subscribes to this topic, once
                // per server.
                subscribe("default.topic.always_consistent", std::string());
                m_is_consistent_subscribed = true;
            }
            if (m_ns_client) {
                // A name service that does not answer in time leaves the
                // client without endpoints until the download loop or a push
                // brings them; the client itself is added.
                try {
                    m_ns_client->sync_get_endpoints(name);
                } catch (const std::exception& e) {
                    KEL_LOG_WARN << "add_client(" << name
                                 << "): first endpoint fetch failed: " << e.what();
                }
            }
        }
    }
    // Done after m_client_mutex is released.
    if (need_name_server && m_ns_client) {
        m_ns_client->add_client_name(name);
    }
    return true;
}

bool Server::has_special_client() {
    std::lock_guard<std::recursive_mutex> lock(m_client_mutex);
    return m_special_client != nullptr;
}

Client* Server::get_client(const kel::util::string_view& name) {
    std::lock_guard<std::recursive_mutex> lock(m_client_mutex);
    auto it = m_clients.find(name);
    if (it != m_clients.end()) {
        return it->second.get();
    }
    // An unknown name falls back to the special client, which may be null.
    return m_special_client;
}

void Server::start_client(Client* client) {
    // Timeouts and tracing come from the current configuration.
    client->start(m_conf->request_timeout, m_conf->connect_timeout);
    client->set_open_tracing(m_conf->open_tracing);
}

// --- threads ------------------------------------------------------------------------

kel::util::EventLoop* Server::next() {
    std::lock_guard<std::mutex> lock(m_loops_mutex);
    if (!m_ev_loops) {
        return nullptr;
    }
    // Starts the main pool on first use, but never a pool that was stopped or one in process exit;
    // those still hand out a loop without being started.
    if (!m_ev_loops->is_started() && !m_ev_loops->is_stopped() && !s_server_destroy.load()) {
        m_ev_loops->start();
    }
    return m_ev_loops->next();
}

void Server::set_io_thread(unsigned io_thread_num, bool multi_io_context, unsigned loop_num,
                           unsigned push_thread_num) {
    std::lock_guard<std::mutex> lock(m_loops_mutex);
    assert(m_ev_loops && m_service_pump && "loop or pump is nullptr!");
    m_io_thread_num = io_thread_num;
    m_multi_io_context = multi_io_context;
    m_loop_num = loop_num;
    m_push_thread_num = push_thread_num;
    // Resizes the current main pool; m_loop_num also sizes any pool that make_main_loops creates
    // later.
    m_ev_loops->set_loops(loop_num);
}

// --- command line ----------------------------------------------------------------------

void Server::set_arg(int argc, char** argv) {
    // argv[0] is skipped; m_args keeps the other arguments joined by spaces, so {prog, -d, -n, a}
    // gives "-d -n a".
    if (argc <= 1 || argv == nullptr) {
        return;
    }
    m_args.clear();
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            m_args += " ";
        }
        m_args += argv[i];
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // -h and -v print their lines and end the process at once with status 0.
        if (arg == "-h" || arg == "-help" || arg == "--help" || arg == "-?") {
            m_is_console_log = true;
            m_is_exit = true;
            for (const char* line :
                 {"parameter", "-h show this page", "-v version information",
                  "-f foreground operation", "-d running in the background",
                  "-u unique running in the background", "-s subscribe topic",
                  "-n naming service", "-z detailed log"}) {
                KEL_LOG_INFO << line;
            }
            std::exit(0);
        } else if (arg == "-v") {
            m_is_console_log = true;
            KEL_LOG_INFO << "kel cmake time: " << build_stamp();
            KEL_LOG_INFO << "kel revision: " << kRevision;
            m_is_exit = true;
            std::exit(0);
        } else if (arg == "-f") {
            m_is_console_log = true;
        } else if (arg == "-d") {
            m_is_console_log = false;
            // -d detaches and turns on stack traces. -u does the same with a pid file named after
            // the server, so -n must come before -u on the command line for the file to take that
            // name.
            kel::util::create_daemon(0, 0);
            open_stack_trace();
        } else if (arg == "-u") {
            m_is_console_log = false;
            const std::string pid_file = m_server_name + ".pid";
            if (!kel::util::create_daemon_unique(pid_file.c_str(),
                                                 kel::util::get_current_module_path().c_str(),
                                                 false)) {
                // The process failed to detach: report it as a failure.
                KEL_LOG_FATAL << "daemonising failed, exit.";
                // Ends the process with status 1.
                std::exit(1);
            }
            open_stack_trace();
        } else if (arg == "-k") {
            // -k marks a process started by a daemon; start links to the daemon when an address is
            // configured.
            m_is_console_log = false;
            m_is_started_by_daemon = true;
            open_stack_trace();
        } else if (arg == "-s") {
            if (i + 1 < argc) {
                // -s and -n consume the next argument; given as the last argument, they do
                // nothing.
                subscribe(argv[++i], std::string());
            }
        } else if (arg == "-n") {
            if (i + 1 < argc) {
                m_server_name = argv[++i];
                m_runtime->set_server_name(m_server_name);
            }
        } else if (arg == "-z") {
            // Sets the verbose type to 1; start keeps it because the type is no longer 0.
            m_verbose_log_type = 1;
            m_runtime->set_verbose_log(true, m_conf->used_reduce_log);
        }
    }
}

// --- logging ---------------------------------------------------------------------------

void Server::set_log_dir(bool is_console_log, const std::string& log_dir) {
    // Takes effect at start's logging step or at a later create_inner_log.
    m_is_console_log = is_console_log;
    m_log_dir = log_dir;
}

void Server::set_log_level(int level, int max_files, int max_size_mib,
                           std::shared_ptr<kel::util::logger> logger) {
    // A supplied logger replaces the facade's logger; otherwise, in file mode, an inner log is
    // made. The level then applies to whichever logger is current.
    if (logger) {
        unified_out::instance()->set(std::move(logger));
    } else if (!m_is_console_log) {
        create_inner_log(max_files, max_size_mib);
    }
    if (std::shared_ptr<kel::util::logger> current = unified_out::instance()->get()) {
        current->set_level(static_cast<kel::util::logger::LogLevelType>(level));
    }
}

void Server::create_inner_log(int max_files, int max_size_mib) {
    // The size is shifted in 64 bits (log_size_in_bytes), so sizes of 2048
    // MiB and more stay exact.
    std::shared_ptr<log::Log> log =
        log::install_inner_log(m_log_dir, m_server_name, max_files, max_size_mib);
    m_log = log;
    if (log) {
        log->set_log_push([this](const std::string& name, kel::util::logger::LogLevelType level,
                                 const std::string& text) { log_call_push(name, level, text); });
        // Scheduled on a main loop; next() starts the main pool if it has not started yet.
        log::schedule_log_tick(next(), m_server_name);
    }
    // The folder the named log really writes to, and the server name taken
    // literally inside the pattern.
    remove_path_if(m_log_dir.empty() ? std::string("../log") : m_log_dir, max_files, false,
                   regex_escape(m_server_name) + ".*");
}

}  // namespace rpc
}  // namespace kel
