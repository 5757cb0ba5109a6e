// MySQL channels against a real MariaDB server: the fixture runs
// mariadb-install-db into a temporary datadir, makes a test CA and server
// certificate with openssl, starts mariadbd on a free loopback port and a
// Unix socket, creates a user with a password and stops the server at the
// end. Ordinary clients reach it through their "mysql" endpoints over TCP,
// TLS and the Unix socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "rpc/call_helper.h"
#include "rpc/client/client.h"
#include "rpc/codec/mysql/internal/mysql_message.h"
#include "rpc/codec/mysql/internal/mysql_result.h"
#include "rpc/endpoint.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "support/peer_process.h"

namespace kel {
namespace rpc {
namespace {

using mysql::MysqlCell;
using mysql::MysqlRequest;
using mysql::MysqlResponse;
using mysql::MysqlResultCursor;

// Runs the framework's MySQL client codec end to end against one MariaDB instance per test
// process: SetUpTestSuite calls WorldSetUp::start, which has MariaDb build and launch the database
// and then registers named clients for its TCP, TLS and socket endpoints with a framework server.
// Tests pick a client by name and an endpoint, send statements through query() or direct call()s,
// and read replies with MysqlResultCursor, mostly via rows_of(). Gate sits in front of the
// database to relay, drop or stall connections so reconnects can be watched, and a Python peer
// process logs the TLS upgrade packet by packet. Each test's SetUp refuses to run unless the
// shared start succeeded. The three credentials below feed both the CREATE USER statement and
// every client's user:password:database certificate.
constexpr const char* kUser = "kel";
constexpr const char* kPassword = "kel-test-pw";
constexpr const char* kDatabase = "kel_test";

// The MariaDB server of this test process.
struct MariaDb {
    // Scratch folder for the data dir, logs, socket, pid file, private tmpdir and CA files; an
    // empty path means it could not be made, and start() stops at its first check.
    kel_test::TempDir dir;
    // Test CA whose files make() writes into dir; ca_cert goes to TLS clients, server_cert and
    // server_key to mariadbd and the Python peer.
    kel_test::TestCa ca;
    // The running mariadbd; stop() resets it after stopping, so a second stop() does nothing.
    std::unique_ptr<kel_test::PeerProcess> process;
    // Loopback TCP port chosen by free_port() just before launch; 0 until start() gets that far.
    int port = 0;
    std::string socket;
    // Stays empty while start() succeeds; otherwise a reason, often with a log tail, which SetUp
    // prints when it fails each test.
    std::string error;

    // Reads the whole file and keeps only its last 2000 bytes, e.g. a 5000-byte log yields bytes
    // 3000 to 4999; a file that cannot be opened yields an empty string.
    static std::string tail_of(const std::string& path) {
        std::string text;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char buf[4096];
            std::size_t n = 0;
            while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
                text.append(buf, n);
            }
            std::fclose(f);
        }
        return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
    }

    // Builds a shell command running the mariadb CLI as root over the Unix socket; sql sits inside
    // double quotes as given, so it must hold no double quote, and all output is discarded so only
    // the exit status counts.
    std::string client(const std::string& sql) const {
        return "mariadb --no-defaults -uroot -S " + socket + " -e \"" + sql + "\" >/dev/null 2>&1";
    }

    // Steps run in a fixed order, each failure returning false with error set: CA, private tmpdir,
    // data-dir install, launch, readiness wait, user setup. The readiness wait has no failure of
    // its own; if 60 s pass without an answer, the setup statement fails and reports the error log
    // instead.
    bool start() {
        if (dir.path.empty()) {
            error = "no temporary folder";
            return false;
        }
        if (!ca.make(dir.path)) {
            error = "openssl could not make the test CA";
            return false;
        }
        // As root, both the installer and the server get --user=root; for any other user the flag
        // is left off.
        const std::string user = ::geteuid() == 0 ? " --user=root" : "";
        // A temporary folder of its own: a server starting elsewhere clears
        // the temporary tables of the shared /tmp.
        const std::string tmp = dir.path + "/tmp";
        if (kel_test::run_command("mkdir -p " + tmp) != 0) {
            error = "cannot make " + tmp;
            return false;
        }
        // --no-defaults keeps host option files out; the installer's output goes to install.log so
        // a failure can quote its tail.
        const std::string install = "mariadb-install-db --no-defaults --auth-root-authentication-method=normal "
                                    "--skip-test-db --datadir=" + dir.path + "/data --tmpdir=" + tmp + user +
                                    " >" + dir.path + "/install.log 2>&1";
        if (kel_test::run_command(install) != 0) {
            error = "mariadb-install-db failed (is mariadb-server installed?): " + tail_of(dir.path + "/install.log");
            return false;
        }
        // Port and socket are fixed before launch because both argv and the World endpoints are
        // built from them.
        port = kel_test::free_port();
        socket = dir.path + "/mysqld.sock";
        // --local-infile=1 lets the server offer LOAD DATA LOCAL, so the refusal in
        // LocalInfileRequestIsRefused must come from the client; --max-allowed-packet=64M leaves
        // room for the 16 MiB value test.
        std::vector<std::string> argv = {"/usr/sbin/mariadbd",
                                         "--no-defaults",
                                         "--datadir=" + dir.path + "/data",
                                         "--bind-address=127.0.0.1",
                                         "--port=" + std::to_string(port),
                                         "--socket=" + socket,
                                         "--pid-file=" + dir.path + "/mysqld.pid",
                                         "--tmpdir=" + dir.path + "/tmp",
                                         "--ssl-ca=" + ca.ca_cert,
                                         "--ssl-cert=" + ca.server_cert,
                                         "--ssl-key=" + ca.server_key,
                                         "--max-allowed-packet=64M",
                                         "--skip-name-resolve",
                                         "--skip-log-bin",
                                         "--performance-schema=OFF",
                                         "--innodb-buffer-pool-size=32M",
                                         "--local-infile=1",
                                         "--log-error=" + dir.path + "/error.log"};
        if (::geteuid() == 0) {
            argv.push_back("--user=root");
        }
        process = std::make_unique<kel_test::PeerProcess>(argv, dir.path + "/mysqld.out");
        // Polls SELECT 1 over the socket every 100 ms for up to 60 s; leaving the loop on the
        // deadline is not an error by itself.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (kel_test::run_command(client("SELECT 1")) == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const std::string setup = std::string("CREATE DATABASE ") + kDatabase + "; CREATE USER '" + kUser +
                                  "'@'%' IDENTIFIED BY '" + kPassword + "'; GRANT ALL ON " + kDatabase +
                                  ".* TO '" + kUser + "'@'%';";
        // This also catches a server that never answered the readiness loop, hence the message
        // about it not coming up.
        if (kel_test::run_command(client(setup)) != 0) {
            error = "mariadbd did not come up on port " + std::to_string(port) + ": " +
                    tail_of(dir.path + "/error.log");
            return false;
        }
        return true;
    }

