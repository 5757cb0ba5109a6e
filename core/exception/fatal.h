#pragma once

#include <exception>
#include <string>

#include "core/exception/source_location.h"
#include "core/exception/stack_trace.h"

namespace kel {
namespace util {

// Writes the last report to standard error and aborts:
// "Fatal error: ", "System error: ", "System message: ", "Source location: ",
// "Stack trace: " and the trace's frames.
[[noreturn]] void fatal(const SourceLocation& location, const StackTrace& trace,
                        const std::string& message, int error) noexcept;
// Writes e.what() and a line end, then aborts.
[[noreturn]] void fatal(const SourceLocation& location, const StackTrace& trace,
                        const std::exception& e) noexcept;

}  // namespace util
}  // namespace kel

// fatal() with this statement's location and stack, for example
//   KEL_FATAL("Cannot close the pipe!", SystemError::get_last());
#define KEL_FATAL(message, error) \
    ::kel::util::fatal(KEL_SOURCE_LOCATION, ::kel::util::StackTrace(0), (message), (error))
