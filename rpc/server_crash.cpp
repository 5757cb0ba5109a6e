// Crash handling of a detached server: on a fatal or terminating signal the
// server writes a dump file (error and call stack) under ../crash/ beside the
// executable's directory, optionally has gdb write the back-traces of every
// thread, and mails both files to the configured alert recipients.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/exception/exception.h"
#include "core/exception/stack_trace.h"
#include "core/exception/stack_trace_manager.h"
#include "core/log/log.h"
#include "core/string/string_util.h"
#include "core/fs/path.h"
#include "core/system/signal_handler.h"
#include "core/time/timestamp.h"
#include "net/email/email.h"
#include "net/email/smtp.h"
#include "rpc/global_conf.h"
#include "rpc/mail_conf.h"
#include "rpc/server.h"

namespace kel {
namespace rpc {

namespace {

// How long the crash handler waits for gdb before it kills it.
constexpr std::chrono::seconds kGdbLimit{30};

// Directory for crash files: the text "../crash/" appended to the module path; the trailing slash
// lets callers append a file name directly.
std::string crash_dir() { return kel::util::get_current_module_path() + "../crash/"; }

// Repeats write() until the whole text is out, since one call may write only part of it; a failed
// or zero-byte write stops the loop and gives false.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Runs once per server, because the flag makes later calls no-ops. The stack-trace manager is
// initialized first, then the handler is set, then the process-wide setup is made, and the flag is
// set only after all three.
void Server::open_stack_trace() {
    if (m_is_stack_trace_opened) {
        return;
    }
    kel::util::StackTraceManager::initialize();
    kel::util::ExceptionsHandler::setup_handler(
        [this](const kel::util::SystemException& exception, const kel::util::StackTrace& trace) {
            exception_handler(exception, trace);
        });
    kel::util::ExceptionsHandler::setup_process();
    m_is_stack_trace_opened = true;
}

// Writes the dump, optionally adds the gdb back-trace, then mails the files. Everything runs
// inside try, so an exception raised while handling a crash is only logged and never leaves the
// handler.
void Server::exception_handler(const kel::util::SystemException& exception,
                               const kel::util::StackTrace& trace) {
    try {
        // mkdir's result is not checked: when the directory already exists, the open below still
        // succeeds.
        const std::string dir = crash_dir();
        ::mkdir(dir.c_str(), 0755);
        // For server name "auth" and utc() returning 123, the dump is <dir>auth.123.dmp.
        const std::string dump = dir + m_server_name + "." +
                                 std::to_string(kel::util::Timestamp::utc()) + ".dmp";
        const int fd = ::open(dump.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        // When the file cannot be created, nothing is mailed and the failure is only logged.
        if (fd < 0) {
            KEL_LOG_ERROR << "crash dump not written: cannot create " << dump;
            return;
        }
        // Error text first, call stack after, in the same file; fsync pushes it to disk before it
        // is attached.
        write_all(fd, exception.string());
        write_all(fd, trace.string());
        ::fsync(fd);
        ::close(fd);
        // The dump is always the first attachment; the gdb file follows only when
        // used_backtrace_gdb is set.
        std::vector<std::string> attachments{dump};
        if (m_conf && m_conf->used_backtrace_gdb) {
            const std::string detail = backtrace_detail(true);
            if (!detail.empty()) {
                attachments.push_back(detail);
            }
        }
        // An empty recipient string makes send_email use the configured list; 3000 is the SMTP
        // timeout in milliseconds.
        send_email("[dump]" + m_server_name, "sorry, i broke down.", attachments, std::string(),
                   3000);
    } catch (const std::exception& e) {
        KEL_LOG_ERROR << "crash handling failed: " << e.what();
    } catch (...) {
        KEL_LOG_ERROR << "crash handling failed";
    }
}

// With run false, only the name the detail file would get is returned and nothing runs. With run
// true, gdb attaches to this process, writes into that file and is waited for at most kGdbLimit;
// the path is returned whether or not gdb succeeded.
std::string Server::backtrace_detail(bool run) {
    const std::string result = crash_dir() + m_server_name + ".detail." +
                               std::to_string(kel::util::Timestamp::utc()) + ".dmp";
    if (!run) {
        return result;
    }
    // gdb runs with an argument vector: no shell, no elevated rights, no
    // name of ours inside a command text. Everything the child needs is
    // prepared before the fork.
    const std::string pid = std::to_string(::getpid());
    // Batch mode with init files skipped: full back-traces of every thread, then the current
    // thread's, then detach so this process is released, then quit.
    std::vector<std::string> words{"gdb",  "-p",  pid, "-batch", "-nx",    "-ex",
                                   "thread apply all bt full", "-ex", "bt", "-ex",
                                   "detach", "-ex", "quit"};
    // argv points into the strings of words, which stay alive in this frame through execvp; the
    // trailing null ends the vector as execvp requires.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    // O_CLOEXEC closes this descriptor in gdb at exec, while the dup2 copies on 1 and 2 stay open,
    // so gdb's stdout and stderr both land in the file.
    const int out = ::open(result.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        KEL_LOG_ERROR << "gdb back-trace not written: cannot create " << result;
        return result;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        // Standard input comes from /dev/null, so gdb never reads from a terminal.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, 0);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out);
    if (child < 0) {
        KEL_LOG_ERROR << "gdb back-trace not written: fork failed";
        return result;
    }
    // Lets the debugger attach where only ancestors may trace.
    ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
    // The child is polled rather than waited for, so a hung gdb can be killed once the deadline
    // passes.
    const auto deadline = std::chrono::steady_clock::now() + kGdbLimit;
    for (;;) {
        // With SIGCHLD ignored the child is reaped by the system: ECHILD.
        const pid_t done = ::waitpid(child, nullptr, WNOHANG);
        // waitpid returns 0 while gdb still runs; a return of child means it has exited and been
        // reaped.
        if (done == child || (done < 0 && errno == ECHILD)) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            break;
        }
        // At 20 ms a poll, the 30 s limit allows about 1500 polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return result;
}

// Returns true only when the SMTP result code is 0; returns false without a mail section, when
// mail is disabled, when the client cannot be created, or when send gives no result.
bool Server::send_email(const std::string& subject, const std::string& content,
                        const std::vector<std::string>& attachments, const std::string& to,
                        int timeout_ms) {
    if (!m_conf || !m_conf->mail) {
        return false;
    }
    const kel::net::email::mail_conf_t& mail = *m_conf->mail;
    // A non-empty to replaces the configured to_address for this mail only.
    const std::string recipients = to.empty() ? mail.to_address : to;
    if (!mail.enabled) {
        return false;
    }
    auto client = kel::net::email::SmtpClient::create(mail.host, mail.port, true);
    if (!client) {
        kel::util::unified_out::error_out("smtp create failed! host.(%s) port.(%d)",
                                          mail.host.c_str(), mail.port);
        return false;
    }
    // With prefix_title "prod" and subject "[dump]auth", the title is "prod-[dump]auth"; an empty
    // prefix leaves the subject as is.
    const std::string title =
        mail.prefix_title.empty() ? subject : mail.prefix_title + "-" + subject;
    // Recipients are separated by '|': "a|b" gives two entries.
    const std::vector<std::string> to_list = kel::util::string_util::split(recipients, '|');
    auto message = kel::net::email::EMail::create(mail.from_address, mail.from_passwd, title,
                                                  content, to_list, {}, {});
    for (const std::string& path : attachments) {
        message->add_entity(kel::net::email::EMailEntity::create_attach(path));
    }
    std::shared_ptr<kel::net::email::SmtpResult> result = client->send(message, timeout_ms, false);
    if (!result) {
        kel::util::unified_out::error_out("smtp send mail failed! host.(%s) port.(%d)",
                                          mail.host.c_str(), mail.port);
        return false;
    }
    kel::util::unified_out::info_out("smtp send mail code.(%d) msg.(%s) from.(%s) to.(%s)",
                                     result->code, result->msg.c_str(), mail.from_address.c_str(),
                                     mail.to_address.c_str());
    // Accepted only when the whole dialogue succeeded.
    return result->code == 0;
}

}  // namespace rpc
}  // namespace kel
