#include "core/timer/event_pool.h"

#include <cassert>
#include <string>
#include <utility>

#include "core/common/get_exception_value.h"
#include "core/log/log.h"

namespace kel {
namespace util {

EventPool::EventPool(size_t loops) : m_loop_count(loops) {}

EventPool::~EventPool() {
    if (m_state.load() != 0) {
        wait();
    }
}

void EventPool::set_loops(size_t n) {
    assert(n <= 1024);
    m_loop_count = n;
}

void EventPool::register_exit(std::function<void()> exit) {
    m_exit = std::move(exit);
}

void EventPool::start() {
    const int32_t state = m_state.load();
    if (state != 0) {
        if (state == 1) {
            KEL_PLAIN_LOG(0) << "event_loop_group has started, do not start repeatedly.";
        } else {
            KEL_PLAIN_LOG(2) << "event_loop_group the state is wrong, stop starting.";
        }
        return;
    }
    const size_t n = m_loop_count;
    m_pool = std::make_shared<base::ThreadPool>(n, false);
    for (size_t i = 0; i < n; ++i) {
        // The loop made by task i, for its continuation to mark.
        auto made = std::make_shared<std::weak_ptr<EventLoop>>();
        // Runs on a worker, which becomes the loop's thread for its life.
        Future<void> ended = m_pool->execute([this, n, made] {
            auto loop = std::make_shared<EventLoop>(this);
            *made = loop;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_loops.push_back(loop);
                if (m_loops.size() == n) {
                    m_cond.notify_one();
                }
            }
            loop->run();
        });
        // Runs on the loop's worker right after its loop ended (or here,
        // should it have ended already).
        ended.then([this, i, made](Try<void>&& result) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (auto loop = made->lock()) {
                    loop->set_loop_status(true);
                }
            }
            if (!result.has_exception()) {
                KEL_PLAIN_LOG(0) << "event_loop(" << i << ") normal stop";
                return;
            }
            int code = 0;
            std::string text;
            get_exception_value(result.exception(), code, text);
            KEL_LOG_FATAL << "event_loop(" << i << ") exception: (" << text << "), exit...";
            if (m_exit) {
                m_exit();
            }
        });
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this, n] { return m_loops.size() >= n; });
    m_state.store(1);
}

void EventPool::stop() {
    int32_t expected = 1;
    if (!m_state.compare_exchange_strong(expected, 2)) {
        return;
    }
    // Under the lock: another thread's wait may release the loops as soon
    // as they end, which a loop may do on its own once it sees the state.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& loop : m_loops) {
        loop->notify_stop();
    }
}

void EventPool::wait() {
    if (m_state.load() == 0) {
        return;
    }
    // One caller joins the loops and releases them; another that comes
    // meanwhile waits here until that is done and then finds the state 0.
    // The thread pool's own wait cannot serve it: a second call there
    // returns at once, while the loops still run.
    std::lock_guard<std::mutex> waiting(m_wait_mutex);
    if (m_state.load() == 0) {
        return;
    }
    m_pool->wait();
    std::vector<std::shared_ptr<EventLoop>> loops;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        loops.swap(m_loops);
    }
    while (!loops.empty()) {
        loops.pop_back();
    }
    m_state.store(0);
}

EventLoop* EventPool::next() const {
    if (m_state.load() != 1 || m_loops.empty()) {
        return nullptr;
    }
    if (EventLoop* own = EventLoop::self()) {
        return own;
    }
    return m_loops[m_counter.fetch_add(1) % m_loops.size()].get();
}

}  // namespace util
}  // namespace kel
