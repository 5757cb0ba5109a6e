#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <mutex>
#include <utility>

namespace kel {
namespace net {

// A message together with the time it was queued (nanoseconds, Timestamp::utc()).
template <typename Msg>
struct obj_with_begin_time {
    obj_with_begin_time() = default;
    obj_with_begin_time(Msg&& m, uint64_t t) : msg(std::move(m)), begin_time(t) {}

    Msg msg;
    uint64_t begin_time = 0;
};

// The lock of a queue.
class lockable {
public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::mutex m_mutex;
};

// A container guarded by its own lock. Every access takes the lock except the
// *_internal members, which the caller runs while holding it (the queue is
// itself BasicLockable). size() is a lock-free snapshot for limit checks.
template <typename T, typename Container = std::list<T>, typename Lockable = lockable>
class queue {
public:
    using value_type = T;
    using container_type = Container;

    void lock() { m_lock.lock(); }
    void unlock() { m_lock.unlock(); }

    std::size_t size() const { return m_size.load(std::memory_order_relaxed); }
    bool empty() const { return size() == 0; }

    void enqueue(T&& item) {
        std::lock_guard<Lockable> guard(m_lock);
        m_items.push_back(std::move(item));
        sync_size();
    }

    // Appends every item of `items` (spliced, in order) under one lock.
    void splice_back(Container& items) {
        std::lock_guard<Lockable> guard(m_lock);
        m_items.splice(m_items.end(), items);
        sync_size();
    }

    // Moves up to max_count items from the front to the back of dest; the
    // caller holds the lock.
    void move_items_out_internal(Container& dest, std::size_t max_count) {
        if (max_count >= m_items.size()) {
            dest.splice(dest.end(), m_items);
        } else if (max_count > 0) {
            auto end = m_items.begin();
            std::advance(end, static_cast<long>(max_count));
            dest.splice(dest.end(), m_items, m_items.begin(), end);
        }
        sync_size();
    }
    void move_items_out(Container& dest, std::size_t max_count = std::numeric_limits<std::size_t>::max()) {
        std::lock_guard<Lockable> guard(m_lock);
        move_items_out_internal(dest, max_count);
    }

    // Exchanges the contents with `other` under the lock.
    void swap(Container& other) {
        std::lock_guard<Lockable> guard(m_lock);
        m_items.swap(other);
        sync_size();
    }
    void clear() {
        Container dropped;
        swap(dropped);
    }

    // Direct access for callers that hold the lock.
    Container& container_internal() { return m_items; }
    void sync_size() { m_size.store(m_items.size(), std::memory_order_relaxed); }

private:
    Container m_items;
    Lockable m_lock;
    std::atomic<std::size_t> m_size{0};
};

}  // namespace net
}  // namespace kel
