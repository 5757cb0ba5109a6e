#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/threadpool/base_thread_pool.h"
#include "core/threadpool/queue_lock.h"

namespace kel {
namespace util {
namespace special {

// Worker pool with one queue, mutex and condition variable per worker. The
// caller names a key with each task; tasks of one key go to one worker and
// run in insertion order (key 0: no key, spread over the workers in
// rotation). Owned by its creator, usually through a shared pointer;
// `insert` and the lock-free `queue_size` may be called from any thread.
// Tasks run on the workers. The destructor stops and joins the workers and
// destroys queued tasks unrun. A task may drop the pool's last owner: the
// destructor then joins the other workers and detaches the calling one,
// which ends when the task returns without reading the pool again.
//
// Hand-off: a worker that runs out of work spins briefly on its own queue
// (at most half of the workers at once, see idle_spin) before it parks; an
// inserter signals worker w only when it is parked, and after releasing
// mutex w. The worker re-checks its queue under mutex w before it parks.
class ThreadPool {
public:
    // Starts `threads` workers (0 means 1). With `affinity`, worker i is to
    // be pinned to CPU i; a refused pinning logs a warning.
    explicit ThreadPool(size_t threads = 1, bool affinity = false);
    virtual ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues f(args...) with copies of the arguments on worker
    // key % size() (key 0 takes the next value of the rotating counter).
    // Throws std::runtime_error "insert on stopped ThreadPool" once stopped.
    // An exception from the task ends the process.
    template <typename F, typename... Args>
    void insert(size_t key, F&& f, Args&&... args) {
        std::function<void()> task =
            kel::internal::bind_call(std::forward<F>(f), std::forward<Args>(args)...);
        if (key == 0) {
            key = static_cast<size_t>(m_counter.fetch_add(1));
        }
        const size_t w = key % m_workers.size();
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock = kel::util::detail::lock_queue(*m_mutexes[w]);
            if (m_stop) {
                throw std::runtime_error("insert on stopped ThreadPool");
            }
            std::deque<std::function<void()>>& queue = *m_queues[w];
            queue.emplace_back(std::move(task));
            m_task_counts[w].store(queue.size(), std::memory_order_relaxed);
            // A worker that is not parked checks its queue before it parks.
            if (m_waiting[w]) {
                m_waiting[w] = false;
                wake = true;
            }
        }
        if (wake) {
            m_conds[w]->notify_one();
        }
    }

    // Number of workers.
    size_t size() const { return m_workers.size(); }
    // Tasks queued for worker `index` and not yet taken; read without a lock.
    size_t queue_size(size_t index) const {
        return m_task_counts[index].load(std::memory_order_relaxed);
    }
    // Sum of the queued tasks of all workers; read without a lock.
    size_t queue_size() const;

private:
    void worker_loop(size_t index);

    std::vector<std::thread> m_workers;
    std::vector<std::unique_ptr<std::deque<std::function<void()>>>> m_queues;
    std::atomic<uint64_t> m_counter{0};
    std::vector<std::unique_ptr<std::mutex>> m_mutexes;
    std::vector<std::unique_ptr<std::condition_variable>> m_conds;
    bool m_stop = false;
    std::unique_ptr<std::atomic<size_t>[]> m_task_counts;
    // Entry i: worker i is blocked in condition i and not yet signalled;
    // guarded by mutex i.
    std::unique_ptr<bool[]> m_waiting;
    // Workers spinning for work outside their lock, and the most allowed.
    std::atomic<size_t> m_spinning{0};
    size_t m_max_spinning = 1;
};

}  // namespace special
}  // namespace util
}  // namespace kel
