#pragma once

// Shared pieces of the RPC transport tests: a child process with both stdin
// and stdout piped (openssl s_server / s_client, socat, nc, danted), event
// recorders bound to the managers' callbacks, and small helpers for frames
// and endpoints. The network-layer test support (log capture, framed python
// peer, test CA, free ports) is reused from tests/net.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "net/base/internal_service.h"
#include "net/base/service_pump.h"
#include "net/ssl/peer_support.h"
#include "net/support/net_test_support.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/transports/rpc_session.h"

extern char** environ;

namespace kel {
namespace rpc {
namespace test {

using kel::net::test::framed_peer;
using kel::net::test::frame_of;
using kel::net::test::free_tcp_port;
using kel::net::test::log_capture;
using kel::net::test::make_test_ca;
using kel::net::test::temp_dir;
using kel::net::test::temp_socket_path;
using kel::net::test::wait_tcp_port;
using kel::net::test::wait_until;

inline std::string transport_peer_dir() { return std::string(KEL_SOURCE_DIR) + "/tests/rpc/transports/peers"; }

// A child process in a process group of its own, with stdin and stdout (and
// stderr, merged into stdout) piped. Stopped with SIGTERM to its group (so
// that forking servers take their children along), then SIGKILL.
class duplex_process {
public:
    explicit duplex_process(const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::system_category(), "pipe2");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        const int rc = ::posix_spawnp(&m_pid, args[0], &actions, &attr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        if (rc != 0) {
            close_fds();
            m_pid = -1;
            throw std::system_error(rc, std::system_category(), "posix_spawnp " + argv[0]);
        }
    }
    ~duplex_process() { stop(); }

    duplex_process(const duplex_process&) = delete;
    duplex_process& operator=(const duplex_process&) = delete;

    bool write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_in, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void close_stdin() {
        if (m_in >= 0) {
            ::close(m_in);
            m_in = -1;
        }
    }

    // Reads until the output holds `text` (true) or the time runs out.
    bool wait_output(const std::string& text, int timeout_ms) {
        return read_while([&]() { return m_output.find(text) == std::string::npos; }, timeout_ms);
    }
    // Reads until at least `n` bytes arrived after `from`.
    bool wait_bytes(std::size_t from, std::size_t n, int timeout_ms) {
        return read_while([&]() { return m_output.size() < from + n; }, timeout_ms);
    }
    // Reads until the child closes its stdout.
    bool wait_eof(int timeout_ms) {
        read_while([&]() { return m_out >= 0; }, timeout_ms);
        return m_out < 0;
    }
    const std::string& output() const { return m_output; }

    // The exit status once the child ended, or -1 after the time-out.
    int wait_exit(int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (m_pid > 0) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_status;
    }

    void stop() {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGTERM);
            if (wait_exit(2000) < 0 && m_pid > 0) {
                ::kill(-m_pid, SIGKILL);
                int status = 0;
                ::waitpid(m_pid, &status, 0);
                m_pid = -1;
            }
        }
        close_fds();
    }

    pid_t pid() const { return m_pid; }

private:
    template <typename More>
    bool read_while(More more, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (more()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_out < 0) {
                return !more();
            }
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(m_out, chunk, sizeof(chunk));
            if (n <= 0) {
                ::close(m_out);
                m_out = -1;
                continue;
            }
            m_output.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    void close_fds() {
        close_stdin();
        if (m_out >= 0) {
            ::close(m_out);
            m_out = -1;
        }
    }

    pid_t m_pid = -1;
    int m_status = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_output;
};

// What the callbacks of a manager reported, with a condition variable to
// wait on. Works for client (rpc_client_session) and server
// (rpc_server_session) managers alike.
struct rpc_events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint64_t> connects;
    std::vector<uint64_t> disconnects;
    std::vector<uint64_t> fails;
    std::vector<std::string> received;
    // Ids in arrival order, one per received message.
    std::vector<uint64_t> received_ids;

    template <typename Pred>
    bool wait(Pred pred, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(*this); });
    }
    template <typename F>
    void update(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f(*this);
        }
        cv.notify_all();
    }
    // Copies taken under the lock, for the test thread.
    std::vector<std::string> received_list() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    std::vector<uint64_t> connect_list() {
        std::lock_guard<std::mutex> lock(mutex);
        return connects;
    }
    std::size_t count_connects() {
        std::lock_guard<std::mutex> lock(mutex);
        return connects.size();
    }
    std::size_t count_disconnects() {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnects.size();
    }
    std::size_t count_fails() {
        std::lock_guard<std::mutex> lock(mutex);
        return fails.size();
    }
    std::size_t count_received() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
    bool wait_connects(std::size_t n, int timeout_ms = 10000) {
        return wait([n](rpc_events& e) { return e.connects.size() >= n; }, timeout_ms);
    }
    bool wait_disconnects(std::size_t n, int timeout_ms = 10000) {
        return wait([n](rpc_events& e) { return e.disconnects.size() >= n; }, timeout_ms);
    }
    bool wait_fails(std::size_t n, int timeout_ms = 10000) {
        return wait([n](rpc_events& e) { return e.fails.size() >= n; }, timeout_ms);
    }
    bool wait_received(std::size_t n, int timeout_ms = 10000) {
        return wait([n](rpc_events& e) { return e.received.size() >= n; }, timeout_ms);
    }
};

