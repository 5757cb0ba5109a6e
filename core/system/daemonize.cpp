#include "core/system/daemonize.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/exception/system_error.h"
#include "core/log/log.h"

namespace kel {
namespace util {

int64_t Daemonize::m_pid = 0;

bool Daemonize::init(const char* pid_file, const char* work_dir, bool unique, bool keep_stdio) {
    pid_t pid = ::fork();
    if (pid < 0) {
        KEL_LOG_ERROR << "first fork() in daemonize::init() failed";
        return false;
    }
    if (pid > 0) {
        KEL_PLAIN_LOG(0) << "parent pid: " << static_cast<int64_t>(::getpid())
                         << " first child pid: " << static_cast<int64_t>(pid);
        ::_exit(0);
    }

    if (::setsid() < 0) {
        KEL_LOG_ERROR << "setsid() in daemonize::init() failed";
        return false;
    }

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (::sigaction(SIGHUP, &action, nullptr) < 0) {
        KEL_LOG_ERROR << "sigaction() in daemonize::init() failed ";
        return false;
    }

    pid = ::fork();
    if (pid < 0) {
        KEL_LOG_ERROR << "second fork() in daemonize::init() failed";
        return false;
    }
    if (pid > 0) {
        KEL_PLAIN_LOG(0) << "daemon(second child) pid: " << static_cast<int64_t>(pid);
        ::_exit(0);
    }

    ::umask(0);

    if (::chdir(work_dir) < 0) {
        KEL_LOG_ERROR << "change work directory failed";
        return false;
    }

    const int table_size = ::getdtablesize();
    for (int fd = 0; fd < table_size; ++fd) {
        KEL_PLAIN_LOG(0) << "close fd: " << fd;
        ::close(fd);
    }

    // The standard descriptors go to the null device in every case: left
    // closed, the next open file or socket would take number 0, 1 or 2 and
    // receive whatever the process prints. Every descriptor is closed here,
    // so the three opens take 0, 1 and 2 in turn.
    (void)keep_stdio;
    ::open("/dev/null", O_RDONLY);
    ::open("/dev/null", O_RDWR);
    ::open("/dev/null", O_RDWR);

    m_pid = static_cast<int64_t>(::getpid());

    if (unique && is_running(pid_file)) {
        KEL_LOG_ERROR << "daemon already running:" << pid_file;
        std::exit(1);
    }
    return true;
}

bool Daemonize::is_running(const char* pid_file) {
    const int fd = ::open(pid_file, O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        const std::string reason = SystemError::description(errno);
        KEL_LOG_ERROR << "can\u2018t open " << pid_file << " : " << reason;
        std::exit(1);
    }
    if (try_lock_file(fd) < 0) {
        const int error = errno;
        if (error == EACCES || error == EAGAIN) {
            ::close(fd);
            return true;
        }
        KEL_LOG_ERROR << "can't lock " << pid_file << " : " << SystemError::description(error);
        std::exit(1);
    }
    // The id replaces the whole text; a failed write still leaves the lock
    // held, and the lock is what keeps a second instance out.
    char text[32];
    const int length = std::snprintf(text, sizeof(text), "%ld", static_cast<long>(m_pid));
    const bool written = ::ftruncate(fd, 0) == 0 && ::write(fd, text, static_cast<size_t>(length)) == length;
    static_cast<void>(written);
    // The descriptor stays open: the lock lasts as long as the process.
    return false;
}

int Daemonize::try_lock_file(int fd) {
    struct flock lock;
    std::memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return ::fcntl(fd, F_SETLK, &lock);
}

int create_daemon(int nochdir, int noclose) { return ::daemon(nochdir, noclose); }

bool create_daemon_unique(const char* pid_file, const char* work_dir, bool keep_stdio) {
    return Daemonize::init(pid_file, work_dir, true, keep_stdio);
}

}  // namespace util
}  // namespace kel
