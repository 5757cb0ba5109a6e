#pragma once

// Exits the process while another thread keeps calling `work`: the statics
// that `work` makes on its first call are destroyed by the exit while that
// thread still runs, as a worker or I/O thread of a server can during a
// process's exit. A static that is destroyed then is read after its end
// (a sanitizer report, or a crash); one that lives on lets the exit end
// with code 0. Use inside EXPECT_EXIT with the "threadsafe" style, so the
// child is a fresh process in which `work` has not run yet.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace kel_test {

[[noreturn]] inline void exit_while_running(std::function<void()> work) {
    static std::atomic<long> rounds{0};
    // Registered before `work` first runs, so it runs after the destructors
    // of the statics `work` makes: it holds the exit until `work` has run a
    // few more times over them (or 2 s have passed).
    std::atexit([] {
        const long seen = rounds.load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (rounds.load() < seen + 3 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    });
    std::thread([work] {
        for (;;) {
            work();
            ++rounds;
        }
    }).detach();
    while (rounds.load() == 0) {
        std::this_thread::yield();
    }
    std::exit(0);
}

}  // namespace kel_test
