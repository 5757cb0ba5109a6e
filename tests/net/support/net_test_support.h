/*
 * Lets the network tests watch the library from outside. capture_logger stores every log line
 * under a mutex and wakes waiters through a condition variable, and log_capture swaps it into the
 * unified output for one scope, then restores the previous logger. peer_process spawns a child
 * with its stdout on a pipe and reads it line by line. framed_peer builds on it to launch the
 * Python peer and waits for its READY line before a test uses the port or path. recording_session
 * and recording_client override session callbacks to push counts and messages into session_events,
 * which tests wait on with predicates under the same mutex.
 */
#pragma once

// Shared pieces of the network-layer tests: a logger that keeps the lines it
// is given, a peer process started from tests/net/peers, waiting helpers and
// session classes that record what happens to them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "net/base/i_matrix.h"
#include "net/base/packer.h"
#include "net/base/service_pump.h"
#include "net/base/unpacker.h"
#include "support/temp_root.h"

// Declared for posix_spawnp, which is handed this process's environment so the child inherits it.
extern char** environ;

namespace kel {
namespace net {
namespace test {

// Keeps every line in memory (and prints it when KEL_TEST_LOG is set).
class capture_logger : public kel::util::logger {
public:
    // The line is stored first and the notify comes after the lock is released, so a waiter woken
    // in wait_for already finds it in the list.
    void log(LogLevelType level, const std::string& text) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.emplace_back(level, text);
        }
        m_cv.notify_all();
        if (std::getenv("KEL_TEST_LOG") != nullptr) {
            std::fprintf(stderr, "[%s] %s\n", level_letter(level), text.c_str());
        }
    }

    // Counts lines that contain `part` as a substring. A negative level matches any level;
    // otherwise the stored level must be equal. Example: lines (3,"a x") and (1,"x") give
    // count("x") == 2 and count("x", 3) == 1.
    std::size_t count(const std::string& part, int level = -1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (auto& line : m_lines) {
            if ((level < 0 || line.first == level) && line.second.find(part) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    bool contains(const std::string& part, int level = -1) { return count(part, level) > 0; }
    // The first line that contains `part`, or "".
    std::string find(const std::string& part) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& line : m_lines) {
            if (line.second.find(part) != std::string::npos) {
                return line.second;
            }
        }
        return std::string();
    }
    // Rescans the whole list after each wake, so `times` counts matches across every line since
    // the last clear, and an unrelated wake just recounts. The single deadline caps the total wait
    // at timeout_ms. Unlike count, level is ignored.
    bool wait_for(const std::string& part, int timeout_ms, std::size_t times = 1) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            std::size_t n = 0;
            for (auto& line : m_lines) {
                if (line.second.find(part) != std::string::npos) {
                    ++n;
                }
            }
            if (n >= times) {
                return true;
            }
            if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                return false;
            }
        }
    }
    // Only forgets lines and notifies nobody, so a pending wait_for keeps waiting for new ones.
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<int, std::string>> m_lines;
};

// Installs a capture_logger for its lifetime.
class log_capture {
public:
    // The current logger is saved before the swap so the destructor can put it back.
    log_capture() : m_logger(std::make_shared<capture_logger>()) {
        m_previous = kel::util::unified_out::instance()->get();
        kel::util::unified_out::instance()->set(m_logger);
    }
    ~log_capture() { kel::util::unified_out::instance()->set(m_previous); }
    capture_logger* operator->() { return m_logger.get(); }
    capture_logger& get() { return *m_logger; }

private:
    std::shared_ptr<capture_logger> m_logger;
    std::shared_ptr<kel::util::logger> m_previous;
};

// Runs f on the session's I/O strand, where its socket is used, and returns
// f's result.
template <typename Session, typename F>
auto on_io_strand(Session& s, F f) -> decltype(f()) {
    // packaged_task carries f's result, or its exception, back through the future. Capturing task
    // by reference works because result.get() blocks until the task has run. This must not be
    // called from the session's I/O strand, since the posted task could not run while the caller
    // blocks there.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(s.get_io_strand(), [&task] { task(); });
    return result.get();
}

