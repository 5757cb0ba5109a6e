#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include <google/protobuf/message.h>

#include "core/fs/file_watcher.h"
#include "core/timer/event_loop.h"
#include "core/timer/event_pool.h"
#include "rpc/closure.h"
#include "rpc/ext/method_base.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/name_service.pb.h"
#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {

class RuntimeContext;

// Base of every service implementation. A server-side Service binds one to a
// listening endpoint; its service channels find methods here and run them
// through call_method. Beyond the registry it carries the identity the name
// service sees, an overload gate counting calls in flight, a private pool of
// two event loops (timers, file watches), per-session topic subscriptions,
// saved closures answered later, and the built-in methods "inner_forward",
// "inner_subscribe" and "inner_unsubscribe".
//
// Owned by the service (or by whoever built it). The registry, the router
// and the identity are filled before the service starts and only read
// afterwards; calls, subscriptions and saved closures come from any worker
// or I/O thread; file-watch callbacks run on the base's own loops. A derived
// class that watches files calls stop_loop() in its destructor, so that no
// callback reaches a half-destroyed object.
class ServiceBase : public MethodBase {
public:
    using PushClient = std::function<void(const std::string&, const std::string&,
                                          std::shared_ptr<google::protobuf::Message>)>;

    // A call saved to be answered later (save_closure / execution_closure).
    struct ClosureData {
        virtual ~ClosureData() = default;
        // Null when the method answers through a flux.
        std::shared_ptr<google::protobuf::Message> rsp;
        // Never null for protobuf entries.
        std::shared_ptr<Error> error;
        std::shared_ptr<Closure> closure;
        // The last flag of a multi-response method; may be null.
        std::shared_ptr<bool> last;
        // The result queue of a multi-response method without response type.
        std::shared_ptr<Flux<std::shared_ptr<google::protobuf::Message>>> flux;
    };

    ServiceBase();
    // Stops the event pool and waits for its loops, then drops saved closures
    // and subscriptions without running them.
    ~ServiceBase() override;

    // --- hooks a service overrides -----------------------------------------
    virtual bool init(const std::string& text);
    // Starts the event pool unless it is started.
    virtual void start_loop();
    // Called on one of the base's loops when a watched file appeared (2),
    // changed (1) or vanished (-1).
    virtual void on_watch_file(util::FileWatcher::ChangeType change_type, const std::string& path);
    // A session of the service closed: drops its saved closures and
    // subscriptions, then calls on_after_disconnect.
    virtual void on_pre_disconnect(uint64_t session_id, const std::string& service_name,
                                   const Endpoint& endpoint, const std::string& remote_ip,
                                   int remote_port);
    virtual void on_after_disconnect(uint64_t session_id, const std::string& service_name,
                                     const Endpoint& endpoint, const std::string& remote_ip,
                                     int remote_port);
    virtual std::string service_description();
    // Text the server appends to every metrics push.
    virtual std::string metrics();
    virtual bool health_check(const std::string& service_name, const std::string& endpoint);
    // "inner_forward": passes a relayed call on to the service its metadata
    // names and answers with that service's reply or failure.
    virtual void on_method_forward(std::shared_ptr<RpcRelayReq> request,
                                   std::shared_ptr<RpcRelay> response,
                                   std::shared_ptr<Error> error, std::shared_ptr<bool> last,
                                   std::shared_ptr<Closure> closure);
    // "inner_subscribe": keeps the caller's closure for pushes of the topic.
    virtual void on_method_base_subscribe(std::shared_ptr<SubscribeReq> request,
                                          std::shared_ptr<SubscribeRsp> response,
                                          std::shared_ptr<Error> error,
                                          std::shared_ptr<Closure> closure);
    // "inner_unsubscribe": drops the caller's subscription of the topic.
    virtual void on_method_base_unsubscribe(std::shared_ptr<UnsubscribeReq> request,
                                            std::shared_ptr<UnsubscribeRsp> response,
                                            std::shared_ptr<Error> error,
                                            std::shared_ptr<Closure> closure);

    // --- identity ------------------------------------------------------------
    // Sets the full name; a non-empty version also appends "|" name ":"
    // version to the version text.
    void set_service_name(const std::string& full_name, const std::string& version);
    // Appends "|" name ":" version to the version text (nothing is replaced).
    void set_service_version(const std::string& version);
    const std::string& full_name() const { return m_full_name; }
    const std::string& service_version() const { return m_service_version; }
    const std::string& start_time() const { return m_start_time; }
    void set_basic_type(int type) { m_basic_type = type; }
    void set_basic_group(const std::string& group) { m_basic_group = group; }
    void set_basic_weight(uint64_t weight) { m_basic_weight = weight; }
    void set_basic_provider_type(name_service::ServiceProviderType type) {
        m_basic_provider_type = type;
    }
    int32_t get_basic_type() const { return m_basic_type; }
    const std::string& get_basic_group() const { return m_basic_group; }
    uint64_t get_basic_weight() const { return m_basic_weight; }
    name_service::ServiceProviderType get_basic_provider_type() const {
        return m_basic_provider_type;
    }
    // The tracing key of the call running on the calling thread. Defined
    // with the server's per-thread call context.
    std::string get_tracing_span() const;

