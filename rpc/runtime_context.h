#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/future/future.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/published_value.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace kel {
namespace util {
class EventLoop;
class EventPool;
namespace base {
class ThreadPool;
}  // namespace base
namespace special {
class ThreadPool;
}  // namespace special
}  // namespace util

namespace rpc {

class CommMessage;
namespace metrics {
class Metrics;
}  // namespace metrics

// What the objects below the server need of the process they run in: the
// server's name, its worker pools, a loop for timers, the metrics registry,
// the verbose-log settings, and the server's answers to the few things only
// it can do (relaying a forwarded call, bus subscriptions, routing pushed
// topic messages, the name-service refresh).
//
// The server makes one, fills it as it starts and empties it as it exits,
// and hands it to every client, service, service channel and codec it makes.
// A client used without a server takes default(): a context of its own, with
// its own metrics registry and two event loops started on first use, no
// worker pools (replies complete on the I/O thread) and no hooks. Tests build
// a small one directly.
//
// Every accessor may be called from any thread. What calls read on every
// encode and reply (the server name, the pools) is published as immutable
// values read without a lock; the context holds the pools themselves, and
// readers get them through weak references. The setters, the hooks and the
// context's own loops are guarded by one mutex, taken alone and never held
// while a hook runs; the registry is fixed at construction and the flags
// are atomics.
class RuntimeContext {
public:
    // The server's answers; an empty one means "no server behind this".
    struct Hooks {
        // A loop of the server's main event pool; null after exit.
        std::function<kel::util::EventLoop*()> next_loop;
        // Relays a forwarded call through the server's clients.
        std::function<Future<Try<RpcRelay>>(const std::string& service, const std::string& method,
                                            const std::shared_ptr<RpcRelayReq>& request,
                                            const Option& option)>
            forward;
        std::function<void(const std::string& topic)> subscribe;
        std::function<void(const std::string& topic)> unsubscribe;
        // A pushed topic message (a frame with no protobuf message, or the
        // payload bytes in the typed-message encoding): 0 delivered, -1 no
        // taker for an undecodable payload, -2 no handler.
        std::function<int(const std::string& topic, std::shared_ptr<CommMessage> frame)>
            on_multicast_comm;
        std::function<int(const std::string& topic, const std::string& suffix,
                          const std::string& keywords, const char* data, std::size_t size,
                          bool disable_verbose)>
            on_multicast_data;
        // Whether the name-service client keeps endpoint lists by topic.
        std::function<bool()> is_ns_open_sub;
        // Asks the name service for every endpoint list again.
        std::function<void()> async_get_endpoints_all;
        // Whether the server has finished its start (and not exited).
        std::function<bool()> is_started;
    };

    // `registry` null makes a registry of its own.
    explicit RuntimeContext(std::shared_ptr<metrics::Metrics> registry = nullptr);
    ~RuntimeContext();

    RuntimeContext(const RuntimeContext&) = delete;
    RuntimeContext& operator=(const RuntimeContext&) = delete;

    // The context of clients used without a server; made on first use.
    static const std::shared_ptr<RuntimeContext>& default_context();

    // Valid as long as the context lives (a later rename publishes a new
    // text and leaves this one in place).
    const std::string& server_name() const { return m_server_name.get(); }
    void set_server_name(const std::string& name);

    const std::shared_ptr<metrics::Metrics>& metrics() const { return m_metrics; }

    // Shared-queue pool of service calls, per-queue pools of client replies
    // and of blocked calls, one-thread pool of asynchronous verbose lines;
    // each empty when there is none.
    std::shared_ptr<kel::util::base::ThreadPool> pool() const;
    std::shared_ptr<kel::util::special::ThreadPool> special_pool() const;
    std::shared_ptr<kel::util::special::ThreadPool> blocked_pool() const;
    std::shared_ptr<kel::util::base::ThreadPool> verbose_pool() const;
    void set_pools(std::shared_ptr<kel::util::base::ThreadPool> pool,
                   std::shared_ptr<kel::util::special::ThreadPool> special_pool,
                   std::shared_ptr<kel::util::special::ThreadPool> blocked_pool,
                   std::shared_ptr<kel::util::base::ThreadPool> verbose_pool);

    bool used_verbose_log() const;
    bool used_reduce_log() const;
    void set_verbose_log(bool verbose, bool reduce);

    // A loop for timers: the hook's, else (no hook at all) a loop of this
    // context's own two-loop pool, started on first use. Null once the
    // server behind the hook has exited.
    kel::util::EventLoop* next_loop();

    // Installs the server's answers, or removes them (an empty Hooks).
    void set_hooks(Hooks hooks);
    // True while a server's hooks are installed.
    bool has_server() const;

    // The hooks' answers; without a server: a failed future (forward),
    // nothing (subscriptions, name service), false, or -2/-1 (pushes).
    Future<Try<RpcRelay>> forward(const std::string& service, const std::string& method,
                                  const std::shared_ptr<RpcRelayReq>& request,
                                  const Option& option) const;
    void subscribe(const std::string& topic) const;
    void unsubscribe(const std::string& topic) const;
    int on_multicast_comm(const std::string& topic, std::shared_ptr<CommMessage> frame) const;
    int on_multicast_data(const std::string& topic, const std::string& suffix,
                          const std::string& keywords, const char* data, std::size_t size,
                          bool disable_verbose) const;
    bool is_ns_open_sub() const;
    void async_get_endpoints_all() const;
    // True while the server behind the hooks is started; false without one.
    bool server_started() const;

private:
    // The pools as readers see them.
    struct PoolRefs {
        std::weak_ptr<kel::util::base::ThreadPool> pool;
        std::weak_ptr<kel::util::special::ThreadPool> special_pool;
        std::weak_ptr<kel::util::special::ThreadPool> blocked_pool;
        std::weak_ptr<kel::util::base::ThreadPool> verbose_pool;
    };

    const std::shared_ptr<metrics::Metrics> m_metrics;
    mutable std::mutex m_mutex;
    PublishedValue<std::string> m_server_name{"default"};
    PublishedValue<PoolRefs> m_pool_refs;
    // The pools the context holds (under m_mutex) while the server runs.
    std::shared_ptr<kel::util::base::ThreadPool> m_pool;
    std::shared_ptr<kel::util::special::ThreadPool> m_special_pool;
    std::shared_ptr<kel::util::special::ThreadPool> m_blocked_pool;
    std::shared_ptr<kel::util::base::ThreadPool> m_verbose_pool;
    std::atomic<bool> m_verbose{false};
    std::atomic<bool> m_reduce{false};
    std::atomic<bool> m_has_hooks{false};
    Hooks m_hooks;
    // The loops of a context without a server; made on first next_loop.
    std::unique_ptr<kel::util::EventPool> m_own_loops;
};

}  // namespace rpc
}  // namespace kel
