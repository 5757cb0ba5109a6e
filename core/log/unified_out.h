#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/log/logger.h"

namespace kel {
namespace util {

// Process-wide holder of the installed logger and the printf-style entry
// points. Created on first use (double-checked under the creation mutex) and
// retired by an atexit hook, after which every line is dropped silently; the
// holder itself is never freed, so a thread still running at exit never
// reaches a destroyed logger. `set` and `get` swap and copy the shared
// pointer atomically; any thread.
class unified_out {
public:
    static unified_out* instance();
    // Null after the exit clean-up, else instance().
    static unified_out* get_instance();
    static std::mutex& get_mutex();
    // Exit clean-up (registered with atexit on creation).
    static void destroy();
    static bool destroyed() { return s_unified_out_destroy.load(std::memory_order_acquire); }

    // Installs another logger; a null pointer is ignored.
    void set(std::shared_ptr<logger> l);
    std::shared_ptr<logger> get() const;

    // One printf-style line at level 0, 1, 2, 3 or 4; `fatal_out` only logs.
    static void debug_out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void info_out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void warning_out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void error_out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void fatal_out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

private:
    unified_out();
    ~unified_out() = default;

    static void out(logger::LogLevelType level, const char* fmt, va_list args);

    std::shared_ptr<logger> m_logger;

    static std::atomic<unified_out*> s_instance;
    static std::atomic<bool> s_unified_out_destroy;
};

}  // namespace util
}  // namespace kel