// Binds the four client callbacks of a manager to `events`; `on_connect`
// (optional) runs inside the connect callback, on the I/O thread.
template <typename Manager>
void record_client(Manager& manager, rpc_events& events,
                   std::function<void(kel::rpc::rpc_client_session*)> on_connect = nullptr) {
    manager.m_connect_callback = [&events, on_connect](kel::rpc::rpc_client_session* s) {
        if (on_connect) {
            on_connect(s);
        }
        events.update([s](rpc_events& e) { e.connects.push_back(s->wrap_id()); });
    };
    manager.m_disconnect_callback = [&events](kel::rpc::rpc_client_session* s) {
        events.update([s](rpc_events& e) { e.disconnects.push_back(s->wrap_id()); });
    };
    manager.m_connect_fail_callback = [&events](kel::rpc::rpc_client_session* s) {
        events.update([s](rpc_events& e) { e.fails.push_back(s->wrap_id()); });
    };
    manager.m_receive_callback = [&events](kel::rpc::rpc_client_session* s, const char* data, unsigned len) {
        events.update([&](rpc_events& e) {
            e.received.emplace_back(data, len);
            e.received_ids.push_back(s->wrap_id());
        });
    };
}

// Binds the three server callbacks of a manager to `events`; `on_receive`
// (optional) runs inside the receive callback (for echoing).
template <typename Manager>
void record_server(Manager& manager, rpc_events& events,
                   std::function<void(kel::rpc::rpc_server_session*, const std::string&)> on_receive = nullptr) {
    manager.m_connect_callback = [&events](kel::rpc::rpc_server_session* s) {
        events.update([s](rpc_events& e) { e.connects.push_back(s->wrap_id()); });
    };
    manager.m_disconnect_callback = [&events](kel::rpc::rpc_server_session* s) {
        events.update([s](rpc_events& e) { e.disconnects.push_back(s->wrap_id()); });
    };
    manager.m_receive_callback = [&events, on_receive](kel::rpc::rpc_server_session* s, const char* data,
                                                       unsigned int len) {
        std::string payload(data, len);
        events.update([&](rpc_events& e) {
            e.received.push_back(payload);
            e.received_ids.push_back(s->wrap_id());
        });
        if (on_receive) {
            on_receive(s, payload);
        }
    };
}

inline kel::rpc::Endpoint make_endpoint(kel::rpc::CommunicationType type, const std::string& ip, int port,
                                        const std::string& host = "") {
    kel::rpc::Endpoint ep;
    ep.set_communication_type(type);
    ep.set_ip(ip);
    ep.set_port(port);
    ep.set_host(host);
    return ep;
}

inline kel::util::Buffer buffer_of(const std::string& text) {
    kel::util::Buffer buf;
    buf.append(text.data(), text.size());
    return buf;
}

// A pump with `threads` I/O threads, not started yet.
inline std::shared_ptr<kel::net::service_pump> make_pump(int threads = 2) {
    return std::make_shared<kel::net::service_pump>(threads, true);
}

// A pump, managers made on it and the event records their callbacks fill,
// torn down in that order: the pump stops (closing every session), then the
// managers go, then the records.
class TransportTest : public ::testing::Test {
protected:
    void TearDown() override {
        pump->stop();
        m_keep.clear();
    }

    rpc_events& new_events() {
        m_events.emplace_back(new rpc_events);
        return *m_events.back();
    }

    template <typename M, typename... Args>
    M& make_manager(Args&&... args) {
        auto m = std::make_shared<M>(pump, std::forward<Args>(args)...);
        m_keep.push_back(m);
        return *m;
    }

    // Starts the pump, or only this service on an already running pump.
    void start(kel::net::internal_service& service) {
        if (pump->is_started()) {
            pump->start_service(&service);
        } else {
            pump->start();
        }
    }

    log_capture log;
    std::shared_ptr<kel::net::service_pump> pump = make_pump();

private:
    std::vector<std::unique_ptr<rpc_events>> m_events;
    std::vector<std::shared_ptr<void>> m_keep;
};

}  // namespace test
}  // namespace rpc
}  // namespace kel
