/*
 * Gives a derived object threads that call run() once, or again and again while the running flag
 * is set. start sets the flag and spawns the threads, and stop clears the flag, joins the threads
 * and forgets them.
 */
#include "mq/zmq/ext/runnable.h"

namespace kel {
namespace util {

Runnable::~Runnable() { stop(); }

void Runnable::stop() {
    if (m_running.exchange(false)) {
        for (std::thread& t : m_threads) {
            // A thread that calls stop on itself is not joined, since it would wait for itself;
            // the loop below detaches it.
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
                t.join();
            }
        }
    }
    // Any thread still joinable is detached so that clearing the vector does not destroy a
    // joinable std::thread, which would call std::terminate.
    for (std::thread& t : m_threads) {
        if (t.joinable()) {
            t.detach();
        }
    }
    m_threads.clear();
}

void Runnable::start(int count, bool loop) {
    m_loop = loop;
    if (m_running.exchange(true)) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        m_threads.emplace_back(&Runnable::handle_run, this);
    }
}

void Runnable::handle_run(Runnable* self) {
    // The loop mode is read once, when the thread starts.
    const bool loop = self->m_loop.load();
    if (!loop) {
        self->run();
        return;
    }
    while (self->m_running.load(std::memory_order_acquire)) {
        self->run();
    }
}

}  // namespace util
}  // namespace kel
