#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <zmq.hpp>

#include "core/buffer/buffer.h"
#include "mq/zmq/ext/process_thread.h"
#include "mq/zmq/ext/proto_push.h"
#include "mq/zmq/ext/proto_sub.h"
#include "mq/zmq/ext/time_check.h"
#include "mq/zmq/ext/zmsg_bus.h"

namespace kel {
namespace mq {

// The one object through which a process talks to the ZeroMQ bus. Owns a
// subscriber, an optional private subscriber, a push thread, the worker pool
// that runs the registered handler and a check thread; builds outgoing bus
// messages, applies the receive rules and matches synchronous replies to
// their waiting requests by uuid. Held by shared pointer (server, service
// stub). The receive rules run on the subscriber threads, the handler on the
// workers; the send operations may be called from any thread.
// Lock order: m_sync_mutex, then a SyncData's mutex.
class Distribute {
public:
    using handler_t = std::function<int(const std::string&, MsgProperty&&, const char*, int)>;

    struct SyncData {
        std::condition_variable cond;
        std::mutex mutex;
        kel::util::Buffer buffer;
    };

    Distribute(const char* name, zmq::context_t* ctx);
    virtual ~Distribute();
    Distribute(const Distribute&) = delete;
    Distribute& operator=(const Distribute&) = delete;

    // "-t" check interval ms, "-o" sync time-out ms, "-n" workers, "-s" token.
    virtual int set_arg(int argc, char** argv);
    // Subscriber thread: the receive rules.
    virtual int on_asy_message(const std::string& key, MsgProperty&& prop, const char* body, int len);
    // Worker thread: strips the suffix from the key and runs the handler.
    virtual int on_sub_message(const std::string& key, MsgProperty&& prop, const char* body, int len);
    virtual int on_public_message(const std::string& key, MsgProperty&& prop, const char* body,
                                  int len);
    // Told of a synchronous request that timed out; nothing here.
    virtual void throw_message(const char* uuid, const char* body, const char* reason);
    // Check thread: wakes the stop waiters once the context was interrupted.
    virtual void timer_check();

    void update_module_token(const char* token);
    // Before start: the workers read it without a lock.
    void register_handle(handler_t handler) { m_process_handler = std::move(handler); }
    // With several workers, the messages queued to them run in any order.
    // An order-key function picks the ones that must not: it is called on
    // the subscriber thread with each message about to be queued, and the
    // messages for which it returns one non-empty key are handled one at a
    // time in arrival order (the parts of one reply stream, say). It must be
    // cheap and must not throw. May be set at any time; null turns it off.
    using order_key_fn = std::string (*)(const MsgProperty& prop, const char* body, int len);
    void set_order_key(order_key_fn fn) { m_order_key.store(fn, std::memory_order_release); }
    // 0 when subscriber and push reported their connection within wait_s
    // seconds, -1 otherwise; the threads stay up either way.
    int start(const char* push_ep, const char* sub_ep, int threads, int wait_s);
    int start(const char* push_ep, const char* pri_ep, const char* sub_ep, int threads, int wait_s);

    // Topic message: mode P, msgtype P.
    void broadcast(const std::string& topic, const std::string& suffix, const std::string& keywords,
                   const char* data, int len, bool verbose);
    // Request-style message: msgtype J, mode P when `pub`.
    void broadcast(const std::string& topic, const char* data, int len, bool pub,
                   const std::string& from);
    // Reply to a received message: its uuid, mode S when it had S.
    void broadcast(const std::string& topic, const char* data, int len, const MsgProperty& prop,
                   const std::string& from);
    void subscribe(const std::string& topic, bool pri);
    void unsubscribe(const std::string& topic, bool pri);

    // 0 sent or answered, 2 timed out, -1 no push thread. With `out` the
    // caller blocks until the reply or the time-out.
    int push_message(const char* topic, const char* data, int len, unsigned char* uuid,
                     const char* mode, kel::util::Buffer* out, int timeout_ms);
    int sync_message(const char* topic, const char* data, int len, kel::util::Buffer& out,
                     int timeout_ms);
    int async_message(const char* topic, const char* data, int len, unsigned char* uuid,
                      const char* mode);
    int push_response(const char* topic, const char* data, int len, unsigned char* uuid,
                      const char* mode);
    int push_private_message(const char* data, int len, const char* topic);
    int push_public_message(const char* data, int len, const char* topic);
    bool blocking_acquisition_token(const char* router_ep, const std::string& request);
    // The Prometheus text of the workers' queue length (family
    // "rpc_message_queue_task_size", labels service and queue); empty before
    // start.
    std::string metrics();

    const std::string& name() const { return m_bus_name; }
    int thread_num() const { return m_thread_num; }
    int timeout() const { return m_timeout; }
    int check_interval() const { return m_check_interval; }
    const std::string& module_token() const { return m_module_token; }
    std::mutex& wait_mutex() { return m_wait_mutex; }
    std::condition_variable& wait_cond() { return m_wait_cond; }
    // Test access to the worker pool.
    std::shared_ptr<ProcessThread> process_thread() const { return m_process_thread; }

protected:
    // Stops and joins the check thread, then releases the subscribers, the
    // push thread and the worker pool, each joining its threads; idempotent.
    // Run on a worker (a handler let go of the facade's last holder), it
    // joins the other workers, and that worker ends after its handler.
    // Their threads call the virtual receive rules and check through this
    // object, so a derived class calls it in its own destructor, before its
    // own members and its part of the object go.
    void stop();

private:
    void make_workers(int threads);
    void queue_item(ProcessThread& workers, const std::string& key, MsgProperty&& prop,
                    const char* body, int len);
    void send_bus(std::shared_ptr<zmsg_bus> msg);

    std::string m_bus_name;
    zmq::context_t* m_ctx;
    handler_t m_process_handler;
    std::atomic<order_key_fn> m_order_key{nullptr};
    std::shared_ptr<CProtoSub> m_sub;
    std::shared_ptr<CProtoSub> m_pri_sub;
    std::shared_ptr<CProtoPush> m_push;
    std::shared_ptr<ProcessThread> m_process_thread;
    std::condition_variable m_wait_cond;
    std::mutex m_wait_mutex;
    std::string m_module_token;
    std::shared_ptr<CTimeCheck> m_time_check;
    int32_t m_check_interval = 5000;
    int32_t m_timeout = 45000;
    int32_t m_thread_num = 1;
    std::mutex m_sync_mutex;
    std::unordered_map<std::string, SyncData*> m_sync_map;
};

}  // namespace mq
}  // namespace kel