    // Stops only the database process; the temporary folder is left to dir.
    void stop() {
        if (process) {
            process->stop();
            process.reset();
        }
    }
};

// What a query came back with.
struct QueryResult {
    bool ok = false;
    int code = 0;
    std::string text;
    MysqlResponse rsp;
};

// The server, the framework server and one client per way in.
struct World {
    MariaDb db;
    // Result of the framework server's start; stays false when the database failed, since start is
    // then never reached.
    bool started = false;
    // Endpoints built from the database's port and socket, each marked as needing a login.
    Endpoint tcp;
    Endpoint tls;
    Endpoint uds;
};

// Allocated once by WorldSetUp::start and never freed; null until the first suite start.
World* g_world = nullptr;

// Names under which the clients are registered; call() takes a name to choose the client.
const char* const kTcpClient = "kel.test.mysql";
const char* const kTlsClient = "kel.test.mysqls";
const char* const kTlsNoCaClient = "kel.test.mysqls_system_store";
const char* const kTlsUncheckedClient = "kel.test.mysqls_unchecked";
const char* const kBadPasswordClient = "kel.test.mysql_bad_password";
const char* const kUdsClient = "kel.test.mysql_uds";

// Made once per test process, by the first test of the suite; the
// database server stops after the suite's last test.
struct WorldSetUp {
    // A database failure returns before any client exists and leaves started false, so SetUp
    // reports db.error.
    static void start() {
        if (g_world != nullptr) {
            return;
        }
        g_world = new World();
        World& w = *g_world;
        if (!w.db.start()) {
            return;
        }
        // The user:password:database form that every client here is given with its endpoint.
        const std::string certificate = std::string(kUser) + ":" + kPassword + ":" + kDatabase;
        w.tcp = endpoint_from_string("tcp://127.0.0.1:" + std::to_string(w.db.port) + "|mysql");
        w.tls = endpoint_from_string("ssl://127.0.0.1:" + std::to_string(w.db.port) + "|mysql");
        w.uds = endpoint_from_string("uds://" + w.db.socket + "|mysql");
        // Each endpoint is marked as needing a login; EveryConnectionToTheServerLogsInFirst also
        // covers the flag left off.
        for (Endpoint* ep : {&w.tcp, &w.tls, &w.uds}) {
            ep->set_required_auth(true);
        }

        // Every client is added before start(); later tests add theirs to Server::get_instance()
        // while it runs.
        Server* server = Server::instance("mysql_test");
        // Returns the client together with add_client's result so TLS clients can get their SSL
        // settings after being added.
        auto add = [&](const char* name, const Endpoint& ep, const std::string& cert) {
            auto* client = new Client(name, false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
            client->append_endpoint(ep, cert);
            return std::make_pair(client, server->add_client(client, false));
        };
        add(kTcpClient, w.tcp, certificate);
        add(kBadPasswordClient, w.tcp, std::string(kUser) + ":wrong-password:" + kDatabase);
        add(kUdsClient, w.uds, certificate);
        auto tls = add(kTlsClient, w.tls, certificate);
        // Only this client is given the test CA; kTlsNoCaClient keeps the default settings and
        // kTlsUncheckedClient passes false as the last argument, which
        // LoginOverTlsVerifiesTheServer shows is taken without checking the server.
        tls.first->set_ssl_conf("", "", "", "", w.db.ca.ca_cert);
        add(kTlsNoCaClient, w.tls, certificate);
        auto unchecked = add(kTlsUncheckedClient, w.tls, certificate);
        unchecked.first->set_ssl_conf("", "", "", "", "", false);
        // SetUp lets tests run only when this returns true.
        w.started = server->start(w.db.dir.path + "/missing.ini");
    }

    // Stops only the database; World, its clients and the framework server stay as they are.
    static void stop() {
        if (g_world != nullptr) {
            g_world->db.stop();
        }
    }
};

// Rethrows to read the message, giving "unknown failure" for anything not derived from
// std::exception; error must hold an exception, since rethrowing a null exception_ptr is
// undefined.
std::string failure_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The future is waited 10 s beyond the call's own time-out, so the call's time-out rather than the
// wait ends a slow call; check() rethrows the call's failure, and a system_error's code, such as
// AuthFail, lands in result.code.
QueryResult query(const char* client, const Endpoint& ep, const std::string& sql, int timeout_ms = 20000) {
    auto request = std::make_shared<MysqlRequest>();
    request->set_command(sql);
    Option option;
    option.set_timeout_interval(timeout_ms);
    QueryResult result;
    try {
        kel::Try<MysqlResponse> outcome = call<MysqlResponse, MysqlRequest>(client, "query", request, option, ep)
                                              .wait(std::chrono::milliseconds(timeout_ms + 10000));
        outcome.check();
        result.rsp = std::move(outcome.value());
        result.ok = true;
    } catch (const std::system_error& e) {
        result.code = e.code().value();
        result.text = e.what();
    } catch (const std::exception& e) {
        result.code = -1;
        result.text = e.what();
    }
    return result;
}

class MysqlServer : public ::testing::Test {
protected:
    // Starts the shared world once per process; the start itself does nothing on later suites.
    static void SetUpTestSuite() { WorldSetUp::start(); }
    static void TearDownTestSuite() { WorldSetUp::stop(); }

