#pragma once

#include <functional>
#include <memory>

#include "core/exception/exception.h"
#include "core/exception/stack_trace.h"

namespace kel {
namespace util {

// Turns fatal and terminating signals into a report and a hard exit. After
// `setup_process`, each of SIGABRT, SIGALRM, SIGBUS, SIGFPE, SIGHUP, SIGILL,
// SIGINT, SIGPROF, SIGQUIT, SIGSEGV, SIGSYS, SIGTERM, SIGXCPU and SIGXFSZ
// makes the receiving thread build a SystemException naming the signal and a
// StackTrace, call the process-wide handler with both, and kill the process
// with SIGKILL. One instance per process, created on first use. The three
// set-up functions are for start-up, before other threads exist.
class ExceptionsHandler {
public:
    // Called on the thread that received the signal; must not throw.
    using Handler = std::function<void(const SystemException&, const StackTrace&)>;

    // Replaces the handler; an empty function fails an assertion.
    static void setup_handler(const Handler& handler);
    // Installs the signal handlers once per process; throws SystemException
    // "Failed to setup signal handler - <signal>" when one is refused.
    static void setup_process();
    // Creates the instance when needed; dispositions are per process.
    static void setup_thread();

    class Impl;

    ExceptionsHandler();
    ~ExceptionsHandler();

    ExceptionsHandler(const ExceptionsHandler&) = delete;
    ExceptionsHandler& operator=(const ExceptionsHandler&) = delete;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace util
}  // namespace kel
