#pragma once

#include <cstdint>

namespace kel {
namespace util {

// Daemonize: detaches the process as a daemon (two forks, a new session, the
// null device for the standard streams) with an optional single-instance lock
// on a pid file. Static only. Meant for the start of a process, before any
// other thread exists: it forks and closes every descriptor.
class Daemonize {
public:
    Daemonize() = delete;

    // Only the final daemon process returns: true when detached, false after
    // logging a failed step; the intermediate parents end inside with status
    // 0. With `unique` set and another process holding the pid-file lock it
    // logs "daemon already running:" and the pid file and ends with status 1.
    // Descriptors 0, 1 and 2 always end up on the null device, `keep_stdio`
    // or not, so that no later descriptor (a socket, a log file) takes one of
    // the standard numbers.
    static bool init(const char* pid_file, const char* work_dir, bool unique, bool keep_stdio);

    // False when this process now holds the lock on the pid file (its id is
    // written there and the descriptor stays open for the process's life);
    // true when another process holds it. Any other failure ends the process
    // with status 1.
    static bool is_running(const char* pid_file);

    // A whole-file write lock without waiting: fcntl's result, 0 or -1.
    static int try_lock_file(int fd);

    // The daemon's own id once init has detached.
    static int64_t m_pid;
};

// The system's daemon(nochdir, noclose).
int create_daemon(int nochdir, int noclose);
// Daemonize::init(pid_file, work_dir, true, keep_stdio).
bool create_daemon_unique(const char* pid_file, const char* work_dir, bool keep_stdio);

}  // namespace util
}  // namespace kel
