// The example server, started from a configuration file, answers the
// example client over TCP, a Unix-domain socket and TLS (a test CA) for
// every method kind.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rpc/server/e2e_support.h"
#include "support/own_process.h"

#if defined(KEL_EXAMPLE_SERVER) && defined(KEL_EXAMPLE_CLIENT)

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Example, ServerAnswersTheClientOverEveryTransport) {
    kel_test::TempDir dir;
    kel_test::TestCa ca;
    ASSERT_TRUE(ca.make(dir.path)) << "openssl failed";
    const std::string ini = dir.path + "/example.ini";
    const std::string ready = dir.path + "/ready.txt";
    {
        std::ofstream out(ini);
        out << "[rpc]\nlog_level=2\n[client]\nrequest_timeout=3\nconnect_timeout=3\n"
            << "[example]\n"
            << "echo_tcp=tcp://127.0.0.1:0\nkinds_tcp=tcp://127.0.0.1:0\n"
            << "echo_uds=uds://" << dir.path << "/echo.sock\n"
            << "kinds_uds=uds://" << dir.path << "/kinds.sock\n"
            << "echo_ssl=ssl://127.0.0.1:0\nkinds_ssl=ssl://127.0.0.1:0\n"
            << "ssl_cert=" << ca.server_cert << "\nssl_key=" << ca.server_key
            << "\nssl_ca=" << ca.ca_cert << "\nready_file=" << ready << "\n";
    }
    const std::string server_log = dir.path + "/server.log";
    const std::string server_program = KEL_EXAMPLE_SERVER;
    // A server made by an earlier test of this program ignores SIGCHLD, and
    // the kernel would reap the example server before waitpid could see its
    // status: the default action is back while this test runs.
    const kel_test::CollectChildStatus collect;
    // The log file is opened before the fork: between fork and exec the
    // child of this many-threaded process calls only async-signal-safe
    // functions.
    const int log_fd = ::open(server_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log_fd, 0);
    const pid_t server = ::fork();
    if (server == 0) {
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        ::execl(server_program.c_str(), server_program.c_str(), ini.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(log_fd);
    ASSERT_GE(server, 0);
    // However the test ends, the example server does not outlive it.
    struct Stop {
        pid_t pid;
        int status = -1;
        void now() {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, &status, 0);
                pid = 0;
            }
        }
        ~Stop() { now(); }
    } stop{server};
    std::string endpoints;
    for (int i = 0; i < 500 && endpoints.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        endpoints = slurp(ready);
    }
    ASSERT_FALSE(endpoints.empty()) << slurp(server_log);
    EXPECT_EQ(endpoints.find(":0|"), std::string::npos) << endpoints;

    const std::string client_out = dir.path + "/client.txt";
    const int rc = kel_test::run_command(std::string(KEL_EXAMPLE_CLIENT) + " " + ini + " " + ready +
                                         " > " + client_out + " 2>&1");
    const std::string out = slurp(client_out);
    EXPECT_EQ(rc, 0) << out;
    for (const char* transport : {"[tcp]", "[uds]", "[ssl]"}) {
        for (const char* check : {"Echo", "Fail", "Slow", "Timeout", "Unary", "Multi", "Stream",
                                  "Notify", "Subscribe", "Relay"}) {
            const std::string line = std::string(transport) + " " + check;
            EXPECT_NE(out.find(line), std::string::npos) << line;
        }
    }
    EXPECT_NE(out.find("example client: 30 checks, 0 failed"), std::string::npos) << out;

    stop.now();
    EXPECT_TRUE(WIFEXITED(stop.status) && WEXITSTATUS(stop.status) == 0) << slurp(server_log);
}

}  // namespace

#endif
