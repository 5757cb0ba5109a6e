#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/buffer/block_cache.h"
#include "core/log/log.h"
#include "net/base/internal_service.h"
#include "net/base/timer.h"

namespace kel {
namespace net {

// Owns the sessions of one client manager or one listener: numbers the
// sessions it creates, keeps the live ones by id (at most 40960) and parks
// removed ones on an invalid list, which a repeating sweep (timer 1, every
// 10 s) frees once the list holds their last reference and they report
// obsoleted(); the sweep also trims the block cache's idle blocks. Removal
// never destroys a session.
//
// An internal service of a pump (the derived owners supply init/uninit).
// Object: a session class (always held by std::shared_ptr) with id(uint64_t),
// obsoleted() and is_disable_log(). Any thread may call the operations; the
// sweep runs on a pump thread. The two mutexes are never held together.
template <typename Object>
class session_pool : public internal_service, public timer {
public:
    using object_type = Object;
    using object_ptr = std::shared_ptr<Object>;

    explicit session_pool(std::shared_ptr<service_pump> pump)
        : internal_service(pump), timer(pump->get_io_context()) {
        m_objects.max_load_factor(1.0f);
    }

    // The sweep reads the members below: it ends before they go.
    ~session_pool() override { stop_and_wait_callbacks(); }

    // A new numbered session, not yet in the pool.
    template <typename... Args>
    object_ptr create_object(Args&&... args) {
        object_ptr object;
        try {
            object = std::make_shared<Object>(std::forward<Args>(args)...);
        } catch (const std::exception&) {
            object.reset();
        }
        if (object) {
            object->id(m_cur_id.fetch_add(1) + 1);
            on_create(object);
        } else if (m_name.empty()) {
            kel::util::unified_out::error_out("create object failed!");
        } else {
            kel::util::unified_out::error_out("[%s] create object failed!", m_name.c_str());
        }
        return object;
    }

    // False for null, a full pool or a duplicate id.
    bool add_object(const object_ptr& object) {
        if (!object) {
            return false;
        }
        std::lock_guard<std::mutex> lock(m_objects_mutex);
        if (m_objects.size() >= m_max_size) {
            return false;
        }
        return m_objects.emplace(object->id(), object).second;
    }

    // Moves the session from the map to the invalid list.
    bool del_object(const object_ptr& object) {
        if (!object) {
            return false;
        }
        bool erased = false;
        {
            std::lock_guard<std::mutex> lock(m_objects_mutex);
            erased = m_objects.erase(object->id()) > 0;
        }
        if (!erased) {
            return false;
        }
        std::lock_guard<std::mutex> lock(m_invalid_mutex);
        m_invalid_objects.push_back(object);
        return true;
    }

    object_ptr find(uint64_t id) {
        std::lock_guard<std::mutex> lock(m_objects_mutex);
        auto it = m_objects.find(id);
        return it == m_objects.end() ? object_ptr() : it->second;
    }

    // Calls f with every live session under the map's lock: f must not call
    // back into the pool.
    template <typename F>
    void for_each_all(F&& f) {
        std::lock_guard<std::mutex> lock(m_objects_mutex);
        for (auto& item : m_objects) {
            f(item.second);
        }
    }

    // A copy of the live sessions, to act on them without holding the lock.
    std::vector<object_ptr> snapshot() {
        std::vector<object_ptr> objects;
        std::lock_guard<std::mutex> lock(m_objects_mutex);
        objects.reserve(m_objects.size());
        for (auto& item : m_objects) {
            objects.push_back(item.second);
        }
        return objects;
    }

