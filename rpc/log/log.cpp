/*
 * Implements the named log over spdlog. Construction creates or joins the spdlog logger registered
 * under the name, and set_level keeps the base level and the spdlog level and flush threshold in
 * step. Every line goes through inner_log, which first hands error and fatal lines to the push
 * callback, then writes the text with the injected clock when one is set. Levels outside debug to
 * fatal are dropped.
 */
#include "rpc/log/log.h"

#include <cstdarg>
#include <exception>

#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "core/fs/directory.h"
#include "core/fs/path.h"
#include "core/log/log.h"

namespace kel {
namespace rpc {
namespace log {

namespace {

// Each line holds a time stamp with microseconds, the logger name and process id, the thread id,
// the short level letter, then the text.
constexpr char kPattern[] = "[%Y-%m-%d %T.%f] [%n:%P][%t] [%L] %v";

// Relies on the levels being ordered from kDebug to kFatal; set_level and inner_log ignore
// anything outside that range.
bool known_level(util::logger::LogLevelType level) {
    return level >= util::logger::kDebug && level <= util::logger::kFatal;
}

spdlog::level::level_enum to_spdlog(util::logger::LogLevelType level) {
    switch (level) {
        case util::logger::kDebug: return spdlog::level::debug;
        case util::logger::kInfo: return spdlog::level::info;
        case util::logger::kWarning: return spdlog::level::warn;
        case util::logger::kError: return spdlog::level::err;
        // kFatal, and any other value, maps to critical.
        default: return spdlog::level::critical;
    }
}

}  // namespace

std::string Log::default_directory() { return util::get_current_module_path() + "../log/"; }

Log::Log(const std::string& name, unsigned short max_files, unsigned long max_size)
    : Log(std::string(), name, max_files, max_size) {}

Log::Log(const std::string& directory, const std::string& name, unsigned short max_files,
         unsigned long max_size)
    : m_name(name), m_max_files(max_files), m_max_size(max_size) {
    // m_is_open records only this first creation; later create_log calls do not update it.
    m_is_open = create_log(directory.empty() ? default_directory() : directory, name);
}

Log::~Log() = default;

bool Log::create_log(const std::string& name) { return create_log(default_directory(), name); }

bool Log::create_log(const std::string& directory, const std::string& name) {
    m_name = name;
    // A logger of this name already writes the file: share it. Checked before
    // any sink is made, because opening a second rotating sink on the same
    // file would rotate it away under the first one.
    if (std::shared_ptr<spdlog::logger> existing = spdlog::get(name)) {
        m_logger = std::move(existing);
        inner_log(m_logger, kWarning, "create log: " + name + " is already exists");
        return true;
    }
    // The directory is concatenated, not joined: "logs/" + "svc" gives "logs/svc.log".
    const std::string file = directory + name + ".log";
    try {
        util::Directory::create_tree(util::Path(directory));
        std::shared_ptr<spdlog::logger> logger;
        // The size-based logger rotates at m_max_size bytes, keeps m_max_files files and rotates
        // on open; the daily one rotates at 00:00, does not truncate, and keeps m_max_files files.
        if (m_max_size != 0) {
            logger = spdlog::rotating_logger_mt(name, file, m_max_size, m_max_files, true);
        } else {
            logger = spdlog::daily_logger_mt(name, file, 0, 0, false, m_max_files);
        }
        logger->set_pattern(kPattern);
        // Uses the base logger's current level, so a level set before creation carries over.
        logger->set_level(to_spdlog(get_level()));
        // Flushing on trace writes every line to disk until set_level raises the threshold.
        logger->flush_on(spdlog::level::trace);
        m_logger = std::move(logger);
        inner_log(m_logger, kInfo,
                  "create log: " + name + ", " + file + ", " + std::to_string(m_max_files));
        return true;
    } catch (const std::exception& e) {
        // Another thread may have registered the name meanwhile.
        if (std::shared_ptr<spdlog::logger> existing = spdlog::get(name)) {
            m_logger = std::move(existing);
            inner_log(m_logger, kWarning, "create log: " + name + " is already exists");
            return true;
        }
        KEL_LOG_ERROR << "create log: " << name << " failed, because " << e.what();
        return false;
    }
}

void Log::set_level(LogLevelType level) {
    logger::set_level(level);
    // The base level is stored even when it is unknown; the spdlog logger follows only known
    // levels, then flushes from that level up.
    if (m_logger && known_level(level)) {
        m_logger->set_level(to_spdlog(level));
        m_logger->flush_on(to_spdlog(level));
    }
}

void Log::log(LogLevelType level, const std::string& text) { inner_log(m_logger, level, text); }

void Log::inner_log(const std::shared_ptr<spdlog::logger>& logger, LogLevelType level,
                    const std::string& text) {
    if (!known_level(level)) return;
    // Covers error and fatal.
    if (level >= kError) {
        std::shared_ptr<const LogPush> push;
        {
            std::lock_guard<std::mutex> lock(m_push_mutex);
            // The callback pointer is copied under the lock and run outside it, so the mutex is
            // not held during the call and the callback stays alive if set_log_push replaces it
            // meanwhile.
            push = m_log_push;
        }
        // Without an spdlog logger, the push still receives m_name.
        if (push && *push) (*push)(logger ? logger->name() : m_name, level, text);
    }
    if (!logger) return;
    // The text is passed as a view, never as a format string.
    spdlog::string_view_t view(text.data(), text.size());
    if (m_clock) {
        // The injected time stamp also drives daily rotation; the source location is left empty.
        logger->log(m_clock(), spdlog::source_loc{}, to_spdlog(level), view);
    } else {
        logger->log(to_spdlog(level), view);
    }
}

void Log::inner_log(const std::string& name, LogLevelType level, const std::string& text) {
    // An unregistered name writes nothing and pushes nothing.
    if (std::shared_ptr<spdlog::logger> logger = spdlog::get(name)) {
        inner_log(logger, level, text);
    }
}

void Log::print(const std::string& name, LogLevelType level, const char* format, ...) {
    // A null format writes nothing.
    if (format == nullptr) return;
    va_list args;
    va_start(args, format);
    // The formatted result is then logged as plain text, never as a format string.
    std::string text = formatv(format, args);
    va_end(args);
    inner_log(name, level, text);
}

void Log::set_log_push(LogPush push) {
    // An empty function is stored as null, so inner_log skips the push for every line.
    auto shared = push ? std::make_shared<const LogPush>(std::move(push)) : nullptr;
    std::lock_guard<std::mutex> lock(m_push_mutex);
    m_log_push = std::move(shared);
}

}  // namespace log
}  // namespace rpc
}  // namespace kel
