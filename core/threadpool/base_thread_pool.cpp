#include "core/threadpool/base_thread_pool.h"

#include "core/log/log.h"
#include "core/threadpool/thread_affinity.h"
#include "core/threadpool/worker_release.h"

namespace kel {
namespace util {
namespace base {

namespace {

// The pool whose worker loop runs on this thread, if any.
thread_local const ThreadPool* t_worker_of = nullptr;

}  // namespace

ThreadPool::ThreadPool(size_t threads, bool affinity) {
    if (threads == 0) {
        threads = 1;
    }
    m_max_spinning = threads / 2 > 0 ? threads / 2 : 1;
    m_workers.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        m_workers.emplace_back([this] { worker_loop(); });
        if (affinity && !set_thread_affinity_mask(m_workers.back(), static_cast<int>(i))) {
            KEL_PLAIN_LOG(2) << "set_thread_affinity_mask failed, cpu_index:" << i;
        }
    }
}

ThreadPool::~ThreadPool() {
    stop(true);
}

void ThreadPool::worker_loop() {
    t_worker_of = this;
    kel::util::detail::idle_spin spin;
    // Spun since the queue was last found with work (or since the last
    // wake-up): the next empty look parks.
    bool spun = false;
    std::unique_lock<std::mutex> lock = kel::util::detail::lock_queue(m_mutex);
    for (;;) {
        if (m_stop) {
            return;
        }
        if (!m_tasks.empty()) {
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            m_task_count.store(m_tasks.size(), std::memory_order_relaxed);
            spun = false;
            lock.unlock();
            task();
            // Destroyed before the lock is taken again: a dropped future's
            // continuation may run here.
            task = nullptr;
            if (kel::util::detail::worker_released()) {
                return;
            }
            lock = kel::util::detail::lock_queue(m_mutex);
            continue;
        }
        if (!spun && m_spinning < m_max_spinning) {
            spun = true;
            ++m_spinning;
            lock.unlock();
            spin.spin([this] { return m_task_count.load(std::memory_order_relaxed) != 0; });
            lock = kel::util::detail::lock_queue(m_mutex);
            --m_spinning;
            // Whatever the spin saw, the queue is looked at again under the lock.
            continue;
        }
        ++m_parked;
        m_cond.wait(lock);
        // A wake-up (signalled or spurious) takes one worker out of the wait.
        if (m_woken > 0) {
            --m_woken;
        } else {
            --m_parked;
        }
        spun = false;
    }
}

void ThreadPool::wait() {
    stop(false);
}

void ThreadPool::stop(bool freeing) {
    std::deque<std::function<void()>> dropped;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stop) {
            // Another call is stopping the pool and may still be walking the
            // workers. Only the destructor waits for it, since the members
            // go once it returns; a worker of the pool cannot, that stop is
            // joining it.
            if (freeing && t_worker_of != this) {
                m_joined_cond.wait(lock, [this] { return m_joined; });
            }
            return;
        }
        m_stop = true;
    }
    m_cond.notify_all();
    // A worker stopping its own pool is detached (see the class comment).
    kel::util::detail::join_workers(m_workers);
    if (t_worker_of == this) {
        t_worker_of = nullptr;  // detached: no longer one of the workers
    }
    {
        // The last touch of the pool: a waiting owner may free it as soon as
        // the lock is released.
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_tasks);
        m_task_count.store(0, std::memory_order_relaxed);
        m_joined = true;
        m_joined_cond.notify_all();
    }
    // Destroyed outside the lock: dropping an `execute` task breaks its
    // promise, which runs that future's continuation on this thread.
}

}  // namespace base
}  // namespace util
}  // namespace kel
