/*
 * Checks the process-wide signal handling of ExceptionsHandler, always inside gtest death-test
 * children so that changed dispositions and the final kill never reach the test runner.
 * setup_process installs one SA_SIGINFO action for each signal in kSignals. When a signal arrives,
 * the handler chosen with setup_handler, or the default report, receives a SystemException and a
 * StackTrace; the exception carries the signal's message, the errno at delivery and a source
 * location, and the process then dies by SIGKILL. The tests match the child's standard error
 * against regular expressions built from kSignals.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/system/signal_handler.h"

using kel::util::ExceptionsHandler;
using kel::util::StackTrace;
using kel::util::SystemException;

namespace {

// Every handled signal and the message of its report.
struct SignalCase {
    int sig;
    const char* message;
};

// Fourteen signals, indexed by position in SetupProcessInstallsEverySignalOnce, where entry 11 is
// SIGTERM. Each message is matched exactly, so it must follow any change to the reporter's
// wording.
const SignalCase kSignals[] = {
    {SIGABRT, "Caught abnormal program termination (SIGABRT) signal"},
    {SIGALRM, "Caught alarm clock (SIGALRM) signal"},
    {SIGBUS, "Caught memory access error (SIGBUS) signal"},
    {SIGFPE, "Caught floating point exception (SIGFPE) signal"},
    {SIGHUP, "Caught hangup instruction (SIGHUP) signal"},
    {SIGILL, "Caught illegal instruction (SIGILL) signal"},
    {SIGINT, "Caught terminal interrupt (SIGINT) signal"},
    {SIGPROF, "Caught profiling timer expired error (SIGPROF) signal"},
    {SIGQUIT, "Caught terminal quit (SIGQUIT) signal"},
    {SIGSEGV, "Caught illegal storage access error (SIGSEGV) signal"},
    {SIGSYS, "Caught bad system call (SIGSYS) signal"},
    {SIGTERM, "Caught termination request (SIGTERM) signal"},
    {SIGXCPU, "Caught CPU time limit exceeded (SIGXCPU) signal"},
    {SIGXFSZ, "Caught file size limit exceeded (SIGXFSZ) signal"},
};

// Each death-test child has its own copy starting at zero, so a printed count of 1 proves the
// handler ran only once for the raised signal.
int g_handler_calls = 0;

// Writes what the handler received to standard error, one line.
void reporting_handler(const SystemException& e, const StackTrace& trace) {
    ++g_handler_calls;
    // Prints 'some' or 'none' instead of the frames themselves, so the expected pattern does not
    // depend on addresses.
    std::fprintf(stderr, "handler[%d] message=<%s> error=%d location=<%s> frames=%s\n",
                 g_handler_calls, e.message().c_str(), e.system_error(),
                 e.location().string().c_str(), trace.frames().empty() ? "none" : "some");
    // Flushed here because SIGKILL follows the handler and runs no exit-time flushing.
    std::fflush(stderr);
}

// The text as a regular expression that matches it literally.
std::string escaped(const std::string& text) {
    std::string out;
    // Only '(' and ')' get a backslash, since they are the only regex metacharacters in the
    // kSignals messages; for example, '(SIGTERM)' becomes '\(SIGTERM\)'.
    for (char ch : text) {
        if (ch == '(' || ch == ')')
            out += '\\';
        out += ch;
    }
    return out;
}

// The installed action of a signal, as an address (null for the default).
void* action_of(int sig, int* flags = nullptr) {
    struct sigaction current {};
    // A null new action only queries the current disposition and leaves it unchanged.
    sigaction(sig, nullptr, &current);
    if (flags != nullptr)
        *flags = current.sa_flags;
    // With SA_SIGINFO the handler is in sa_sigaction, otherwise in sa_handler; reading the field
    // that matches the flags gives addresses that compare equal for the same installed function.
    return (current.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(current.sa_sigaction)
                                                : reinterpret_cast<void*>(current.sa_handler);
}

#if defined(KEL_TSAN)
// ThreadSanitizer delivers signals late, with its own errno.
const char* const kErrorNumber = "[0-9]+";
#else
// Matches the errno the child sets just before raise, showing that the report carries the errno
// current at delivery.
const char* const kErrorNumber = "5";
#endif

class SignalHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Children are re-executed copies of this binary.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(KEL_TSAN)
        // The report is built in the handler on purpose, with calls that are
        // not async-signal-safe: the process is killed right after it.
        setenv("TSAN_OPTIONS", "report_signal_unsafe=0", 1);
#endif
    }
};

}  // namespace

TEST_F(SignalHandlerTest, DefaultHandlerReportsAndKillsTheProcess) {
    // The default report lists the message, the system error and message, the raising line in
    // signal_handler.cpp, then a stack trace whose first frame is a 16-hex-digit address with
    // unresolved names. If raise returned, exit(0) would give the wrong exit kind and fail the
    // test.
    EXPECT_EXIT(
        {
            ExceptionsHandler::setup_process();
            raise(SIGTERM);
            std::exit(0);  // not reached
        },
        ::testing::KilledBySignal(SIGKILL),
        "System exception: Caught termination request \\(SIGTERM\\) signal\n"
        "System error: [0-9]+\nSystem message: [^\n]*\n"
        "Source location: [^\n]*signal_handler\\.cpp:[0-9]+\n"
        "Stack trace:\n0x[0-9A-F]{16}: <unknown>!\\?\\? ");
}

TEST_F(SignalHandlerTest, EachSignalReachesTheHandlerOnceWithItsMessage) {
    for (const SignalCase& c : kSignals) {
        // Each signal gets a fresh child, so the count restarts at one. The ^ and $ anchors
        // require all of standard error to be that single line, which also shows that a custom
        // handler replaces the default report; streaming c.message names the failing signal.
        EXPECT_EXIT(
            {
                ExceptionsHandler::setup_handler(&reporting_handler);
                ExceptionsHandler::setup_process();
                errno = 5;
                raise(c.sig);
                std::exit(0);
            },
            ::testing::KilledBySignal(SIGKILL),
            "^handler\\[1\\] message=<" + escaped(c.message) + "> error=" + kErrorNumber +
                " location=<[^>]*signal_handler\\.cpp:[0-9]+> frames=some\n$")
            << c.message;
    }
}

TEST_F(SignalHandlerTest, SetupProcessInstallsEverySignalOnce) {
    // Each failed check exits with its own code from 1 to 6, so a nonzero status tells which rule
    // broke. The child also checks that SIGPIPE and SIGUSR1, which are not in the list, do not get
    // the action, and that a second setup_process does not reinstall a disposition reset in
    // between.
    EXPECT_EXIT(
        {
            void* before[sizeof(kSignals) / sizeof(kSignals[0])];
            for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
                // Records the dispositions the child started with.
                before[i] = action_of(kSignals[i].sig);
            }
            ExceptionsHandler::setup_thread();  // installs nothing
            for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
                if (action_of(kSignals[i].sig) != before[i])
                    std::exit(1);
            }
            ExceptionsHandler::setup_process();
            void* const handler = action_of(SIGTERM);
            if (handler == before[11])
                std::exit(2);
            for (const SignalCase& c : kSignals) {
                int flags = 0;
                // Every listed signal must share the one action installed for SIGTERM and must
                // carry SA_SIGINFO.
                if (action_of(c.sig, &flags) != handler || !(flags & SA_SIGINFO))
                    std::exit(3);
                // The action must not use an alternate stack, restart interrupted calls or reset
                // itself to the default after one delivery.
                if (flags & (SA_ONSTACK | SA_RESTART | SA_RESETHAND))
                    std::exit(4);
            }
            if (action_of(SIGPIPE) == handler || action_of(SIGUSR1) == handler)
                std::exit(5);
            // A second call returns at once: a disposition changed since stays.
            signal(SIGTERM, SIG_DFL);
            ExceptionsHandler::setup_process();
            if (action_of(SIGTERM) == handler)
                std::exit(6);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalHandlerTest, EmptyHandlerIsRefused) {
    // A default-constructed Handler holds no callable, and setup_handler ends the process with
    // this message instead of storing it.
    EXPECT_DEATH(ExceptionsHandler::setup_handler(ExceptionsHandler::Handler()),
                 "Exceptions handler function must be valid!");
}
