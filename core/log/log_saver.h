#pragma once

#include "core/log/logger.h"
#include "core/string/stream.h"

namespace kel {
namespace util {

// One stream-style log line, usually a temporary of a logging statement: text
// is appended to `fs()` and the line goes to the installed logger when the
// object is destroyed (dropped after the facade's exit clean-up). Used by one
// thread.
class log_saver {
public:
    // An empty line at the level, without prefix.
    explicit log_saver(logger::LogLevelType level);
    explicit log_saver(int level) : log_saver(static_cast<logger::LogLevelType>(level)) {}
    // The line starts with "[function:line] ".
    log_saver(const char* function, unsigned line, logger::LogLevelType level);
    log_saver(const char* function, unsigned line, int level)
        : log_saver(function, line, static_cast<logger::LogLevelType>(level)) {}
    // The line starts with "[first:second:line] ".
    log_saver(const char* first, const char* second, unsigned line, logger::LogLevelType level);
    log_saver(const char* first, const char* second, unsigned line, int level)
        : log_saver(first, second, line, static_cast<logger::LogLevelType>(level)) {}

    // An exception from the logger ends the process (destructors are noexcept).
    ~log_saver();

    log_saver(const log_saver&) = delete;
    log_saver& operator=(const log_saver&) = delete;

    stream& fs() { return m_stream; }

private:
    logger::LogLevelType m_level;
    stream m_stream;
};

}  // namespace util
}  // namespace kel
