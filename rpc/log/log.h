#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/log/logger.h"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace kel {
namespace rpc {
namespace log {

// The named log file: a process logger that writes every line through an
// spdlog file logger named `name` into `directory` + name + ".log", rotating
// by size (max size in bytes > 0) or at local midnight (max size 0), keeping
// `max_files` files. Error and fatal lines are also handed to the push
// callback before they are written.
//
// Owned by the server (shared with the logging facade once installed); its
// log operations are called from every thread. Two Log objects of one name
// share the spdlog logger registered under that name, so they write one file.
class Log : public kel::util::logger {
public:
    // Receives (logger name, level, text) of every error and fatal line; runs
    // on the logging thread before the line is written.
    using LogPush = std::function<void(const std::string&, LogLevelType, const std::string&)>;
    // Time stamp given to each line; the daily rotation follows it.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The log in the default directory (executable's directory + "../log/").
    Log(const std::string& name, unsigned short max_files, unsigned long max_size);
    // `directory` is used as a prefix of the file name, so it ends with a
    // separator; an empty one means the default directory.
    Log(const std::string& directory, const std::string& name, unsigned short max_files,
        unsigned long max_size);
    ~Log() override;

    // Makes (or joins) the spdlog logger of `name`; true when lines can be
    // written. Not thread-safe: called while the log is being set up.
    bool create_log(const std::string& directory, const std::string& name);
    bool create_log(const std::string& name);

    bool is_open() const { return m_is_open; }
    // Stored for the next create_log.
    void set_max_files(unsigned short max_files) { m_max_files = max_files; }
    void set_max_size(unsigned long max_size) { m_max_size = max_size; }
    const std::string& name() const { return m_name; }

    void set_level(LogLevelType level) override;
    void log(LogLevelType level, const std::string& text) override;

    // Writes through the spdlog logger given, or the one registered under `name`.
    void inner_log(const std::shared_ptr<spdlog::logger>& logger, LogLevelType level,
                   const std::string& text);
    void inner_log(const std::string& name, LogLevelType level, const std::string& text);
    // printf-style line into the spdlog logger registered under `name`.
    void print(const std::string& name, LogLevelType level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    void set_log_push(LogPush push);
    // Replaces the time source of the lines (tests drive the daily rotation
    // with it); an empty function restores the system clock. Set before the
    // log is shared with other threads.
    void set_clock(Clock clock) { m_clock = std::move(clock); }

    // The default directory: the executable's directory + "../log/".
    static std::string default_directory();

private:
    std::string m_name;
    std::shared_ptr<spdlog::logger> m_logger;
    bool m_is_open = false;
    unsigned short m_max_files;
    unsigned long m_max_size;
    // Replaced while other threads may be logging, so read under a lock; only
    // error and fatal lines take it.
    std::shared_ptr<const LogPush> m_log_push;
    std::mutex m_push_mutex;
    Clock m_clock;
};

}  // namespace log
}  // namespace rpc
}  // namespace kel
