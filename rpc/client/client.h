#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "core/common/function_router.h"
#include "core/future/future.h"
#include "core/log/log.h"
#include "core/string/string_view.h"
#include "rpc/authenticator/auth_result.h"
#include "rpc/client/channel_manager.h"
#include "rpc/client/channel_owner.h"
#include "rpc/client/client_channel.h"
#include "rpc/endpoint.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"
#include "rpc/published_value.h"
#include "rpc/route_policy/service_node.h"
#include "rpc/rpc_exception.h"
#include "rpc/transports/rpc_session.h"

namespace kel {
namespace util {
namespace special {
class ThreadPool;
}  // namespace special
}  // namespace util

namespace rpc {

class Authenticator;
class ClientSessionManager;
class NsLocalClient;
class RouteSelector;
class RuntimeContext;
class ServiceBase;

// The client of one named remote service (or of a service living in this
// process): picks an endpoint per call, keeps one ChannelManager of
// connections per endpoint, opens connections through its
// ClientSessionManager, authenticates them, subscribes its topics on them,
// hands replies to its worker pool and completes the callers' futures.
//
// Owned by the server's client map once added (or by whoever built it).
// Configuration (setters, endpoints before start) runs on the owner's
// thread; calls come from any thread; connection events on the I/O threads
// of the client's own pump; authentication results on the thread finishing
// an authentication step. Lock order: the channel-managers mutex before the
// promises mutex and before the authenticators mutex; the promises mutex is
// released before the managers mutex is taken again; the auth-promises and
// topics mutexes are taken alone (never inside the managers mutex).
class Client : public ChannelOwner {
public:
    // Channel promises: a caller waiting for a connection, with the slot it
    // wants (1-based channel_index, 0 any).
    struct ChannelPromise {
        kel::Promise<ClientChannel*> promise;
        int channel_index = 0;
        // Non-zero for a call waiting for a login (of a channel, or of a
        // connection still to be made): names it for its time-out.
        uint64_t serial = 0;
    };

    // `channel_num` 1 to 63 (asserted); `blocked_channel_index` taken modulo
    // it; `load_balance` the default policy of its route selection; an empty
    // `auth` registers no authenticator; `thread_num` above 0 gives the
    // client a reply pool of its own.
    Client(const std::string& name, bool need_name_server, int channel_num,
           int blocked_channel_index, LoadBalanceType load_balance,
           const std::shared_ptr<Authenticator>& auth, int thread_num);
    // A client of a service living in this process: calls that name no
    // valid endpoint run on an in-process channel (two workers).
    Client(const std::shared_ptr<ServiceBase>& service, bool need_name_server, int channel_num,
           int blocked_channel_index, LoadBalanceType load_balance,
           const std::shared_ptr<Authenticator>& auth, int thread_num);
    // Takes the connections down and fails every waiting caller with code 3.
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // --- configuration (before start; not synchronised) ------------------------
    void set_blocked_channel_index(int index);
    void set_open_tracing(bool on);
    void set_default_lb(LoadBalanceType kind);
    // Switches verbose call logging on or off (default: the server's setting).
    void set_used_verbose_log(bool used);
    void disable_session_log();
    void open_reconnect();
    void set_encryption_type(EncryptionType type);
    void set_timeout(int timeout, int connect_timeout);
    void set_need_name_server(bool need) { m_need_name_server = need; }
    bool is_need_name_server() const { return m_need_name_server; }
    // Called (on an I/O thread) with every new channel / the session id of
    // every lost long-lived connection.
    void set_on_create_channel(std::function<void(ClientChannel*)> callback);
    void set_on_disconnect_channel(std::function<void(unsigned long long)> callback);
    // Forwarded to the session manager; TLS settings count only before the
    // first TLS connection. `verify_peer` false switches the server check off
    // (for peers whose certificates nobody can vouch for); `server_name` is the
    // name sent as SNI and verified (empty: the endpoint's host).
    void set_ssl_conf(const std::string& key, const std::string& cert_chain,
                      const std::string& private_key, const std::string& dh, const std::string& ca,
                      bool verify_peer = true, const std::string& server_name = std::string());
    void set_ssl_conf_from_buf(const std::string& key, const std::string& cert_chain,
                               const std::string& private_key, const std::string& dh,
                               const std::string& ca, bool verify_peer = true,
                               const std::string& server_name = std::string());
    void set_socks_proxy(const std::string& host, uint16_t port, const std::string& user,
                         const std::string& password, bool is_socks5);
    // Stores the local endpoint source; each list it delivers replaces the
    // client's endpoints.
    void set_ns_client(std::shared_ptr<NsLocalClient>&& client);

