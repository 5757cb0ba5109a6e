#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace kel {
namespace rpc {

// A small value that every call reads and that is replaced only a handful
// of times in a process's life (a name, weak references to worker pools).
// A reader takes the current value with one atomic load, without a lock or a
// copy; a writer publishes a new immutable value under a mutex that readers
// never take. Every value published stays alive until the holder is
// destroyed, so a reference a reader holds is never left dangling; that is
// why values must be small and replacements rare.
//
// Owned by the object whose setting it holds; get from any thread, publish
// from any thread (writers are serialised).
template <typename T>
class PublishedValue {
public:
    explicit PublishedValue(T initial = T()) { publish(std::move(initial)); }

    PublishedValue(const PublishedValue&) = delete;
    PublishedValue& operator=(const PublishedValue&) = delete;

    const T& get() const { return *m_current.load(std::memory_order_acquire); }

    void publish(T value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(std::move(value));
        m_current.store(&m_values.back(), std::memory_order_release);
    }

private:
    std::mutex m_mutex;
    // A deque never moves the elements it holds.
    std::deque<T> m_values;
    std::atomic<const T*> m_current{nullptr};
};

}  // namespace rpc
}  // namespace kel
