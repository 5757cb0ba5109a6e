#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/system/pipe.h"
#include "core/system/timespan.h"

namespace kel {
namespace util {

// Process: a handle on an operating-system process by id, plus static
// operations on the current process and on processes by id: starting a
// program, killing, probing and waiting, finding processes by executable
// name, and the current process's CPU, memory, handle and thread figures
// (read from /proc and getrlimit). A handle neither kills nor waits when it
// is destroyed. No locks; any thread may call. Failures throw
// SystemException; the statistics never throw and give 0 (or false).
class Process {
public:
    // No process (id -1).
    Process();
    // Keeps the low 32 bits of the id.
    explicit Process(uint64_t id);
    Process(const Process& other);
    Process(Process&& other) noexcept;
    ~Process();

    Process& operator=(const Process& other);
    Process& operator=(Process&& other) noexcept;

    // The id sign-extended (-1 reads as the largest value).
    uint64_t pid() const noexcept;
    bool is_running() const;

    // SIGKILL; throws "illegal kill,beacuse pid is -1" for no process.
    void kill();
    // Blocks until the process ends; its exit status (low eight bits). A
    // process ended or stopped by a signal, or continued, throws.
    int wait();
    // As wait(), polling with short sleeps; returns -1 when `timeout` passes
    // before the process ends (the process can then be waited for again).
    int wait_for(const Timespan& timeout);

    void swap(Process& other) noexcept;

    static uint64_t current_process_id() noexcept;
    static uint64_t parent_process_id() noexcept;
    static Process current_process();
    static Process parent_process();

    static bool exist(uint64_t pid);
    static void kill(uint64_t pid);
    // std::exit: exit handlers run.
    [[noreturn]] static void exit(int status);

    // Starts `command` (looked up through PATH when it has no slash) with
    // argv[0] = `name`, or `command` when `name` is empty, then `arguments`.
    // `envars` are added to (or replace those of) the inherited environment;
    // `directory` is the child's working directory. A given pipe connects
    // the child's standard input, output or error; the parent keeps the
    // input's write end and the read ends of output and error. `flag` is
    // not used. Every pointer may be null. A child that cannot change to
    // `directory` ends with status 154; one whose program cannot be started
    // ends with 255.
    static Process execute(const std::string& command, const std::string& name, bool flag,
                           const std::vector<std::string>* arguments,
                           const std::map<std::string, std::string>* envars,
                           const std::string* directory, Pipe* input, Pipe* output, Pipe* error);

    // Appends the ids of processes whose executable's file name is `name`;
    // true when `pids` is not empty afterwards.
    static bool get_pid_list(std::vector<uint64_t>& pids, const std::string& name);

    // The share of one processor used over half a second (blocks 500 ms),
    // scaled by the number of logical processors: 1.0 is one busy processor.
    static bool get_cpu_usage_ratio(int pid, double& ratio);
    static bool get_cpu_usage_ratio(double& ratio);
    static double get_cpu_usage_ratio();

    // Resident memory in MiB.
    static double get_memory_usage(int pid);
    static double get_memory_usage();

    // Entries of /proc/<pid>/fd, "." and ".." included.
    static int get_handle_count(int pid);
    static int get_handle_count();

    // The open-file limits; false after a warning when they cannot be read.
    static bool get_max_handle_count(uint64_t& soft, uint64_t& hard);

    static int get_thread_count(int pid);
    static int get_thread_count();

private:
    class Impl;
    std::unique_ptr<Impl> m_pimpl;
};

inline void swap(Process& a, Process& b) noexcept { a.swap(b); }

// The CPU time a process has used (user and system, its own and its waited
// children's) in clock ticks; 0 when its stat file cannot be read.
int64_t get_cpu_proc_occupy(int pid);

}  // namespace util
}  // namespace kel
