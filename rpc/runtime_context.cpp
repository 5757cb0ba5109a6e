/*
 * Holds what the objects below a server share of their process: the server name and pool
 * references, both published for reading without a lock, the verbose-log flags, a metrics
 * registry, and a table of hook functions that a server installs. Each setter takes m_mutex,
 * stores the value and publishes a new immutable copy. Each hook-backed method copies its function
 * out under the mutex and calls it after releasing the lock. next_loop prefers the hook; with no
 * hooks at all it starts a private two-loop EventPool on first use, and the destructor stops and
 * joins that pool.
 */
#include "rpc/runtime_context.h"

#include <stdexcept>
#include <utility>

#include "core/threadpool/base_thread_pool.h"
#include "core/threadpool/keyed_thread_pool.h"
#include "core/timer/event_pool.h"
#include "rpc/metrics/metrics.h"

namespace kel {
namespace rpc {

// A null registry is replaced by a fresh one, so metrics() never returns null.
RuntimeContext::RuntimeContext(std::shared_ptr<metrics::Metrics> registry)
    : m_metrics(registry ? std::move(registry) : std::make_shared<metrics::Metrics>()) {}

// Only the context's own loops are stopped and joined here; loops reached through a hook belong to
// the server and are left alone.
RuntimeContext::~RuntimeContext() {
    if (m_own_loops) {
        m_own_loops->stop();
        m_own_loops->wait();
    }
}

// A function-local static, built on the first call with initialisation the language makes
// thread-safe; it lives until static destruction at exit.
const std::shared_ptr<RuntimeContext>& RuntimeContext::default_context() {
    static const std::shared_ptr<RuntimeContext> context = std::make_shared<RuntimeContext>();
    return context;
}

void RuntimeContext::set_server_name(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Skips the publish when the name is unchanged, so server_name() keeps returning the same text
    // object.
    if (m_server_name.get() != name) {
        m_server_name.publish(name);
    }
}

std::shared_ptr<kel::util::base::ThreadPool> RuntimeContext::pool() const {
    // Reads the published PoolRefs without a lock and promotes the weak reference. The result is
    // empty when no pool was set or set_pools cleared it, and a caller keeps the pool alive only
    // while it holds the result.
    return m_pool_refs.get().pool.lock();
}

std::shared_ptr<kel::util::special::ThreadPool> RuntimeContext::special_pool() const {
    return m_pool_refs.get().special_pool.lock();
}

std::shared_ptr<kel::util::special::ThreadPool> RuntimeContext::blocked_pool() const {
    return m_pool_refs.get().blocked_pool.lock();
}

std::shared_ptr<kel::util::base::ThreadPool> RuntimeContext::verbose_pool() const {
    return m_pool_refs.get().verbose_pool.lock();
}

void RuntimeContext::set_pools(std::shared_ptr<kel::util::base::ThreadPool> pool,
                               std::shared_ptr<kel::util::special::ThreadPool> special_pool,
                               std::shared_ptr<kel::util::special::ThreadPool> blocked_pool,
                               std::shared_ptr<kel::util::base::ThreadPool> verbose_pool) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The strong references stay in members until the next set_pools. The published copy holds
    // only weak references, so resetting these members ends each pool once no reader holds it.
    m_pool = std::move(pool);
    m_special_pool = std::move(special_pool);
    m_blocked_pool = std::move(blocked_pool);
    m_verbose_pool = std::move(verbose_pool);
    m_pool_refs.publish(PoolRefs{m_pool, m_special_pool, m_blocked_pool, m_verbose_pool});
}

// Relaxed ordering: each flag stands alone, so a reader may briefly see verbose and reduce values
// from different set_verbose_log calls.
bool RuntimeContext::used_verbose_log() const { return m_verbose.load(std::memory_order_relaxed); }

bool RuntimeContext::used_reduce_log() const { return m_reduce.load(std::memory_order_relaxed); }

void RuntimeContext::set_verbose_log(bool verbose, bool reduce) {
    m_verbose.store(verbose, std::memory_order_relaxed);
    m_reduce.store(reduce, std::memory_order_relaxed);
}

kel::util::EventLoop* RuntimeContext::next_loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // With hooks installed, the function is copied and then called after unlocking. A Hooks value
    // without next_loop yields null here rather than falling back to the context's own loops.
    if (m_has_hooks.load()) {
        std::function<kel::util::EventLoop*()> next = m_hooks.next_loop;
        lock.unlock();
        return next ? next() : nullptr;
    }
    // Made under m_mutex, so concurrent first calls create a single two-loop pool.
    if (!m_own_loops) {
        m_own_loops = std::make_unique<kel::util::EventPool>(2);
        m_own_loops->start();
    }
    return m_own_loops->next();
}

