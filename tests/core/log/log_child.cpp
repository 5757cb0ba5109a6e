/*
 * Lets a test run its own binary again as a child that performs one named logging scenario and
 * hands back the child's stdout, stderr and exit status. A namespace-scope ChildEntry object runs
 * during static initialization, before main. When KEL_LOG_CHILD is set, it runs the matching
 * lambda from the scenarios table, reports the warning, error and fatal counts on stderr, flushes
 * and exits. The child therefore never reaches the test runner. run_log_child sets that variable,
 * spawns /proc/self/exe with both streams on pipes, and collects them with poll.
 */
#include "log_child.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>
#include <string>

#include "core/log/log.h"

extern char** environ;

namespace {

using kel::util::log_saver;
using kel::util::logger;
using kel::util::unified_out;

// Goes to stderr, so it stays apart from what the scenario logs to stdout.
void report_counts() {
    auto l = unified_out::instance()->get();
    std::fprintf(stderr, "tid=%d counts=%d,%d,%d\n", static_cast<int>(::gettid()),
                 l->get_type_count(logger::kWarning), l->get_type_count(logger::kError),
                 l->get_type_count(logger::kFatal));
}

// A logger that writes its own plain lines, to see what reaches a subclass.
class PlainLogger : public logger {
public:
    void log(LogLevelType level, const std::string& text) override {
        std::printf("plain %d <%s>\n", static_cast<int>(level), text.c_str());
    }
};

// A function-local static is built on first call, so the table exists even though ChildEntry's
// constructor uses it during static initialization.
const std::map<std::string, void (*)()>& scenarios() {
    static const std::map<std::string, void (*)()> table = {
        {"warning", [] { unified_out::warning_out("x=%d", 5); }},
        {"levels",
         [] {
             unified_out::debug_out("d%d", 0);
             unified_out::info_out("i%d", 1);
             unified_out::warning_out("w%d", 2);
             unified_out::error_out("e%d", 3);
             unified_out::fatal_out("f%d", 4);
         }},
        {"min_level",
         [] {
             unified_out::instance()->get()->set_level(logger::kError);
             unified_out::warning_out("hidden");
             unified_out::error_out("shown");
         }},
        {"closed",
         [] {
             unified_out::instance()->get()->close_console();
             unified_out::warning_out("w");
             unified_out::error_out("e");
             unified_out::fatal_out("f");
             log_saver(4).fs() << "stream";
         }},
        {"savers",
         [] {
             log_saver("handle_idle", 410, 3).fs() << "lost";
             log_saver("tcp", "connect", 7, logger::kInfo).fs() << "ok " << 42;
             // The fprintf sits on the macro's own line, so __LINE__ here is the line the macro
             // records.
             KEL_LOG_WARN << "macro " << 1.5; std::fprintf(stderr, "macro_line=%d\n", __LINE__);
             KEL_PLAIN_LOG(0) << "plain";
         }},
        {"empty",
         [] {
             const char* empty = "";
             const char* null = nullptr;
             unified_out::info_out(empty);
             unified_out::warning_out(null);
             log_saver(2);
         }},
        {"bad_level", [] { log_saver(7).fs() << "odd"; }},
        {"destroyed",
         [] {
             // instance() is called first so the singleton exists before destroy() tears it down.
             unified_out::instance();
             unified_out::destroy();
             std::printf("null=%d\n", unified_out::get_instance() == nullptr);
             unified_out::error_out("dropped");
             log_saver(3).fs() << "dropped";
         }},
        {"subclass",
         [] {
             unified_out::instance()->set(std::make_shared<PlainLogger>());
             unified_out::error_out("e%s", "1");
             log_saver(2).fs() << "w";
             log_saver(1).fs() << "i";
         }},
        {"saver_throws",
         [] {
             class Throwing : public logger {
             public:
                 void log(LogLevelType, const std::string&) override { throw std::runtime_error("boom"); }
             };
             unified_out::instance()->set(std::make_shared<Throwing>());
             try {
                 unified_out::error_out("x");
             } catch (const std::runtime_error& e) {
                 std::printf("caught %s\n", e.what());
             }
             // Flushing here gets the "caught" line into the pipe even if the next line ends the
             // process.
             std::fflush(stdout);
             log_saver(3).fs() << "x";
         }},
    };
    return table;
}

// Runs the scenario named by KEL_LOG_CHILD before main, then ends the process.
struct ChildEntry {
    ChildEntry() {
        const char* name = std::getenv("KEL_LOG_CHILD");
        if (name == nullptr) return;
        auto it = scenarios().find(name);
        // Exit status 3 lets the parent tell an unknown scenario name from a run that finished.
        if (it == scenarios().end()) _exit(3);
        it->second();
        report_counts_if_alive();
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips static destructors and does not flush stdio, hence the explicit flushes
        // above.
        _exit(0);
    }

    static void report_counts_if_alive() {
        // Skipped after the "destroyed" scenario, so the report does not reach for a torn-down
        // singleton.
        if (!unified_out::destroyed()) report_counts();
    }
};

ChildEntry child_entry;

}  // namespace

ChildOutput run_log_child(const std::string& scenario) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);

    std::string env_entry = "KEL_LOG_CHILD=" + scenario;
    std::vector<char*> env;
    // Drops any inherited KEL_LOG_CHILD entry, so the child sees only the one added below; 14 is
    // the length of "KEL_LOG_CHILD=".
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "KEL_LOG_CHILD=", 14) != 0) env.push_back(*e);
    }
    // env holds a pointer into env_entry, which must outlive the posix_spawn call.
    env.push_back(&env_entry[0]);
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data());
    // The parent closes its own write ends after spawning; while they stay open, read never sees
    // end of file on either pipe.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn");

    ChildOutput result;
    // Both pipes are polled together, so a child that fills one pipe cannot stall while the parent
    // blocks on the other.
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        // Ten seconds with no event, or a poll error, ends the reading early.
        if (::poll(fds, 2, 10000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts too, so a closed pipe is read once more, returns 0 and is retired;
            // entries set to -1 are skipped.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char chunk[4096];
            // For example, 10000 bytes on one pipe arrive as reads of 4096, 4096 and 1808, then a
            // read of 0 closes it.
            ssize_t n = ::read(fds[i].fd, chunk, sizeof(chunk));
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Pipes left open after a timeout are closed here; waitpid then blocks until the child ends
    // and stores its status.
    for (auto& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    ::waitpid(pid, &result.status, 0);
    return result;
}
