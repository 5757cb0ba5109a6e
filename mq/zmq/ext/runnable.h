#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace kel {
namespace util {

// Base of objects that run `run()` on threads of their own: once, or again
// and again while running. `start` and destruction are called by the owner's
// thread; `run()` runs on the started threads. A derived class whose run()
// reads its own members calls `stop()` in its own destructor, before those
// members go.
class Runnable {
public:
    Runnable() = default;
    Runnable(const Runnable&) = delete;
    Runnable& operator=(const Runnable&) = delete;
    // Clears the running flag and joins the threads.
    virtual ~Runnable();
    virtual void run() = 0;

    // Starts `count` threads running handle_run once the running flag was
    // not yet set; a later call starts nothing (no restart).
    void start(int count, bool loop);
    // The thread body: run() once, or while running when looping.
    static void handle_run(Runnable* self);
    bool is_running() const { return m_running.load(std::memory_order_acquire); }

protected:
    // Clears the running flag and joins every started thread; idempotent.
    void stop();

    std::atomic<bool> m_running{false};
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_loop{true};
};

}  // namespace util
}  // namespace kel
