#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

namespace kel {
namespace util {

class stream;

// The logger interface and, at the same time, the default console logger:
// filters by a minimum level, prints coloured lines to standard output and
// counts warning, error and fatal lines. Owned by unified_out through a
// shared pointer; called from any thread without a lock.
//
// A subclass overrides `log` to write its lines elsewhere and may override
// `set_level` (calling this one so that `get_level` stays right). Counting
// happens before the virtual call, so a subclass does not count.
class logger {
public:
    enum LogLevelType : int32_t {
        kDebug = 0,
        kInfo = 1,
        kWarning = 2,
        kError = 3,
        kFatal = 4,
    };

    logger() = default;
    virtual ~logger() = default;
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    virtual void set_level(LogLevelType level) { m_level = level; }
    LogLevelType get_level() const { return m_level; }
    // Turns console output off for good.
    void close_console() { m_console = false; }
    bool console_enabled() const { return m_console; }

    // The console line "[time] [thread] [letter] text" in the level's colour;
    // nothing below the minimum level or with the console closed.
    virtual void log(LogLevelType level, const std::string& text);

    // printf-style line: nothing for a null or empty format; counts, then log.
    void logv(LogLevelType level, const char* fmt, va_list args);
    // Stream line: counts, then log (an empty stream still makes a line).
    void logv(LogLevelType level, const stream& s);

    static std::string formatv(const char* fmt, va_list args);

    // Increments the counter of level 2, 3 or 4; other levels do nothing.
    void log_count(LogLevelType level);
    // The counter of level 2, 3 or 4; 0 for any other level.
    int32_t get_type_count(LogLevelType level) const;

    // Local time "%Y-%m-%d %H:%M:%S.mmm" as printed on the console line.
    static std::string get_current_time();
    // The letter of a level ("D" ... "F"), empty outside 0 to 4.
    static const char* level_letter(LogLevelType level);

private:
    LogLevelType m_level = kDebug;
    bool m_console = true;
    std::atomic<int32_t> m_warning_count{0};
    std::atomic<int32_t> m_error_count{0};
    std::atomic<int32_t> m_fatal_count{0};
};

}  // namespace util
}  // namespace kel
