#include "core/threadpool/keyed_thread_pool.h"

#include "core/log/log.h"
#include "core/threadpool/thread_affinity.h"

namespace kel {
namespace util {
namespace special {

ThreadPool::ThreadPool(size_t threads, bool affinity) {
    if (threads == 0) {
        threads = 1;
    }
    m_task_counts.reset(new std::atomic<size_t>[threads]);
    m_waiting.reset(new bool[threads]);
    for (size_t i = 0; i < threads; ++i) {
        m_task_counts[i].store(0, std::memory_order_relaxed);
        m_waiting[i] = false;
    }
    m_workers.reserve(threads);
    m_queues.reserve(threads);
    m_mutexes.reserve(threads);
    m_conds.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        m_mutexes.emplace_back(new std::mutex);
        m_conds.emplace_back(new std::condition_variable);
        m_queues.emplace_back(new std::deque<std::function<void()>>);
    }
    // Every worker's queue, mutex and condition exist before any worker
    // starts, so the vectors never change while workers read them.
    for (size_t i = 0; i < threads; ++i) {
        m_workers.emplace_back([this, i] { worker_loop(i); });
        if (affinity && !set_thread_affinity_mask(m_workers.back(), static_cast<int>(i))) {
            KEL_PLAIN_LOG(2) << "set_thread_affinity_mask failed, cpu_index:" << i;
        }
    }
}

ThreadPool::~ThreadPool() {
    for (auto& mutex : m_mutexes) {
        mutex->lock();
    }
    m_stop = true;
    for (auto& mutex : m_mutexes) {
        mutex->unlock();
    }
    for (auto& cond : m_conds) {
        cond->notify_all();
    }
    for (auto& worker : m_workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    // Queued tasks are destroyed here, unrun; no lock is held, so a
    // continuation that a dropped task's broken promise runs cannot deadlock.
    m_queues.clear();
}

size_t ThreadPool::queue_size() const {
    size_t total = 0;
    for (size_t i = 0; i < m_workers.size(); ++i) {
        total += m_task_counts[i].load(std::memory_order_relaxed);
    }
    return total;
}

void ThreadPool::worker_loop(size_t index) {
    std::mutex& mutex = *m_mutexes[index];
    std::condition_variable& cond = *m_conds[index];
    std::deque<std::function<void()>>& queue = *m_queues[index];
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock = kel::util::detail::lock_queue(mutex);
            for (;;) {
                if (m_stop) {
                    return;
                }
                if (!queue.empty()) {
                    break;
                }
                m_waiting[index] = true;
                cond.wait(lock);
                m_waiting[index] = false;
            }
            task = std::move(queue.front());
            queue.pop_front();
            m_task_counts[index].store(queue.size(), std::memory_order_relaxed);
        }
        task();
    }
}

}  // namespace special
}  // namespace util
}  // namespace kel