    // ASSERTs here end the test before its body, so a failed setup shows as its reason rather than
    // as a string of failing calls.
    void SetUp() override {
        ASSERT_NE(g_world, nullptr);
        ASSERT_TRUE(g_world->db.error.empty()) << g_world->db.error;
        ASSERT_TRUE(g_world->started) << "the framework server did not start";
    }
    const World& world() const { return *g_world; }

    // The rows of the first result set of a successful query.
    std::vector<std::vector<MysqlCell>> rows_of(const QueryResult& result) {
        std::vector<std::vector<MysqlCell>> rows;
        MysqlResultCursor cursor(&result.rsp);
        // Both checks are EXPECTs: a reply that is not a row set is logged, and the caller still
        // gets the vector, which its own size assertion then checks.
        EXPECT_EQ(cursor.get_cursor_status(), mysql::kMysqlCursorRows);
        EXPECT_TRUE(cursor.fetch_all(rows));
        return rows;
    }
};

// The same query through the TCP and the socket client; kel@% and kel_test come from the setup
// statement and the certificate.
TEST_F(MysqlServer, LoginOverTcpAndUnixSocket) {
    for (const auto& way : {std::make_pair(kTcpClient, world().tcp), std::make_pair(kUdsClient, world().uds)}) {
        QueryResult result = query(way.first, way.second, "SELECT CURRENT_USER(), DATABASE()");
        ASSERT_TRUE(result.ok) << way.first << ": " << result.text;
        auto rows = rows_of(result);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0].as_string(), "kel@%");
        EXPECT_EQ(rows[0][1].as_string(), kDatabase);
    }
}

TEST_F(MysqlServer, LoginOverTlsVerifiesTheServer) {
    // Ssl_version holds the session's TLS protocol name, so a value containing TLS shows the
    // session is encrypted.
    QueryResult result = query(kTlsClient, world().tls, "SHOW SESSION STATUS LIKE 'Ssl_version'");
    ASSERT_TRUE(result.ok) << result.text;
    auto rows = rows_of(result);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0][1].as_string().find("TLS"), std::string::npos) << rows[0][1].as_string();

    // The test CA is not in the system store: checked by default, the
    // server is refused; with the check switched off it is taken.
    QueryResult refused = query(kTlsNoCaClient, world().tls, "SELECT 1", 5000);
    EXPECT_FALSE(refused.ok);
    QueryResult unchecked = query(kTlsUncheckedClient, world().tls, "SHOW SESSION STATUS LIKE 'Ssl_version'");
    ASSERT_TRUE(unchecked.ok) << unchecked.text;
    EXPECT_NE(rows_of(unchecked)[0][1].as_string().find("TLS"), std::string::npos);
}

TEST_F(MysqlServer, WrongPasswordFailsTheAuthentication) {
    // The failure must surface as the framework's AuthFail code, carried by the system_error that
    // query() catches.
    QueryResult result = query(kBadPasswordClient, world().tcp, "SELECT 1", 5000);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, AuthFail) << result.text;
}

// Calls made while a fresh connection logs in (here: as soon as its channel
// exists, from the client's new-channel callback) wait for the login and
// then go out in order: none reaches the server before the login packet.
TEST_F(MysqlServer, ManyCallsAtOnceOnAFreshClientAllSucceed) {
    const char* name = "kel.test.mysql_burst";
    // A client of its own, so its first call opens a new connection and triggers the new-channel
    // callback.
    auto* client = new Client(name, false, 2, 0, kLoadBalanceRoundRobin, nullptr, 0);
    client->append_endpoint(world().tcp, std::string(kUser) + ":" + kPassword + ":" + kDatabase);
    ASSERT_TRUE(Server::get_instance()->add_client(client, false));
    Option option;
    option.set_timeout_interval(20000);
    // Passes an empty Endpoint, leaving the client to choose the route.
    auto send = [&](int i) {
        auto request = std::make_shared<MysqlRequest>();
        request->set_command("SELECT " + std::to_string(i));
        return call<MysqlResponse, MysqlRequest>(name, "query", request, option, Endpoint());
    };
    std::mutex mutex;
    std::vector<kel::Future<kel::Try<MysqlResponse>>> futures;
    // exchange lets only the first channel callback send the burst, even if the callback runs
    // again.
    std::atomic<bool> fired{false};
    // Runs on the I/O thread of the new connection.
    client->set_on_create_channel([&](ClientChannel*) {
        if (fired.exchange(true)) {
            return;
        }
        // The lock keeps the test thread from reading futures while the callback is still filling
        // it; the test thread takes the same lock after call 0's reply.
        std::lock_guard<std::mutex> lock(mutex);
        for (int i = 1; i <= 30; ++i) {
            futures.push_back(send(i));
        }
    });
    // Call 0 opens the connection; the check for 30 futures relies on the callback having run by
    // the time this reply arrives.
    kel::Try<MysqlResponse> first = send(0).wait(std::chrono::milliseconds(30000));
    ASSERT_TRUE(first.has_value()) << failure_text(first.exception());
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(futures.size(), 30u);
    for (size_t i = 0; i < futures.size(); ++i) {
        kel::Try<MysqlResponse> outcome = futures[i].wait(std::chrono::milliseconds(30000));
        ASSERT_TRUE(outcome.has_value()) << i << ": " << failure_text(outcome.exception());
        QueryResult result;
        result.ok = true;
        result.rsp = std::move(outcome.value());
        ASSERT_FALSE(result.rsp.is_error_packet()) << i << ": " << result.rsp.get_error_msg();
        auto rows = rows_of(result);
        ASSERT_EQ(rows.size(), 1u);
        // Future i carries SELECT i+1, so its only cell must read i+1, e.g. futures[0] reads "1";
        // any other value means a reply reached the wrong call.
        EXPECT_EQ(rows[0][0].as_binary_string(), std::to_string(i + 1));
    }
}