    // Frees at most num parked sessions that only the list holds and that are
    // obsoleted; returns how many. The sessions are destroyed after the
    // list's lock is released (a destructor may reach back into the pool).
    std::size_t free_object(std::size_t num) {
        std::list<object_ptr> freed;
        bool summary = true;
        std::size_t invalid_left = 0;
        {
            std::lock_guard<std::mutex> lock(m_invalid_mutex);
            if (num > 0) {
                for (auto it = m_invalid_objects.begin(); it != m_invalid_objects.end();) {
                    auto& object = *it;
                    const long owners = object.use_count();
                    const bool obsoleted = object->obsoleted();
                    if (object->is_disable_log()) {
                        summary = false;
                    } else if (m_name.empty()) {
                        kel::util::unified_out::debug_out(
                            "[%llu] free_object....., shared_ptr:(%d)(unique:%s)(obsoleted:%s)",
                            static_cast<unsigned long long>(object->id()), static_cast<int>(owners),
                            owners == 1 ? "true" : "false", obsoleted ? "true" : "false");
                    } else {
                        kel::util::unified_out::debug_out(
                            "[%s][%llu] free_object....., shared_ptr:(%d)(unique:%s)(obsoleted:%s)", m_name.c_str(),
                            static_cast<unsigned long long>(object->id()), static_cast<int>(owners),
                            owners == 1 ? "true" : "false", obsoleted ? "true" : "false");
                    }
                    if (owners == 1 && obsoleted) {
                        auto next = std::next(it);
                        freed.splice(freed.end(), m_invalid_objects, it);
                        it = next;
                        if (--num == 0) {
                            break;
                        }
                    } else {
                        ++it;
                    }
                }
            }
            invalid_left = m_invalid_objects.size();
        }
        const std::size_t freed_count = freed.size();
        freed.clear();

        std::size_t valid = 0;
        {
            std::lock_guard<std::mutex> lock(m_objects_mutex);
            valid = m_objects.size();
        }
        if (freed_count > 0 && summary) {
            if (m_name.empty()) {
                kel::util::unified_out::info_out("%zu object(s) been freed! %zu valid object(s)! %zu invalid object(s)!",
                                                 freed_count, valid, invalid_left);
            } else {
                kel::util::unified_out::info_out(
                    "[%s] %zu object(s) been freed! %zu valid object(s)! %zu invalid object(s)!", m_name.c_str(),
                    freed_count, valid, invalid_left);
            }
        }
        return freed_count;
    }

    // Installs the sweep: timer 1, every free interval (10000 ms).
    void start() {
        set_timer(1, m_free_interval, [this](unsigned short) {
            free_object(std::numeric_limits<std::size_t>::max());
            // Large frame blocks that no session took for a while go back
            // to the system.
            kel::util::BlockCache::trim();
            return true;
        });
    }

    std::size_t size() {
        std::lock_guard<std::mutex> lock(m_objects_mutex);
        return m_objects.size();
    }
    std::size_t invalid_object_size() {
        std::lock_guard<std::mutex> lock(m_invalid_mutex);
        return m_invalid_objects.size();
    }

    void set_name(const std::string& name) { m_name = name; }
    const std::string& get_name() const { return m_name; }
    void set_max_size(std::size_t max_size) { m_max_size = max_size; }
    std::size_t get_max_size() const { return m_max_size; }
    // Period of the sweep (10000 ms); takes effect at the next start().
    void set_free_interval(uint32_t ms) { m_free_interval = ms; }

protected:
    // Called with every newly created and numbered session, on the creating
    // thread.
    virtual void on_create(const object_ptr&) {}

private:
    // Last id handed out: sessions are numbered 1, 2, 3 ... so that id 0
    // keeps meaning "no session" (a closure of no connection, the single
    // session of a single-session service).
    std::atomic<uint64_t> m_cur_id{0};
    std::unordered_map<uint64_t, object_ptr> m_objects;
    std::mutex m_objects_mutex;
    std::size_t m_max_size = 40960;
    std::list<object_ptr> m_invalid_objects;
    std::mutex m_invalid_mutex;
    std::string m_name;
    uint32_t m_free_interval = 10000;
};

}  // namespace net
}  // namespace kel
