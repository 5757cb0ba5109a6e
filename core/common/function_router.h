#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kel {
namespace util {

// String-keyed table of type-erased handlers: the method tables of services
// and the topic routing of pushed messages. An ordered map from key to a
// handler that receives a pointer to the tuple of the call's arguments and a
// pointer to the result (null when the caller wants none).
//
// The handler reads the arguments as the types it was registered for,
// without any check: a call must pass exactly those types (after decay). A
// missing key is the caller's test (`find`, or the bool answer of `call`).
//
// No lock of its own: entries are registered during set-up, before other
// threads read the table. Handlers run on the calling thread.
class function_router {
public:
    using handler_type = std::function<void(void* args, void* result)>;
    using map_type = std::map<std::string, handler_type>;
    using iterator = map_type::iterator;
    using const_iterator = map_type::const_iterator;

    // Stores a handler that calls `fn` on `self` with copies of the call's
    // arguments. False, with the old entry kept, when the key is present.
    template <typename R, typename C, typename... Args, typename Self>
    bool register_handler(const std::string& key, R (C::*fn)(Args...), Self* self) {
        return add(
            key, [fn, self](Args... args) -> R { return (self->*fn)(std::forward<Args>(args)...); },
            static_cast<R (*)(Args...)>(nullptr));
    }

    template <typename R, typename C, typename... Args, typename Self>
    bool register_handler(const std::string& key, R (C::*fn)(Args...) const, const Self* self) {
        return add(
            key, [fn, self](Args... args) -> R { return (self->*fn)(std::forward<Args>(args)...); },
            static_cast<R (*)(Args...)>(nullptr));
    }

    // Stores any callable with one call signature (a function pointer, a
    // std::function, a lambda that is not generic).
    template <typename F>
    bool register_handler(const std::string& key, F&& f) {
        using Signature = typename signature_of<std::decay_t<F>>::type;
        return add(key, std::forward<F>(f), static_cast<Signature*>(nullptr));
    }

    // True (and the error line "router key:<key> is already exists") when
    // the key is present.
    bool check_duplicate(const std::string& key) const;

    iterator find(const std::string& key) { return m_handlers.find(key); }
    const_iterator find(const std::string& key) const { return m_handlers.find(key); }
    iterator begin() { return m_handlers.begin(); }
    iterator end() { return m_handlers.end(); }
    const_iterator begin() const { return m_handlers.begin(); }
    const_iterator end() const { return m_handlers.end(); }
    bool contains(const std::string& key) const { return m_handlers.count(key) != 0; }
    // The number of entries removed (0 or 1).
    size_t erase(const std::string& key) { return m_handlers.erase(key); }
    size_t size() const { return m_handlers.size(); }
    bool empty() const { return m_handlers.empty(); }
    void clear() { m_handlers.clear(); }

    // Runs the handler of `key` (exact match) with the arguments; false when
    // the key is absent. The handler's exceptions pass through.
    template <typename... Args>
    bool call(const std::string& key, Args&&... args) const {
        auto it = m_handlers.find(key);
        if (it == m_handlers.end()) {
            return false;
        }
        call_impl(it->second, nullptr, std::forward<Args>(args)...);
        return true;
    }

    // The same, storing the handler's result in `*result`.
    template <typename R, typename... Args>
    bool call_with_result(const std::string& key, R* result, Args&&... args) const {
        auto it = m_handlers.find(key);
        if (it == m_handlers.end()) {
            return false;
        }
        call_impl(it->second, result, std::forward<Args>(args)...);
        return true;
    }

    // Runs one handler with a tuple of the (decayed) arguments; throws
    // std::bad_function_call on an empty handler.
    template <typename... Args>
    static void call_impl(const handler_type& handler, void* result, Args&&... args) {
        if (!handler) {
            throw std::bad_function_call();
        }
        std::tuple<std::decay_t<Args>...> arguments(std::forward<Args>(args)...);
        handler(&arguments, result);
    }

private:
    template <typename F>
    struct signature_of : signature_of<decltype(&F::operator())> {};
    template <typename R, typename... Args>
    struct signature_of<R (*)(Args...)> {
        using type = R(Args...);
    };
    template <typename R, typename C, typename... Args>
    struct signature_of<R (C::*)(Args...)> {
        using type = R(Args...);
    };
    template <typename R, typename C, typename... Args>
    struct signature_of<R (C::*)(Args...) const> {
        using type = R(Args...);
    };

    template <typename F, typename R, typename... Args>
    bool add(const std::string& key, F&& f, R (*)(Args...)) {
        if (check_duplicate(key)) {
            return false;
        }
        m_handlers.emplace(
            key, [fn = std::decay_t<F>(std::forward<F>(f))](void* args, void* result) mutable {
                auto& tuple = *static_cast<std::tuple<std::decay_t<Args>...>*>(args);
                if constexpr (std::is_void<R>::value) {
                    (void)result;
                    std::apply(fn, tuple);
                } else if (result != nullptr) {
                    *static_cast<std::decay_t<R>*>(result) = std::apply(fn, tuple);
                } else {
                    std::apply(fn, tuple);
                }
            });
        return true;
    }

    map_type m_handlers;
};

}  // namespace util
}  // namespace kel