// A server that accepts and never greets: the login waits for the
// greeting, and a call waiting for the login ends by its own time-out
// without a byte of it reaching the server.
TEST_F(MysqlServer, ACallWaitingForALoginEndsByItsTimeOut) {
    // Binding port 0 lets the kernel choose; getsockname reads it back for the endpoint. Nothing
    // is ever written to this socket, so no greeting is sent.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    Endpoint silent = endpoint_from_string("tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "|mysql");
    silent.set_required_auth(true);
    const char* name = "kel.test.mysql_silent";
    auto* client = new Client(name, false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    client->append_endpoint(silent, std::string(kUser) + ":" + kPassword + ":" + kDatabase);
    ASSERT_TRUE(Server::get_instance()->add_client(client, false));

    // The first call opens the connection and waits with it; once the
    // connection is up, a second call waits for the login alone.
    auto first = std::make_shared<MysqlRequest>();
    first->set_command("SELECT 1");
    Option quick;
    // A 300 ms time-out for both calls, well under the 3 s bound checked below.
    quick.set_timeout_interval(300);
    auto opened = call<MysqlResponse, MysqlRequest>(name, "query", first, quick, silent);
    // accept only completes the TCP connection; the login then waits for a greeting that never
    // comes.
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::shared_ptr<ChannelManager> manager;
    // Polls up to 500 times at 2 ms, about one second, for the client's manager of this endpoint,
    // so the second call meets a connection already open.
    for (int i = 0; i < 500 && !(manager = client->find_manager(silent)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_NE(manager, nullptr);
    const auto started = std::chrono::steady_clock::now();
    kel::Try<MysqlResponse> waited =
        call<MysqlResponse, MysqlRequest>(name, "query", first, quick, silent).wait(std::chrono::milliseconds(5000));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(waited.has_exception());
    const std::string text = failure_text(waited.exception());
    // The message must name the login as what the call was waiting for.
    EXPECT_NE(text.find("login of"), std::string::npos) << text;
    // So does the call that opened the connection.
    kel::Try<MysqlResponse> first_result = opened.wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(first_result.has_exception());
    EXPECT_NE(failure_text(first_result.exception()).find("kel.error:Timeout"), std::string::npos)
        << failure_text(first_result.exception());
    EXPECT_NE(text.find("kel.error:Timeout"), std::string::npos) << text;
    // took covers only the second call: its 300 ms time-out must end it well before the 3 s bound.
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    // Nothing of either call was written to the server.
    char buffer[64];
    // MSG_DONTWAIT makes recv return -1 at once when nothing was sent and 0 if the client already
    // closed; both are below 1, while any byte of a call gives 1 or more.
    const ssize_t got = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
    EXPECT_LT(got, 1);
    ::close(peer);
    ::close(listener);
}

// Polls `done` every 10 ms for up to `ms` milliseconds.
template <typename Pred>
bool wait_until(Pred done, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // done is checked before the deadline, so a condition met during the last sleep still counts
    // as success.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A listener on a loopback port of its own in front of the database: as
// the test sets it, it relays each connection it accepts to the database,
// closes it at once, or keeps it open and says nothing. Its thread owns
// every socket; the test's thread sets the mode, asks for a cut of the open
// connections and reads the counters.
class Gate {
public:
    // The values index m_accepted, so they must stay 0, 1 and 2.
    enum Mode { kRelay = 0, kClose = 1, kSilent = 2 };

    explicit Gate(int target_port) : m_target_port(target_port) {}
    // The thread is stopped and joined before the listener is closed because run() polls it; run()
    // closes its links itself on the way out.
    ~Gate() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_listener >= 0) {
            ::close(m_listener);
        }
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Binds loopback port 0 and reads the chosen port back; if bind, listen or getsockname fails
    // no thread starts and the open listener is left to the destructor.
    bool start() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_listener < 0) {
            return false;
        }
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof(address);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return false;
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
        return true;
    }
    int port() const { return m_port; }
    void set_mode(Mode mode) { m_mode.store(mode); }
    // Ends every connection open now.
    void cut() { m_cut.store(true); }
    // mode indexes the counter array, so it must be one of the three Mode values.
    int accepted(Mode mode) const { return m_accepted[mode].load(); }
    // Silent connections the other side closed.
    int silent_closed() const { return m_silent_closed.load(); }
    // Relayed connections open now.
    int relayed_open() const { return m_relayed_open.load(); }

private:
    // One accepted connection; `server` is -1 for a silent one.
    struct Link {
        // Accepted connection from the client side; -1 marks the link as closed until run() erases
        // it.
        int client;
        // Connection to the database for a relayed link, -1 for a silent one.
        int server;
    };

    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }
    // Marks the link dead with client = -1 instead of erasing it, so run() can drop closed links
    // after its loop without changing the vector mid-iteration.
    static void close_link(Link& link) {
        ::close(link.client);
        if (link.server >= 0) {
            ::close(link.server);
        }
        link.client = -1;
    }
    // Loops over partial sends until size bytes are out; MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of SIGPIPE.
    static bool send_all(int fd, const char* data, ssize_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= n;
        }
        return true;
    }

    // Reads the mode once per connection, so a change applies from the next accepted connection;
    // the counter grows for every accepted one, relayed ones included even when the database
    // connect then fails.
    void accept_one() {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        const Mode mode = static_cast<Mode>(m_mode.load());
        ++m_accepted[mode];
        if (mode == kClose) {
            ::close(fd);
            return;
        }
        if (mode == kSilent) {
            m_links.push_back({fd, -1});
            return;
        }
        // Relay mode connects to the database synchronously on the gate thread; if that fails the
        // accepted connection is closed, which the client sees as a close.
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target = loopback(m_target_port);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
            if (server >= 0) {
                ::close(server);
            }
            ::close(fd);
            return;
        }
        m_links.push_back({fd, server});
    }

    // Each pass: apply a pending cut, poll the listener and both sides of every link for 20 ms,
    // move data, drop dead links, accept at most one connection, then publish the relayed count.
    void run() {
        char buffer[65536];
        while (!m_stop.load()) {
            // exchange clears the request, so one cut() closes only the connections open at this
            // pass.
            if (m_cut.exchange(false)) {
                for (Link& link : m_links) {
                    close_link(link);
                }
                m_links.clear();
                m_relayed_open.store(0);
            }
            // Rebuilt each pass in a fixed layout, the listener first and then client and server
            // of each link, which the index 1 + 2 * i + side below relies on.
            std::vector<pollfd> fds;
            fds.push_back({m_listener, POLLIN, 0});
            for (const Link& link : m_links) {
                fds.push_back({link.client, POLLIN, 0});
                fds.push_back({link.server, POLLIN, 0});  // -1 is ignored by poll
            }
            // A time-out or error skips the rest of the pass; the 20 ms bound also caps how long
            // stop and cut wait to be seen.
            if (::poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < m_links.size(); ++i) {
                Link& link = m_links[i];
                // side 0 is the client, side 1 the database; the loop leaves the link as soon as
                // this pass has closed it.
                for (int side = 0; side < 2 && link.client >= 0; ++side) {
                    const pollfd& ready = fds[1 + 2 * i + side];
                    if (ready.fd < 0 || ready.revents == 0) {
                        continue;
                    }
                    const ssize_t n = ::recv(ready.fd, buffer, sizeof(buffer), 0);
                    // End of stream or an error on either side closes both; for a silent link this
                    // counts as the client giving up, e.g. after its connect time-out.
                    if (n <= 0) {
                        if (link.server < 0) {
                            ++m_silent_closed;
                        }
                        close_link(link);
                    } else if (link.server >= 0) {
                        const int other = side == 0 ? link.server : link.client;
                        if (!send_all(other, buffer, n)) {
                            close_link(link);
                        }
                    }
                }
            }
            m_links.erase(std::remove_if(m_links.begin(), m_links.end(), [](const Link& l) { return l.client < 0; }),
                          m_links.end());
            // Accepting after the erase keeps the new link out of this pass, whose fds have no
            // slots for it.
            if (fds[0].revents != 0) {
                accept_one();
            }
            // Published for relayed_open(), which the test thread reads.
            m_relayed_open.store(static_cast<int>(
                std::count_if(m_links.begin(), m_links.end(), [](const Link& l) { return l.server >= 0; })));
        }
        // Runs once m_stop is set; links still open are closed, while the listener is left to the
        // destructor.
        for (Link& link : m_links) {
            close_link(link);
        }
    }

    const int m_target_port;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cut{false};
    // Stored as int so the atomic holds a plain integer; accept_one() casts it back to Mode.
    std::atomic<int> m_mode{kRelay};
    // One counter per Mode, indexed by its value.
    std::atomic<int> m_accepted[3] = {};
    std::atomic<int> m_silent_closed{0};
    std::atomic<int> m_relayed_open{0};
    std::vector<Link> m_links;  // the gate's thread only
};

