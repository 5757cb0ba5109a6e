#pragma once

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
        if (s_instance) return s_instance;
        std::lock_guard<std::mutex> lock(get_mutex());
        if (!s_instance) {
            s_instance = new T();
            std::atexit(&CSingleton::destroy);
        }
        return s_instance;
    }

    // The object when it exists, else null; creates nothing.
    static T* get() { return s_instance; }

    static void destroy() {
        delete s_instance;
        s_instance = nullptr;
    }

    static std::mutex& get_mutex() {
        static std::mutex mutex;
        return mutex;
    }

protected:
    CSingleton() = default;
    ~CSingleton() = default;

private:
    static T* s_instance;
};

template <class T, int Tag>
T* CSingleton<T, Tag>::s_instance = nullptr;

}  // namespace util
}  // namespace kel
