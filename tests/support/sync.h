#pragma once

// Waiting points for tests that hand work to other threads: each wait is
// bounded (5 s) so a fault fails the test instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kel_test {

constexpr std::chrono::milliseconds kSyncLimit{5000};

// A door that tasks wait behind until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    // True once open; false when it stayed shut for the whole bound.
    bool pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, kSyncLimit, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

// Counts arrivals and lets the test wait for a number of them.
class Latch {
public:
    void arrive() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_cond.notify_all();
    }
    bool wait_for(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, kSyncLimit, [&] { return m_count >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_count = 0;
};

// The text a callback delivered last. A callback that may still run after
// its test has ended (a push handler stays registered on a client that
// outlives the test) holds this by shared pointer, never the test's locals.
class LastText {
public:
    void set(std::string text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text = std::move(text);
        m_cond.notify_all();
    }
    // The text once one came; empty when none came within the bound.
    std::string wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, kSyncLimit, [this] { return !m_text.empty(); });
        return m_text;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::string m_text;
};

// The texts callbacks delivered, in the order they came. Held by shared
// pointer by a callback that may outlive its test's locals (a reply may
// still come after a failed wait).
class Texts {
public:
    void add(std::string text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts.push_back(std::move(text));
        m_cond.notify_all();
    }
    // True once at least n texts came; false when fewer came within the bound.
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, kSyncLimit, [&] { return m_texts.size() >= n; });
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_texts;
};

// Polls `pred` until it holds; false when it still fails after `limit`.
// For state that other threads change without telling anyone.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kSyncLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kel_test
