#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/future/future.h"
#include "core/threadpool/queue_lock.h"

namespace kel {
namespace util {
namespace base {

// Worker pool with one first-in-first-out queue shared by all workers: any
// idle worker takes the oldest task. Owned by its creator (often through a
// shared pointer); `insert`, `execute`, `wait` and the lock-free
// `queue_size` may be called from any thread, also from a worker. Tasks run
// on the workers. A task may stop its own pool, with `wait` or by dropping
// its last owner: the other workers are joined and the calling one is
// detached; it ends when the task returns and reads nothing of the pool
// after that, so the pool may be freed while that task still runs. A `wait`
// that finds a stop under way returns at once. The destructor that finds one
// returns only once that stop has joined the workers, so the owner may free
// the pool as soon as a task has stopped it; it therefore blocks as long as
// the task in hand of any worker runs, as a first stop does, and never ends
// when the freeing thread holds what such a task waits for. A worker of the
// pool that frees it does not wait: the stop is joining it.
//
// Stopping (wait or destructor) is one-way and never drains the queue: the
// workers finish the task in hand and end; queued tasks are destroyed unrun
// (the futures of `execute` tasks then receive BrokenPromise).
//
// Hand-off: a worker that runs out of work first spins briefly (at most half
// of the workers at once, see idle_spin) and only then parks on m_cond. An
// inserter wakes a parked worker only when the queued tasks outnumber the
// workers already on their way to the queue (spinning or woken), and it
// notifies after releasing m_mutex, so the woken worker does not block again
// on the lock the inserter still holds. Every worker re-checks the queue
// under m_mutex before it parks, so no task waits while a worker sleeps.
class ThreadPool {
public:
    // Starts `threads` workers (0 means 1). With `affinity`, worker i is to
    // be pinned to CPU i; a refused pinning logs a warning.
    explicit ThreadPool(size_t threads = 1, bool affinity = false);
    virtual ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues f(args...) with copies of the arguments. Throws
    // std::runtime_error "enqueue on stopped ThreadPool" once stopped. An
    // exception from the task ends the process.
    template <typename F, typename... Args>
    void insert(F&& f, Args&&... args) {
        std::function<void()> task =
            kel::internal::bind_call(std::forward<F>(f), std::forward<Args>(args)...);
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock = kel::util::detail::lock_queue(m_mutex);
            if (m_stop) {
                throw std::runtime_error("enqueue on stopped ThreadPool");
            }
            wake = push_locked(std::move(task));
        }
        if (wake) {
            m_cond.notify_one();
        }
    }

    // Queues f(args...) and returns the future of its result; the task's
    // exceptions go to the future. On a stopped pool: a ready future holding
    // std::runtime_error "insert on stopped ThreadPool".
    template <typename F, typename... Args>
    Future<kel::internal::bound_result_t<F, Args...>> execute(F&& f, Args&&... args) {
        using R = kel::internal::bound_result_t<F, Args...>;
        Promise<R> promise;
        Future<R> future = promise.get_future();
        std::function<void()> task =
            [promise = std::move(promise),
             call = kel::internal::bind_call(std::forward<F>(f),
                                             std::forward<Args>(args)...)]() mutable {
                kel::internal::fulfil_with(promise, call);
            };
        bool queued = false;
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock = kel::util::detail::lock_queue(m_mutex);
            if (!m_stop) {
                wake = push_locked(std::move(task));
                queued = true;
            }
        }
        if (wake) {
            m_cond.notify_one();
        }
        if (queued) {
            return future;
        }
        return make_exception_future<R>(std::runtime_error("insert on stopped ThreadPool"));
    }

    // Stops the pool and joins the workers; queued tasks are dropped unrun.
    // A call that finds the pool stopped, or being stopped, returns at once.
    void wait();

    // Number of workers.
    size_t size() const { return m_workers.size(); }
    // Tasks queued and not yet taken by a worker; read without a lock.
    size_t queue_size() const { return m_task_count.load(std::memory_order_relaxed); }
    bool is_stopped() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stop;
    }

private:
    void worker_loop();
    // wait(), and for the destructor (`freeing`) also waiting for a stop
    // under way on another thread to join the workers.
    void stop(bool freeing);

    // Appends a task; caller holds m_mutex. Returns true when a parked
    // worker is to be woken (by the caller, after it released the lock): one
    // is parked and the queue holds more tasks than the workers that will
    // look at it anyway (spinning, or woken and not yet back). A busy worker
    // checks the queue before it parks again.
    bool push_locked(std::function<void()>&& task) {
        m_tasks.emplace_back(std::move(task));
        m_task_count.store(m_tasks.size(), std::memory_order_relaxed);
        if (m_parked > 0 && m_tasks.size() > m_spinning + m_woken) {
            --m_parked;
            ++m_woken;
            return true;
        }
        return false;
    }

    std::vector<std::thread> m_workers;
    std::deque<std::function<void()>> m_tasks;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_stop = false;
    std::atomic<size_t> m_task_count{0};
    // Guarded by m_mutex: workers blocked in m_cond and not yet signalled
    // (m_parked), signalled and not yet back under the lock (m_woken; their
    // sum is the number of workers inside m_cond.wait), and workers spinning
    // for work outside the lock (m_spinning, at most m_max_spinning).
    size_t m_parked = 0;
    size_t m_woken = 0;
    size_t m_spinning = 0;
    size_t m_max_spinning = 1;
    // Set, under m_mutex, once the stopping call has joined the workers and
    // taken the queue; a destructor that finds the stop under way waits on
    // m_joined_cond until then.
    // Kept apart from the members the hand-off uses.
    bool m_joined = false;
    std::condition_variable m_joined_cond;
};

}  // namespace base
}  // namespace util
}  // namespace kel
