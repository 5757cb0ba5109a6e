/*
 * Implements the default console logger. Each line is counted by level, then filtered by the
 * minimum level and printed with timestamp, thread id and level letter, coloured through Console.
 * The counters are atomics, so counting needs no lock.
 */
#include "core/log/logger.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "core/log/console.h"
#include "core/string/stream.h"

namespace kel {
namespace util {

namespace {

// The operating system's numeric id of the calling thread, fetched once per
// thread.
uint64_t current_thread_id() {
    // The system call runs once per thread; later calls return the cached value.
    thread_local uint64_t tid = static_cast<uint64_t>(::gettid());
    return tid;
}

Color level_color(logger::LogLevelType level) {
    switch (level) {
        case logger::kDebug: return Color::BrightGreen;
        case logger::kInfo: return Color::White;
        case logger::kWarning: return Color::BrightYellow;
        case logger::kError: return Color::BrightRed;
        // Fatal and any value outside 0 to 4 land here.
        default: return Color::BrightMagenta;
    }
}

bool valid_level(logger::LogLevelType level) {
    return level >= logger::kDebug && level <= logger::kFatal;
}

}  // namespace

const char* logger::level_letter(LogLevelType level) {
    static const char* const kLetters[5] = {"D", "I", "W", "E", "F"};
    return valid_level(level) ? kLetters[level] : "";
}

std::string logger::get_current_time() {
    time_t now = ::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    char seconds[64];
    ::strftime(seconds, sizeof(seconds), "%Y-%m-%d %H:%M:%S", &local);

    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    char text[96];
    // Milliseconds come from the microsecond field: 45600 becomes 45, printed as ".045".
    std::snprintf(text, sizeof(text), "%s.%03d", seconds, static_cast<int>(tv.tv_usec / 1000));
    return text;
}

void logger::log(LogLevelType level, const std::string& text) {
    if (level < m_level || !m_console) return;
    bool known = valid_level(level);
    if (known) Console::set_color(level_color(level), Color::Black);
    char tid[24];
    // 24 bytes hold the 20 digits of the largest 64-bit id plus the terminator, placed at the
    // length u64toa returns.
    tid[u64toa(current_thread_id(), tid)] = '\0';
    std::fprintf(stdout, "[%s] [%s] [%s] %s\n", get_current_time().c_str(), tid,
                 level_letter(level), text.c_str());
    Console::restore();
}

std::string logger::formatv(const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures, on a copy, because vsnprintf consumes the list. A negative
    // result or zero yields an empty string.
    int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (length < 1) return std::string();
    std::string text(static_cast<size_t>(length), '\0');
    va_copy(copy, args);
    // A size plus one lets the terminator go into the slot std::string keeps past its end: for "id
    // %d" with 7, the length is 4 and the limit 5.
    std::vsnprintf(&text[0], text.size() + 1, fmt, copy);
    va_end(copy);
    return text;
}

void logger::logv(LogLevelType level, const char* fmt, va_list args) {
    if (fmt == nullptr || *fmt == '\0') return;
    std::string text = formatv(fmt, args);
    log_count(level);
    log(level, text);
}

void logger::logv(LogLevelType level, const stream& s) {
    // Counting comes before log's level filter, so lines below the minimum level are still
    // counted.
    log_count(level);
    log(level, s.to_string());
}

void logger::log_count(LogLevelType level) {
    switch (level) {
        case kWarning: ++m_warning_count; break;
        case kError: ++m_error_count; break;
        case kFatal: ++m_fatal_count; break;
        default: break;
    }
}

int32_t logger::get_type_count(LogLevelType level) const {
    switch (level) {
        case kWarning: return m_warning_count.load();
        case kError: return m_error_count.load();
        case kFatal: return m_fatal_count.load();
        default: return 0;
    }
}

}  // namespace util
}  // namespace kel
