#pragma once

// What the call-path benchmarks share: their command line, a latency
// histogram that any thread may add to, and the one-line report.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kel_bench {

// "--name value" pairs after the mode word.
class Args {
public:
    Args(int argc, char** argv, int first) {
        for (int i = first; i + 1 < argc; i += 2) {
            m_values[argv[i]] = argv[i + 1];
        }
    }
    std::string text(const std::string& name, const std::string& fallback) const {
        auto it = m_values.find("--" + name);
        return it == m_values.end() ? fallback : it->second;
    }
    int number(const std::string& name, int fallback) const {
        auto it = m_values.find("--" + name);
        return it == m_values.end() ? fallback : std::atoi(it->second.c_str());
    }

private:
    std::map<std::string, std::string> m_values;
};

// Call latencies in microseconds: one atomic bucket per microsecond up to
// 100 ms (later ones land in the last bucket).
class Histogram {
public:
    static constexpr size_t kBuckets = 100000;

    Histogram() : m_buckets(new std::atomic<uint64_t>[kBuckets]) {
        for (size_t i = 0; i < kBuckets; ++i) {
            m_buckets[i].store(0, std::memory_order_relaxed);
        }
    }

    void add(uint64_t micros) {
        m_buckets[std::min<uint64_t>(micros, kBuckets - 1)].fetch_add(1, std::memory_order_relaxed);
    }

    uint64_t percentile(double p) const {
        uint64_t total = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            total += m_buckets[i].load(std::memory_order_relaxed);
        }
        if (total == 0) {
            return 0;
        }
        const uint64_t rank = static_cast<uint64_t>(p * static_cast<double>(total - 1)) + 1;
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += m_buckets[i].load(std::memory_order_relaxed);
            if (seen >= rank) {
                return i;
            }
        }
        return kBuckets - 1;
    }

private:
    std::unique_ptr<std::atomic<uint64_t>[]> m_buckets;
};

using Clock = std::chrono::steady_clock;

// The echo payload of `size` bytes: 'x' repeated (snappy shrinks it to a
// few percent), or with `random` set, bytes of a fixed-seed generator, which
// no compressor can shrink.
inline std::string payload(size_t size, bool random) {
    if (!random) {
        return std::string(size, 'x');
    }
    std::string text(size, '\0');
    std::mt19937_64 generator(20261213);
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t word = generator();
        std::memcpy(&text[i], &word, std::min<size_t>(8, size - i));
    }
    return text;
}

inline uint64_t micros_since(Clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// The one line every client mode prints.
inline void report(uint64_t calls, uint64_t errors, double seconds, const Histogram& histogram) {
    std::printf("calls=%llu errors=%llu qps=%.0f p50_us=%llu p99_us=%llu\n",
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(errors),
                seconds > 0 ? static_cast<double>(calls) / seconds : 0.0,
                static_cast<unsigned long long>(histogram.percentile(0.50)),
                static_cast<unsigned long long>(histogram.percentile(0.99)));
    std::fflush(stdout);
}

// Host and port of "tcp://host:port" (or "host:port").
inline bool split_endpoint(const std::string& text, std::string& host, int& port) {
    std::string rest = text;
    const auto scheme = rest.find("://");
    if (scheme != std::string::npos) {
        rest = rest.substr(scheme + 3);
    }
    const auto bar = rest.find('|');
    if (bar != std::string::npos) {
        rest = rest.substr(0, bar);
    }
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    host = rest.substr(0, colon);
    port = std::atoi(rest.c_str() + colon + 1);
    return port > 0;
}

}  // namespace kel_bench