void RuntimeContext::set_hooks(Hooks hooks) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hooks = std::move(hooks);
    // True if any one function is set; an empty Hooks clears it, and that is how a server detaches
    // on destruction.
    m_has_hooks = static_cast<bool>(m_hooks.next_loop) || m_hooks.forward || m_hooks.subscribe ||
                  m_hooks.unsubscribe || m_hooks.on_multicast_comm || m_hooks.on_multicast_data ||
                  m_hooks.is_ns_open_sub || m_hooks.async_get_endpoints_all || m_hooks.is_started;
}

bool RuntimeContext::has_server() const { return m_has_hooks.load(); }

Future<Try<RpcRelay>> RuntimeContext::forward(const std::string& service, const std::string& method,
                                              const std::shared_ptr<RpcRelayReq>& request,
                                              const Option& option) const {
    decltype(Hooks::forward) fn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fn = m_hooks.forward;
    }
    // Without a forward hook, the failure travels in the returned future instead of being thrown.
    if (!fn) {
        return make_exception_future<Try<RpcRelay>>(
            std::runtime_error("no server to forward the call through"));
    }
    return fn(service, method, request, option);
}

void RuntimeContext::subscribe(const std::string& topic) const {
    decltype(Hooks::subscribe) fn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fn = m_hooks.subscribe;
    }
    if (fn) {
        fn(topic);
    }
}

void RuntimeContext::unsubscribe(const std::string& topic) const {
    decltype(Hooks::unsubscribe) fn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fn = m_hooks.unsubscribe;
    }
    if (fn) {
        fn(topic);
    }
}

int RuntimeContext::on_multicast_comm(const std::string& topic,
                                      std::shared_ptr<CommMessage> frame) const {
    decltype(Hooks::on_multicast_comm) fn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fn = m_hooks.on_multicast_comm;
    }
    // Gives -2 when there is no handler, where on_multicast_data gives -1.
    return fn ? fn(topic, std::move(frame)) : -2;
}

int RuntimeContext::on_multicast_data(const std::string& topic, const std::string& suffix,
                                      const std::string& keywords, const char* data,
                                      std::size_t size, bool disable_verbose) const {
    decltype(Hooks::on_multicast_data) fn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fn = m_hooks.on_multicast_data;
    }
    return fn ? fn(topic, suffix, keywords, data, size, disable_verbose) : -1;
}

bool RuntimeContext::is_ns_open_sub() const {
    decltype(Hooks::is_ns_open_sub) fn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fn = m_hooks.is_ns_open_sub;
    }
    // False when no hook is installed, otherwise the hook's answer.
    return fn && fn();
}

bool RuntimeContext::server_started() const {
    decltype(Hooks::is_started) fn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fn = m_hooks.is_started;
    }
    return fn && fn();
}

void RuntimeContext::async_get_endpoints_all() const {
    decltype(Hooks::async_get_endpoints_all) fn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fn = m_hooks.async_get_endpoints_all;
    }
    if (fn) {
        fn();
    }
}

}  // namespace rpc
}  // namespace kel
