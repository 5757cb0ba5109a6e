// The process-wide server object: naming, start-up and its refusals,
// registration of services and clients, wait and exit, the configuration
// file, the named log and the command line. The server is one per process,
// so every scenario runs in a fresh process of its own (a death-test child
// re-executing this binary) and ends with status 0 when its assertions held.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/directory.h"
#include "core/fs/path.h"
#include "core/threadpool/base_thread_pool.h"
#include "core/threadpool/keyed_thread_pool.h"
#include "core/timer/event_loop.h"
#include "net/base/service_pump.h"
#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/log/log.h"
#include "rpc/metrics/metrics.h"
#include "rpc/runtime_context.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/echo_service.h"
#include "rpc/service/service.h"
#include "rpc/testing/log_capture.h"
#include "support/own_process.h"

namespace {

using kel::rpc::Client;
using kel::rpc::GlobalConf;
using kel::rpc::Server;
using kel::rpc::Service;
using kel_test::EchoService;
using kel_test::RpcLogCapture;

// Runs `body` in a fresh process; it passes when that process ends with
// status 0 after no failed assertion. A server made by an earlier test of
// this process ignores SIGCHLD: the child's status is collected with the
// default action back in place.
template <typename F>
void in_fresh_process(F&& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const kel_test::CollectChildStatus collect;
    // The body runs first, then std::exit reports 1 if any assertion in the child failed and 0
    // otherwise. An ASSERT inside the body only returns from the lambda, so the exit still runs
    // and records the failure. The empty pattern accepts any stderr output.
    EXPECT_EXIT((body(), std::exit(::testing::Test::HasFailure() ? 1 : 0)),
                ::testing::ExitedWithCode(0), "");
}

// Creates the server with the command line `args` (after "prog").
void instance_with(std::vector<std::string> args) {
    // Builds an argc/argv pair whose entries point into the strings themselves. "prog" is static
    // so its buffer outlives each call, and &s[0] gives the writable char* that argv needs. No
    // trailing null entry is added; argc counts only the filled slots.
    std::vector<char*> argv;
    static std::string prog = "prog";
    argv.push_back(&prog[0]);
    for (auto& arg : args) {
        argv.push_back(&arg[0]);
    }
    // The count passed is the program name plus each switch, so {"-k"} gives argc 2.
    Server::instance("", static_cast<int>(argv.size()), argv.data());
}

// Wraps a fresh EchoService in a Service listening on `endpoint`. When `keep` is given, it
// receives a second shared_ptr to the echo object so a test can watch its lifetime or call it. A
// "|<protocol>" suffix on the endpoint string picks the protocol, which becomes part of the
// service key.
std::unique_ptr<Service> make_service(const std::string& name, const std::string& endpoint,
                                      std::shared_ptr<EchoService>* keep = nullptr) {
    auto echo = std::make_shared<EchoService>(name);
    if (keep != nullptr) {
        *keep = echo;
    }
    auto service = std::make_unique<Service>(echo, false);
    service->set_endpoint(kel::rpc::endpoint_from_string(endpoint));
    return service;
}

// Returns a raw heap Client; the tests either hand it to add_client or wrap it in a unique_ptr
// themselves.
Client* make_client(const std::string& name) {
    return new Client(name, false, 1, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
}

// Replaces any existing file at `path` with `text`.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// Yields an empty string when the file cannot be opened. The polling loop at the end of this file
// relies on that to mean "not written yet".
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first name given to instance() sticks. A later instance() with another name returns the same
// object, and set_server_name cannot rename a server that was named this way.
TEST(ServerLifecycle, FirstInstanceNameWinsAndLaterNamesAreIgnored) {
    in_fresh_process([&] {
        Server* server = Server::instance("first");
        EXPECT_EQ(Server::instance("second"), server);
        EXPECT_EQ(server->name(), "first");
        server->set_server_name("other");
        EXPECT_EQ(server->name(), "first");
        EXPECT_EQ(Server::get_instance(), server);
    });
}

// get_instance without an earlier instance() gives the name "default". rename_server replaces it
// and logs that no explicit name was set. The second child shows set_server_name does take effect
// on an unnamed server.
TEST(ServerLifecycle, DefaultNameUntilNamedOrRenamed) {
    in_fresh_process([&] {
        RpcLogCapture::instance();
        Server* server = Server::get_instance();
        EXPECT_EQ(server->name(), "default");
        server->rename_server();
        EXPECT_EQ(server->name(), "test_rpc_server");
        EXPECT_TRUE(RpcLogCapture::instance().contains(
            "rename_server, [test_rpc_server] not call SetServerName func."));
    });
    in_fresh_process([&] {
        Server* server = Server::get_instance();
        server->set_server_name("named");
        EXPECT_EQ(server->name(), "named");
    });
}

// The default I/O thread count is hardware_concurrency capped at 32, or 1 when the count is
// unknown. nums() adds two threads to it. After set_io_thread(3, false, 4, 1) the total is 8, that
// is 3 + 4 + 1.
TEST(ServerLifecycle, ThreadCountsBeforeStart) {
    in_fresh_process([&] {
        Server* server = Server::get_instance();
        const unsigned hw = std::thread::hardware_concurrency();
        const size_t io = hw == 0 ? 1 : std::min<size_t>(hw, 32);
        EXPECT_EQ(server->io_thread_num(), io);
        EXPECT_EQ(server->nums(), io + 2);
        server->set_io_thread(3, false, 4, 1);
        EXPECT_EQ(server->nums(), 8u);
    });
}

// With no service there is nothing to listen on, so the pump runs no I/O threads. A second start
// returns false but leaves the server started. A default GlobalConf creates all four pools, and
// the verbose log type defaults to 2.
TEST(ServerLifecycle, StartWithoutServicesMakesNoIoThreadsAndASecondStartIsRefused) {
    in_fresh_process([&] {
        Server* server = Server::instance("lonely");
        GlobalConf conf;
        EXPECT_TRUE(server->start(&conf));
        EXPECT_TRUE(server->is_started());
        EXPECT_EQ(server->get_service_pump()->thread_count(), 0);
        EXPECT_FALSE(server->start(&conf));
        EXPECT_TRUE(server->is_started());
        EXPECT_TRUE(server->pool() != nullptr);
        EXPECT_TRUE(server->special_pool() != nullptr);
        EXPECT_TRUE(server->blocked_pool() != nullptr);
        EXPECT_TRUE(server->verbose_pool() != nullptr);
        EXPECT_EQ(server->verbose_log_type(), 2);
        EXPECT_TRUE(server->next() != nullptr);
    });
}

// Each flag removes one pool: both multi-thread callback flags, async verbose logging and verbose
// log 0. With verbose log 0, used_verbose_log reports false.
TEST(ServerLifecycle, WorkerPoolsFollowTheConfiguration) {
    in_fresh_process([&] {
        Server* server = Server::instance("pools");
        GlobalConf conf;
        conf.disable_service_multi_thread_cb = true;
        conf.disable_client_multi_thread_cb = true;
        conf.used_verbose_async = false;
        conf.used_verbose_log = 0;
        EXPECT_TRUE(server->start(&conf));
        EXPECT_TRUE(server->pool() == nullptr);
        EXPECT_TRUE(server->blocked_pool() == nullptr);
        EXPECT_TRUE(server->special_pool() == nullptr);
        EXPECT_TRUE(server->verbose_pool() == nullptr);
        EXPECT_FALSE(server->used_verbose_log());
    });
}

TEST(ServerLifecycle, AddServiceAfterStartIsRefused) {
    in_fresh_process([&] {
        RpcLogCapture::instance();
        Server* server = Server::instance("late");
        GlobalConf conf;
        ASSERT_TRUE(server->start(&conf));
        std::shared_ptr<EchoService> echo;
        // The unique_ptr is consumed even though the add is refused.
        EXPECT_FALSE(server->add_service(make_service("kel.test.Late", "tcp://127.0.0.1:0", &echo)));
        // Once the test drops its own reference, the weak pointer expires, which proves the server
        // kept nothing of the refused service.
        std::weak_ptr<EchoService> weak = echo;
        echo.reset();
        EXPECT_TRUE(weak.expired());
        EXPECT_TRUE(server->services().empty());
        EXPECT_FALSE(RpcLogCapture::instance()
                         .find(kel::util::logger::kFatal, "not allowed add_service,after start().")
                         .empty());
        EXPECT_TRUE(server->is_started());
    });
}

// Services are keyed by name plus "." plus the protocol string. The same name on the same protocol
// is refused, the same name with the JSON protocol is a new key, and a null service is refused.
TEST(ServerLifecycle, ServiceKeyIsNameAndProtocol) {
    in_fresh_process([&] {
        Server* server = Server::instance("keys");
        EXPECT_TRUE(server->add_service(make_service("kel.test.Key", "tcp://127.0.0.1:0")));
        EXPECT_FALSE(server->add_service(make_service("kel.test.Key", "tcp://127.0.0.1:0")));
        EXPECT_TRUE(
            server->add_service(make_service("kel.test.Key", "tcp://127.0.0.1:0|default_json")));
        EXPECT_FALSE(server->add_service(static_cast<Service*>(nullptr)));
        ASSERT_EQ(server->services().size(), 2u);
        EXPECT_EQ(server->services().begin()->first, "kel.test.Key." + kel::rpc::protocol_to_string(
                                                                           kel::rpc::kProtocolDefault));
    });
}

// The unique_ptr overload takes ownership only when it accepts the client, so a refused second
// special client stays with the caller. get_client falls back to the special client for an unknown
// name once one exists; before that it returns null.
TEST(ServerLifecycle, ClientRegistration) {
    in_fresh_process([&] {
        Server* server = Server::instance("clients");
        EXPECT_TRUE(server->get_client("nobody") == nullptr);
        EXPECT_TRUE(server->add_client(make_client("kel.test.A"), false));
        EXPECT_FALSE(server->add_client(make_client("kel.test.A"), false));
        EXPECT_FALSE(server->has_special_client());
        EXPECT_TRUE(server->add_client(make_client("kel.test.Special"), true));
        EXPECT_TRUE(server->has_special_client());
        // A second special client is refused; the unique_ptr form leaves it
        // to the caller.
        std::unique_ptr<Client> second(make_client("kel.test.Special2"));
        EXPECT_FALSE(server->add_client(std::move(second), true));
        EXPECT_TRUE(second != nullptr);
        EXPECT_EQ(server->get_client("kel.test.A")->full_name(), "kel.test.A");
        EXPECT_EQ(server->get_client("nobody")->full_name(), "kel.test.Special");
    });
}

// The server owns one RuntimeContext carrying its name and metrics. A client or service it takes
// switches to that context, while a lone client keeps the process default context. start fills the
// context's pools from the server, and exit clears the pools and the next loop again.
TEST(ServerLifecycle, WhatTheServerTakesWorksWithItsRuntime) {
    in_fresh_process([&] {
        Server* server = Server::instance("runtime");
        const std::shared_ptr<kel::rpc::RuntimeContext>& runtime = server->runtime();
        EXPECT_EQ(runtime->server_name(), "runtime");
        EXPECT_TRUE(runtime->metrics() == server->metrics());
        EXPECT_TRUE(runtime->has_server());

        // A client used without a server works with the default context.
        std::unique_ptr<Client> alone(make_client("kel.test.Alone"));
        EXPECT_TRUE(alone->runtime() == kel::rpc::RuntimeContext::default_context());
        EXPECT_FALSE(alone->runtime()->has_server());

        Client* client = make_client("kel.test.Taken");
        ASSERT_TRUE(server->add_client(client, false));
        EXPECT_TRUE(client->runtime() == runtime);
        std::shared_ptr<EchoService> echo;
        auto service = make_service("kel.test.Runtime", "tcp://127.0.0.1:0", &echo);
        Service* raw = service.get();
        ASSERT_TRUE(server->add_service(std::move(service)));
        EXPECT_TRUE(raw->runtime() == runtime);
        EXPECT_TRUE(echo->runtime() == runtime);

        GlobalConf conf;
        ASSERT_TRUE(server->start(&conf));
        EXPECT_TRUE(runtime->pool() == server->pool());
        EXPECT_TRUE(runtime->special_pool() == server->special_pool());
        EXPECT_TRUE(runtime->blocked_pool() == server->blocked_pool());
        EXPECT_TRUE(runtime->verbose_pool() == server->verbose_pool());
        EXPECT_TRUE(runtime->used_verbose_log());
        server->exit();
        EXPECT_TRUE(runtime->pool() == nullptr);
        EXPECT_TRUE(runtime->special_pool() == nullptr);
        EXPECT_TRUE(runtime->next_loop() == nullptr);
    });
}

// A listening socket on a free loopback port; -1 when none could be made.
int listen_on_free_port(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Any failing step ends the check early. Because || short-circuits, later calls are skipped
    // once one fails.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// True only when a TCP connect to the loopback port succeeds, meaning something listens there.
bool connects_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// The held port makes the "pump" step of start fail. start then undoes the steps it had taken: the
// server is not started, the pump is stopped, and the server and runtime pools are gone. Unlike a
// server that has exited, this one may start again with the same conf once the port is free.
TEST(ServerLifecycle, AFailedStartUndoesItsStepsAndASecondStartWorks) {
    in_fresh_process([&] {
        RpcLogCapture::instance();
        int port = 0;
        const int blocker = listen_on_free_port(&port);
        ASSERT_GE(blocker, 0);
        Server* server = Server::instance("retry");
        ASSERT_TRUE(server->add_service(
            make_service("kel.test.Retry", "tcp://127.0.0.1:" + std::to_string(port))));
        GlobalConf conf;
        EXPECT_FALSE(server->start(&conf)) << "the port is taken";
        EXPECT_FALSE(server->is_started());
        EXPECT_FALSE(server->get_service_pump()->is_started());
        EXPECT_TRUE(server->pool() == nullptr);
        EXPECT_TRUE(server->special_pool() == nullptr);
        EXPECT_TRUE(server->runtime()->pool() == nullptr);
        EXPECT_FALSE(RpcLogCapture::instance()
                         .find(kel::util::logger::kError, "start step \"pump\" failed")
                         .empty());

        ::close(blocker);
        EXPECT_TRUE(server->start(&conf));
        EXPECT_TRUE(server->is_started());
        EXPECT_TRUE(server->pool() != nullptr);
        EXPECT_TRUE(server->next() != nullptr);
        // Connecting to the port proves the retried start is really listening on it.
        EXPECT_TRUE(connects_to(port));
        server->exit();
    });
}

// A service whose listener names a host instead of an address fails the
// start, and the log names the endpoint; nothing listens.
TEST(ServerLifecycle, ServiceAddressThatIsNotNumericFailsTheStart) {
    in_fresh_process([&] {
        RpcLogCapture::instance();
        Server* server = Server::instance("named");
        std::unique_ptr<Service> named = make_service("kel.test.Named", "tcp://127.0.0.1:0");
        // The endpoint is first built from a valid string, and then only its host is replaced, so
        // nothing but the non-numeric address can fail.
        kel::rpc::Endpoint ep = named->get_endpoint();
        ep.set_ip("example.invalid");
        named->set_endpoint(ep);
        ASSERT_TRUE(server->add_service(std::move(named)));
        GlobalConf conf;
        EXPECT_FALSE(server->start(&conf));
        EXPECT_FALSE(server->is_started());
        EXPECT_FALSE(server->get_service_pump()->is_started());
        // Two log checks cover both parts: one names the reason and the other names the failing
        // service.
        EXPECT_FALSE(RpcLogCapture::instance()
                         .find(kel::util::logger::kError, "because the address is not numeric.")
                         .empty());
        EXPECT_FALSE(RpcLogCapture::instance()
                         .find(kel::util::logger::kError, "start service: kel.test.Named")
                         .empty());
    });
}

// wait must not block when start was never called.
TEST(ServerLifecycle, WaitOnAServerNeverStartedReturnsAtOnce) {
    in_fresh_process([&] {
        Server* server = Server::instance("idle");
        server->wait();
        EXPECT_FALSE(server->is_started());
    });
}

TEST(ServerLifecycle, WaitReturnsAfterExitFromAnotherThread) {
    in_fresh_process([&] {
        Server* server = Server::instance("waiting");
        ASSERT_TRUE(server->add_service(make_service("kel.test.Wait", "tcp://127.0.0.1:0")));
        ASSERT_TRUE(server->add_client(make_client("kel.test.Peer"), false));
        GlobalConf conf;
        ASSERT_TRUE(server->start(&conf));
        ASSERT_TRUE(server->get_service_pump()->is_started());
        // The 50 ms delay gives the main thread time to enter wait before exit is called from the
        // other thread.
        std::thread stopper([server] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            server->exit();
        });
        server->wait();
        stopper.join();
        // Everything exit releases is gone; services stay until destruction.
        EXPECT_FALSE(server->is_started());
        EXPECT_TRUE(server->next() == nullptr);
        EXPECT_FALSE(server->get_service_pump()->is_started());
        EXPECT_TRUE(server->pool() == nullptr);
        EXPECT_TRUE(server->special_pool() == nullptr);
        EXPECT_TRUE(server->blocked_pool() == nullptr);
        EXPECT_TRUE(server->verbose_pool() == nullptr);
        // exit releases the taken clients, so the name no longer resolves.
        EXPECT_TRUE(server->get_client("kel.test.Peer") == nullptr);
        EXPECT_EQ(server->services().size(), 1u);
        // A server that exited does not start again.
        EXPECT_FALSE(server->start(&conf));
    });
}

// notify_exit on another thread wakes wait. The state checked afterwards shows that wait did the
// shutdown rather than the notifier.
TEST(ServerLifecycle, NotifyExitWakesWait) {
    in_fresh_process([&] {
        Server* server = Server::instance("notified");
        GlobalConf conf;
        ASSERT_TRUE(server->start(&conf));
        std::thread notifier([server] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            server->notify_exit();
        });
        server->wait();
        notifier.join();
        EXPECT_FALSE(server->is_started());
        // wait stopped the main event pool.
        EXPECT_TRUE(server->next() == nullptr);
    });
}

TEST(ServerLifecycle, ConfigurationFileIsTakenFromTheExecutablesDirectory) {
    in_fresh_process([&] {
        // A relative file name given to start(string) is looked up beside the executable. The
        // directory string is concatenated directly, so it ends with a separator.
        const std::string dir = kel::util::get_current_module_path();
        // The process id in the name keeps concurrent runs of the suite from sharing a file.
        const std::string name = "kel_lifecycle_" + std::to_string(::getpid()) + ".ini";
        write_file(dir + name,
                   "[client]\nrequest_timeout=2\n[auth]\nauth_file=" + name + ".yaml\n"
                   "[rpc]\nused_verbose_log=1\ntracing_conf=z.json\n");
        write_file(dir + name + ".yaml", "protocol:\n  kel: kel-secret\n");
        Server* server = Server::instance("configured");
        // Both files are removed before the assertions, so a failed ASSERT cannot leave them
        // behind.
        const bool started = server->start(name);
        std::remove((dir + name).c_str());
        std::remove((dir + name + ".yaml").c_str());
        ASSERT_TRUE(started);
        // request_timeout is given in seconds in the file and read back in milliseconds: 2 becomes
        // 2000. connect_timeout, which is absent from the file, keeps its default of 5000.
        EXPECT_EQ(server->get_conf()->request_timeout, 2000);
        EXPECT_EQ(server->get_conf()->connect_timeout, 5000);
        EXPECT_EQ(server->verbose_log_type(), 1);
        // The auth file, named relative to the ini, is loaded, and its "protocol" map yields a
        // password entry under "kel".
        EXPECT_EQ(server->passwords().count("kel"), 1u);
        const std::string conf_dir = server->get_conf()->conf_dir;
        EXPECT_FALSE(conf_dir.empty());
        // The tracing file name is resolved under conf_dir + "/tracing/".
        EXPECT_EQ(server->tracing_conf_path(), conf_dir + "/tracing/z.json");
    });
}

// A missing configuration is not an error. start logs the fallback and runs on a default
// GlobalConf, with request_timeout 5000, no conf_dir and the bare default tracing file name.
TEST(ServerLifecycle, MissingConfigurationStartsWithDefaults) {
    in_fresh_process([&] {
        RpcLogCapture::instance();
        Server* server = Server::instance("defaults");
        ASSERT_TRUE(server->start(std::string("/nonexistent/kel.ini")));
        EXPECT_TRUE(RpcLogCapture::instance().contains(
            "load: (/nonexistent/kel.ini) failed, use default global_conf."));
        EXPECT_EQ(server->get_conf()->request_timeout, 5000);
        EXPECT_TRUE(server->get_conf()->conf_dir.empty());
        EXPECT_EQ(server->tracing_conf_path(), "zipkin_config.json");
    });
}

TEST(ServerLifecycle, NamedLogFileReplacesTheConsole) {
    in_fresh_process([&] {
        kel_test::TempDir dir;
        const std::string log_dir = dir.path + "/logs/";
        Server* server = Server::instance("named_svc");
        // Asks for a named log file in `log_dir` instead of the console, before start.
        server->set_log_dir(false, log_dir);
        GlobalConf conf;
        // log_level 1 is expected to surface below as kInfo.
        conf.log_level = 1;
        ASSERT_TRUE(server->start(&conf));
        ASSERT_TRUE(server->inner_log() != nullptr);
        // The server's own logger becomes the process-wide unified output.
        EXPECT_EQ(kel::util::unified_out::instance()->get(), server->inner_log());
        EXPECT_EQ(server->inner_log()->get_level(), kel::util::logger::kInfo);
        // Daily files carry the date: named_svc_YYYY-MM-DD.log.
        std::string text;
        // All files matching the server name's prefix are concatenated, so the check does not
        // depend on the date in the file name.
        for (const auto& file : kel::util::Directory(log_dir).get_files(false, "named_svc.*")) {
            text += read_file(file.string());
        }
        EXPECT_NE(text.find("named_svc has started. io_thread_num:"), std::string::npos) << text;
        EXPECT_NE(text.find("[named_svc:"), std::string::npos);
        // The temporary tree, including the logs the server wrote into it, is removed at the end.
        kel_test::run_command("rm -rf '" + dir.path + "'");
    });
}

TEST(ServerLifecycle, NamedLogThatCannotBeCreatedKeepsThePreviousLogger) {
    in_fresh_process([&] {
        Server* server = Server::instance("nolog");
        std::shared_ptr<kel::util::logger> before = kel::util::unified_out::instance()->get();
        // A directory under /proc cannot be created. start still succeeds, no inner log is made,
        // and the logger installed before start stays in place.
        server->set_log_dir(false, "/proc/kel-no-such-dir/");
        GlobalConf conf;
        ASSERT_TRUE(server->start(&conf));
        EXPECT_TRUE(server->inner_log() == nullptr);
        EXPECT_EQ(kel::util::unified_out::instance()->get(), before);
    });
}

TEST(ServerLifecycle, SetLogLevelInstallsTheGivenLogger) {
    in_fresh_process([&] {
        Server* server = Server::instance("levels");
        auto logger = std::make_shared<RpcLogCapture>();
        // The level value 3 is expected to map to kError on the logger passed in, which is also
        // installed as the unified output.
        server->set_log_level(3, 7, 0, logger);
        EXPECT_EQ(kel::util::unified_out::instance()->get(), logger);
        EXPECT_EQ(logger->get_level(), kel::util::logger::kError);
    });
}

TEST(ServerLifecycle, CommandLineSwitches) {
    in_fresh_process([&] {
        // argv holds exactly these 11 words. The two "-s" switches each take the next word as a
        // topic, "-n cli" overrides the name "given", and the final "-n" has no value after it.
        std::string words[] = {"prog", "-f", "-s", "a", "-x", "-s", "b", "-z", "-n", "cli", "-n"};
        char* argv[11];
        for (int i = 0; i < 11; ++i) {
            argv[i] = &words[i][0];
        }
        Server* server = Server::instance("given", 11, argv);
        // args() joins every word after the program name with single spaces, including unknown
        // switches and the dangling "-n".
        EXPECT_EQ(server->args(), "-f -s a -x -s b -z -n cli -n");
        EXPECT_EQ(server->topics(), (std::set<std::string>{"a", "b"}));
        EXPECT_EQ(server->name(), "cli");
        EXPECT_TRUE(server->is_console_log());
        // The verbose log type set by the command line is kept at start over the configuration's
        // value of 2.
        EXPECT_EQ(server->verbose_log_type(), 1);
        GlobalConf conf;
        conf.used_verbose_log = 2;
        ASSERT_TRUE(server->start(&conf));
        EXPECT_EQ(server->verbose_log_type(), 1);
    });
    // "-k" marks the server as started by a daemon and turns console logging off.
    in_fresh_process([&] {
        instance_with({"-k"});
        Server* server = Server::get_instance();
        EXPECT_TRUE(server->is_started_by_daemon());
        EXPECT_FALSE(server->is_console_log());
        EXPECT_TRUE(server->args() == "-k");
    });
    in_fresh_process([&] {
        instance_with({});
        Server* server = Server::get_instance();
        EXPECT_TRUE(server->args().empty());
    });
}

// in_fresh_process is not used here because instance() itself is expected to end the child with
// status 0 on "-h" and "-v". The std::exit(3) after it runs only if instance() returns, and turns
// that into a failure.
TEST(ServerLifecycle, HelpAndVersionEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const kel_test::CollectChildStatus collect;
    EXPECT_EXIT((instance_with({"-h"}), std::exit(3)), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT((instance_with({"-v"}), std::exit(3)), ::testing::ExitedWithCode(0), "");
}

// Subscribing twice to the same topic keeps one entry, and a subscription with a group does not
// show in topics(). unsubscribe removes its topic and logs it. After start, subscribe is refused
// with a warning and the set stays as it was.
TEST(ServerLifecycle, TopicsBeforeAndAfterStart) {
    in_fresh_process([&] {
        RpcLogCapture::instance();
        Server* server = Server::instance("topics");
        server->subscribe("t1", "");
        server->subscribe("t1", "");
        server->subscribe("t2", "group");
        server->subscribe("t3", "");
        server->unsubscribe("t3", "");
        EXPECT_EQ(server->topics(), std::set<std::string>{"t1"});
        EXPECT_TRUE(RpcLogCapture::instance().contains("unsubscribe topic:t3"));
        GlobalConf conf;
        ASSERT_TRUE(server->start(&conf));
        server->subscribe("t4", "");
        EXPECT_FALSE(
            RpcLogCapture::instance().find(kel::util::logger::kWarning, "subscribe topic failed:t4").empty());
        EXPECT_EQ(server->topics(), std::set<std::string>{"t1"});
    });
}

// The encoding starts with a 4-byte int32 in host order holding the type name length plus 1,
// followed by the name and a NUL, then the message. For "kel.rpc.SubscribeRsp" (20 characters) the
// int32 is 21, the name fills bytes 4 to 23 and the NUL sits at byte 24.
TEST(ServerTopics, TypedMessageEncodingRoundTrips) {
    kel::rpc::SubscribeRsp message;
    message.set_topic("t");
    message.set_content("c");
    const std::string bytes = kel::rpc::packer::protobuf_encode(message);
    const std::string name = "kel.rpc.SubscribeRsp";
    int32_t n = 0;
    std::memcpy(&n, bytes.data(), 4);
    EXPECT_EQ(n, static_cast<int32_t>(name.size() + 1));
    EXPECT_EQ(std::string(bytes.data() + 4, name.size()), name);
    EXPECT_EQ(bytes[4 + name.size()], '\0');
    // Decoding still yields an equal message with three zero bytes appended after the encoding.
    auto decoded = kel::rpc::packer::protobuf_decode(bytes + std::string(3, '\0'));
    ASSERT_TRUE(decoded != nullptr);
    EXPECT_EQ(decoded->SerializeAsString(), message.SerializeAsString());

    auto with_n = [&](int32_t value) {
        std::string b = bytes;
        std::memcpy(&b[0], &value, 4);
        return b;
    };
    // Each case is rejected with null. Five bytes are too short to hold the name. Counts of 1, 0
    // and -4 do not fit a name. A count equal to the whole buffer runs past the data. Changing
    // byte 5, inside the name, makes the type unknown.
    EXPECT_TRUE(kel::rpc::packer::protobuf_decode(bytes.substr(0, 5)) == nullptr);
    EXPECT_TRUE(kel::rpc::packer::protobuf_decode(with_n(1)) == nullptr);
    EXPECT_TRUE(kel::rpc::packer::protobuf_decode(with_n(0)) == nullptr);
    EXPECT_TRUE(kel::rpc::packer::protobuf_decode(with_n(-4)) == nullptr);
    EXPECT_TRUE(kel::rpc::packer::protobuf_decode(with_n(static_cast<int32_t>(bytes.size()))) == nullptr);
    std::string unknown = bytes;
    unknown[5] = 'X';
    EXPECT_TRUE(kel::rpc::packer::protobuf_decode(unknown) == nullptr);
}

// on_multicast_data returns 0 when a handler took the message, -2 when the bytes decode to a known
// type but no handler has the topic, and -1 when the bytes are no known message. The push count
// for topic.x is 1, from its single handled delivery.
TEST(ServerTopics, DecodedMessageWithoutTakerGoesToTheServersRouter) {
    in_fresh_process([&] {
        Server* server = Server::instance("router");
        std::string seen;
        server->register_push_handler(
            "topic.x", [&seen](std::shared_ptr<google::protobuf::Message> message) {
                seen = static_cast<kel::rpc::SubscribeRsp*>(message.get())->content();
            });
        kel::rpc::SubscribeRsp message;
        message.set_content("routed");
        const std::string bytes = kel::rpc::packer::protobuf_encode(message);
        EXPECT_EQ(server->on_multicast_data("topic.x", "", "", bytes.data(),
                                            static_cast<unsigned>(bytes.size()), false),
                  0);
        EXPECT_EQ(seen, "routed");
        EXPECT_EQ(server->on_multicast_data("topic.y", "", "", bytes.data(),
                                            static_cast<unsigned>(bytes.size()), false),
                  -2);
        EXPECT_EQ(server->on_multicast_data("topic.y", "", "", "raw", 3, false), -1);
        EXPECT_EQ(server->metrics()->push_num("topic.x", false), 1u);
    });
}

TEST(ServerTopics, DecodedMessageIsNeverRunOnARawBytesHandler) {
    // A client that registered a topic with a raw-bytes handler (as the
    // Python client does) while a known message type arrives on that topic.
    in_fresh_process([&] {
        RpcLogCapture& capture = RpcLogCapture::instance();
        Server* server = Server::instance("mismatch");
        Client* client = make_client("kel.test.Raw");
        int raw_runs = 0;
        // The handler takes raw bytes rather than a decoded message.
        ASSERT_TRUE(client->register_push_handler("topic.raw",
                                                  [&raw_runs](const std::string&) { ++raw_runs; }));
        ASSERT_TRUE(server->add_client(client, false));
        kel::rpc::SubscribeRsp message;
        message.set_content(std::string(64, 'x'));
        const std::string bytes = kel::rpc::packer::protobuf_encode(message);
        // A decoded message is not passed to a handler of another argument type. The call reports
        // -2 and warns instead, and the raw handler is not run.
        EXPECT_EQ(server->on_multicast_data("topic.raw", "", "", bytes.data(),
                                            static_cast<unsigned>(bytes.size()), false),
                  -2);
        EXPECT_EQ(raw_runs, 0);
        EXPECT_FALSE(capture.find(kel::util::logger::kWarning,
                                  "router key:topic.raw is registered for other argument types")
                         .empty());
        // Bytes that are no known message still reach it.
        EXPECT_EQ(server->on_multicast_data("topic.raw", "", "", "raw", 3, false), 0);
        EXPECT_EQ(raw_runs, 1);
        // The server's own router refuses a handler of another type alike.
        ASSERT_TRUE(server->register_push_handler("topic.text", [](const std::string&) {}));
        EXPECT_EQ(server->on_multicast_data("topic.text", "", "", bytes.data(),
                                            static_cast<unsigned>(bytes.size()), false),
                  -2);
    });
}

// unregister of an absent topic returns false. A handler may unregister its own topic during
// dispatch, after which the next delivery finds nobody and returns -2.
TEST(ServerTopics, RouterHandlersComeAndGoWhileMessagesAreDispatched) {
    in_fresh_process([&] {
        Server* server = Server::instance("router_live");
        kel::rpc::SubscribeRsp message;
        message.set_content("live");
        const std::string bytes = kel::rpc::packer::protobuf_encode(message);
        EXPECT_FALSE(server->unregister_push_handler("topic.live"));
        // A handler runs outside the router lock, so it may remove itself.
        ASSERT_TRUE(server->register_push_handler(
            "topic.self", [server](std::shared_ptr<google::protobuf::Message>) {
                EXPECT_TRUE(server->unregister_push_handler("topic.self"));
            }));
        EXPECT_EQ(server->on_multicast_data("topic.self", "", "", bytes.data(),
                                            static_cast<unsigned>(bytes.size()), false),
                  0);
        EXPECT_EQ(server->on_multicast_data("topic.self", "", "", bytes.data(),
                                            static_cast<unsigned>(bytes.size()), false),
                  -2);

        // A dispatcher thread keeps delivering while the main thread adds and removes a handler
        // 2000 times, so dispatch races with both changes. The run count is not asserted, because
        // how many deliveries land on a live handler depends on timing.
        std::atomic<bool> done{false};
        std::atomic<int> runs{0};
        std::thread dispatcher([&] {
            while (!done.load()) {
                server->on_multicast_data("topic.live", "", "", bytes.data(),
                                          static_cast<unsigned>(bytes.size()), false);
            }
        });
        for (int i = 0; i < 2000; ++i) {
            // Each handler captures its own tag string, so every registration carries separate
            // state that must stay valid for as long as a dispatch may still run it.
            const std::string tag = std::to_string(i);
            ASSERT_TRUE(server->register_push_handler(
                "topic.live", [&runs, tag](std::shared_ptr<google::protobuf::Message> m) {
                    if (m && !tag.empty()) {
                        runs.fetch_add(1);
                    }
                }));
            ASSERT_TRUE(server->unregister_push_handler("topic.live"));
        }
        done = true;
        dispatcher.join();
        // With every handler removed, a final delivery finds nobody.
        EXPECT_EQ(server->on_multicast_data("topic.live", "", "", bytes.data(),
                                            static_cast<unsigned>(bytes.size()), false),
                  -2);
    });
}

TEST(ServerLifecycle, ConsoleModeTakesTheLevelOfTheConfigurationFile) {
    // The console logger takes log_level at start only while it is still at
    // its default (debug); a level the program chose before start stays.
    struct Case {
        kel::util::logger::LogLevelType before;
        kel::util::logger::LogLevelType after;
    };
    // Two cases are checked. A console logger still at kDebug takes log_level=2 from the file and
    // becomes kWarning, while one already set to kInfo keeps kInfo.
    for (const Case c : {Case{kel::util::logger::kDebug, kel::util::logger::kWarning},
                         Case{kel::util::logger::kInfo, kel::util::logger::kInfo}}) {
        in_fresh_process([&] {
            kel_test::TempDir dir;
            const std::string ini = dir.path + "/level.ini";
            write_file(ini, "[rpc]\nlog_level=2\n");
            auto console = std::make_shared<kel::util::logger>();
            console->set_level(c.before);
            // The console logger is installed before the server is created, so the server starts
            // with it in place.
            kel::util::unified_out::instance()->set(console);
            Server* server = Server::instance("console_level");
            ASSERT_TRUE(server->is_console_log());
            ASSERT_TRUE(server->start(ini));
            EXPECT_EQ(server->get_conf()->log_level, 2);
            EXPECT_EQ(kel::util::unified_out::instance()->get(), console);
            EXPECT_EQ(console->get_level(), c.after);
            EXPECT_TRUE(console->console_enabled());
        });
    }
}

}  // namespace

namespace {

// This runs in the test process itself. It copies the helper binary given at build time into a
// temporary bin directory and runs it in "daemon-fail" mode with a status file path.
TEST(ServerLifecycle, DaemonisingFailureEndsTheProcessWithNonZeroStatus) {
    kel_test::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string bin = dir.path + "/bin";
    const std::string status = dir.path + "/status";
    ASSERT_EQ(kel_test::run_command("mkdir -p " + bin + " && cp " + KEL_SERVER_HELPER + " " + bin +
                                    "/server_helper"),
              0);
    kel_test::run_command(bin + "/server_helper daemon-fail " + status);
    // The detached process ends on its own; wait for its status.
    std::string text;
    // The detached helper writes its exit status to the file. The loop polls every 10 ms for up to
    // 500 rounds, about 5 s, and stops as soon as read_file returns text.
    for (int i = 0; i < 500 && text.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = read_file(status);
    }
    EXPECT_EQ(text, "1");
}

}  // namespace
