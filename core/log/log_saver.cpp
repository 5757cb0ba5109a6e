/*
 * Builds one log line in a stream reserved at 128 bytes, optionally prefixed with its source
 * position, and hands it to the installed logger when the object is destroyed.
 */
#include "core/log/log_saver.h"

#include "core/log/unified_out.h"

namespace kel {
namespace util {

namespace {
constexpr size_t kLineCapacity = 128;
}

log_saver::log_saver(logger::LogLevelType level) : m_level(level), m_stream(kLineCapacity) {}

log_saver::log_saver(const char* function, unsigned line, logger::LogLevelType level)
    : m_level(level), m_stream(kLineCapacity) {
    m_stream << '[' << function << ':' << line << "] ";
}

log_saver::log_saver(const char* first, const char* second, unsigned line,
                     logger::LogLevelType level)
    : m_level(level), m_stream(kLineCapacity) {
    m_stream << '[' << first << ':' << second << ':' << line << "] ";
}

log_saver::~log_saver() {
    // Once the exit hook has run, the line is dropped; the shared pointer copy keeps the logger
    // alive if another thread installs a new one.
    if (unified_out::destroyed()) return;
    std::shared_ptr<logger> l = unified_out::instance()->get();
    if (l) l->logv(m_level, m_stream);
}

}  // namespace util
}  // namespace kel
