#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"

namespace kel_test {

// Records every log line of the process (installed once, on first use, as
// the process logger, before the test starts any thread) and lets a test
// wait for a line with a bound instead of sleeping.
class LogCapture : public kel::util::logger {
public:
    using Line = std::pair<LogLevelType, std::string>;

    static LogCapture& instance() {
        static std::shared_ptr<LogCapture> capture = [] {
            auto c = std::make_shared<LogCapture>();
            kel::util::unified_out::instance()->set(c);
            return c;
        }();
        return *capture;
    }

    void log(LogLevelType level, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(level, text);
        m_cond.notify_all();
    }

    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

    // Lines at `level` that contain `part`.
    std::vector<std::string> find(LogLevelType level, const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> found;
        for (const auto& line : m_lines) {
            if (line.first == level && line.second.find(part) != std::string::npos) {
                found.push_back(line.second);
            }
        }
        return found;
    }

    // True when any line (any level) contains `part`.
    bool contains(const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& line : m_lines) {
            if (line.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Waits up to `limit` until at least `count` lines at `level` contain
    // `part`; true when they do.
    bool wait_for(LogLevelType level, const std::string& part, size_t count,
                  std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, limit, [&] {
            size_t n = 0;
            for (const auto& line : m_lines) {
                if (line.first == level && line.second.find(part) != std::string::npos) {
                    ++n;
                }
            }
            return n >= count;
        });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Line> m_lines;
};

}  // namespace kel_test
