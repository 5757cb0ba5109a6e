#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace kel {
namespace util {

// String-keyed table of type-erased handlers: the method tables of services
// and the topic routing of pushed messages. An ordered map from key to a
// handler that receives a pointer to the tuple of the call's arguments and a
// pointer to the result (null when the caller wants none).
//
// Each entry keeps the argument and result types it was registered with; a
// call whose (decayed) argument types differ is refused with a warning and
// answers false, so a handler never reads its arguments as the wrong type.
// A missing key is the caller's test (`find`, or the bool answer of `call`).
//
// No lock of its own: an owner that registers while other threads call
// guards the table itself (copy the entry with `get` under its lock, then
// `invoke` the copy outside it). Handlers run on the calling thread.
class function_router {
public:
    using handler_type = std::function<void(void* args, void* result)>;

    // One registered handler and the types it reads and writes. Copies share
    // the handler, so copying an entry out of the table is cheap.
    struct entry {
        std::shared_ptr<const handler_type> handler;
        // std::tuple of the decayed argument types.
        std::type_index args_type{typeid(void)};
        // The decayed result type (void for none).
        std::type_index result_type{typeid(void)};
    };

    using map_type = std::map<std::string, entry>;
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

    // Copies the entry of `key` into `*out`; false when the key is absent.
    bool get(const std::string& key, entry* out) const;

    // Runs the handler of `key` (exact match) with the arguments; false when
    // the key is absent or registered for other argument types (the warning
    // "router key:<key> is registered for other argument types" then). The
    // handler's exceptions pass through.
    template <typename... Args>
    bool call(const std::string& key, Args&&... args) const {
        auto it = m_handlers.find(key);
        if (it == m_handlers.end()) {
            return false;
        }
        return invoke(key, it->second, std::forward<Args>(args)...);
    }

    // The same, storing the handler's result in `*result`; false as well when
    // the handler's result type is not R.
    template <typename R, typename... Args>
    bool call_with_result(const std::string& key, R* result, Args&&... args) const {
        auto it = m_handlers.find(key);
        if (it == m_handlers.end()) {
            return false;
        }
        return invoke_with_result(key, it->second, result, std::forward<Args>(args)...);
    }

    // Runs one entry (typically a copy taken with `get`) after the type
    // check of `call`; `key` only names it in the warning.
    template <typename... Args>
    static bool invoke(const std::string& key, const entry& e, Args&&... args) {
        if (!accepts<Args...>(e)) {
            report_mismatch(key);
            return false;
        }
        if (!e.handler) {
            throw std::bad_function_call();
        }
        call_impl(*e.handler, nullptr, std::forward<Args>(args)...);
        return true;
    }

    template <typename R, typename... Args>
    static bool invoke_with_result(const std::string& key, const entry& e, R* result,
                                   Args&&... args) {
        if (!accepts<Args...>(e) || e.result_type != std::type_index(typeid(std::decay_t<R>))) {
            report_mismatch(key);
            return false;
        }
        if (!e.handler) {
            throw std::bad_function_call();
        }
        call_impl(*e.handler, result, std::forward<Args>(args)...);
        return true;
    }

    // True when a call with these arguments matches the entry's types.
    template <typename... Args>
    static bool accepts(const entry& e) {
        return e.args_type == std::type_index(typeid(std::tuple<std::decay_t<Args>...>));
    }

    // Runs one handler with a tuple of the (decayed) arguments, unchecked:
    // the handler must have been registered for exactly these types. Throws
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
    static void report_mismatch(const std::string& key);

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
        entry e;
        e.args_type = typeid(std::tuple<std::decay_t<Args>...>);
        e.result_type = typeid(std::decay_t<R>);
        e.handler = std::make_shared<const handler_type>(
            [fn = std::decay_t<F>(std::forward<F>(f))](void* args, void* result) mutable {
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
        m_handlers.emplace(key, std::move(e));
        return true;
    }

    map_type m_handlers;
};

}  // namespace util
}  // namespace kel