    // Takes the runtime's reply pool when the client has none, fills the
    // time-outs still at their initial values, starts the endpoint source.
    bool start(int timeout, int connect_timeout);

    // The runtime the client, its channels and their codecs work with: the
    // server's (Server::add_client sets it) or, for a client used without a
    // server, RuntimeContext::default_context(). Set before start, from the
    // thread that owns the client.
    void set_runtime(std::shared_ptr<RuntimeContext> runtime);
    const std::shared_ptr<RuntimeContext>& runtime() const { return m_runtime; }

    // --- endpoints -------------------------------------------------------------------
    // A non-empty password marks the endpoint as requiring authentication.
    void append_endpoint(const Endpoint& ep, const std::string& password);
    void append_endpoint(const ServiceNode& node);
    void subtract_endpoint(const Endpoint& ep);
    void subtract_endpoint(const ServiceNode& node);
    void set_endpoints(std::vector<ServiceNode>&& nodes);
    // Creates the authenticator of the node's endpoint from its password
    // when it requires one and has none yet; the caller holds
    // m_authenticators_mutex.
    bool try_generate_authenticator(const ServiceNode& node);

    // --- the typed call ----------------------------------------------------------------
    // One call of `method`: to `endpoint` when it is valid, else to the
    // endpoint the route selection picks. The future completes with the
    // decoded response or the failure (never thrown); with Rsp void once the
    // request has been handed to the connection.
    template <typename Rsp, typename Req>
    kel::Future<kel::Try<Rsp>> call(const kel::util::string_view& method,
                                    const std::shared_ptr<Req>& request, const Endpoint& endpoint,
                                    const Option& option);

    bool check_request_vaild(const std::shared_ptr<google::protobuf::Message>& request) const;
    bool check_request_vaild(const std::shared_ptr<CommMessage>& request) const;
    // Fills an empty tracing key from the calling thread.
    void reset_tracing_key(Option& option) const;

    // --- channel acquisition -----------------------------------------------------
    kel::Future<ClientChannel*> get_channel(const Option& option);
    kel::Future<ClientChannel*> get_channel(const Endpoint& ep, const Option& option);
    kel::Future<ClientChannel*> make_channel(const Endpoint& ep, const Option& option);
    // Registers `entry` (its future already taken) as a waiter for a slot
    // of `ep` and opens `count` connections when needed; the caller holds
    // m_channel_managers_mutex. When opening fails, the endpoint's waiters
    // are moved to `failed` with the error in `failure`, for the caller to
    // fail once the mutex is released.
    void direct_connect(const Endpoint& ep, ChannelPromise& entry, int count,
                        std::vector<ChannelPromise>* failed, std::exception_ptr* failure);
    // Opens one short connection; its caller waits for the connection (and
    // its login) until the option's time-out at most (-1: no limit), then
    // fails with Timeout and the connection is closed.
    kel::Future<ClientChannel*> direct_short_connect(const Endpoint& ep, int channel_index,
                                                     const Option& option = Option::default_instance());
    kel::Future<std::shared_ptr<AuthResult>> create_auth_channel(const Endpoint& ep);
    void handle_channel_promise(const Endpoint& ep, int index, bool ok);
    void handle_channel_promise_fail(const Endpoint& ep);
    void handle_short_channel_promise(const std::string& ctx_id,
                                      std::shared_ptr<ClientChannel> channel);
    void handle_channel_auth_promise(const Endpoint& ep, bool ok);

    // --- connection events (the session manager, on I/O threads) -------------------
    void on_connect(rpc_client_session* session);
    void on_disconnect(rpc_client_session* session);
    void on_connect_fail(rpc_client_session* session);
    // Hands the bytes to the session's channel, which owns the reply path.
    void on_receive(rpc_client_session* session, const char* data, unsigned int length);

    // --- what the channels tell and ask (ChannelOwner; any thread) ------------------
    void on_call_sent(const Endpoint& ep) override;
    void on_calls_settled(const Endpoint& ep, int n) override;
    void on_calls_timed_out(const Endpoint& ep, int n) override;
    std::shared_ptr<kel::util::special::ThreadPool> reply_pool() const override { return pool(); }
    // Hands the message to the authenticator of `ep`, naming `channel` as
    // the channel it came on (LoginCallScope).
    bool on_notify_auth_message(std::shared_ptr<CommMessage> message, const Endpoint& ep,
                                int index, const std::shared_ptr<ClientChannel>& channel) override;
    bool session_log_enabled() const override { return !m_disable_session_log; }

