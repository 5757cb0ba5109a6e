/*
 * Captures log output for tests: constructing a LogCapture swaps a recording sink into the
 * process-wide logger, and destroying it restores the logger it replaced, so nested captures must
 * end in reverse order of creation. Lines are kept as (level, text) pairs and read back as copies,
 * as joined text, by substring search or as per-level counts.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"

namespace kel {
namespace http {
namespace testing {

// Installs a logger that keeps every line (level and text) for the lifetime
// of the object, then puts the previous logger back.
class LogCapture {
public:
    class Sink : public kel::util::logger {
    public:
        void log(LogLevelType level, const std::string& text) override {
            // The mutex lets log calls from other threads append while the test thread reads or
            // clears.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_lines.emplace_back(static_cast<int>(level), text);
        }
        std::vector<std::pair<int, std::string>> lines() {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Returns a copy so callers can iterate without holding the lock.
            return m_lines;
        }
        void clear() {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_lines.clear();
        }

    private:
        std::mutex m_mutex;
        std::vector<std::pair<int, std::string>> m_lines;
    };

    LogCapture() : m_sink(std::make_shared<Sink>()) {
        // The current logger is saved before the swap so the destructor can put it back.
        m_previous = kel::util::unified_out::instance()->get();
        kel::util::unified_out::instance()->set(m_sink);
    }
    ~LogCapture() { kel::util::unified_out::instance()->set(m_previous); }

    std::vector<std::pair<int, std::string>> lines() { return m_sink->lines(); }
    void clear() { m_sink->clear(); }

    // All captured text joined by newlines.
    std::string text() {
        std::string all;
        for (const auto& l : lines()) {
            all.append(l.second).append("\n");
        }
        return all;
    }
    bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }
    // Counts lines whose level, stored as an int, equals level exactly.
    size_t count(int level) {
        size_t n = 0;
        for (const auto& l : lines()) {
            n += l.first == level ? 1 : 0;
        }
        return n;
    }

private:
    std::shared_ptr<Sink> m_sink;
    std::shared_ptr<kel::util::logger> m_previous;
};

}  // namespace testing
}  // namespace http
}  // namespace kel
