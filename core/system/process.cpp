/*
 * Process wraps one 32-bit process id, with -1 for no process, and acts on it through kill(2) and
 * waitpid(2); copying a Process copies only the id. execute forks a child, wires optional pipes to
 * its standard descriptors, switches its environment and working directory, and runs a command
 * with execvp, building every buffer the child needs before the fork. The static functions read
 * facts about any process from /proc and getrlimit, giving 0 or false when a file cannot be read.
 */
#include "core/system/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>
#include <utility>

#include "core/exception/exception.h"
#include "core/fs/directory_iterator.h"
#include "core/fs/symlink.h"
#include "core/log/log.h"
#include "core/system/cpu.h"

extern char** environ;

namespace kel {
namespace util {

// Holds the id narrowed to int32; -1 means the handle names no process.
class Process::Impl {
public:
    explicit Impl(int32_t id) : m_id(id) {}
    int32_t m_id;
};

namespace {

std::string id_text(int32_t id) { return std::to_string(id); }

// The status of an ended, stopped or continued child; `gap` is the text
// between the id and the description (the blocking and the polling wait
// word their messages differently).
int read_status(int32_t id, int status, const char* gap) {
    // Only a normal exit returns, giving a status from 0 to 255; a signal, a stop or a continue
    // becomes a SystemException naming the id.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    const std::string head = "Process with Id " + id_text(id) + gap;
    if (WIFSIGNALED(status)) {
        KEL_THROW(SystemException(head + "was killed by signal " + std::to_string(WTERMSIG(status))));
    }
    if (WIFCONTINUED(status)) {
        KEL_THROW(SystemException(head + (gap[0] == '\0' ? "  " : "") +
                                  "was continued by signal SIGCONT!"));
    }
    if (WIFSTOPPED(status)) {
        KEL_THROW(SystemException(head + "was stopped by signal " + std::to_string(WSTOPSIG(status))));
    }
    // Reached only when the status fits none of the four cases above.
    KEL_THROW(SystemException("Failed to wait for a process with Id " + id_text(id)));
}

[[noreturn]] void throw_wait_failure(int32_t id) {
    KEL_THROW(SystemException("Failed to wait for a process with Id " + id_text(id)));
}

void kill_id(int32_t id) {
    // kill(-1, ...) would signal every process the caller may signal, so -1 is refused.
    if (id == -1) {
        KEL_THROW(SystemException("illegal kill,beacuse pid is -1"));
    }
    if (::kill(id, SIGKILL) != 0) {
        KEL_THROW(SystemException("Failed to kill a process with Id " + id_text(id)));
    }
}

// For each variable, in name order: name, "=", value, NUL; then one more
// NUL. A null map gives no bytes at all.
std::vector<char> environment_block(const std::map<std::string, std::string>* envars) {
    std::vector<char> block;
    // Example: {A: "1", B: ""} gives "A=1\0B=\0\0". An empty map gives only the final NUL, which
    // execute treats as no change.
    if (envars == nullptr) return block;
    for (const auto& pair : *envars) {
        block.insert(block.end(), pair.first.begin(), pair.first.end());
        block.push_back('=');
        block.insert(block.end(), pair.second.begin(), pair.second.end());
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}

// The child's environment: the inherited variables that the block does not
// replace, then the block's. Built before the fork, so that the child
// neither allocates nor takes the environment lock that another thread may
// have held at the moment of the fork.
std::vector<char*> merged_environment(std::vector<char>& block) {
    std::vector<char*> added;
    // Steps from one string to the next across their NULs and stops at the empty string made by
    // the final NUL. The pointers aim into block, which must outlive the result.
    for (size_t i = 0; i < block.size() && block[i] != '\0'; i += std::strlen(&block[i]) + 1) {
        added.push_back(&block[i]);
    }
    std::vector<char*> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* equal = std::strchr(*entry, '=');
        // Names are compared up to their "=". For an inherited "PATH=/bin" and an added
        // "PATH=/opt" the length is 4, strncmp matches and "=" follows, so the inherited entry is
        // dropped. An entry with no "=" uses its whole length.
        const size_t length = equal != nullptr ? static_cast<size_t>(equal - *entry) : std::strlen(*entry);
        const bool replaced = std::any_of(added.begin(), added.end(), [&](const char* variable) {
            return std::strncmp(variable, *entry, length) == 0 && variable[length] == '=';
        });
        if (!replaced) result.push_back(*entry);
    }
    // The added variables come last; the inherited entries are the parent's own strings, not
    // copies.
    result.insert(result.end(), added.begin(), added.end());
    result.push_back(nullptr);
    return result;
}

// Moves a pipe end onto a standard descriptor in the child, then drops both
// ends of that pipe.
void attach_in_child(int from, int to, const Pipe& pipe) {
    if (from != to) ::dup2(from, to);
    // An end that already has the number `to` is not closed, because closing it would undo the
    // redirection.
    if (pipe.reader() >= 0 && pipe.reader() != to) ::close(pipe.reader());
    if (pipe.writer() >= 0 && pipe.writer() != to) ::close(pipe.writer());
}

// The counters of the first line of /proc/stat summed; 0 when unreadable.
uint64_t total_cpu_ticks() {
    FILE* file = std::fopen("/proc/stat", "r");
    if (file == nullptr) return 0;
    char line[1024];
    uint64_t total = 0;
    if (std::fgets(line, sizeof(line), file) != nullptr) {
        char label[64];
        long values[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        // Reads the label and the first eight counters; fields missing from the line stay 0.
        std::sscanf(line, "%63s %ld %ld %ld %ld %ld %ld %ld %ld", label, &values[0], &values[1], &values[2],
                    &values[3], &values[4], &values[5], &values[6], &values[7]);
        for (long value : values) total += static_cast<uint64_t>(value);
    }
    std::fclose(file);
    return total;
}

// The number captured by `pattern` on the last matching line of
// /proc/<pid>/status; 0 when there is none.
int status_value(int pid, const std::regex& pattern) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/status", pid);
    std::ifstream in(path);
    std::string line;
    int value = 0;
    std::smatch match;
    while (std::getline(in, line)) {
        // regex_match must cover the whole line, and atoi skips the whitespace before the number.
        if (std::regex_match(line, match, pattern)) value = std::atoi(match[1].str().c_str());
    }
    return value;
}

// The patterns are made on first use and never destroyed: a metrics scrape
// on a worker thread may still read them while the process exits.
const std::regex& rss_pattern() {
    static const auto* pattern = new std::regex("VmRSS:(.*)kB", std::regex::ECMAScript);
    return *pattern;
}

const std::regex& threads_pattern() {
    static const auto* pattern = new std::regex("Threads:(.*)", std::regex::ECMAScript);
    return *pattern;
}

}  // namespace

Process::Process() : m_pimpl(std::make_unique<Impl>(-1)) {}

Process::Process(uint64_t id) : m_pimpl(std::make_unique<Impl>(static_cast<int32_t>(id))) {}

// Copies share only the id; no copy owns or reaps the process.
Process::Process(const Process& other) : m_pimpl(std::make_unique<Impl>(other.m_pimpl->m_id)) {}

Process::Process(Process&& other) noexcept = default;

Process::~Process() = default;

Process& Process::operator=(const Process& other) {
    if (this != &other) m_pimpl = std::make_unique<Impl>(other.m_pimpl->m_id);
    return *this;
}

Process& Process::operator=(Process&& other) noexcept = default;

uint64_t Process::pid() const noexcept {
    // An id of -1 reads as 18446744073709551615.
    return static_cast<uint64_t>(static_cast<int64_t>(m_pimpl->m_id));
}

bool Process::is_running() const {
    // Signal 0 only checks that the id exists and may be signalled; a process of another user
    // fails with EPERM and so counts as not running.
    return m_pimpl->m_id != -1 && ::kill(m_pimpl->m_id, 0) == 0;
}

void Process::kill() { kill_id(m_pimpl->m_id); }

int Process::wait() {
    const int32_t id = m_pimpl->m_id;
    // waitpid(-1) would reap any child of the process.
    if (id == -1) {
        errno = ECHILD;
        throw_wait_failure(id);
    }
    int status = 0;
    // An interrupted wait is retried, and any other failure throws.
    while (::waitpid(id, &status, 0) < 0) {
        if (errno != EINTR) throw_wait_failure(id);
    }
    return read_status(id, status, "");
}

int Process::wait_for(const Timespan& timeout) {
    const int32_t id = m_pimpl->m_id;
    if (id == -1) {
        errno = ECHILD;
        throw_wait_failure(id);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls start close together, for children that end at once, and back
    // off to a few milliseconds apart.
    auto pause = std::chrono::microseconds(100);
    constexpr auto kLongestPause = std::chrono::microseconds(5000);
    for (;;) {
        int status = 0;
        const pid_t result = ::waitpid(id, &status, WNOHANG);
        if (result > 0) return read_status(id, status, " ");
        if (result < 0) {
            if (errno == EINTR) continue;
            throw_wait_failure(id);
        }
        const auto now = std::chrono::steady_clock::now();
        // A child still running at the deadline gives -1, a value no exit status takes, since
        // those run from 0 to 255.
        if (now >= deadline) return -1;
        // The last sleep is cut to the time left, so the loop never overshoots the deadline by a
        // whole pause.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        // The pause doubles through 100, 200, 400, 800, 1600 and 3200 microseconds, then stays at
        // 5000.
        pause = std::min(pause * 2, kLongestPause);
    }
}

void Process::swap(Process& other) noexcept { std::swap(m_pimpl, other.m_pimpl); }

uint64_t Process::current_process_id() noexcept { return static_cast<uint64_t>(::getpid()); }

uint64_t Process::parent_process_id() noexcept { return static_cast<uint64_t>(::getppid()); }

Process Process::current_process() { return Process(current_process_id()); }

Process Process::parent_process() { return Process(parent_process_id()); }

// Uses the same signal-0 test as is_running, but without the -1 guard.
bool Process::exist(uint64_t pid) { return ::kill(static_cast<pid_t>(static_cast<int32_t>(pid)), 0) == 0; }

void Process::kill(uint64_t pid) { kill_id(static_cast<int32_t>(pid)); }

void Process::exit(int status) { std::exit(status); }

Process Process::execute(const std::string& command, const std::string& name, bool flag,
                         const std::vector<std::string>* arguments,
                         const std::map<std::string, std::string>* envars, const std::string* directory,
                         Pipe* input, Pipe* output, Pipe* error) {
    static_cast<void>(flag);

    std::vector<char*> argv;
    // argv[0] is name, or the command when name is empty; execvp looks the command up in PATH when
    // it holds no slash, and it does not change the strings behind the casts.
    argv.push_back(const_cast<char*>(name.empty() ? command.c_str() : name.c_str()));
    if (arguments != nullptr) {
        for (const std::string& argument : *arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    std::vector<char> block = environment_block(envars);
    std::vector<char*> envp;
    // Only a map with at least one variable replaces the child's environment; a null or empty map
    // leaves the inherited one unchanged.
    if (!block.empty() && block[0] != '\0') envp = merged_environment(block);
    // Read before the fork for the child's fallback close loop.
    const long open_max = ::sysconf(_SC_OPEN_MAX);

    const pid_t pid = ::fork();
    if (pid < 0) {
        KEL_THROW(SystemException("Failed to fork the current process!"));
    }

    if (pid == 0) {
        // Only async-signal-safe calls from here on: the parent may have more
        // threads, whose locks the child inherits in whatever state they were.
        if (::setpgrp() < 0) ::_exit(errno);
        // Switched in the child only; envp's pointers stay valid there because the child has a
        // copy of the parent's memory.
        if (!envp.empty()) environ = envp.data();
        // A failed chdir exits with 666, and the parent sees only the low eight bits of that
        // status, 154.
        if (directory != nullptr && ::chdir(directory->c_str()) != 0) ::_exit(666);
        if (input != nullptr) attach_in_child(input->reader(), STDIN_FILENO, *input);
        if (output != nullptr) attach_in_child(output->writer(), STDOUT_FILENO, *output);
        if (error != nullptr) attach_in_child(error->writer(), STDERR_FILENO, *error);
        // Every descriptor from 3 up is closed, so the child inherits no other files, sockets or
        // pipe ends. Where close_range fails, each number below the open-file limit is closed one
        // by one.
        if (::close_range(3, ~0U, 0) != 0) {
            for (long fd = 3; fd < open_max; ++fd) ::close(static_cast<int>(fd));
        }
        // execvp returns only on failure, with -1, and _exit turns that into status 255.
        const int result = ::execvp(command.c_str(), argv.data());
        ::_exit(result);
    }

    Process child(static_cast<uint64_t>(pid));
    // The parent gives up the ends the child uses and keeps input's write end and the other pipes'
    // read ends. Closing output's write end here lets a read see end of file once the child closes
    // its copy.
    if (input != nullptr) input->close_read();
    if (output != nullptr) output->close_write();
    if (error != nullptr) error->close_write();
    return child;
}

// Walks /proc, takes each entry whose name parses to a nonzero number as a process id, and
// compares the file name of its exe link with name exactly. pids is appended to and never cleared,
// so the result is also true when it held ids before the call.
bool Process::get_pid_list(std::vector<uint64_t>& pids, const std::string& name) {
    try {
        DirectoryIterator end;
        for (DirectoryIterator it(Path("/proc"), false); it != end; ++it) {
            const std::string entry = it->filename().string();
            const int id = std::atoi(entry.c_str());
            // Names such as "self" give 0 from atoi and are skipped.
            if (id == 0) continue;
            char link[128];
            std::snprintf(link, sizeof(link), "/proc/%s/exe", entry.c_str());
            try {
                if (Symlink(link).target().filename().string() == name) {
                    pids.push_back(static_cast<uint64_t>(id));
                }
            } catch (const SystemException& e) {
                // A link the caller may not read is logged; any other failure on one entry skips
                // that entry silently.
                if (e.system_error() == EACCES) {
                    KEL_PLAIN_LOG(2) << "get pid failed. " << e.message();
                }
            }
        }
    } catch (const SystemException& e) {
        KEL_PLAIN_LOG(2) << "get pid failed. " << e.message();
    } catch (const std::exception& e) {
        KEL_PLAIN_LOG(2) << "get pid failed. " << e.what();
    }
    return !pids.empty();
}

int64_t get_cpu_proc_occupy(int pid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return 0;
    char line[1024];
    int64_t total = 0;
    if (std::fgets(line, sizeof(line), file) != nullptr) {
        // The name in parentheses may hold spaces and ')' itself: the fields
        // are counted from the last ')'. utime follows the twelfth space
        // after it (state, ppid, ... cmajflt come first).
        const char* p = std::strrchr(line, ')');
        int spaces = 0;
        while (p != nullptr && *p != '\0' && spaces < 12) {
            if (*p++ == ' ') ++spaces;
        }
        long utime = 0;
        long stime = 0;
        long cutime = 0;
        long cstime = 0;
        // All four fields must parse; otherwise the result stays 0.
        if (spaces == 12 && std::sscanf(p, "%ld %ld %ld %ld", &utime, &stime, &cutime, &cstime) == 4) {
            total = static_cast<int64_t>(utime) + stime + cutime + cstime;
        }
    }
    std::fclose(file);
    return total;
}

bool Process::get_cpu_usage_ratio(int pid, double& ratio) {
    // Samples the machine's and the process's tick counts half a second apart. The process's
    // share, multiplied by the logical core count, is the usage, so one fully busy core reads
    // about 1.0. Example: 400 machine ticks and 100 process ticks on 4 cores give 100 / 400 × 4 =
    // 1.0.
    const uint64_t total_before = total_cpu_ticks();
    const int64_t process_before = get_cpu_proc_occupy(pid);
    ::usleep(500000);
    const uint64_t total_after = total_cpu_ticks();
    const int64_t process_after = get_cpu_proc_occupy(pid);
    if (total_after != total_before) {
        ratio = static_cast<double>(static_cast<uint64_t>(process_after - process_before)) /
                static_cast<double>(total_after - total_before);
    }
    ratio *= CPU::logical_cores();
    return true;
}

bool Process::get_cpu_usage_ratio(double& ratio) {
    return get_cpu_usage_ratio(static_cast<int>(::getpid()), ratio);
}

double Process::get_cpu_usage_ratio() {
    double ratio = 0;
    get_cpu_usage_ratio(ratio);
    return ratio;
}

// VmRSS is in kB, so dividing by 1024 gives MiB: "VmRSS:   20480 kB" captures the text before
// "kB", atoi reads 20480, and the result is 20.0.
double Process::get_memory_usage(int pid) { return status_value(pid, rss_pattern()) / 1024.0; }

double Process::get_memory_usage() { return get_memory_usage(static_cast<int>(::getpid())); }

int Process::get_handle_count(int pid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/fd/", pid);
    DIR* dir = ::opendir(path);
    // Counts each entry readdir yields in /proc/<pid>/fd; a directory that cannot be opened gives
    // 0.
    if (dir == nullptr) return 0;
    int count = 0;
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
    return count;
}

int Process::get_handle_count() { return get_handle_count(static_cast<int>(::getpid())); }

bool Process::get_max_handle_count(uint64_t& soft, uint64_t& hard) {
    struct rlimit limit;
    const int result = ::getrlimit(RLIMIT_NOFILE, &limit);
    if (result != 0) {
        KEL_PLAIN_LOG(2) << "failed to get_max_handle_count because of " << result;
        return false;
    }
    // rlim_cur and rlim_max are the soft and hard limits on open descriptors.
    soft = static_cast<uint64_t>(limit.rlim_cur);
    hard = static_cast<uint64_t>(limit.rlim_max);
    return true;
}

// Reads the "Threads:" line of the status file the same way as the memory figure.
int Process::get_thread_count(int pid) { return status_value(pid, threads_pattern()); }

int Process::get_thread_count() { return get_thread_count(static_cast<int>(::getpid())); }

}  // namespace util
}  // namespace kel