    // --- authentication ---------------------------------------------------------------
    // Final and intermediate results of the authenticators (any thread).
    void on_channel_auth_push(std::shared_ptr<AuthResult> result);
    void on_channel_temporary_auth_push(std::shared_ptr<AuthTemporaryResult> result);
    // Connects and authenticates the channels of `ep` (port 0: of every
    // endpoint requiring authentication) and waits; true when all verified.
    bool sync_auth(const Endpoint& ep);

    // --- topics and pushes --------------------------------------------------------------
    void subscribe(const std::string& topic);
    void unsubscribe(const std::string& topic);
    // The channels of every manager that are connected and authenticated
    // (copied under the managers' mutex).
    std::vector<std::shared_ptr<ClientChannel>> certified_channels();
    void subscribe_one(std::shared_ptr<ClientChannel> channel, const std::string& topic);
    void unsubscribe_one(std::shared_ptr<ClientChannel> channel, const std::string& topic);
    void subscribe_all(std::shared_ptr<ClientChannel> channel);
    // The handler of "default.topic.always_consistent".
    void on_method_push(std::shared_ptr<ChannelData> data);
    // Runs the push handler registered under `name` with the argument;
    // false when there is none or it takes another kind of argument (a
    // warning then). The handler is copied under the router mutex and runs
    // outside it, on the calling (dispatch) thread.
    bool call_method(const std::string& name, std::shared_ptr<google::protobuf::Message> message);
    bool call_method(const std::string& name, std::shared_ptr<CommMessage> frame);
    bool call_method(const std::string& name, const std::string& data);
    // Registers `fn` (any callable with one call signature) as the push
    // handler of topic `name`; false, with the router's error line, when the
    // name is taken. Any thread, also while pushes are dispatched.
    template <typename F>
    bool register_push_handler(const std::string& name, F&& fn) {
        std::lock_guard<std::mutex> lock(m_push_router_mutex);
        return m_push_router.register_handler(name, std::forward<F>(fn));
    }
    // Removes the push handler of `name`; false when there was none. Any
    // thread; a dispatch that already copied the handler still runs it.
    bool unregister_push_handler(const std::string& name);

    // --- accessors -------------------------------------------------------------------------
    const std::string& full_name() const;
    ServiceBase* get_service() const { return m_service.get(); }
    std::shared_ptr<RouteSelector> get_selector() const { return m_route_selector; }
    bool is_multi_thread_on_call() const;
    int channel_num() const { return m_channel_num; }
    int blocked_channel_index() const { return m_blocked_channel_index; }
    int timeout() const { return m_timeout; }
    int connect_timeout() const { return m_connect_timeout; }
    // Empty once the client is being destroyed.
    std::shared_ptr<ClientSessionManager> session_manager() const;
    // The manager of an endpoint, null when none (for inspection).
    std::shared_ptr<ChannelManager> find_manager(const Endpoint& ep);
    // The channel in slot `index` of `ep`, read under the managers' mutex
    // as the client reads it; null when the slot or the manager is empty
    // (for inspection, any thread).
    std::shared_ptr<ClientChannel> find_channel(const Endpoint& ep, int index);
    // The authenticator that verifies channels of `ep`: the one made for
    // that endpoint, else the one given for its protocol.
    std::shared_ptr<Authenticator> find_authenticator(const Endpoint& ep);
    std::shared_ptr<Authenticator> find_endpoint_authenticator(const Endpoint& ep);
    // Whether channels to the address of `ep` log in before they carry
    // calls: the endpoint says so, or the client was given the address
    // with a login (append_endpoint, set_endpoints), however the caller
    // names it now.
    bool needs_login(const Endpoint& ep);

private:
    // The road of callbacks held by others (authenticators, the endpoint
    // source) back to this client; closed by the destructor, which waits
    // for callbacks still running on other threads.
    class CallbackGate;

