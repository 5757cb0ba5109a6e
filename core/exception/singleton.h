#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace kel {
namespace util {

// One process-wide object of T per tag, created on first use (double-checked
// under a mutex) and deleted by an atexit hook. `instance()` is safe from any
// thread.
template <class T, int Tag = 0>
class CSingleton {
public:
    static T* instance() {
        T* existing = s_instance.load(std::memory_order_acquire);
        if (existing) return existing;
        std::lock_guard<std::mutex> lock(get_mutex());
        existing = s_instance.load(std::memory_order_relaxed);
        if (!existing) {
            existing = new T();
            s_instance.store(existing, std::memory_order_release);
            std::atexit(&CSingleton::destroy);
        }
        return existing;
    }

    // The object when it exists, else null; creates nothing.
    static T* get() { return s_instance.load(std::memory_order_acquire); }

    static void destroy() {
        delete s_instance.exchange(nullptr, std::memory_order_acq_rel);
    }

    static std::mutex& get_mutex() {
        static std::mutex mutex;
        return mutex;
    }

protected:
    CSingleton() = default;
    ~CSingleton() = default;

private:
    static std::atomic<T*> s_instance;
};

template <class T, int Tag>
std::atomic<T*> CSingleton<T, Tag>::s_instance{nullptr};

}  // namespace util
}  // namespace kel
