/*
 * Prints a fatal report to standard error, then aborts the process.
 */
#include "core/exception/fatal.h"

#include <cstdlib>
#include <iostream>

#include "core/exception/system_error.h"

namespace kel {
namespace util {

void fatal(const SourceLocation& location, const StackTrace& trace, const std::string& message,
           int error) noexcept {
    std::cerr << "Fatal error: " << message << std::endl;
    std::cerr << "System error: " << error << std::endl;
    std::cerr << "System message: " << SystemError::description(error) << std::endl;
    std::cerr << "Source location: " << location.string() << std::endl;
    std::cerr << "Stack trace: " << std::endl;
    std::cerr << trace.string() << std::endl;
    std::abort();
}

// Here the location and trace go unused; only e.what() is printed, which for an Exception already
// holds its location line.
void fatal(const SourceLocation&, const StackTrace&, const std::exception& e) noexcept {
    std::cerr << e.what() << std::endl;
    std::abort();
}

}  // namespace util
}  // namespace kel