    // --- event loops and watching ---------------------------------------------
    // A loop of the base's pool; null while the pool is not started.
    util::EventLoop* next();
    // Stops the pool and waits for its loops to end.
    void stop_loop();
    // Polls `path` every `seconds` (at least every millisecond) on one of the
    // base's loops and reports changes to on_watch_file. A path already
    // watched returns true without a second timer; an empty path false.
    bool open_monitor_file(const std::string& path, int seconds);
    // Bus topics of the whole process, through the server behind the
    // runtime. Topics subscribed before the service reaches a server are
    // kept and subscribed when it does (set_runtime).
    void subscribe(const std::string& topic);
    void unsubscribe(const std::string& topic);

    // The runtime of the server that took the service (Service::set_runtime);
    // RuntimeContext::default_context() until then. It relays forwarded calls
    // and bus subscriptions. Any thread.
    void set_runtime(std::shared_ptr<RuntimeContext> runtime);
    std::shared_ptr<RuntimeContext> runtime() const;

    // --- dispatch by name --------------------------------------------------------
    // Each runs the handler registered for the method with that argument form
    // and returns true after it returns; false, calling nothing, for an
    // unknown name. The caller picks the form from the descriptor's method
    // type. Handler exceptions pass through.
    bool call_method(const std::string& method, MessagePtr request, MessagePtr response,
                     ErrorPtr error, ClosurePtr closure);
    bool call_method(const std::string& method, MessagePtr request, FluxPtr flux, ErrorPtr error,
                     ClosurePtr closure);
    bool call_method(const std::string& method, MessagePtr request, MessagePtr response,
                     ErrorPtr error, LastPtr last, ClosurePtr closure);
    bool call_method(const std::string& method, MessagePtr request);
    bool call_method(const std::string& method, MessagePtr request, ClosurePtr closure);

    // --- registration of the other calling forms ------------------------------
    // Fire-and-forget: handler(Req); the descriptor keeps Req in its push type.
    template <typename Req, typename T, typename C, typename F>
    bool register_cb_fire_forget(const std::string& name, F C::*handler, T* object) {
        add_method_desc(name, MethodDescriptor::kMethodFireForget, std::string(), std::string(),
                        type_name<Req>(), MethodDescriptor::kMessageProtobuf);
        route(name, [handler, object](MessagePtr req) {
            (object->*handler)(typed_message<Req>(req));
        });
        return true;
    }

    // Several replies: handler(Req, Rsp, Error, last flag, Closure).
    template <typename Req, typename Rsp, typename T, typename C, typename F>
    bool register_cb_multi(const std::string& name, F C::*handler, T* object) {
        add_method_desc(name, MethodDescriptor::kMethodMulti, type_name<Req>(), type_name<Rsp>(),
                        std::string(), MethodDescriptor::kMessageProtobuf);
        route(name, [handler, object](MessagePtr req, MessagePtr rsp, ErrorPtr error, LastPtr last,
                                      ClosurePtr closure) {
            (object->*handler)(typed_message<Req>(req),
                               typed_message<Rsp>(rsp), error, last, closure);
        });
        return true;
    }

    // Several replies without response type: handler(Req, Flux, Error, Closure).
    template <typename Req, typename T, typename C, typename F>
    bool register_cb_flux(const std::string& name, F C::*handler, T* object) {
        add_method_desc(name, MethodDescriptor::kMethodMulti, type_name<Req>(), std::string(),
                        std::string(), MethodDescriptor::kMessageProtobuf);
        route(name, [handler, object](MessagePtr req, FluxPtr flux, ErrorPtr error,
                                      ClosurePtr closure) {
            (object->*handler)(typed_message<Req>(req), flux, error, closure);
        });
        return true;
    }

    // With push: handler(Req, Rsp, Error, Closure); the closure carries the
    // session's push function.
    template <typename Req, typename Rsp, typename T, typename C, typename F>
    bool register_cb_sub(const std::string& name, F C::*handler, T* object) {
        add_method_desc(name, MethodDescriptor::kMethodSubscribe, type_name<Req>(),
                        type_name<Rsp>(), std::string(), MethodDescriptor::kMessageProtobuf);
        route(name, [handler, object](MessagePtr req, MessagePtr rsp, ErrorPtr error,
                                      ClosurePtr closure) {
            (object->*handler)(typed_message<Req>(req),
                               typed_message<Rsp>(rsp), error, closure);
        });
        return true;
    }

