// Helper program of the system wrapper tests: runs the cases that fork,
// detach or end the process, which must not happen inside the test binary.
//
//   system_helper reap PROGRAM ARGS...
//       becomes a child subreaper, runs PROGRAM and waits for it and every
//       descendant orphaned below it; prints "pid status" per reaped process
//       (status: exit code, or 128 + signal).
//   system_helper daemon PID_FILE WORK_DIR LOG_FILE UNIQUE KEEP_STDIO REPORT
//       Daemonize::init with the given switches, logging into LOG_FILE; the
//       daemon writes REPORT ("pid", "sid", "cwd", "umask", "fd0".."fd2"
//       lines) and exits 0; a false result exits 2.
//   system_helper is_running PID_FILE LOG_FILE
//       prints Daemonize::is_running's result ("0" or "1").
//   system_helper handles
//       closes every descriptor above 2, prints Process::get_handle_count().
//   system_helper envar NAME
//       prints Environment::envars()[NAME] and the number of variables.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/log/log.h"
#include "core/system/environment.h"
#include "core/system/process.h"

namespace {

// Appends each line to a file opened anew for every line, so that it
// survives the daemon closing every descriptor.
class file_logger : public kel::util::logger {
public:
    explicit file_logger(std::string path) : m_path(std::move(path)) {}
    void log(LogLevelType level, const std::string& text) override {
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        const std::string line = std::string("[") + level_letter(level) + "] " + text + "\n";
        const ssize_t written = ::write(fd, line.data(), line.size());
        static_cast<void>(written);
        ::close(fd);
    }

private:
    std::string m_path;
};

void use_log_file(const char* path) {
    kel::util::unified_out::instance()->set(std::make_shared<file_logger>(path));
}

std::string fd_target(int fd) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof(target) - 1);
    return n < 0 ? std::string("closed") : std::string(target, static_cast<size_t>(n));
}

int reap(int argc, char** argv) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("prctl");
        return 3;
    }
    const pid_t child = ::fork();
    if (child < 0) return 3;
    if (child == 0) {
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    static_cast<void>(argc);
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::printf("%d %d\n", static_cast<int>(pid), code);
        std::fflush(stdout);
    }
    return 0;
}

int daemon_case(char** argv) {
    const char* pid_file = argv[0];
    const char* work_dir = argv[1];
    use_log_file(argv[2]);
    const bool unique = std::atoi(argv[3]) != 0;
    const bool keep_stdio = std::atoi(argv[4]) != 0;
    const std::string report_path = argv[5];
    if (!kel::util::Daemonize::init(pid_file, work_dir, unique, keep_stdio)) return 2;

    const mode_t mask = ::umask(022);
    char cwd[4096];
    const char* here = ::getcwd(cwd, sizeof(cwd));
    std::string report;
    report += "pid " + std::to_string(::getpid()) + "\n";
    report += "sid " + std::to_string(::getsid(0)) + "\n";
    report += "cwd " + std::string(here != nullptr ? here : "") + "\n";
    report += "umask " + std::to_string(mask) + "\n";
    report += "stored " + std::to_string(kel::util::Daemonize::m_pid) + "\n";
    for (int fd = 0; fd < 3; ++fd) report += "fd" + std::to_string(fd) + " " + fd_target(fd) + "\n";
    // Written under another name and renamed, so the test never reads half.
    const std::string partial = report_path + ".part";
    FILE* out = std::fopen(partial.c_str(), "w");
    if (out == nullptr) return 4;
    std::fputs(report.c_str(), out);
    std::fclose(out);
    std::rename(partial.c_str(), report_path.c_str());
    return 0;
}

int is_running_case(char** argv) {
    use_log_file(argv[1]);
    kel::util::Daemonize::m_pid = ::getpid();
    std::printf("%d\n", kel::util::Daemonize::is_running(argv[0]) ? 1 : 0);
    return 0;
}

int handles_case() {
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    std::printf("%d\n", kel::util::Process::get_handle_count());
    return 0;
}

int envar_case(char** argv) {
    const auto vars = kel::util::Environment::envars();
    const auto it = vars.find(argv[0]);
    std::printf("%s\n%zu\n", it != vars.end() ? it->second.c_str() : "<none>", vars.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    if (mode == "reap" && argc >= 3) return reap(argc - 2, argv + 2);
    if (mode == "daemon" && argc == 8) return daemon_case(argv + 2);
    if (mode == "is_running" && argc == 4) return is_running_case(argv + 2);
    if (mode == "handles") return handles_case();
    if (mode == "envar" && argc == 3) return envar_case(argv + 2);
    return 64;
}