template <typename Pred>
bool wait_until(Pred pred, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Polls every 2 ms. At the deadline the predicate gets one last check, so a condition that
    // turned true during the final sleep still counts.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::string peer_script() { return std::string(KEL_SOURCE_DIR) + "/tests/net/peers/framed_peer.py"; }

// A unique socket path under /tmp (short enough for sun_path).
inline std::string temp_socket_path(const char* tag) {
    // The static counter plus the process id keep paths distinct across calls and across
    // concurrent test processes. Example: the third call in pid 4242 with tag "missing" ends in
    // "kel-net-4242-missing-2.sock".
    static std::atomic<int> counter{0};
    return kel_test::temp_root() + "/kel-net-" + std::to_string(::getpid()) + "-" + tag + "-" + std::to_string(counter++) + ".sock";
}

// A child process whose stdout the test reads line by line; killed (SIGKILL)
// and reaped on destruction.
class peer_process {
public:
    explicit peer_process(const std::vector<std::string>& argv) {
        int fds[2];
        // O_CLOEXEC keeps both pipe ends out of the child. The dup2 spawn action makes a new
        // descriptor 1 without close-on-exec, so only stdout reaches the child.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::system_category(), "pipe2");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (auto& a : argv) {
            // The c_str pointers stay valid because argv outlives the spawn call.
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        // posix_spawnp searches PATH for args[0], so argv[0] may be a bare program name.
        int rc = ::posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_fd = fds[0];
        // A throwing constructor runs no destructor, so the read end is closed here by hand.
        if (rc != 0) {
            ::close(m_fd);
            m_fd = -1;
            m_pid = -1;
            throw std::system_error(rc, std::system_category(), "posix_spawnp " + argv[0]);
        }
    }
    ~peer_process() { stop(); }

    peer_process(const peer_process&) = delete;
    peer_process& operator=(const peer_process&) = delete;

    // The next line of the child's stdout, or "" on time-out or end.
    std::string read_line(int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // Full lines already buffered are handed out before any read, so one read that brought
            // several lines serves several calls.
            auto pos = m_buffer.find('\n');
            if (pos != std::string::npos) {
                std::string line = m_buffer.substr(0, pos);
                m_buffer.erase(0, pos + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            // Returns "" once the deadline has passed, or once the pipe is closed and no full line
            // is buffered.
            if (left.count() <= 0 || m_fd < 0) {
                return std::string();
            }
            pollfd p{m_fd, POLLIN, 0};
            // A poll time-out or error loops back to the deadline check. The remaining time is
            // recomputed on each pass, so the call as a whole stays within timeout_ms.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[512];
            ssize_t n = ::read(m_fd, chunk, sizeof(chunk));
            // End-of-file or an error closes the read end. The loop then still hands out any full
            // lines left in m_buffer before returning "".
            if (n <= 0) {
                ::close(m_fd);
                m_fd = -1;
                continue;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Waits for the child to end; its exit status, or -1 on time-out.
    int wait_exit(int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Polls with WNOHANG every 5 ms. A child already reaped (m_pid -1) gives -1 at once, the
        // same value as a time-out.
        while (m_pid > 0) {
            int status = 0;
            pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                // Death by signal maps to 128 plus the signal number, as shells report it; SIGKILL
                // (9) gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    // SIGKILL is followed by a blocking waitpid, so the child is reaped before the pipe closes. A
    // second call does nothing, because both fields are reset to -1.
    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    pid_t pid() const { return m_pid; }
    // The child closed its stdout and every line was read.
    bool at_end() const { return m_fd < 0 && m_buffer.empty(); }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_buffer;
};

// The framed python peer serving in one mode; `where()` is its TCP port or
// its Unix path. A peer that does not come up fails the test that made it.
class framed_peer {
public:
    // Runs KEL_PEER_PYTHON on the script with --mode, an optional --unix path and the extra
    // arguments, then waits up to 10 s for the first stdout line. That line must start with "READY
    // "; the rest becomes where(). Example: "READY 41235" gives where() "41235" and port() 41235.
    explicit framed_peer(const std::string& mode, std::vector<std::string> extra = {}, const std::string& unix_path = "")
        : m_unix_path(unix_path) {
        std::vector<std::string> argv{KEL_PEER_PYTHON, peer_script(), "--mode", mode};
        if (!unix_path.empty()) {
            argv.push_back("--unix");
            argv.push_back(unix_path);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_process.reset(new peer_process(argv));
        std::string line = m_process->read_line(10000);
        // rfind at position 0 tests for a prefix. On the throw, the already built m_process is
        // destroyed, which kills and reaps the child.
        if (line.rfind("READY ", 0) != 0) {
            throw std::runtime_error("framed peer did not start: '" + line + "'");
        }
        m_where = line.substr(6);
    }

    ~framed_peer() {
        // The child is killed and reaped first, so the socket file is unlinked only once nothing
        // serves it.
        m_process.reset();
        if (!m_unix_path.empty()) {
            ::unlink(m_unix_path.c_str());
        }
    }

    const std::string& where() const { return m_where; }
    // Meant for TCP mode; std::stoi throws if where() is a path.
    unsigned short port() const { return static_cast<unsigned short>(std::stoi(m_where)); }
    peer_process& process() { return *m_process; }

private:
    std::string m_unix_path;
    std::unique_ptr<peer_process> m_process;
    std::string m_where;
};

// The default length frame of a payload.
inline std::string frame_of(const std::string& payload) {
    // Uses a default-constructed packer, so the frame matches what sessions built with packer
    // send.
    kel::net::packer p;
    return p.pack_msg(payload.data(), payload.size());
}

inline std::string to_hex(const std::string& bytes) {
    // Two lower-case digits per byte, high nibble first: bytes 0x0a 0xff give "0aff".
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A started pump without services, for sessions built on its contexts.
inline std::shared_ptr<service_pump> make_running_pump(int threads = 2, bool strand = true) {
    auto pump = std::make_shared<service_pump>(threads, strand);
    pump->start();
    return pump;
}

// What happened to a session, with a condition variable to wait on.
struct session_events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> received;
    int connects = 0;
    int connect_fails = 0;
    int closes = 0;
    int unpack_errors = 0;
    int recv_errors = 0;
    int heartbeat_errors = 0;
    std::error_code last_connect_fail;
    std::error_code last_recv_error;
    // One time point per on_connect_fail, so tests can check the spacing of failures.
    std::vector<std::chrono::steady_clock::time_point> connect_fail_times;

    template <typename Pred>
    bool wait(Pred pred, int timeout_ms) {
        // The predicate runs with the mutex held and reads the fields directly. The result is the
        // predicate's final value, so false means a time-out.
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
    std::size_t received_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
};

// A stream session that records its events; messages are taken on the I/O
// strand (take_sync) or left to the queue and recorded by on_msg_handle.
template <typename Base>
class recording_session : public Base {
public:
    using Base::Base;
    using in_container_type = typename Base::in_container_type;
    using in_queue_type = typename Base::in_queue_type;

    session_events events;
    std::atomic<bool> take_sync{true};
    // When set, on_msg_handle is handed the queue instead of recording it.
    std::function<bool(in_queue_type&)> queue_handler;
    // When set, called with every message taken on the I/O strand.
    std::function<void(recording_session&, const std::string&)> on_message;

    using Base::close;
    using Base::do_direct_send_msg;
    using Base::timer_handler;

protected:
    std::size_t on_msg_sync_handle(in_container_type& msgs) override {
        // Returns 0 and leaves msgs untouched when sync taking is off.
        if (!take_sync.load()) {
            return 0;
        }
        std::size_t n = msgs.size();
        // on_message sees each message before it is moved into events, and runs outside the events
        // lock.
        for (auto& m : msgs) {
            if (on_message) {
                on_message(*this, m);
            }
        }
        events.update([&](session_events& e) {
            for (auto& m : msgs) {
                e.received.push_back(std::move(m));
            }
        });
        // Emptied after the moves, so the caller gets an empty container and a count of n
        // consumed.
        msgs.clear();
        return n;
    }

    bool on_msg_handle(in_queue_type& q) override {
        if (queue_handler) {
            return queue_handler(q);
        }
        typename in_queue_type::container_type items;
        // Drains every queued item in one call and returns true only if this call took any.
        q.move_items_out(items);
        events.update([&](session_events& e) {
            for (auto& item : items) {
                e.received.push_back(std::move(item.msg));
            }
        });
        return !items.empty();
    }

    void on_connect() override {
        // The base hook runs before the count rises, so a test that sees connects or closes change
        // also sees the base handling finished.
        Base::on_connect();
        events.update([](session_events& e) { ++e.connects; });
    }
    void on_close() override {
        Base::on_close();
        events.update([](session_events& e) { ++e.closes; });
    }
    void on_unpack_error() override {
        // Recorded before the base handler runs, so a waiter can wake while the base is still
        // handling the error.
        events.update([](session_events& e) { ++e.unpack_errors; });
        Base::on_unpack_error();
    }
    void on_recv_error(const std::error_code& ec) override {
        events.update([&](session_events& e) {
            ++e.recv_errors;
            e.last_recv_error = ec;
        });
        Base::on_recv_error(ec);
    }
    bool on_heartbeat_error() override {
        events.update([](session_events& e) { ++e.heartbeat_errors; });
        // The base's return value passes through unchanged, so recording alters no decision.
        return Base::on_heartbeat_error();
    }
};

// A recording client session that also records connect failures.
template <typename Base>
class recording_client : public recording_session<Base> {
public:
    using recording_session<Base>::recording_session;

protected:
    void on_connect_fail(const std::error_code& ec) override {
        // Recorded after the base handler, stamped with the time of recording.
        Base::on_connect_fail(ec);
        this->events.update([&](session_events& e) {
            ++e.connect_fails;
            e.last_connect_fail = ec;
            e.connect_fail_times.push_back(std::chrono::steady_clock::now());
        });
    }
};

}  // namespace test
}  // namespace net
}  // namespace kel