    // Closure only: handler(Req, Closure); Req is kept as the push type.
    template <typename Req, typename T, typename C, typename F>
    bool register_cb_closure(const std::string& name, F C::*handler, T* object) {
        add_method_desc(name, MethodDescriptor::kMethodClosure, std::string(), std::string(),
                        type_name<Req>(), MethodDescriptor::kMessageProtobuf);
        route(name, [handler, object](MessagePtr req, ClosurePtr closure) {
            (object->*handler)(typed_message<Req>(req), closure);
        });
        return true;
    }

    // --- overload gate -------------------------------------------------------------
    // 0 switches the gate off; a negative threshold overloads every call.
    void set_overload_threshold(int threshold) { m_overload_threshold = threshold; }
    int overload_threshold() const { return m_overload_threshold; }
    // True (counting nothing) when the gate is on and the calls in flight
    // have reached the threshold; otherwise counts one more call and returns
    // false. `count`, when given, receives the counter afterwards. Callers
    // racing at the threshold may each pass, by at most their number.
    bool increment_overload(int* count = nullptr);
    bool is_overload() const;
    // One call less in flight; returns the new count.
    int32_t decrement_overload();
    int32_t overload_count() const { return m_overload_count.load(); }

    // --- subscriptions and pushes -------------------------------------------------
    // Keeps a session's subscription of `topic`; false (with a warning) when
    // that session already holds one.
    bool save_closure(const std::string& topic, std::shared_ptr<Closure> closure);
    // Drops the first subscription of `topic` held by the session.
    bool remove_closure(const std::string& topic, uint64_t session_id, const Endpoint& endpoint);
    // Pushes to the subscribers of the topic (or of topic "." group); a
    // subscriber whose push fails is dropped. Push functions run under the
    // subscription lock: they must not call back into these operations.
    void publish(const std::string& topic, const std::shared_ptr<google::protobuf::Message>& message,
                 const std::string& group);
    // Broadcast targets, registered before the service starts; each is
    // called on the thread that calls broadcast.
    void register_push_client(PushClient client);
    // Calls every broadcast target, in registration order.
    void broadcast(const std::string& topic, std::shared_ptr<google::protobuf::Message> message,
                   const std::string& group);

    // --- saved closures ------------------------------------------------------------
    // Saves a call to be answered later under `key`; false, keeping the
    // stored entry, when the key is taken. Asserts an error and a response
    // or a flux.
    bool save_closure(const std::string& key, const std::shared_ptr<google::protobuf::Message>& rsp,
                      const std::shared_ptr<Error>& error, std::shared_ptr<bool> last,
                      std::shared_ptr<Closure> closure,
                      std::shared_ptr<Flux<std::shared_ptr<google::protobuf::Message>>> flux);
    // Answers a saved call with `message` (copied into the saved response, or
    // queued into the flux until `last`); `field`, when given, receives the
    // call's authentication data. `last` removes the entry. The closure runs
    // under the saved-closure lock. False for an unknown key.
    bool execution_closure(const std::string& key, google::protobuf::Message* message, bool last,
                           const std::string& field);
    // Answers a saved call with an error and removes it.
    bool execution_closure(const std::string& key, int code, const std::string& text);
    bool execution_closure(const std::string& key, Error* error);

protected:
    // The base of every JSON entry of m_closures derives from ClosureData.
    std::mutex m_closure_mutex;
    std::map<std::string, std::shared_ptr<ClosureData>> m_closures;

private:
    static bool same_session(const Closure& closure, uint64_t session_id, const Endpoint& endpoint);
    static std::string session_text(const Closure& closure);

    std::unordered_multimap<std::string, std::shared_ptr<Closure>> m_topic_closures;
    std::mutex m_topic_mutex;
    std::string m_full_name;
    std::string m_service_version;
    std::unique_ptr<util::EventPool> m_event_pool;
    int32_t m_overload_threshold = 0;
    std::atomic<int32_t> m_overload_count{0};
    std::list<PushClient> m_push_clients;
    int32_t m_basic_type = 0;
    std::string m_basic_group;
    uint64_t m_basic_weight = 1;
    name_service::ServiceProviderType m_basic_provider_type = name_service::kProviderCpp;
    std::mutex m_watch_mutex;
    std::set<std::string> m_watch_files;
    std::string m_start_time;
    // Guards m_runtime and m_kept_topics; taken alone, never while a hook runs.
    mutable std::mutex m_runtime_mutex;
    std::shared_ptr<RuntimeContext> m_runtime;
    std::set<std::string> m_kept_topics;
};

}  // namespace rpc
}  // namespace kel