    void inner_init(const std::string& name, bool need_name_server, int channel_num,
                    int blocked_channel_index, LoadBalanceType load_balance,
                    const std::shared_ptr<Authenticator>& auth, int thread_num);
    void register_auth_callbacks(const std::shared_ptr<Authenticator>& auth, bool temporary);
    std::shared_ptr<kel::util::special::ThreadPool> pool() const;
    void fail_waiters_on_destroy();
    // The enabled authenticator that logs channels of `ep` in, when the
    // address needs a login; null otherwise.
    std::shared_ptr<Authenticator> login_authenticator(const Endpoint& ep);
    // The verdict of a short connection's login: hands the channel to its
    // caller, or fails the caller and closes the connection.
    void on_short_auth_push(const Endpoint& ep, const std::shared_ptr<ClientChannel>& channel,
                            const std::shared_ptr<rpc_client_session>& session, bool verified);
    // Hands a short connection's channel to its caller; closes the
    // connection when the caller no longer waits (its time-out passed).
    void hand_short_channel(const std::string& ctx_id, const std::shared_ptr<ClientChannel>& channel,
                            rpc_client_session* session);
    // Forgets the login of short connection `ctx_id` to `ep`, if any.
    void end_short_login(const Endpoint& ep, const std::string& ctx_id);
    // Takes the caller waiting for short connection `ctx_id`; false when
    // none waits.
    bool take_short_waiter(const std::string& ctx_id, kel::Promise<ClientChannel*>* promise);
    // A channel carries ordinary calls once it has proved its credentials,
    // or when it has no login to run (the caller holds the managers' mutex).
    static bool usable(const ClientChannel& channel);
    // The slow road of make_channel: a connection to open or to wait for,
    // or a login to wait for (`slot` the slot the call was routed to, -1
    // none yet).
    kel::Future<ClientChannel*> wait_for_channel(const Endpoint& ep, const Option& option, int slot);
    // Fails the waiting call `serial` of `ep` with Timeout after the
    // option's time-out, when it still waits then (a loop of the runtime
    // runs it).
    void expire_waiter_after(const Endpoint& ep, uint64_t serial, const Option& option);
    void expire_waiter(const Endpoint& ep, uint64_t serial, int ms);
    // The same for the caller of short connection `ctx_id`; the connection,
    // when it is up, is closed.
    void expire_short_waiter_after(const std::string& ctx_id, const Option& option);
    void expire_short_waiter(const std::string& ctx_id, int ms);
    // Runs `expire` with this client and the time-out in ms on a loop of
    // the runtime once the option's time-out has passed; nothing for a
    // time-out of -1 or without a loop.
    void at_call_timeout(const Option& option, std::function<void(Client*, int)> expire);
    // Takes out the waiters that slot `index` serves (any slot, or that one).
    std::vector<ChannelPromise> take_slot_waiters(const Endpoint& ep, int index);
    int slot_count(const Endpoint& ep) const;
    // Copies the push handler of `name` under the router mutex and runs it
    // with `arg` outside the lock; false when absent or of another type.
    template <typename Arg>
    bool dispatch_push(const std::string& name, Arg&& arg);

