#include "core/threadpool/keyed_thread_pool.h"

#include "core/log/log.h"
#include "core/threadpool/thread_affinity.h"
#include "core/threadpool/worker_release.h"

namespace kel {
namespace util {
namespace special {

ThreadPool::ThreadPool(size_t threads, bool affinity) {
    if (threads == 0) {
        threads = 1;
    }
    m_max_spinning = threads / 2 > 0 ? threads / 2 : 1;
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
    // A worker stopping its own pool is detached (see the class comment).
    kel::util::detail::join_workers(m_workers);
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
    std::atomic<size_t>& count = m_task_counts[index];
    kel::util::detail::idle_spin spin;
    // Spun since the queue was last found with work (or since the last
    // wake-up): the next empty look parks.
    bool spun = false;
    std::unique_lock<std::mutex> lock = kel::util::detail::lock_queue(mutex);
    for (;;) {
        if (m_stop) {
            return;
        }
        if (!queue.empty()) {
            std::function<void()> task = std::move(queue.front());
            queue.pop_front();
            count.store(queue.size(), std::memory_order_relaxed);
            spun = false;
            lock.unlock();
            task();
            // Destroyed before the lock is taken again: a dropped future's
            // continuation may run here.
            task = nullptr;
            if (kel::util::detail::worker_released()) {
                return;
            }
            lock = kel::util::detail::lock_queue(mutex);
            continue;
        }
        if (!spun) {
            spun = true;
            if (m_spinning.fetch_add(1, std::memory_order_relaxed) < m_max_spinning) {
                lock.unlock();
                spin.spin([&count] { return count.load(std::memory_order_relaxed) != 0; });
                m_spinning.fetch_sub(1, std::memory_order_relaxed);
                lock = kel::util::detail::lock_queue(mutex);
                // Whatever the spin saw, the queue is looked at again under the lock.
                continue;
            }
            m_spinning.fetch_sub(1, std::memory_order_relaxed);
        }
        m_waiting[index] = true;
        cond.wait(lock);
        // Cleared by the inserter that signals; a spurious wake-up clears it here.
        m_waiting[index] = false;
        spun = false;
    }
}

}  // namespace special
}  // namespace util
}  // namespace kel