// A MySQL-over-TLS session that reconnects keeps trying, every reconnect
// interval, while the server closes before its greeting or accepts and
// never greets (each such attempt ends by the connect time-out), and
// connects again once the server answers.
TEST_F(MysqlServer, AReconnectingTlsSessionOutlastsAServerThatClosesOrNeverGreets) {
    Gate gate(world().db.port);
    ASSERT_TRUE(gate.start());
    // The session reaches the database only through the gate, so the gate's counters show each
    // connection attempt.
    Endpoint ep = endpoint_from_string("ssl://127.0.0.1:" + std::to_string(gate.port()) + "|mysql");
    ep.set_required_auth(true);
    const char* name = "kel.test.mysqls_reconnect";
    auto* client = new Client(name, false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    client->set_ssl_conf("", "", "", "", world().db.ca.ca_cert);
    client->open_reconnect();
    client->set_timeout(20000, 1000);
    client->append_endpoint(ep, std::string(kUser) + ":" + kPassword + ":" + kDatabase);
    ASSERT_TRUE(Server::get_instance()->add_client(client, false));
    QueryResult first = query(name, ep, "SELECT 1");
    ASSERT_TRUE(first.ok) << first.text;
    // One relayed connection after the first query: the session has opened a single connection so
    // far.
    ASSERT_EQ(gate.accepted(Gate::kRelay), 1);

    // Closed before the greeting: tried again at every interval.
    gate.set_mode(Gate::kClose);
    // cut ends the relayed connection, so the session's reconnects meet the gate in close mode.
    gate.cut();
    // At least three closed attempts within 10 s show the session keeps retrying.
    EXPECT_TRUE(wait_until([&] { return gate.accepted(Gate::kClose) >= 3; }, 10000))
        << gate.accepted(Gate::kClose) << " attempts";
    // Accepted and never greeted: each attempt ends by the connect time-out
    // and the next one follows.
    gate.set_mode(Gate::kSilent);
    // At least two silent attempts ended by the client within 15 s, each by its connect time-out.
    EXPECT_TRUE(wait_until([&] { return gate.silent_closed() >= 2; }, 15000))
        << gate.accepted(Gate::kSilent) << " attempts, " << gate.silent_closed() << " ended";

    // The server answers again: the session's next attempt gets through
    // greeting and TLS handshake and keeps its connection, past the connect
    // time-out that would have ended an attempt still under way.
    gate.set_mode(Gate::kRelay);
    // A second relayed accept is the session's reconnect getting through again.
    ASSERT_TRUE(wait_until([&] { return gate.accepted(Gate::kRelay) >= 2; }, 10000));
    // Waits 2.5 s: a further relayed accept, or the relayed connection closing, in this time would
    // show the new connection was dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(gate.accepted(Gate::kRelay), 2);
    EXPECT_EQ(gate.relayed_open(), 1);
}

// With a call on the wire, calls held back leave in the order they were
// made whatever their time-outs, each once, and each caller gets the reply
// to its own statement.
TEST_F(MysqlServer, HeldCallsRunInTheOrderMadeEachOnce) {
    auto* client = new Client("kel.test.mysql_order", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    client->append_endpoint(world().tcp, std::string(kUser) + ":" + kPassword + ":" + kDatabase);
    ASSERT_TRUE(Server::get_instance()->add_client(client, false));
    const char* name = "kel.test.mysql_order";
    ASSERT_TRUE(query(name, world().tcp, "CREATE TABLE IF NOT EXISTS held_order "
                                         "(id INT AUTO_INCREMENT PRIMARY KEY, v CHAR(1))").ok);
    ASSERT_TRUE(query(name, world().tcp, "DELETE FROM held_order").ok);
    auto send = [&](const std::string& sql, int timeout_ms) {
        auto request = std::make_shared<MysqlRequest>();
        request->set_command(sql);
        Option option;
        option.set_timeout_interval(timeout_ms);
        return call<MysqlResponse, MysqlRequest>(name, "query", request, option, world().tcp);
    };
    // SLEEP(0.5) keeps the call on the wire for half a second, so a and b are held behind it; b's
    // 2 s time-out is shorter than a's 5 s, yet b must still leave after a.
    auto slow = send("SELECT SLEEP(0.5)", 10000);
    auto a = send("INSERT INTO held_order (v) VALUES ('A')", 5000);
    auto b = send("INSERT INTO held_order (v) VALUES ('B')", 2000);
    kel::Try<MysqlResponse> slow_result = slow.wait(std::chrono::milliseconds(10000));
    kel::Try<MysqlResponse> a_result = a.wait(std::chrono::milliseconds(10000));
    kel::Try<MysqlResponse> b_result = b.wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(slow_result.has_value());
    ASSERT_TRUE(a_result.has_value()) << failure_text(a_result.exception());
    ASSERT_TRUE(b_result.has_value()) << failure_text(b_result.exception());
    QueryResult rows = query(name, world().tcp, "SELECT id, v FROM held_order ORDER BY id");
    ASSERT_TRUE(rows.ok) << rows.text;
    auto table = rows_of(rows);
    // Exactly two rows shows each insert ran once; A before B in id order shows they left in the
    // order made.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0][1].as_string(), "A");
    EXPECT_EQ(table[1][1].as_string(), "B");
    // Each reply's last_insert_id matching its own row's id shows each caller got the reply to its
    // own INSERT.
    EXPECT_EQ(a_result.value().get_last_insert_id(), static_cast<uint64_t>(table[0][0].as_int()));
    EXPECT_EQ(b_result.value().get_last_insert_id(), static_cast<uint64_t>(table[1][0].as_int()));
}

TEST_F(MysqlServer, EveryColumnType) {
    const std::string create =
        "CREATE TABLE IF NOT EXISTS types (ti TINYINT, si SMALLINT, mi MEDIUMINT, i INT, bi BIGINT, "
        "de DECIMAL(10,2), f FLOAT, d DOUBLE, dt DATE, dtt DATETIME, ts TIMESTAMP NULL, tm TIME, "
        "vc VARCHAR(20), tx TEXT, bl BLOB, n INT NULL)";
    // CREATE TABLE IF NOT EXISTS plus DELETE leaves the table empty however many times the suite
    // runs in this database.
    ASSERT_TRUE(query(kTcpClient, world().tcp, create).ok);
    ASSERT_TRUE(query(kTcpClient, world().tcp, "DELETE FROM types").ok);
    QueryResult insert = query(kTcpClient, world().tcp,
                               "INSERT INTO types VALUES (-5, 300, 70000, 123456, 9000000000, 12.34, 1.5, 2.25, "
                               "'2024-02-29', '2024-02-29 13:14:15', '2024-02-29 13:14:15', '10:11:12', 'hello', "
                               "'text body', x'00FF01', NULL)");
    ASSERT_TRUE(insert.ok) << insert.text;
    EXPECT_TRUE(insert.rsp.is_ok_packet());
    EXPECT_EQ(insert.rsp.get_affected_rows(), 1u);

    QueryResult result = query(kTcpClient, world().tcp, "SELECT * FROM types");
    ASSERT_TRUE(result.ok) << result.text;
    MysqlResultCursor cursor(&result.rsp);
    ASSERT_EQ(cursor.get_field_count(), 16);
    // Expected wire types in column order; TEXT and BLOB both report the blob type, and VARCHAR
    // the var-string type.
    const int expected_types[] = {mysql::kMysqlTypeTiny,      mysql::kMysqlTypeShort,    mysql::kMysqlTypeInt24,
                                  mysql::kMysqlTypeLong,      mysql::kMysqlTypeLonglong, mysql::kMysqlTypeNewdecimal,
                                  mysql::kMysqlTypeFloat,     mysql::kMysqlTypeDouble,   mysql::kMysqlTypeDate,
                                  mysql::kMysqlTypeDatetime,  mysql::kMysqlTypeTimestamp, mysql::kMysqlTypeTime,
                                  mysql::kMysqlTypeVarString, mysql::kMysqlTypeBlob,     mysql::kMysqlTypeBlob,
                                  mysql::kMysqlTypeLong};
    const mysql::MysqlField** fields = cursor.fetch_fields();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(fields[i]->get_data_type(), expected_types[i]) << fields[i]->get_name();
    }
    EXPECT_EQ(fields[0]->get_name(), "ti");
    EXPECT_EQ(fields[0]->get_table(), "types");
    EXPECT_EQ(fields[0]->get_db(), kDatabase);
    std::vector<MysqlCell> row;
    ASSERT_TRUE(cursor.fetch_row(row));
    EXPECT_EQ(row[0].as_int(), -5);
    EXPECT_EQ(row[1].as_int(), 300);
    EXPECT_EQ(row[2].as_int(), 70000);
    EXPECT_EQ(row[3].as_int(), 123456);
    EXPECT_EQ(row[4].as_ulonglong(), 9000000000ULL);
    // DECIMAL comes back as its text form rather than a number.
    EXPECT_EQ(row[5].as_binary_string(), "12.34");
    EXPECT_FLOAT_EQ(row[6].as_float(), 1.5f);
    EXPECT_DOUBLE_EQ(row[7].as_double(), 2.25);
    EXPECT_EQ(row[8].as_date(), "2024-02-29");
    EXPECT_EQ(row[9].as_datetime(), "2024-02-29 13:14:15");
    EXPECT_EQ(row[10].as_datetime(), "2024-02-29 13:14:15");
    EXPECT_EQ(row[11].as_time(), "10:11:12");
    EXPECT_EQ(row[12].as_string(), "hello");
    EXPECT_EQ(row[13].as_binary_string(), "text body");
    // The BLOB holds a zero byte, so the expected string is built with its length of 3.
    EXPECT_EQ(row[14].as_binary_string(), std::string("\x00\xFF\x01", 3));
    EXPECT_TRUE(row[15].is_null());
    // No second row: the table was emptied before the single insert.
    EXPECT_FALSE(cursor.fetch_row(row));
}

TEST_F(MysqlServer, ValueOf16MiBIsDataNotEof) {
    // 16 MiB + 5 bytes is more than one protocol packet's 16 MiB - 1 byte payload, so the value is
    // split across packets that must be joined and not read as an end of rows.
    const std::size_t size = 16u * 1024u * 1024u + 5u;
    QueryResult result =
        query(kTcpClient, world().tcp, "SELECT REPEAT('x', " + std::to_string(size) + ") AS big, 7 AS seven", 60000);
    ASSERT_TRUE(result.ok) << result.text;
    auto rows = rows_of(result);
    ASSERT_EQ(rows.size(), 1u);
    const std::string big = rows[0][0].as_binary_string();
    EXPECT_EQ(big.size(), size);
    EXPECT_EQ(big.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(rows[0][1].as_ulonglong() + static_cast<unsigned long long>(rows[0][1].as_int()), 7u);
    // The connection is still in step.
    QueryResult next = query(kTcpClient, world().tcp, "SELECT 42");
    ASSERT_TRUE(next.ok) << next.text;
    EXPECT_EQ(rows_of(next)[0][0].as_binary_string(), "42");
}

TEST_F(MysqlServer, MultiStatementResults) {
    ASSERT_TRUE(query(kTcpClient, world().tcp, "CREATE TABLE IF NOT EXISTS ms (a INT)").ok);
    ASSERT_TRUE(query(kTcpClient, world().tcp, "DELETE FROM ms").ok);
    ASSERT_TRUE(query(kTcpClient, world().tcp, "INSERT INTO ms VALUES (1), (2), (3)").ok);
    QueryResult result = query(kTcpClient, world().tcp,
                               "SELECT 1 AS one; UPDATE ms SET a = a + 1; SELECT a FROM ms ORDER BY a");
    ASSERT_TRUE(result.ok) << result.text;
    MysqlResultCursor cursor(&result.rsp);
    ASSERT_EQ(cursor.get_cursor_status(), mysql::kMysqlCursorRows);
    std::vector<MysqlCell> row;
    ASSERT_TRUE(cursor.fetch_row(row));
    EXPECT_EQ(row[0].as_binary_string(), "1");
    // Moves from the first SELECT's rows to the UPDATE's OK result.
    ASSERT_TRUE(cursor.next_result_set());
    EXPECT_EQ(cursor.get_cursor_status(), mysql::kMysqlCursorOk);
    // All three rows change, from 1, 2, 3 to 2, 3, 4, so the final SELECT's last row reads 4.
    EXPECT_EQ(cursor.get_affected_rows(), 3u);
    EXPECT_EQ(cursor.get_info(), "Rows matched: 3  Changed: 3  Warnings: 0");
    ASSERT_TRUE(cursor.next_result_set());
    std::vector<std::vector<MysqlCell>> rows;
    ASSERT_TRUE(cursor.fetch_all(rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2][0].as_int(), 4);
    EXPECT_FALSE(cursor.next_result_set());
    // The response itself reports the UPDATE's count and info; its info string ends with a space,
    // unlike the cursor's.
    EXPECT_EQ(result.rsp.get_affected_rows(), 3u);
    EXPECT_EQ(result.rsp.get_info(), "Rows matched: 3  Changed: 3  Warnings: 0 ");
}

TEST_F(MysqlServer, ErrorWithCodeAndSqlState) {
    QueryResult result = query(kTcpClient, world().tcp, "SELECT * FROM no_such_table");
    // query() sets ok for any reply, so the MySQL error comes back in the response, not as an
    // exception.
    ASSERT_TRUE(result.ok) << result.text;  // an error packet is a value
    EXPECT_TRUE(result.rsp.is_error_packet());
    EXPECT_EQ(result.rsp.get_error_code(), 1146u);
    EXPECT_EQ(result.rsp.get_sql_state(), "42S02");
    EXPECT_NE(result.rsp.get_error_msg().find("no_such_table"), std::string::npos);
}

TEST_F(MysqlServer, ResultOfMoreThan256Packets) {
    // seq_1_to_1000 is a MariaDB sequence-engine table; its 1000 row packets plus metadata take
    // over 256 packets, so the one-byte sequence id wraps past 255.
    QueryResult result = query(kTcpClient, world().tcp, "SELECT seq FROM seq_1_to_1000");
    ASSERT_TRUE(result.ok) << result.text;
    auto rows = rows_of(result);
    ASSERT_EQ(rows.size(), 1000u);
    EXPECT_EQ(rows[999][0].as_ulonglong(), 1000u);
    // The last packet's sequence id wrapped; the reply still went to its call
    // and the next one is answered too.
    QueryResult next = query(kTcpClient, world().tcp, "SELECT 5");
    ASSERT_TRUE(next.ok) << next.text;
    EXPECT_EQ(rows_of(next)[0][0].as_binary_string(), "5");
}

TEST_F(MysqlServer, LocalInfileRequestIsRefused) {
    ASSERT_TRUE(query(kTcpClient, world().tcp, "CREATE TABLE IF NOT EXISTS li (a TEXT)").ok);
    QueryResult result =
        query(kTcpClient, world().tcp, "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE li");
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_TRUE(result.rsp.is_error_packet());
    EXPECT_EQ(result.rsp.get_error_code(), static_cast<uint32_t>(mysql::kMysqlLocalInfileRefused));
    // A count of 0 shows no file content reached the table.
    QueryResult count = query(kTcpClient, world().tcp, "SELECT COUNT(*) FROM li");
    ASSERT_TRUE(count.ok) << count.text;
    EXPECT_EQ(rows_of(count)[0][0].as_ulonglong(), 0u);
}

// The TLS upgrade against a stand-in server: a greeting longer than 1024
// bytes in two pieces, the SSL request with the greeting's sequence id + 1
// and character set, the login with sequence id + 2 over TLS, the
// certificate's character sets, then the caller's command.
TEST_F(MysqlServer, TlsUpgradeSequenceIdsAndCharacterSets) {
    const std::string output = world().db.dir.path + "/tls_peer.out";
    // The peer prints "PORT <n>" once listening and one line per packet it receives; the loop
    // waits up to 20 s for a complete PORT line.
    kel_test::PeerProcess peer({KEL_PEER_PYTHON, std::string(KEL_SOURCE_DIR) + "/tests/rpc/codec/mysql/peers/mysql_tls_peer.py",
                                "--cert", world().db.ca.server_cert, "--key", world().db.ca.server_key, "--password",
                                "peer-pw"},
                               output);
    int port = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port == 0 && std::chrono::steady_clock::now() < deadline) {
        const std::string text = peer.output();
        const std::size_t at = text.find("PORT ");
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            // The offset 5 skips "PORT " before the number.
            port = std::atoi(text.c_str() + at + 5);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_NE(port, 0) << peer.output();
    Endpoint ep = endpoint_from_string("ssl://127.0.0.1:" + std::to_string(port) + "|mysql");
    ep.set_required_auth(true);
    auto* client = new Client("kel.test.mysqls_peer", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    client->set_ssl_conf("", "", "", "", world().db.ca.ca_cert);
    // The c= and n= fields after the database carry the character sets expected in the login and
    // in the SET NAMES sent before the query.
    client->append_endpoint(ep, "peer-user:peer-pw:peer_db:c=latin1:n=latin1");
    ASSERT_TRUE(Server::get_instance()->add_client(client, false));

    QueryResult result = query("kel.test.mysqls_peer", ep, "SELECT 1");
    ASSERT_TRUE(result.ok) << result.text << "\n" << peer.output();
    EXPECT_TRUE(result.rsp.is_ok_packet());
    const std::string seen = peer.output();
    // The SSL request must be packet 1 and the login packet 2, and each command starts again at
    // sequence 0, SET NAMES latin1 before the caller's SELECT.
    EXPECT_NE(seen.find("SSL_REQUEST seq=1 len=32 charset=45 caps=0x78a88"), std::string::npos) << seen;
    EXPECT_NE(seen.find("LOGIN seq=2 user=peer-user charset=7 db=peer_db scramble_ok=1"), std::string::npos) << seen;
    EXPECT_NE(seen.find("QUERY seq=0 text=SET NAMES latin1\nQUERY seq=0 text=SELECT 1"), std::string::npos) << seen;
}

// Every connection to an address the client was given with a certificate
// logs in before its first statement, short connections included, however
// the call names the endpoint: route-chosen, with its login flag, or bare
// (the flag left off). A statement sent in place of the login would be
// taken for a malformed handshake and refused.
TEST_F(MysqlServer, EveryConnectionToTheServerLogsInFirst) {
    enum Named { kRoute, kFlagged, kBare };
    struct Case {
        const char* name;
        std::vector<Named> calls;
        // Whether the first call takes a short connection.
        bool short_first;
    };
    // Each case gets a fresh client, so its first call always opens a new connection.
    const Case cases[] = {
        {"short_route", {kRoute}, true},
        {"short_flagged", {kFlagged}, true},
        {"short_bare", {kBare}, true},
        {"bare_then_route", {kBare, kRoute}, false},
        {"short_bare_then_long_route", {kBare, kRoute}, true},
    };
    // The same address with the login flag off; this copy is what every client is given.
    Endpoint bare = world().tcp;
    bare.set_required_auth(false);
    for (const Case& c : cases) {
        const std::string name = std::string("kel.test.mysql_login_") + c.name;
        auto* client = new Client(name, false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
        client->append_endpoint(bare, std::string(kUser) + ":" + kPassword + ":" + kDatabase);
        ASSERT_TRUE(Server::get_instance()->add_client(client, false));
        for (size_t i = 0; i < c.calls.size(); ++i) {
            Option option;
            option.set_timeout_interval(20000);
            // Only the first call of a short_first case takes a short connection; the next call
            // then needs a new long one, which must log in as well.
            option.set_is_short_connection(c.short_first && i == 0);
            // kRoute passes an empty Endpoint for the client to choose, kFlagged the endpoint with
            // the login flag, kBare the same address without it.
            const Endpoint target = c.calls[i] == kRoute ? Endpoint() : c.calls[i] == kFlagged ? world().tcp : bare;
            auto request = std::make_shared<MysqlRequest>();
            request->set_command("SELECT 7");
            kel::Try<MysqlResponse> outcome = call<MysqlResponse, MysqlRequest>(name, "query", request, option, target)
                                                  .wait(std::chrono::milliseconds(30000));
            ASSERT_TRUE(outcome.has_value()) << c.name << " call " << i << ": " << failure_text(outcome.exception());
            QueryResult result;
            result.ok = true;
            result.rsp = std::move(outcome.value());
            // An error packet here would show a statement reached the server in place of the
            // login.
            ASSERT_FALSE(result.rsp.is_error_packet()) << c.name << " call " << i << ": " << result.rsp.get_error_msg();
            auto rows = rows_of(result);
            ASSERT_EQ(rows.size(), 1u) << c.name;
            EXPECT_EQ(rows[0][0].as_binary_string(), "7") << c.name;
        }
    }
}

}  // namespace
}  // namespace rpc
}  // namespace kel