    std::unordered_map<Endpoint, std::shared_ptr<ChannelManager>> m_channel_managers;
    std::recursive_mutex m_channel_managers_mutex;
    int m_channel_num = 1;
    int m_blocked_channel_index = 0;
    std::shared_ptr<ClientChannel> m_local_channel;
    std::shared_ptr<NsLocalClient> m_local_ns_client;
    // Read by I/O threads while the destructor drops it: atomic access.
    std::shared_ptr<ClientSessionManager> m_session_manager;
    std::shared_ptr<ServiceBase> m_service;
    std::string m_full_name;
    std::function<void(ClientChannel*)> m_on_create_channel;
    std::function<void(unsigned long long)> m_on_disconnect_channel;
    std::unordered_map<Endpoint, std::vector<ChannelPromise>> m_channel_promises;
    std::unordered_map<std::string, kel::Promise<ClientChannel*>> m_short_channel_promises;
    // Channels of short connections, so that destruction can fail their calls.
    std::unordered_map<std::string, std::weak_ptr<ClientChannel>> m_short_channels;
    // The logins of short connections under way, by endpoint and by the
    // channel number the authenticator was given. They are numbered beyond
    // the endpoint's slots, so that a verdict naming no channel finds its
    // short connection here and never touches a slot. Guarded by
    // m_promises_mutex.
    struct ShortLogin {
        std::string ctx_id;
        std::weak_ptr<ClientChannel> channel;
    };
    std::unordered_map<Endpoint, std::map<int, ShortLogin>> m_short_logins;
    std::recursive_mutex m_promises_mutex;
    std::atomic<int> m_short_connection_seq{0};
    std::atomic<uint64_t> m_waiter_serial{0};
    std::shared_ptr<RouteSelector> m_route_selector;
    std::recursive_mutex m_authenticators_mutex;
    // The authenticator given at construction, by the protocol it serves.
    std::unordered_map<int, std::shared_ptr<Authenticator>> m_authenticators;
    // Authenticators made from an endpoint's own password: each endpoint
    // gets its own, so no endpoint is ever sent another one's password.
    std::unordered_map<Endpoint, std::shared_ptr<Authenticator>> m_endpoint_authenticators;
    // Addresses given with a login (equality ignores the flag), guarded by
    // m_authenticators_mutex.
    std::unordered_set<Endpoint> m_login_endpoints;
    std::unordered_map<Endpoint, kel::Promise<std::shared_ptr<AuthResult>>> m_auth_promises;
    std::recursive_mutex m_auth_promises_mutex;
    bool m_need_name_server = false;
    bool m_reconnect = false;
    // Push handlers by topic, guarded by m_push_router_mutex (taken alone,
    // never held while a handler runs).
    kel::util::function_router m_push_router;
    std::mutex m_push_router_mutex;
    std::mutex m_topics_mutex;
    std::set<std::string> m_topics;
    int m_timeout = 3000;
    int m_connect_timeout = 0;
    // The reply pool the client holds (its own, or the runtime's special
    // pool taken at start); changed only by the owner's thread and the
    // destructor. Replies read it through m_reply_pool, without a lock.
    std::shared_ptr<kel::util::special::ThreadPool> m_pool;
    PublishedValue<std::weak_ptr<kel::util::special::ThreadPool>> m_reply_pool;
    std::shared_ptr<RuntimeContext> m_runtime;
    bool m_open_tracing = false;
    int m_used_verbose_log = 3;
    EncryptionType m_encryption_type = kEncryptionUndefined;
    bool m_disable_session_log = false;
    std::shared_ptr<CallbackGate> m_gate;
};

template <typename Rsp, typename Req>
kel::Future<kel::Try<Rsp>> Client::call(const kel::util::string_view& method,
                                        const std::shared_ptr<Req>& request,
                                        const Endpoint& endpoint, const Option& option) {
    if (!request || !check_request_vaild(request)) {
        const std::string name = method.to_string();
        kel::util::unified_out::warning_out("req invalid parameter: %s", name.c_str());
        return kel::make_exception_future<kel::Try<Rsp>>(
            kel_exception(InvalidParameter, name, true));
    }
    kel::Future<ClientChannel*> channel;
    try {
        channel = get_channel(endpoint, option);
    } catch (...) {
        channel = kel::make_exception_future<ClientChannel*>(std::current_exception());
    }
    if (channel.is_ready()) {
        // The usual case, a connected slot: straight on to the channel, on
        // this thread, as the continuation below would run it.
        try {
            ClientChannel* picked = channel.get();
            if (picked == nullptr) {
                throw kel_exception(NoAvailableEndpoint, method.to_string(), true);
            }
            return picked->template invoke<Rsp, Req>(method, request, option);
        } catch (const std::exception& e) {
            kel::util::unified_out::warning_out("client call error method:(%s) err:(%s)",
                                                method.to_string().c_str(), e.what());
            return kel::make_exception_future<kel::Try<Rsp>>(std::current_exception());
        }
    }
    Option copy(option);
    reset_tracing_key(copy);
    // Runs where the channel future completes: at once here, or on the
    // thread that releases the waiting caller (an I/O thread, a reply
    // worker, an authenticator's thread).
    return channel.then([name = method.to_string(), request,
                         copy](kel::Try<ClientChannel*>&& result) -> kel::Future<kel::Try<Rsp>> {
        try {
            result.check();
            ClientChannel* picked = result.value();
            if (picked == nullptr) {
                throw kel_exception(NoAvailableEndpoint, name, true);
            }
            return picked->template invoke<Rsp, Req>(name, request, copy);
        } catch (const std::exception& e) {
            kel::util::unified_out::warning_out("client call error method:(%s) err:(%s)",
                                                name.c_str(), e.what());
            return kel::make_exception_future<kel::Try<Rsp>>(std::current_exception());
        }
    });
}

}  // namespace rpc
}  // namespace kel
