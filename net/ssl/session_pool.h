#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "net/base/session_pool.h"

namespace kel {
namespace net {
namespace ssl {

// A session pool that also owns the TLS contexts its sessions are built from:
// one default context made with the pool's TLS method and further contexts
// by name, made on demand with the same method. The owner configures the
// contexts (certificates, keys, trust store) before sessions use them.
//
// Client sessions it creates verify their peer unless set_verify_peer(false)
// was called on the pool; server sessions get the pool's handshake time-out.
// Threads: create_context and create_object from any thread (the named
// contexts are guarded by their mutex); the default context and the method
// are fixed after construction.
template <typename Object>
class session_pool : public kel::net::session_pool<Object> {
public:
    using base_type = kel::net::session_pool<Object>;
    using object_ptr = typename base_type::object_ptr;
    using context_ptr = std::shared_ptr<asio::ssl::context>;

    session_pool(std::shared_ptr<service_pump> pump, asio::ssl::context_base::method method)
        : base_type(std::move(pump)), m_context(method), m_method(method) {}

    // The context stored under `name`, made with the pool's method when absent.
    context_ptr create_context(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_contexts_mutex);
        auto it = m_contexts.find(name);
        if (it != m_contexts.end()) {
            return it->second;
        }
        auto context = std::make_shared<asio::ssl::context>(m_method);
        m_contexts.emplace(name, context);
        return context;
    }

    // A new session on the context named by the first argument when it is a
    // non-empty name the pool holds, else on the default context. Without a
    // name first, the default context. The context is the last constructor
    // argument of the session.
    template <typename First, typename... Args>
    object_ptr create_object(First&& first, Args&&... args) {
        if constexpr (std::is_convertible<First&&, std::string>::value) {
            const std::string name(std::forward<First>(first));
            if (!name.empty()) {
                std::lock_guard<std::mutex> lock(m_contexts_mutex);
                auto it = m_contexts.find(name);
                if (it != m_contexts.end()) {
                    return base_type::create_object(std::forward<Args>(args)..., *it->second);
                }
            }
            return base_type::create_object(std::forward<Args>(args)..., m_context);
        } else {
            return base_type::create_object(std::forward<First>(first), std::forward<Args>(args)..., m_context);
        }
    }

    asio::ssl::context& get_context() { return m_context; }
    asio::ssl::context_base::method get_method() const { return m_method; }

    // Whether client sessions made from now on verify their peer (on by
    // default; off only for peers with certificates nobody can check).
    void set_verify_peer(bool verify) { m_verify_peer.store(verify); }
    bool is_verify_peer() const { return m_verify_peer.load(); }
    // The server handshake time-out of server sessions made from now on.
    void set_handshake_timeout(uint32_t ms) { m_handshake_timeout.store(ms); }

protected:
    void on_create(const object_ptr& object) override {
        apply_settings(*object);
        base_type::on_create(object);
    }

private:
    template <typename T, typename = void>
    struct has_verify_setting : std::false_type {};
    template <typename T>
    struct has_verify_setting<T, std::void_t<decltype(std::declval<T&>().set_verify_peer(true))>> : std::true_type {};
    template <typename T, typename = void>
    struct has_handshake_setting : std::false_type {};
    template <typename T>
    struct has_handshake_setting<T, std::void_t<decltype(std::declval<T&>().set_handshake_timeout(1u))>>
        : std::true_type {};

    void apply_settings(Object& object) {
        if constexpr (has_verify_setting<Object>::value) {
            object.set_verify_peer(m_verify_peer.load());
        }
        if constexpr (has_handshake_setting<Object>::value) {
            const uint32_t ms = m_handshake_timeout.load();
            if (ms != kUnset) {
                object.set_handshake_timeout(ms);
            }
        }
    }

    static constexpr uint32_t kUnset = ~0U;

    asio::ssl::context m_context;
    asio::ssl::context_base::method m_method;
    std::map<std::string, context_ptr> m_contexts;
    std::mutex m_contexts_mutex;
    std::atomic<bool> m_verify_peer{true};
    std::atomic<uint32_t> m_handshake_timeout{kUnset};
};

}  // namespace ssl
}  // namespace net
}  // namespace kel
