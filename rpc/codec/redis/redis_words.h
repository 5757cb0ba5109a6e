#pragma once

// The word list one builder collects before it appends its command: every
// value converted by the builders' rules. Internal to the builders.

#include <cstdio>
#include <string>
#include <vector>

namespace kel {
namespace rpc {
namespace redis {

class RedisWords {
public:
    RedisWords& operator<<(const std::string& word) {
        m_words.push_back(word);
        return *this;
    }
    RedisWords& operator<<(const char* word) {
        m_words.emplace_back(word);
        return *this;
    }
    RedisWords& operator<<(int value) {
        m_words.push_back(std::to_string(value));
        return *this;
    }
    RedisWords& operator<<(unsigned long value) {
        m_words.push_back(std::to_string(value));
        return *this;
    }
    // Fixed point, six decimals, never an exponent.
    RedisWords& operator<<(double value) {
        char text[512];
        const int n = std::snprintf(text, sizeof(text), "%f", value);
        if (n > 0 && static_cast<size_t>(n) < sizeof(text)) {
            m_words.emplace_back(text, static_cast<size_t>(n));
        } else {
            std::string large(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
            std::snprintf(&large[0], large.size(), "%f", value);
            large.resize(static_cast<size_t>(n > 0 ? n : 0));
            m_words.push_back(std::move(large));
        }
        return *this;
    }
    RedisWords& operator<<(const std::vector<std::string>& words) {
        m_words.insert(m_words.end(), words.begin(), words.end());
        return *this;
    }

    const std::vector<std::string>& words() const { return m_words; }

private:
    std::vector<std::string> m_words;
};

}  // namespace redis
}  // namespace rpc
}  // namespace kel
