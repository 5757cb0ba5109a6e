/*
 * Turns the fourteen signals in kSignals into a report and a hard exit. One static
 * ExceptionsHandler, created on the first call to get_instance, owns the Impl that every public
 * function and the signal action share: the current handler and the installed flag. setup_process
 * installs one SA_SIGINFO action for every signal in kSignals. On delivery, SignalHanlder saves
 * errno, builds a SystemException with describe_signal and captures a StackTrace. It passes both
 * to the stored handler, then sends SIGKILL to its own process.
 */
#include "core/system/signal_handler.h"

#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <iostream>
#include <string>

namespace kel {
namespace util {

class ExceptionsHandler::Impl {
public:
    // The installed signal action; runs on the receiving thread.
    static void SignalHanlder(int sig, siginfo_t* info, void* context);
    // Writes the report to standard error.
    static void DefaultHandler(const SystemException& exception, const StackTrace& trace);
    // Returns the Impl of a function-local static instance, so it is built on the first call and
    // lives until static destruction.
    static Impl& get_instance();

    void setup_process();

    bool m_initialized = false;
    // Starts as DefaultHandler, so a signal that arrives before any setup_handler call is still
    // reported to standard error.
    Handler m_handler = &Impl::DefaultHandler;
};

namespace {

// The report of a caught signal, with the location of its case.
SystemException signal_exception(const std::string& message, int error,
                                 const SourceLocation& location) {
    // The location passed in is the KEL_SOURCE_LOCATION of the matching case in describe_signal,
    // so reports point at that case, not at the signal's origin.
    SystemException exception(message, error);
    exception.attach(location);
    return exception;
}

// The report of signal `sig`, carrying the error number of the moment.
SystemException describe_signal(int sig, int error) {
    // An unlisted signal number falls to the default case, which puts the number in the text, e.g.
    // "Caught unknown signal - 10".
    switch (sig) {
        case SIGABRT:
            return signal_exception("Caught abnormal program termination (SIGABRT) signal", error,
                                    KEL_SOURCE_LOCATION);
        case SIGALRM:
            return signal_exception("Caught alarm clock (SIGALRM) signal", error,
                                    KEL_SOURCE_LOCATION);
        case SIGBUS:
            return signal_exception("Caught memory access error (SIGBUS) signal", error,
                                    KEL_SOURCE_LOCATION);
        case SIGFPE:
            return signal_exception("Caught floating point exception (SIGFPE) signal", error,
                                    KEL_SOURCE_LOCATION);
        case SIGHUP:
            return signal_exception("Caught hangup instruction (SIGHUP) signal", error,
                                    KEL_SOURCE_LOCATION);
        case SIGILL:
            return signal_exception("Caught illegal instruction (SIGILL) signal", error,
                                    KEL_SOURCE_LOCATION);
        case SIGINT:
            return signal_exception("Caught terminal interrupt (SIGINT) signal", error,
                                    KEL_SOURCE_LOCATION);
        case SIGPIPE:
            return signal_exception("Caught pipe write error (SIGPIPE) signal", error,
                                    KEL_SOURCE_LOCATION);
        case SIGPROF:
            return signal_exception("Caught profiling timer expired error (SIGPROF) signal", error,
                                    KEL_SOURCE_LOCATION);
        case SIGQUIT:
            return signal_exception("Caught terminal quit (SIGQUIT) signal", error,
                                    KEL_SOURCE_LOCATION);
        case SIGSEGV:
            return signal_exception("Caught illegal storage access error (SIGSEGV) signal", error,
                                    KEL_SOURCE_LOCATION);
        case SIGSYS:
            return signal_exception("Caught bad system call (SIGSYS) signal", error,
                                    KEL_SOURCE_LOCATION);
        case SIGTERM:
            return signal_exception("Caught termination request (SIGTERM) signal", error,
                                    KEL_SOURCE_LOCATION);
        case SIGXCPU:
            return signal_exception("Caught CPU time limit exceeded (SIGXCPU) signal", error,
                                    KEL_SOURCE_LOCATION);
        case SIGXFSZ:
            return signal_exception("Caught file size limit exceeded (SIGXFSZ) signal", error,
                                    KEL_SOURCE_LOCATION);
        default:
            return signal_exception("Caught unknown signal - " + std::to_string(sig), error,
                                    KEL_SOURCE_LOCATION);
    }
}

// The handled signals, in installation order.
const int kSignals[] = {SIGABRT, SIGALRM, SIGBUS,  SIGFPE, SIGHUP,  SIGILL,  SIGINT,
                        SIGPROF, SIGQUIT, SIGSEGV, SIGSYS, SIGTERM, SIGXCPU, SIGXFSZ};

}  // namespace

ExceptionsHandler::ExceptionsHandler() : m_impl(new Impl) {}

ExceptionsHandler::~ExceptionsHandler() = default;

ExceptionsHandler::Impl& ExceptionsHandler::Impl::get_instance() {
    static ExceptionsHandler instance;
    return *instance.m_impl;
}

// The instance is created before the assertion runs; when assertions are compiled out, an empty
// handler is stored as given.
void ExceptionsHandler::setup_handler(const Handler& handler) {
    Impl& impl = Impl::get_instance();
    assert(handler && "Exceptions handler function must be valid!");
    impl.m_handler = handler;
}

void ExceptionsHandler::setup_process() {
    Impl::get_instance().setup_process();
}

void ExceptionsHandler::setup_thread() {
    Impl::get_instance();
}

void ExceptionsHandler::Impl::setup_process() {
    // A repeated call leaves the installed actions untouched.
    if (m_initialized) {
        return;
    }
    // Value-initialised, so every field not set below is zero, including the flags other than
    // SA_SIGINFO.
    struct sigaction action {};
    action.sa_sigaction = &Impl::SignalHanlder;
    // SA_SIGINFO makes the kernel call the three-argument sa_sigaction form; SA_RESETHAND is not
    // set, so the action stays installed after each delivery.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // If one sigaction fails, the signals before it keep the new action and m_initialized stays
    // false, so a later call installs them all again.
    for (int sig : kSignals) {
        if (sigaction(sig, &action, nullptr) != 0) {
            KEL_THROW(SystemException("Failed to setup signal handler - " + std::to_string(sig),
                                      SystemError::get_last()));
        }
    }
    m_initialized = true;
}

void ExceptionsHandler::Impl::SignalHanlder(int sig, siginfo_t* /*info*/, void* /*context*/) {
    // Read first, because building the exception and the trace may change errno.
    const int error = SystemError::get_last();
    // A second delivery of the same signal during the report is dropped.
    signal(sig, SIG_IGN);
    SystemException exception = describe_signal(sig, error);
    StackTrace trace(1);
    get_instance().m_handler(exception, trace);
    // SIGKILL cannot be caught, so the process ends here even when the handler returns; exit
    // handlers and destructors do not run.
    kill(getpid(), SIGKILL);
}

void ExceptionsHandler::Impl::DefaultHandler(const SystemException& exception,
                                             const StackTrace& trace) {
    // The report is the exception text, then the heading, then the trace.
    std::cerr << exception.string();
    std::cerr << "Stack trace:" << std::endl;
    std::cerr << trace;
}

}  // namespace util
}  // namespace kel
