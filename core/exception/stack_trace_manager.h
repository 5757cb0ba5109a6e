#pragma once

#include <memory>

#include "core/exception/singleton.h"

namespace kel {
namespace util {

// Process-wide switch of stack-trace support: the server turns it on when it
// enables stack traces and off when it is destroyed. Capture does not depend
// on it. Called from the server's thread.
class StackTraceManager : public CSingleton<StackTraceManager, 0> {
    friend class CSingleton<StackTraceManager, 0>;

public:
    ~StackTraceManager();

    // Sets the flag, creating the manager if needed.
    static void initialize();
    // Clears the flag when the manager exists; creates nothing.
    static void cleanup();
    static bool initialized();

private:
    StackTraceManager();

    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace util
}  // namespace kel
