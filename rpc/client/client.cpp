/*
 * Manages the connections of one named service client: the route selector picks an endpoint, and
 * make_channel either hands out a usable channel from that endpoint's ChannelManager slot or
 * queues a ChannelPromise and asks the session manager to connect. Session events arrive in
 * on_connect, on_disconnect and on_connect_fail. These place channels in slots, start a login
 * through the endpoint's authenticator under a LoginCallScope naming the channel, and fail waiters
 * that can no longer be served. Verdicts come back through on_channel_auth_push, which certifies
 * the slot, fulfils its waiters and subscribes the channel to the client's topics. Short
 * connections take a separate path keyed by ctx_id. Four recursive mutexes guard managers,
 * promises, auth promises and authenticators, and promises are fulfilled only after they are
 * released. CallbackGate stops callbacks from other threads at destruction.
 */
#include "rpc/client/client.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>

#include "core/common/get_exception_value.h"
#include "core/threadpool/keyed_thread_pool.h"
#include "core/timer/event_loop.h"
#include "rpc/authenticator/authenticator.h"
#include "rpc/authenticator/authenticator_factory.h"
#include "rpc/client/client_session_manager.h"
#include "rpc/client/client_stub.h"
#include "rpc/client/login_call_scope.h"
#include "rpc/ext/service_base.h"
#include "rpc/naming/ns_local_client.h"
#include "rpc/route_policy/route_selector.h"
#include "rpc/runtime_context.h"
#include "rpc/tracing/local_storage.h"

namespace kel {
namespace rpc {

namespace {

// The push the server routes to every client to keep the always-consistent
// balancer's key table; its handler takes a protobuf message.
const char* const kAlwaysConsistentTopic = "default.topic.always_consistent";

// Every failed promise and future in this file carries an exception built here, so callers read
// the code and text the same way.
std::exception_ptr error_of(ErrorCode code, const std::string& text) {
    return std::make_exception_ptr(kel_exception(code, text, true));
}

}  // namespace

// Counts the callbacks running into the client on other threads' behalf, so
// that the destructor can close the road and wait for them. A callback that
// is itself destroying the client (the same thread) is not waited for.
class Client::CallbackGate {
public:
    explicit CallbackGate(Client* client) : m_client(client) {}

    // Refuses to run once close() has cleared the client, and counts the callback as active for
    // the whole time it runs.
    template <typename F>
    void run(F&& f) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_client == nullptr) {
                return;
            }
            ++m_active;
        }
        const CallbackGate* previous_gate = t_gate;
        const int previous_depth = t_depth;
        // Nested runs of the same gate on one thread count as depth 2, 3 and so on, so a close()
        // issued from inside them waits only for other threads' callbacks.
        t_depth = t_gate == this ? t_depth + 1 : 1;
        t_gate = this;
        // A callback that throws a std::exception is logged and swallowed, so the counter below is
        // still lowered.
        try {
            f(m_client);
        } catch (const std::exception& e) {
            KEL_LOG_ERROR << "client callback failed: " << e.what();
        }
        t_gate = previous_gate;
        t_depth = previous_depth;
        // The decrement and the notify both happen under the mutex that close() waits on, so
        // close() cannot miss the last one.
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_active;
        m_cond.notify_all();
    }

    // Once m_client is null, any later run() returns without calling back.
    void close() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_client = nullptr;
        // Example: the client is destroyed from inside one of its own callbacks. Then t_depth is 1
        // for this gate, and close() returns once no other thread is inside.
        const int own = t_gate == this ? t_depth : 0;
        m_cond.wait(lock, [&] { return m_active <= own; });
    }

private:
    static thread_local const CallbackGate* t_gate;
    static thread_local int t_depth;

    std::mutex m_mutex;
    std::condition_variable m_cond;
    Client* m_client;
    int m_active = 0;
};

thread_local const Client::CallbackGate* Client::CallbackGate::t_gate = nullptr;
thread_local int Client::CallbackGate::t_depth = 0;

// --- construction and destruction --------------------------------------------------

Client::Client(const std::string& name, bool need_name_server, int channel_num,
               int blocked_channel_index, LoadBalanceType load_balance,
               const std::shared_ptr<Authenticator>& auth, int thread_num) {
    inner_init(name, need_name_server, channel_num, blocked_channel_index, load_balance, auth,
               thread_num);
}

Client::Client(const std::shared_ptr<ServiceBase>& service, bool need_name_server, int channel_num,
               int blocked_channel_index, LoadBalanceType load_balance,
               const std::shared_ptr<Authenticator>& auth, int thread_num)
    : m_service(service) {
    // A client built on a local service gets a stub, and get_channel then always returns it; the
    // service's full name becomes the client's name, or empty without a service.
    inner_init(service ? service->full_name() : std::string(), need_name_server, channel_num,
               blocked_channel_index, load_balance, auth, thread_num);
    m_local_channel = std::make_shared<ClientStub>(this, 2);
    m_local_channel->set_timeout(m_timeout);
    m_local_channel->set_open_tracing(m_open_tracing, false);
}

void Client::inner_init(const std::string& name, bool need_name_server, int channel_num,
                        int blocked_channel_index, LoadBalanceType load_balance,
                        const std::shared_ptr<Authenticator>& auth, int thread_num) {
    // The gate must exist before register_auth_callbacks below, which captures it weakly.
    m_gate = std::make_shared<CallbackGate>(this);
    m_runtime = RuntimeContext::default_context();
    // A client with its own worker threads publishes that pool for replies at once; otherwise
    // start() may borrow the runtime's special pool.
    if (thread_num >= 1) {
        m_pool = std::make_shared<kel::util::special::ThreadPool>(static_cast<size_t>(thread_num),
                                                                  false);
        m_reply_pool.publish(m_pool);
    }
    m_on_disconnect_channel = nullptr;
    m_on_create_channel = nullptr;
    m_reconnect = false;
    m_short_connection_seq.store(0);
    // start() treats 3000 as still unset and replaces it with its own argument, just as it
    // replaces a connect time-out of 0.
    m_timeout = 3000;
    m_connect_timeout = 0;
    m_need_name_server = need_name_server;
    m_full_name = name;
    m_route_selector = std::make_shared<RouteSelector>(load_balance);
    m_route_selector->set_service_name(name);
    // The authenticator given here is keyed by its protocol and serves every endpoint of that
    // protocol that needs a login and has no authenticator of its own.
    if (auth) {
        register_auth_callbacks(auth, true);
        auth->set_service_name(m_full_name);
        m_authenticators[static_cast<int>(auth->get_protocol_type())] = auth;
    }
    // The push routes always-consistent key changes into the route selector; a push of any other
    // message type is dropped with a warning.
    m_push_router.register_handler(
        kAlwaysConsistentTopic, [this](std::shared_ptr<google::protobuf::Message> message) {
            std::shared_ptr<ChannelData> data = std::dynamic_pointer_cast<ChannelData>(message);
            if (!data) {
                KEL_LOG_WARN << kAlwaysConsistentTopic << " push is not a ChannelData, dropped";
                return;
            }
            on_method_push(std::move(data));
        });
    assert(channel_num > 0 && channel_num < 64);
    m_channel_num = channel_num;
    // Example: 4 channels and a blocked index of 6 give blocked slot 2.
    m_blocked_channel_index = blocked_channel_index % channel_num;
    // Stored atomically because the destructor swaps it out while other threads may still read it
    // through session_manager().
    std::atomic_store(&m_session_manager,
                      std::make_shared<ClientSessionManager>(this, channel_num));
}

std::shared_ptr<ClientSessionManager> Client::session_manager() const {
    return std::atomic_load(&m_session_manager);
}

Client::~Client() {
    // Closing the gate first keeps authenticator, name-source and timer callbacks from entering
    // the client during teardown; a callback already running elsewhere is waited for.
    m_gate->close();
    // The local stub's workers call back into this client: joined first.
    if (m_local_channel) {
        static_cast<ClientStub*>(m_local_channel.get())->stop();
    }
    // Replies still arriving run on the I/O thread from here on.
    m_reply_pool.publish(std::weak_ptr<kel::util::special::ThreadPool>());
    // The pool may be the runtime's shared one (taken in start()); resetting drops only this
    // client's reference.
    m_pool.reset();
    // Stops the client's pump: every connection goes down, and the
    // disconnect events that still arrive fail their channels' calls.
    // Calls made meanwhile find no session manager and fail.
    std::shared_ptr<ClientSessionManager> sessions =
        std::atomic_exchange(&m_session_manager, std::shared_ptr<ClientSessionManager>());
    sessions.reset();
    fail_waiters_on_destroy();
}

// Gathers channels and waiters under the locks, then destroys the channels and fails the waiters
// after releasing them, because those promises' continuations may take the same locks.
void Client::fail_waiters_on_destroy() {
    const std::string text = "client destroyed, service [" + m_full_name + "]";
    std::vector<std::shared_ptr<ClientChannel>> channels;
    {
        std::lock_guard<std::recursive_mutex> lock(m_channel_managers_mutex);
        for (auto& entry : m_channel_managers) {
            for (int i = 0; i < entry.second->size(); ++i) {
                if (std::shared_ptr<ClientChannel> channel = entry.second->get_channel(i)) {
                    channels.push_back(std::move(channel));
                }
            }
        }
    }
    // Both the slot waiters and the short-connection waiters are emptied, so a waiter reached
    // later by a timer finds nothing to fail.
    std::vector<ChannelPromise> waiting;
    std::vector<kel::Promise<ClientChannel*>> short_waiting;
    {
        std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
        for (auto& entry : m_short_channels) {
            if (std::shared_ptr<ClientChannel> channel = entry.second.lock()) {
                channels.push_back(std::move(channel));
            }
        }
        m_short_channels.clear();
        for (auto& entry : m_channel_promises) {
            for (auto& promise : entry.second) {
                waiting.push_back(std::move(promise));
            }
        }
        m_channel_promises.clear();
        for (auto& entry : m_short_channel_promises) {
            short_waiting.push_back(std::move(entry.second));
        }
        m_short_channel_promises.clear();
    }
    if (m_local_channel) {
        channels.push_back(m_local_channel);
    }
    // The channels are destroyed before the waiters fail, so a waiter whose continuation retries
    // finds no live channel left.
    for (auto& channel : channels) {
        channel->on_destroy();
    }
    for (auto& entry : waiting) {
        entry.promise.set_value_repeatable(true, error_of(ConnectionLost, text));
    }
    for (auto& promise : short_waiting) {
        promise.set_value_repeatable(true, error_of(ConnectionLost, text));
    }
    // The authentication waits are taken under their own mutex, after the other locks are
    // released.
    std::vector<kel::Promise<std::shared_ptr<AuthResult>>> auth_waiting;
    {
        std::lock_guard<std::recursive_mutex> lock(m_auth_promises_mutex);
        for (auto& entry : m_auth_promises) {
            auth_waiting.push_back(std::move(entry.second));
        }
        m_auth_promises.clear();
    }
    for (auto& promise : auth_waiting) {
        promise.set_value_repeatable(true, error_of(ConnectionLost, text));
    }
}

// Holds only a weak reference to the gate, so an authenticator that outlives the client finds the
// gate gone and drops its verdict.
void Client::register_auth_callbacks(const std::shared_ptr<Authenticator>& auth, bool temporary) {
    std::weak_ptr<CallbackGate> gate = m_gate;
    // Both run on the thread that ends an authentication step.
    Authenticator::AuthCallback final_cb = [gate](std::shared_ptr<AuthResult> result) {
        if (std::shared_ptr<CallbackGate> open = gate.lock()) {
            open->run([&](Client* client) { client->on_channel_auth_push(std::move(result)); });
        }
    };
    // Only the client-wide authenticator gets the temporary-key callback; authenticators made per
    // endpoint in try_generate_authenticator register none.
    Authenticator::TemporaryAuthCallback temporary_cb;
    if (temporary) {
        temporary_cb = [gate](std::shared_ptr<AuthTemporaryResult> result) {
            if (std::shared_ptr<CallbackGate> open = gate.lock()) {
                open->run([&](Client* client) {
                    client->on_channel_temporary_auth_push(std::move(result));
                });
            }
        };
    }
    auth->register_auth(std::move(final_cb), std::move(temporary_cb));
}

// --- configuration ------------------------------------------------------------------------

void Client::set_blocked_channel_index(int index) {
    // Example: with 4 channels, 5 gives blocked slot 1.
    m_blocked_channel_index = index % m_channel_num;
}

void Client::set_open_tracing(bool on) {
    m_open_tracing = on;
    if (m_local_channel) {
        m_local_channel->set_open_tracing(on, false);
    }
}

void Client::set_default_lb(LoadBalanceType kind) { m_route_selector->set_default_lb(kind); }

// Once called, on_connect stops following the runtime's verbose setting, which it consults only
// while the value is 3.
void Client::set_used_verbose_log(bool used) { m_used_verbose_log = used ? 1 : 0; }

void Client::disable_session_log() { m_disable_session_log = true; }

void Client::open_reconnect() { m_reconnect = true; }

void Client::set_encryption_type(EncryptionType type) { m_encryption_type = type; }

// Channels already connected keep the time-out they got in on_connect; only later channels and the
// local stub get the new value.
void Client::set_timeout(int timeout, int connect_timeout) {
    m_timeout = timeout;
    m_connect_timeout = connect_timeout;
    if (m_local_channel) {
        m_local_channel->set_timeout(timeout);
    }
}

void Client::set_on_create_channel(std::function<void(ClientChannel*)> callback) {
    m_on_create_channel = std::move(callback);
}

void Client::set_on_disconnect_channel(std::function<void(unsigned long long)> callback) {
    m_on_disconnect_channel = std::move(callback);
}

void Client::set_ssl_conf(const std::string& key, const std::string& cert_chain,
                          const std::string& private_key, const std::string& dh,
                          const std::string& ca, bool verify_peer,
                          const std::string& server_name) {
    session_manager()->set_ssl_conf(key, cert_chain, private_key, dh, ca, verify_peer, server_name);
}

void Client::set_ssl_conf_from_buf(const std::string& key, const std::string& cert_chain,
                                   const std::string& private_key, const std::string& dh,
                                   const std::string& ca, bool verify_peer,
                                   const std::string& server_name) {
    session_manager()->set_ssl_conf_from_buf(key, cert_chain, private_key, dh, ca, verify_peer,
                                             server_name);
}

void Client::set_socks_proxy(const std::string& host, uint16_t port, const std::string& user,
                             const std::string& password, bool is_socks5) {
    session_manager()->set_socks_proxy(host, port, user, password, is_socks5);
}

void Client::set_ns_client(std::shared_ptr<NsLocalClient>&& client) {
    m_local_ns_client = std::move(client);
    if (!m_local_ns_client) {
        return;
    }
    // Node lists from the name source go through the gate, so a list arriving during destruction
    // is dropped.
    std::weak_ptr<CallbackGate> gate = m_gate;
    // Runs on the source's own thread.
    m_local_ns_client->register_cb([gate](std::vector<ServiceNode>&& nodes) {
        if (std::shared_ptr<CallbackGate> open = gate.lock()) {
            open->run([&](Client* client) { client->set_endpoints(std::move(nodes)); });
        }
    });
}

// Always returns true; the pool and time-out defaults are filled in only where the constructor or
// setters left them unset.
bool Client::start(int timeout, int connect_timeout) {
    if (!m_pool) {
        m_pool = m_runtime->special_pool();
        if (m_pool) {
            m_reply_pool.publish(m_pool);
        }
    }
    if (m_timeout == 3000) {
        m_timeout = timeout;
        if (m_local_channel) {
            m_local_channel->set_timeout(timeout);
        }
    }
    if (m_connect_timeout == 0) {
        m_connect_timeout = connect_timeout;
    }
    if (m_local_ns_client) {
        m_local_ns_client->start_loop();
    }
    return true;
}

// --- endpoints --------------------------------------------------------------------------------

void Client::append_endpoint(const Endpoint& ep, const std::string& password) {
    // Each endpoint added this way has weight 1; a non-empty password turns on the endpoint's
    // login flag.
    ServiceNode node;
    node.endpoint.CopyFrom(ep);
    node.weight = 1;
    node.password = password;
    if (!password.empty()) {
        node.endpoint.set_required_auth(true);
    }
    append_endpoint(node);
}

// The authenticator is made before the route selector learns the endpoint, so a call routed there
// already finds it.
void Client::append_endpoint(const ServiceNode& node) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_authenticators_mutex);
        try_generate_authenticator(node);
    }
    m_route_selector->add(node);
}

void Client::subtract_endpoint(const Endpoint& ep) { m_route_selector->remove(ep); }

void Client::subtract_endpoint(const ServiceNode& node) { m_route_selector->remove(node); }

// The route's endpoint set is replaced as a whole by `nodes`, after authenticators are made for
// those that need one.
void Client::set_endpoints(std::vector<ServiceNode>&& nodes) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_authenticators_mutex);
        for (const ServiceNode& node : nodes) {
            try_generate_authenticator(node);
        }
    }
    m_route_selector->reset(std::move(nodes));
}

// The caller holds m_authenticators_mutex. Returns true only when a new per-endpoint authenticator
// was made and registered.
bool Client::try_generate_authenticator(const ServiceNode& node) {
    const Endpoint& ep = node.endpoint;
    if (!ep.required_auth()) {
        return false;
    }
    // Recorded even when no authenticator can be made, so needs_login stays true for the endpoint;
    // its channels then stay uncertified and are handed out as they are.
    m_login_endpoints.insert(ep);
    // An existing per-endpoint or per-protocol authenticator wins, so repeated node lists never
    // replace one.
    if (m_endpoint_authenticators.count(ep) != 0 ||
        m_authenticators.count(static_cast<int>(ep.protocol())) != 0) {
        return false;
    }
    std::shared_ptr<Authenticator> auth = generate_authenticator(ep, node.password);
    if (!auth) {
        return false;
    }
    register_auth_callbacks(auth, false);
    auth->set_service_name(m_full_name);
    m_endpoint_authenticators[ep] = auth;
    return true;
}

// The endpoint's own authenticator wins over the one registered for its protocol.
std::shared_ptr<Authenticator> Client::find_authenticator(const Endpoint& ep) {
    std::lock_guard<std::recursive_mutex> lock(m_authenticators_mutex);
    auto own = m_endpoint_authenticators.find(ep);
    if (own != m_endpoint_authenticators.end()) {
        return own->second;
    }
    auto given = m_authenticators.find(static_cast<int>(ep.protocol()));
    return given == m_authenticators.end() ? nullptr : given->second;
}

// The endpoint's own flag is enough; otherwise the address counts only if a node list marked it
// earlier.
bool Client::needs_login(const Endpoint& ep) {
    if (ep.required_auth()) {
        return true;
    }
    std::lock_guard<std::recursive_mutex> lock(m_authenticators_mutex);
    return m_login_endpoints.count(ep) != 0;
}

// Null when no login is needed, when no authenticator exists, or when the authenticator is
// disabled.
std::shared_ptr<Authenticator> Client::login_authenticator(const Endpoint& ep) {
    if (!needs_login(ep)) {
        return nullptr;
    }
    std::shared_ptr<Authenticator> auth = find_authenticator(ep);
    if (auth && !auth->enable_auth()) {
        auth.reset();
    }
    return auth;
}

std::shared_ptr<Authenticator> Client::find_endpoint_authenticator(const Endpoint& ep) {
    std::lock_guard<std::recursive_mutex> lock(m_authenticators_mutex);
    auto own = m_endpoint_authenticators.find(ep);
    return own == m_endpoint_authenticators.end() ? nullptr : own->second;
}

// --- requests ---------------------------------------------------------------------------------

bool Client::check_request_vaild(const std::shared_ptr<google::protobuf::Message>&) const {
    return true;
}

// A null request is refused as well as one the message itself reports as not valid.
bool Client::check_request_vaild(const std::shared_ptr<CommMessage>& request) const {
    return request && request->valid();
}

// An explicit tracing key in the option is kept; only an empty one takes the current thread's key.
void Client::reset_tracing_key(Option& option) const {
    if (option.tracing_key().empty()) {
        option.set_tracing_key(local_thread::tls.tracing_key);
    }
}

// --- channel acquisition ---------------------------------------------------------------

int Client::slot_count(const Endpoint& ep) const {
    if (ep.communication_type() == kCommunicationUdp ||
        ep.communication_type() == kCommunicationKcp) {
        // The session manager opens one datagram session per endpoint:
        // more slots would stay empty and keep the calls routed there
        // waiting for a connection that is never opened.
        return 1;
    }
    // Example: channel_num 2 and an endpoint asking for 4 stub channels give 4 slots.
    return std::max(m_channel_num, static_cast<int>(ep.stub_channel_num()));
}

void Client::set_runtime(std::shared_ptr<RuntimeContext> runtime) {
    // A null runtime falls back to the default context instead of leaving the client without one.
    m_runtime = runtime ? std::move(runtime) : RuntimeContext::default_context();
    if (m_local_channel) {
        m_local_channel->use_runtime(m_runtime);
    }
}

// After the destructor publishes an empty pool this returns null, and replies complete on the I/O
// thread.
std::shared_ptr<kel::util::special::ThreadPool> Client::pool() const {
    return m_reply_pool.get().lock();
}

bool Client::is_multi_thread_on_call() const { return pool() != nullptr; }

const std::string& Client::full_name() const { return m_full_name; }

std::shared_ptr<ChannelManager> Client::find_manager(const Endpoint& ep) {
    std::lock_guard<std::recursive_mutex> lock(m_channel_managers_mutex);
    auto it = m_channel_managers.find(ep);
    return it == m_channel_managers.end() ? nullptr : it->second;
}

std::shared_ptr<ClientChannel> Client::find_channel(const Endpoint& ep, int index) {
    std::lock_guard<std::recursive_mutex> lock(m_channel_managers_mutex);
    auto it = m_channel_managers.find(ep);
    return it == m_channel_managers.end() ? nullptr : it->second->get_channel(index);
}

kel::Future<ClientChannel*> Client::get_channel(const Option& option) {
    if (m_local_channel) {
        return kel::make_ready_future<ClientChannel*>(m_local_channel.get());
    }
    try {
        Endpoint ep;
        // A failed selection only warns; the endpoint stays invalid, and make_channel turns that
        // into NoAvailableEndpoint.
        if (!m_route_selector->select(option, &ep)) {
            kel::util::unified_out::warning_out("route_selector select load_balance:(%d) is failed",
                                                static_cast<int>(option.load_balance()));
        }
        return make_channel(ep, option);
    } catch (...) {
        return kel::make_exception_future<ClientChannel*>(std::current_exception());
    }
}

kel::Future<ClientChannel*> Client::get_channel(const Endpoint& ep, const Option& option) {
    // An explicit but invalid endpoint does not fail the call; the route picks one instead.
    if (is_valid_endpoint(ep)) {
        return make_channel(ep, option);
    }
    return get_channel(option);
}

kel::Future<ClientChannel*> Client::make_channel(const Endpoint& ep, const Option& option) {
    if (!is_valid_endpoint(ep)) {
        return kel::make_exception_future<ClientChannel*>(
            kel_exception(NoAvailableEndpoint, m_full_name, true));
    }
    // A login's own call travels on the channel being logged in, when the
    // client named it (a short connection's or a slot's): never on a newer
    // channel that took the slot meanwhile.
    const bool login_call = LoginCallScope::active();
    // Only a login call inside a scope that names its channel takes this path, so the login can
    // never land on another connection.
    if (login_call && LoginCallScope::names(LoginCallScope::channel())) {
        if (std::shared_ptr<ClientChannel> target = LoginCallScope::channel().lock()) {
            ClientChannel* raw = target.get();
            // The scope gets a strong reference before the raw pointer is returned, so the channel
            // lasts as long as the scope.
            LoginCallScope::hold(std::move(target));
            return kel::make_ready_future<ClientChannel*>(std::move(raw));
        }
        return kel::make_exception_future<ClientChannel*>(kel_exception(
            ConnectionLost,
            "login channel of " + endpoint_to_string(ep) + " is gone, service [" + m_full_name + "]",
            true));
    }
    const int index = option.channel_index();
    // Example: channel_index -1 fails at once with InvalidParameter instead of being folded onto a
    // slot.
    if (index < 0) {
        // A negative slot number names no slot.
        return kel::make_exception_future<ClientChannel*>(kel_exception(
            InvalidParameter,
            "channel_index (" + std::to_string(index) + ") of service [" + m_full_name + "]",
            true));
    }
    // Short connections skip the slots entirely; each call opens its own connection keyed by a
    // ctx_id.
    if (option.is_short_connection()) {
        return direct_short_connect(ep, index, option);
    }
    // A login's call without a named channel travels on the slot its
    // channel_index names; every other call waits until its channel has
    // proved its credentials.
    // The usual case: a connected slot, decided under the managers' mutex.
    // No future is made, chained or fulfilled under that mutex, since the
    // continuations of those futures come back for it on other threads.
    int slot = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(m_channel_managers_mutex);
        auto it = m_channel_managers.find(ep);
        if (it != m_channel_managers.end()) {
            // Picking the slot advances the rotation even when the channel is not usable; the slot
            // is passed on so the waiter targets it instead of rotating again.
            slot = it->second->next_slot(index, m_blocked_channel_index);
            std::shared_ptr<ClientChannel> channel = it->second->get_channel(slot);
            // A login call accepts the uncertified channel, because its own result is what
            // certifies it.
            if (channel && (login_call || usable(*channel))) {
                return kel::make_ready_future<ClientChannel*>(channel.get());
            }
        }
    }
    if (login_call) {
        // The channel being logged in is gone (or was never there).
        return kel::make_exception_future<ClientChannel*>(kel_exception(
            ConnectionLost, "login channel " + std::to_string(index) + " of " + endpoint_to_string(ep) +
                                " is gone, service [" + m_full_name + "]",
            true));
    }
    return wait_for_channel(ep, option, slot);
}

// Any login state other than kNone (running or failed) makes an uncertified channel unusable.
bool Client::usable(const ClientChannel& channel) {
    return channel.is_certified() || channel.login() == ClientChannel::Login::kNone;
}

// Re-checks under the locks what the fast path saw, then chooses one outcome: the channel became
// usable, the call waits for a login under way (restarting a failed one), the call is refused, or
// connections are requested. `slot` is -1 when make_channel found no manager.
kel::Future<ClientChannel*> Client::wait_for_channel(const Endpoint& ep, const Option& option,
                                                     int slot) {
    const int index = option.channel_index();
    ChannelPromise entry;
    entry.channel_index = index;
    kel::Future<ClientChannel*> future = entry.promise.get_future();
    std::shared_ptr<ClientChannel> ready;
    std::shared_ptr<Authenticator> retry;
    std::shared_ptr<ClientChannel> retry_channel;
    bool held = false;
    std::vector<ChannelPromise> failed;
    std::exception_ptr failure;
    {
        std::lock_guard<std::recursive_mutex> lock(m_channel_managers_mutex);
        int count = 0;
        auto it = m_channel_managers.find(ep);
        if (it != m_channel_managers.end()) {
            // The manager appeared after the fast path looked, so the slot is chosen here.
            if (slot < 0) {
                slot = it->second->next_slot(index, m_blocked_channel_index);
            }
            std::shared_ptr<ClientChannel> channel = it->second->get_channel(slot);
            if (channel && usable(*channel)) {
                ready = std::move(channel);
            } else if (channel) {
                // Its login runs (or failed and runs again now): the call
                // waits for this slot's verdict, within its time-out.
                if (channel->login() == ClientChannel::Login::kFailed) {
                    // A failed login is retried only if an enabled authenticator exists; otherwise
                    // the call is refused with AuthFail.
                    retry = find_authenticator(ep);
                    if (retry && !retry->enable_auth()) {
                        retry.reset();
                    }
                    if (retry) {
                        // Marked running under the lock, so concurrent calls for this slot wait
                        // instead of each starting another login.
                        channel->set_login(ClientChannel::Login::kRunning);
                        retry_channel = channel;
                    }
                }
                if (channel->login() == ClientChannel::Login::kRunning) {
                    // Waiters are matched by slot + 1: slot 2 waits as index 3, which
                    // take_slot_waiters(ep, 2) picks up.
                    entry.channel_index = slot + 1;
                    // Adding 1 keeps a new serial nonzero; a serial of 0 means no expiry is
                    // scheduled.
                    entry.serial = m_waiter_serial.fetch_add(1) + 1;
                    held = true;
                } else {
                    // No authenticator to run it again: refused as before.
                    failure = error_of(AuthFail, endpoint_to_string(ep));
                }
            } else {
                // Connecting the disconnected slots again; the count tells direct_connect how many
                // connections to open.
                count = it->second->reset_to_connecting_status();
            }
        } else {
            // No manager yet: every slot of the endpoint still has to be connected.
            count = slot_count(ep);
        }
        if (held) {
            // The promises mutex is taken inside the managers mutex here, as in
            // on_channel_temporary_auth_push.
            std::lock_guard<std::recursive_mutex> promises(m_promises_mutex);
            m_channel_promises[ep].push_back(entry);
        } else if (!ready && !failure) {
            // A waiter for a plain connection with count > 0 gets no serial: that connection's
            // success or failure answers it.
            if (needs_login(ep) || count == 0) {
                // It waits for a connection (and its login) that is being
                // made, perhaps by a session that reconnects by itself and
                // reports no failed attempt: within its time-out too.
                entry.serial = m_waiter_serial.fetch_add(1) + 1;
            }
            // On a failed creation, every waiter of the endpoint, this entry included, comes back
            // in `failed`.
            direct_connect(ep, entry, count, &failed, &failure);
        }
    }
    if (ready) {
        return kel::make_ready_future<ClientChannel*>(ready.get());
    }
    // The refused-login case never queued the entry, so the failure goes straight into the
    // returned future.
    if (failure && failed.empty()) {
        return kel::make_exception_future<ClientChannel*>(failure);
    }
    // These promises are fulfilled only now that the locks are released, because their
    // continuations may take them.
    for (auto& waiter : failed) {
        waiter.promise.set_value_repeatable(true, failure);
    }
    if (held && retry) {
        kel::util::unified_out::info_out("login of %s [%d] starts again for a waiting call",
                                         endpoint_to_string(ep).c_str(), slot + 1);
        LoginCallScope scope(retry_channel);
        // The login restarts after the locks are released, in a scope naming the slot's channel,
        // numbered slot + 1 as on_connect does.
        retry->verify_credential(ep, slot + 1);
    }
    // No expiry is scheduled for a waiter that has already failed.
    if (entry.serial != 0 && failed.empty()) {
        expire_waiter_after(ep, entry.serial, option);
    }
    return future;
}

void Client::at_call_timeout(const Option& option, std::function<void(Client*, int)> expire) {
    // A time-out interval of -1 means the call waits without a client-side limit.
    if (option.timeout_interval() == -1) {
        return;
    }
    // The wait uses the same limit as the call: the option's interval resolved against the
    // client's default time-out.
    const int ms = detail::effective_timeout(option.timeout_interval(), m_timeout);
    kel::util::EventLoop* loop = m_runtime->next_loop();
    if (loop == nullptr) {
        // Without a loop the login's own time-outs bound the wait.
        return;
    }
    // The timer holds only a weak gate, so a timer that fires after destruction does nothing.
    std::weak_ptr<CallbackGate> gate = m_gate;
    // Runs on the loop's thread.
    loop->schedule_after(std::chrono::milliseconds(ms), [gate, expire = std::move(expire), ms]() {
        if (std::shared_ptr<CallbackGate> open = gate.lock()) {
            open->run([&](Client* client) { expire(client, ms); });
        }
    });
}

void Client::expire_waiter_after(const Endpoint& ep, uint64_t serial, const Option& option) {
    Endpoint target;
    target.CopyFrom(ep);
    // The endpoint is copied into the closure, since the caller's reference does not outlive the
    // timer.
    at_call_timeout(option, [target, serial](Client* client, int ms) {
        client->expire_waiter(target, serial, ms);
    });
}

void Client::expire_short_waiter_after(const std::string& ctx_id, const Option& option) {
    at_call_timeout(option,
                    [ctx_id](Client* client, int ms) { client->expire_short_waiter(ctx_id, ms); });
}

void Client::expire_short_waiter(const std::string& ctx_id, int ms) {
    kel::Promise<ClientChannel*> waiter;
    // A waiter already served, failed or expired is gone from the map, so a late timer does
    // nothing.
    if (!take_short_waiter(ctx_id, &waiter)) {
        return;
    }
    std::shared_ptr<ClientChannel> channel;
    {
        std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
        auto it = m_short_channels.find(ctx_id);
        if (it != m_short_channels.end()) {
            channel = it->second.lock();
        }
    }
    waiter.set_value_repeatable(
        true, error_of(Timeout, "connection or login of " + ctx_id + " not ready within " +
                                    std::to_string(ms) + " ms, service [" + m_full_name + "]"));
    // A connection still logging in serves nobody now; one still connecting
    // is closed when it comes up (on_connect).
    if (channel) {
        // The connection is closed without reconnect; its disconnect then clears the
        // short-connection entries.
        if (std::shared_ptr<rpc_client_session> session = channel->session()) {
            session->wrap_disconnect(0, false);
        }
    }
}

// The serial, not the position, identifies the waiter, so other waiters of the endpoint are
// untouched.
void Client::expire_waiter(const Endpoint& ep, uint64_t serial, int ms) {
    ChannelPromise taken;
    {
        std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
        auto it = m_channel_promises.find(ep);
        if (it == m_channel_promises.end()) {
            return;
        }
        std::vector<ChannelPromise>& list = it->second;
        auto found = std::find_if(list.begin(), list.end(),
                                  [serial](const ChannelPromise& p) { return p.serial == serial; });
        if (found == list.end()) {
            return;
        }
        // The list entry for the endpoint is removed as soon as it is empty, so m_channel_promises
        // holds no empty lists.
        taken = std::move(*found);
        list.erase(found);
        if (list.empty()) {
            m_channel_promises.erase(it);
        }
    }
    taken.promise.set_value_repeatable(
        true, error_of(Timeout, "connection or login of " + endpoint_to_string(ep) +
                                    " not ready within " + std::to_string(ms) + " ms, service [" +
                                    m_full_name + "]"));
}

void Client::direct_connect(const Endpoint& ep, ChannelPromise& entry, int count,
                            std::vector<ChannelPromise>* failed, std::exception_ptr* failure) {
    const int slots = slot_count(ep);
    // Example with 4 slots: a waiter for index 6 is stored as (5 % 4) + 1 = 2, matching slot 1.
    const int channel_index = entry.channel_index;
    // Waiters are matched to slots by index + 1; fold the wanted slot as
    // the rotation does, so that a waiter for slot k + size is served too.
    entry.channel_index = channel_index > 0 ? (channel_index - 1) % slots + 1 : 0;
    bool existed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
        auto it = m_channel_promises.find(ep);
        existed = it != m_channel_promises.end();
        // The waiter is queued before connections are requested, so an on_connect on another
        // thread finds it.
        m_channel_promises[ep].push_back(entry);
    }
    const std::string text = endpoint_to_string(ep);
    // Connections are requested only when this is the first waiter and every slot is missing, or
    // when some but not all slots were reset. Example with 4 slots: the first call with no manager
    // asks for 4; a second call before any connects finds waiters already there and only records
    // itself.
    if ((!existed && count == slots) || (count > 0 && count < slots)) {
        bool created = false;
        std::exception_ptr thrown;
        try {
            std::shared_ptr<ClientSessionManager> sessions = session_manager();
            created = sessions && sessions->create_channels(ep, count, m_connect_timeout);
        } catch (...) {
            thrown = std::current_exception();
        }
        // Success leaves the waiter queued; on_connect or on_connect_fail answers it.
        if (created) {
            kel::util::unified_out::debug_out("direct_connect [real] ep:(%s) invalid_num:(%d)",
                                              text.c_str(), count);
            return;
        }
        {
            // A failed creation fails every waiter of the endpoint, not just this one; the caller
            // fulfils them after releasing its locks.
            std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
            auto it = m_channel_promises.find(ep);
            if (it != m_channel_promises.end()) {
                *failed = std::move(it->second);
                m_channel_promises.erase(it);
            }
        }
        kel::util::unified_out::debug_out(
            "direct_connect create failed, [real] ep:(%s) invalid_num:(%d)", text.c_str(), count);
        *failure = thrown ? thrown : error_of(ConnectCreateFail, text);
        return;
    }
    kel::util::unified_out::debug_out("direct_connect [record] ep:(%s) channel_num:(%d)",
                                      text.c_str(), count);
}

// The slot index is not used: each short call gets its own connection.
kel::Future<ClientChannel*> Client::direct_short_connect(const Endpoint& ep, int,
                                                         const Option& option) {
    kel::Promise<ClientChannel*> promise;
    kel::Future<ClientChannel*> future = promise.get_future();
    const int seq = m_short_connection_seq.fetch_add(1);
    // Example: the fifth short call to an endpoint has ctx_id "<endpoint text>-4", since the
    // sequence starts at 0.
    const std::string ctx_id = endpoint_to_string(ep) + "-" + std::to_string(seq);
    if (!m_disable_session_log) {
        kel::util::unified_out::debug_out("direct_short_connect ctx_id:(%s)", ctx_id.c_str());
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
        // Registered before the connection is requested, so an on_connect on another thread finds
        // the waiter.
        m_short_channel_promises[ctx_id] = promise;
    }
    bool created = false;
    std::exception_ptr thrown;
    try {
        std::shared_ptr<ClientSessionManager> sessions = session_manager();
        created = sessions &&
                  sessions->add_channel(ep, ctx_id, true, m_connect_timeout, m_disable_session_log);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (!created) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
            m_short_channel_promises.erase(ctx_id);
        }
        // A connection that could not even be requested fails the future at once, with the thrown
        // exception when there was one.
        promise.set_value_repeatable(true, thrown ? thrown : error_of(ConnectCreateFail, ctx_id));
        return future;
    }
    // Its connect and login end at the call's time-out.
    expire_short_waiter_after(ctx_id, option);
    return future;
}

// Waits for an endpoint's authentication verdict. Only one wait per endpoint is pending: a later
// request replaces an earlier one and fails it. handle_channel_auth_promise fulfils or fails the
// pending wait.
kel::Future<std::shared_ptr<AuthResult>> Client::create_auth_channel(const Endpoint& ep) {
    kel::Promise<std::shared_ptr<AuthResult>> promise;
    kel::Future<std::shared_ptr<AuthResult>> future = promise.get_future();
    kel::Promise<std::shared_ptr<AuthResult>> replaced;
    bool had = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_auth_promises_mutex);
        auto it = m_auth_promises.find(ep);
        // The replaced promise is failed outside the lock.
        if (it != m_auth_promises.end()) {
            replaced = std::move(it->second);
            it->second = promise;
            had = true;
        } else {
            m_auth_promises.emplace(ep, promise);
        }
    }
    const std::string text = endpoint_to_string(ep);
    if (had) {
        // Its waiter would otherwise hear nothing until its own time-out.
        replaced.set_value_repeatable(
            true, error_of(AuthFail, "authentication replaced by a later one: " + text));
    }
    kel::util::unified_out::debug_out("create_auth_channel ep.(%s)", text.c_str());
    bool created = false;
    std::exception_ptr thrown;
    try {
        std::shared_ptr<ClientSessionManager> sessions = session_manager();
        // If no connection could be requested, the wait is removed and failed at once.
        created = sessions && sessions->create_channels(ep, 0, m_connect_timeout);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (!created) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_auth_promises_mutex);
            m_auth_promises.erase(ep);
        }
        promise.set_value_repeatable(true, thrown ? thrown : error_of(ConnectCreateFail, text));
    }
    return future;
}

// Takes the waiters for any slot (index 0) and those for this 0-based slot (index + 1); example,
// slot 2 takes entries with index 0 or 3.
std::vector<Client::ChannelPromise> Client::take_slot_waiters(const Endpoint& ep, int index) {
    std::vector<ChannelPromise> taken;
    std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
    auto it = m_channel_promises.find(ep);
    if (it == m_channel_promises.end()) {
        return taken;
    }
    std::vector<ChannelPromise>& list = it->second;
    std::vector<ChannelPromise> kept;
    for (auto& entry : list) {
        if (entry.channel_index == 0 || entry.channel_index == index + 1) {
            taken.push_back(std::move(entry));
        } else {
            kept.push_back(std::move(entry));
        }
    }
    if (kept.empty()) {
        m_channel_promises.erase(it);
    } else {
        list = std::move(kept);
    }
    return taken;
}

// `index` is the 0-based slot whose connection or login just ended.
void Client::handle_channel_promise(const Endpoint& ep, int index, bool ok) {
    std::vector<ChannelPromise> taken = take_slot_waiters(ep, index);
    if (taken.empty()) {
        return;
    }
    const std::string text = endpoint_to_string(ep);
    // A failed login fails every waiter that could have used this slot, including rotation
    // waiters.
    if (!ok) {
        for (auto& entry : taken) {
            entry.promise.set_value_repeatable(true, error_of(AuthFail, text));
        }
        return;
    }
    std::shared_ptr<ClientChannel> channel;
    {
        std::lock_guard<std::recursive_mutex> lock(m_channel_managers_mutex);
        auto it = m_channel_managers.find(ep);
        if (it != m_channel_managers.end()) {
            channel = it->second->get_channel(index);
        }
    }
    // Fulfilled outside the lock: the waiters' continuations make calls that
    // take it again, possibly on other threads.
    for (auto& entry : taken) {
        if (channel) {
            entry.promise.set_value_repeatable(false, channel.get());
        } else {
            entry.promise.set_value_repeatable(true, error_of(ConnectionLost, text));
        }
    }
}

// A failed connect fails every waiter of the endpoint, whatever slot it asked for.
void Client::handle_channel_promise_fail(const Endpoint& ep) {
    std::vector<ChannelPromise> taken;
    {
        std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
        auto it = m_channel_promises.find(ep);
        if (it == m_channel_promises.end()) {
            return;
        }
        taken = std::move(it->second);
        m_channel_promises.erase(it);
    }
    const std::string text = endpoint_to_string(ep);
    for (auto& entry : taken) {
        entry.promise.set_value_repeatable(true, error_of(ConnectRefused, text));
    }
}

// Moving the waiter out under the lock means only one of the racing paths (serve, expire,
// disconnect, failed login) can complete it.
bool Client::take_short_waiter(const std::string& ctx_id, kel::Promise<ClientChannel*>* promise) {
    std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
    auto it = m_short_channel_promises.find(ctx_id);
    if (it == m_short_channel_promises.end()) {
        return false;
    }
    *promise = std::move(it->second);
    m_short_channel_promises.erase(it);
    return true;
}

// Called with null by on_connect_fail, which turns the waiter into ConnectRefused.
void Client::handle_short_channel_promise(const std::string& ctx_id,
                                          std::shared_ptr<ClientChannel> channel) {
    kel::Promise<ClientChannel*> promise;
    {
        std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
        auto it = m_short_channel_promises.find(ctx_id);
        if (it == m_short_channel_promises.end()) {
            KEL_LOG_ERROR << "handle_short_channel_promise failed, because (" << ctx_id
                          << ") not found";
            return;
        }
        promise = std::move(it->second);
        m_short_channel_promises.erase(it);
    }
    if (channel) {
        promise.set_value_repeatable(false, channel.get());
    } else {
        promise.set_value_repeatable(true, error_of(ConnectRefused, ctx_id));
    }
}

// Fulfils the endpoint's pending authentication wait, if one exists. The result carries slot 0 and
// keeps the channel, because it reports on the endpoint rather than on one channel.
void Client::handle_channel_auth_promise(const Endpoint& ep, bool ok) {
    kel::Promise<std::shared_ptr<AuthResult>> promise;
    {
        std::lock_guard<std::recursive_mutex> lock(m_auth_promises_mutex);
        auto it = m_auth_promises.find(ep);
        if (it == m_auth_promises.end()) {
            return;
        }
        promise = std::move(it->second);
        m_auth_promises.erase(it);
    }
    // Fulfilled with no lock held: the continuation goes on to the channel
    // promises and the channel managers.
    auto result = std::make_shared<AuthResult>();
    result->endpoint.CopyFrom(ep);
    result->channel_index = 0;
    result->verified = ok;
    result->close_action = AuthResult::kKeepChannel;
    promise.set_value_repeatable(false, std::move(result));
}

// --- connection events ------------------------------------------------------------------

void Client::on_connect(rpc_client_session* session) {
    // Turns a new session into a channel. A short session is attached to its waiter. A long
    // session goes into a slot of the endpoint's manager, which is created on first use. The login
    // starts if one is needed; otherwise the channel is subscribed and its waiters served.
    Endpoint ep;
    ep.CopyFrom(session->get_endpoint());
    const std::string ep_text = endpoint_to_string(ep);
    if (!m_disable_session_log) {
        KEL_LOG_INFO << "on_connect pre: " << ep_text << " (" << session->wrap_id() << ")";
    }
    // The session holds the channel as its user data; later events and on_channel_auth_push use
    // that link to check that a channel is still the session's current one.
    auto channel = std::make_shared<ClientChannel>(session->get_shared_ptr(), this);
    session->set_user_data(channel);
    // A value of 3 follows the runtime's setting; 1 turns verbose logging on; anything else turns
    // it off.
    const bool verbose =
        m_used_verbose_log == 3 ? m_runtime->used_verbose_log() : m_used_verbose_log == 1;
    channel->set_protocol(ep.protocol(), verbose, m_runtime->used_reduce_log(),
                          m_encryption_type);
    channel->set_timeout(m_timeout);
    channel->set_open_tracing(m_open_tracing, verbose);
    // Whether the channel logs in comes from the client's configuration of
    // the address too, not only from the endpoint the connection was opened
    // with: a caller that names the endpoint without its flag gets no
    // channel that skipped the login, and neither do later calls that the
    // route sends to the same address.
    const bool login = needs_login(ep);
    // A channel that must log in starts uncertified, so usable() rejects it until its verdict
    // arrives.
    channel->set_certified(!login);
    // Without an (enabled) authenticator the channel stays unverified and
    // is handed out as it is.
    std::shared_ptr<Authenticator> auth = login ? login_authenticator(ep) : nullptr;
    // Asked of every session, short ones included.
    if (m_reconnect) {
        session->wrap_open_reconnect();
    }

    if (session->is_short()) {
        const std::string ctx_id = session->get_ctx_id();
        if (!m_disable_session_log) {
            KEL_LOG_INFO << "on_connect short: " << ep_text << " (" << session->wrap_id()
                         << ") ctx_id:(" << ctx_id << ")";
        }
        // A login of a short connection is numbered beyond the endpoint's
        // slots: its verdict, named or not, can reach no slot.
        int number = 0;
        if (auth) {
            std::lock_guard<std::recursive_mutex> lock(m_channel_managers_mutex);
            // Example: 4 slots and a manager of 4 give number 5, past every slot, so an unnamed
            // verdict cannot certify a slot; if another short login of the endpoint holds 5, the
            // loop below moves to 6.
            number = slot_count(ep);
            auto it = m_channel_managers.find(ep);
            if (it != m_channel_managers.end()) {
                number = std::max(number, it->second->size());
            }
            ++number;
            // The caller gets the channel once its login has succeeded.
            channel->set_login(ClientChannel::Login::kRunning);
        }
        bool waited = false;
        {
            std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
            // A short connection whose waiter is gone gets no entries at all and is closed below.
            waited = m_short_channel_promises.count(ctx_id) != 0;
            if (waited) {
                m_short_channels[ctx_id] = channel;
                if (auth) {
                    std::map<int, ShortLogin>& logins = m_short_logins[ep];
                    while (logins.count(number) != 0) {
                        ++number;
                    }
                    logins[number] = ShortLogin{ctx_id, channel};
                    // index_seq is number - 1, so a verdict's channel_index + 1 finds this entry
                    // in m_short_logins.
                    channel->set_index_seq(number - 1);
                }
            }
        }
        if (!waited) {
            // Its caller's time-out passed while it connected.
            if (!m_disable_session_log) {
                KEL_LOG_INFO << "short connection " << ctx_id
                             << " came up after its caller stopped waiting, closed";
            }
            session->wrap_disconnect(0, false);
            return;
        }
        if (m_on_create_channel) {
            m_on_create_channel(channel.get());
        }
        if (auth) {
            LoginCallScope scope(channel);
            auth->verify_credential(ep, number);
            return;
        }
        hand_short_channel(ctx_id, channel, session);
        return;
    }

    // A unique_lock, so it can be released before the user callback and the login.
    std::unique_lock<std::recursive_mutex> lock(m_channel_managers_mutex);
    int index = -1;
    auto it = m_channel_managers.find(ep);
    if (it != m_channel_managers.end()) {
        if (!m_disable_session_log) {
            KEL_LOG_INFO << "on_connect update: " << ep_text << " (" << session->wrap_id()
                         << ") ctx_id:(" << session->get_ctx_id() << ")";
        }
        // A session that reconnected takes the slot kept for it again.
        index = it->second->push_back(channel, session->wrap_id());
    } else {
        if (!m_disable_session_log) {
            KEL_LOG_INFO << "on_connect insert: " << ep_text << " (" << session->wrap_id()
                         << ") ctx_id:(" << session->get_ctx_id() << ")";
        }
        // A new endpoint gets as many slots as slot_count gives, and its first channel takes slot
        // 0.
        auto manager = std::make_shared<ChannelManager>(slot_count(ep));
        index = manager->push_back(channel);
        m_channel_managers.emplace(ep, std::move(manager));
    }
    // No free slot: the connection stays attached to its session but sits in no slot and serves no
    // waiter.
    if (index < 0) {
        return;
    }
    // Slots are 0-based here, while the login number below is 1-based (index + 1).
    channel->set_index_seq(index);
    // Until its login ends, calls routed to this slot wait for it.
    channel->set_login(auth ? ClientChannel::Login::kRunning : ClientChannel::Login::kNone);
    // The user's callback and the verification run without the lock: the
    // verification makes calls through this client and ends in
    // on_channel_auth_push, perhaps on another thread, and both take it.
    lock.unlock();
    if (m_on_create_channel) {
        m_on_create_channel(channel.get());
    }
    if (auth) {
        // The login's calls, and its verdict, belong to this channel alone.
        LoginCallScope scope(channel);
        // The login's verdict arrives later in on_channel_auth_push, which serves this slot's
        // waiters.
        auth->verify_credential(ep, index + 1);
        return;
    }
    // Without a login the channel is usable at once: it gets the client's topics, and its slot's
    // waiters are served.
    subscribe_all(channel);
    handle_channel_promise(ep, index, true);
}

void Client::on_disconnect(rpc_client_session* session) {
    std::shared_ptr<ClientChannel> channel =
        std::static_pointer_cast<ClientChannel>(session->get_user_data());
    const uint64_t id = session->wrap_id();
    // A short connection has no slot; only its own entries and its caller's waiter are cleared.
    if (session->is_short()) {
        const std::string ctx_id = session->get_ctx_id();
        if (channel) {
            channel->on_destroy();
        } else {
            KEL_LOG_ERROR << "some exception on_disconnect, because inner channel is nullptr, ep:"
                          << ctx_id << " id:" << id;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
            m_short_channels.erase(ctx_id);
        }
        // The short-login entry goes first, so a verdict arriving later finds no connection for
        // its number.
        end_short_login(session->get_endpoint(), ctx_id);
        // A caller still waiting for this connection (its login had not
        // ended) waits for nothing now.
        kel::Promise<ClientChannel*> waiter;
        if (take_short_waiter(ctx_id, &waiter)) {
            waiter.set_value_repeatable(
                true, error_of(ConnectionLost, "connection lost during the login of " + ctx_id +
                                                   ", service [" + m_full_name + "]"));
        }
        if (!m_disable_session_log) {
            KEL_LOG_INFO << "client.(" << id << ")(" << m_full_name << ") is disconnected. ctx_id:("
                         << ctx_id << ")";
        }
        return;
    }

    Endpoint ep;
    ep.CopyFrom(session->get_endpoint());
    int left = 0;
    bool login_cut = false;
    {
        // A unique_lock, so channel destruction can run with the lock released.
        std::unique_lock<std::recursive_mutex> lock(m_channel_managers_mutex);
        auto it = m_channel_managers.find(ep);
        if (it != m_channel_managers.end()) {
            std::shared_ptr<ChannelManager> manager = it->second;
            if (channel) {
                lock.unlock();
                // on_destroy runs with the lock released, since the calls it ends may continue
                // into this client.
                channel->on_destroy();
                lock.lock();
                // A session that connects again by itself keeps its slot:
                // calls routed there wait for that connection (and its
                // login) instead of opening another one. Asked only for a
                // channel in a slot: the session then reports the attempts
                // and the end of its reconnection (on_connect_fail).
                const bool keep = manager->slot_holding(channel) >= 0 &&
                                  session->wrap_keep_for_reconnect();
                // `left` counts the other slots of the endpoint that still hold a connection.
                left = manager->remove(channel, keep ? id : 0);
                // Read before the state is reset below: a login that was running or had failed
                // without certifying marks a cut login.
                login_cut = channel->login() != ClientChannel::Login::kNone &&
                            !channel->is_certified();
                // The channel leaves the login states, so a retry in wait_for_channel cannot pick
                // it up.
                channel->set_login(ClientChannel::Login::kNone);
            } else {
                KEL_LOG_ERROR
                    << "some exception on_disconnect, because inner channel is nullptr, ep:"
                    << endpoint_to_string(ep) << " id:" << id;
            }
        } else if (channel) {
            // Not in any slot; its calls still must not wait for ever.
            lock.unlock();
            channel->on_destroy();
        }
    }
    if (login_cut) {
        // Calls waiting for this channel's login wait for nothing now.
        const std::string text = "connection lost during the login of " +
                                 endpoint_to_string(ep) + ", service [" + m_full_name + "]";
        // index_seq is the 0-based slot the channel held; its waiters and the rotation waiters
        // fail now.
        for (auto& entry : take_slot_waiters(ep, channel->index_seq())) {
            entry.promise.set_value_repeatable(true, error_of(ConnectionLost, text));
        }
        // So does an authentication wait of the endpoint: this channel's
        // verdict, if it still comes, no longer counts.
        handle_channel_auth_promise(ep, false);
    }
    if (!m_disable_session_log) {
        KEL_LOG_INFO << "client.(" << id << ")(" << m_full_name
                     << ") is disconnected. left_connection_count.(" << left << ")";
    }
    // With no connection left the endpoint leaves the route, unless the name service's
    // subscription keeps the route current; the name-service client instead refetches all
    // endpoints.
    if (left == 0) {
        if (m_need_name_server) {
            if (!m_runtime->is_ns_open_sub()) {
                m_route_selector->remove(ep);
            }
        } else if (m_full_name == "rpc.name_service") {
            m_runtime->async_get_endpoints_all();
        }
    }
    if (m_on_disconnect_channel) {
        m_on_disconnect_channel(id);
    }
}

// A short connection fails its own caller. An attempt by a reconnecting session fails only the
// waiters of its kept slot. A fresh failure, or a reconnection that gave up, fails the endpoint's
// authentication wait and every waiter of the endpoint, and frees a slot.
void Client::on_connect_fail(rpc_client_session* session) {
    Endpoint ep;
    ep.CopyFrom(session->get_endpoint());
    KEL_LOG_WARN << "client.(" << session->wrap_id() << ")(" << endpoint_to_string(ep) << ")("
                 << m_full_name << ") is connect failed";
    if (session->is_short()) {
        handle_short_channel_promise(session->get_ctx_id(), nullptr);
        return;
    }
    if (session->wrap_is_reconnect()) {
        // One attempt of a session that reconnects by itself failed; it
        // tries again and its slot stays kept for it. The calls waiting for
        // that slot fail now, as after a fresh connect's failure, instead of
        // waiting out the outage.
        int slot = -1;
        {
            std::lock_guard<std::recursive_mutex> lock(m_channel_managers_mutex);
            auto it = m_channel_managers.find(ep);
            if (it != m_channel_managers.end()) {
                // The kept slot is looked up by the session's id; without one there is no waiter
                // to fail.
                slot = it->second->kept_slot(session->wrap_id());
            }
        }
        if (slot >= 0) {
            const std::string text = endpoint_to_string(ep);
            for (auto& entry : take_slot_waiters(ep, slot)) {
                entry.promise.set_value_repeatable(true, error_of(ConnectRefused, text));
            }
        }
        return;
    }
    // A fresh connection failed, or a reconnecting session gave up: the
    // slot kept for it is freed below.
    handle_channel_auth_promise(ep, false);
    {
        // Frees the session's kept slot, or else one plain connecting slot, so a later call can
        // open a connection for it.
        std::lock_guard<std::recursive_mutex> lock(m_channel_managers_mutex);
        auto it = m_channel_managers.find(ep);
        if (it != m_channel_managers.end() &&
            it->second->reset_to_disconnected_status(session->wrap_id()) == 0) {
            KEL_LOG_ERROR << "on_connect_fail reset_to_disconnected_status failed.";
        }
    }
    // Every waiter of the endpoint is refused, whatever slot it waited for.
    handle_channel_promise_fail(ep);
}

void Client::on_receive(rpc_client_session* session, const char* data, unsigned int length) {
    std::shared_ptr<ClientChannel> channel =
        std::static_pointer_cast<ClientChannel>(session->get_user_data());
    // A session without a channel (not yet connected, or already detached) drops the bytes.
    if (!channel) {
        return;
    }
    channel->on_receive(session, data, length);
}

// These three hooks only feed the route selector's least-active and time-out counts.
void Client::on_call_sent(const Endpoint& ep) { m_route_selector->least_count_add(ep); }

void Client::on_calls_settled(const Endpoint& ep, int n) {
    m_route_selector->least_count_remove(ep, n);
}

void Client::on_calls_timed_out(const Endpoint& ep, int n) {
    m_route_selector->least_timeout_count_add(ep, n);
}

// Returns false when the endpoint has no authenticator, so the channel knows the message went
// unhandled.
bool Client::on_notify_auth_message(std::shared_ptr<CommMessage> message, const Endpoint& ep,
                                    int index, const std::shared_ptr<ClientChannel>& channel) {
    std::shared_ptr<Authenticator> auth = find_authenticator(ep);
    if (!auth) {
        return false;
    }
    LoginCallScope scope(channel);
    // The scope names the receiving channel, so the authenticator resumes the attempt of that
    // connection.
    auth->notify_verify_credential(ep, index, std::move(message));
    return true;
}

// --- authentication ----------------------------------------------------------------------

void Client::on_channel_auth_push(std::shared_ptr<AuthResult> result) {
    // Applies a login verdict. A verdict naming a channel goes to that channel or is dropped, and
    // a short one goes to on_short_auth_push. An unnamed verdict whose number matches a short
    // login goes there. Otherwise it certifies a slot and then serves the authentication wait, the
    // slot's waiters and, on failure, the close action.
    if (!result) {
        return;
    }
    const Endpoint& ep = result->endpoint;
    int index = result->channel_index;
    const bool verified = result->verified;
    // A verdict that names its channel applies to that channel alone.
    const bool named = LoginCallScope::names(result->channel);
    // Null when the verdict named no channel, or when the named channel is already gone.
    std::shared_ptr<ClientChannel> target = result->channel.lock();
    if (named) {
        std::shared_ptr<rpc_client_session> session = target ? target->session() : nullptr;
        // Compares against the session's current user data, because the session object may be
        // reused by a later connection.
        if (session && session->get_user_data() != target) {
            // The session object serves another connection now.
            session.reset();
        }
        if (!session) {
            // The connection went during the login; its disconnection has
            // failed whoever waited for it.
            kel::util::unified_out::debug_out("auth push of a closed channel dropped. (%s %d)",
                                              endpoint_to_string(ep).c_str(), index);
            return;
        }
        if (session->is_short()) {
            on_short_auth_push(ep, target, session, verified);
            return;
        }
    } else {
        // A verdict naming no channel belongs to a short connection when
        // its number is one of a short login of the endpoint.
        bool short_login = false;
        std::shared_ptr<ClientChannel> short_channel;
        {
            std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
            auto logins = m_short_logins.find(ep);
            if (logins != m_short_logins.end()) {
                // Short logins are stored under index + 1, the number on_connect gave them.
                auto found = logins->second.find(index + 1);
                if (found != logins->second.end()) {
                    short_login = true;
                    short_channel = found->second.channel.lock();
                }
            }
        }
        if (short_login) {
            std::shared_ptr<rpc_client_session> session =
                short_channel ? short_channel->session() : nullptr;
            if (session && session->get_user_data() == short_channel) {
                on_short_auth_push(ep, short_channel, session, verified);
            } else {
                kel::util::unified_out::debug_out(
                    "auth push of a closed channel dropped. (%s %d)", endpoint_to_string(ep).c_str(),
                    index);
            }
            return;
        }
    }
    std::shared_ptr<ChannelManager> manager;
    bool all = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_channel_managers_mutex);
        auto it = m_channel_managers.find(ep);
        if (it == m_channel_managers.end()) {
            kel::util::unified_out::error_out("auth push can not find ep. (%s %d)",
                                              endpoint_to_string(ep).c_str(), index);
            return;
        }
        manager = it->second;
        // A named verdict uses the slot its channel holds, not the index the authenticator
        // reported.
        if (target) {
            index = target->index_seq();
            // Example: slot 1 reconnected while the old login ran; the new channel holds slot 1,
            // so the old verdict is dropped instead of certifying the new channel.
            if (manager->get_channel(index) != target) {
                // A newer channel holds the slot: this verdict is not its.
                kel::util::unified_out::debug_out(
                    "auth push of a channel no longer in its slot dropped. (%s %d)",
                    endpoint_to_string(ep).c_str(), index);
                return;
            }
        } else {
            // Named only by its index: it applies to a slot whose login
            // runs, never to a channel it was not made for (a connection
            // that logged in long ago, or a slot the index folds onto).
            std::shared_ptr<ClientChannel> current =
                index >= 0 && index < manager->size() ? manager->get_channel(index) : nullptr;
            // Only a slot whose login is running takes an unnamed verdict; an index beyond the
            // slots is dropped, not folded.
            if (!current || current->login() != ClientChannel::Login::kRunning) {
                kel::util::unified_out::debug_out(
                    "auth push for a slot without a login under way dropped. (%s %d)",
                    endpoint_to_string(ep).c_str(), index);
                return;
            }
        }
        // set_certified folds its index, but the index has already been checked against the slot
        // range or taken from the channel.
        manager->set_certified(index, verified);
        if (std::shared_ptr<ClientChannel> channel = manager->get_channel(index)) {
            // A failed login runs again for the next call routed here.
            channel->set_login(verified ? ClientChannel::Login::kNone
                                        : ClientChannel::Login::kFailed);
            if (!target) {
                target = std::move(channel);
            }
        }
        // The endpoint's authentication wait succeeds only once every channel in its slots is
        // certified; a single failure fails it at once.
        if (verified) {
            all = manager->all_certified();
        }
    }
    if (!verified) {
        handle_channel_auth_promise(ep, false);
    } else if (all) {
        handle_channel_auth_promise(ep, true);
    }
    // Topics are subscribed only after the channel is certified, so the subscribe calls pass the
    // login check.
    if (verified && target) {
        subscribe_all(target);
    }
    // `index` is the slot settled above, 0-based as take_slot_waiters expects.
    handle_channel_promise(ep, index, verified);
    // Only a failure with a close action other than keep disconnects: kCloseReconnect reconnects
    // when the client reconnects at all, and any other action disconnects for good.
    if (!verified && result->close_action != AuthResult::kKeepChannel && target) {
        if (std::shared_ptr<rpc_client_session> session = target->session()) {
            session->wrap_disconnect(
                0, result->close_action == AuthResult::kCloseReconnect ? m_reconnect : false);
        }
    }
}

// Settles a short connection's login. Success hands the channel to its caller; failure fails the
// caller with AuthFail and closes the connection.
void Client::on_short_auth_push(const Endpoint& ep, const std::shared_ptr<ClientChannel>& channel,
                                const std::shared_ptr<rpc_client_session>& session,
                                bool verified) {
    {
        // The channel's login state changes under the managers mutex, the same lock
        // wait_for_channel reads it under.
        std::lock_guard<std::recursive_mutex> lock(m_channel_managers_mutex);
        channel->set_certified(verified);
        channel->set_login(verified ? ClientChannel::Login::kNone
                                    : ClientChannel::Login::kFailed);
    }
    const std::string ctx_id = session->get_ctx_id();
    // The login entry is removed before the caller is served, so its number is free for the next
    // short login.
    end_short_login(ep, ctx_id);
    if (verified) {
        hand_short_channel(ctx_id, channel, session.get());
        return;
    }
    kel::Promise<ClientChannel*> waiter;
    // The waiter may already be gone (expired); the connection is closed either way.
    if (take_short_waiter(ctx_id, &waiter)) {
        waiter.set_value_repeatable(true, error_of(AuthFail, ctx_id));
    }
    // Nobody else uses a short connection: one that failed its login goes.
    session->wrap_disconnect(0, false);
}

// Serves the short connection's caller, or closes the connection when no one waits any more.
void Client::hand_short_channel(const std::string& ctx_id,
                                const std::shared_ptr<ClientChannel>& channel,
                                rpc_client_session* session) {
    kel::Promise<ClientChannel*> waiter;
    // Taking the waiter first means an expiry racing this call cannot fail a caller that was just
    // served.
    if (take_short_waiter(ctx_id, &waiter)) {
        waiter.set_value_repeatable(false, channel.get());
        return;
    }
    // Its caller's time-out passed meanwhile: nobody uses the connection.
    if (!m_disable_session_log) {
        KEL_LOG_INFO << "short connection " << ctx_id << " is ready after its caller stopped waiting, closed";
    }
    session->wrap_disconnect(0, false);
}

// Removes the short-login entry of `ctx_id`, and with it the endpoint's map once that is empty, so
// m_short_logins holds no empty maps.
void Client::end_short_login(const Endpoint& ep, const std::string& ctx_id) {
    std::lock_guard<std::recursive_mutex> lock(m_promises_mutex);
    auto logins = m_short_logins.find(ep);
    if (logins == m_short_logins.end()) {
        return;
    }
    // ctx_ids are unique per client, so at most one entry matches.
    for (auto it = logins->second.begin(); it != logins->second.end(); ++it) {
        if (it->second.ctx_id == ctx_id) {
            logins->second.erase(it);
            break;
        }
    }
    if (logins->second.empty()) {
        m_short_logins.erase(logins);
    }
}

// Installs a login's temporary keys on the codec of the channel the handshake runs on. It looks
// first for a named channel, then a short login by number, then a slot in range.
void Client::on_channel_temporary_auth_push(std::shared_ptr<AuthTemporaryResult> result) {
    if (!result) {
        return;
    }
    // Held throughout, so a slot cannot change hands between the lookup and the key update.
    std::lock_guard<std::recursive_mutex> lock(m_channel_managers_mutex);
    std::shared_ptr<ClientChannel> channel;
    bool found = false;
    if (LoginCallScope::names(result->channel)) {
        // The keys are for the channel the handshake runs on, whatever
        // holds its slot now.
        channel = result->channel.lock();
        found = true;
    } else {
        // Named by its number: a short connection's login, or a slot's.
        std::lock_guard<std::recursive_mutex> promises(m_promises_mutex);
        // Short logins are stored under number, which is channel_index + 1.
        auto logins = m_short_logins.find(result->endpoint);
        if (logins != m_short_logins.end()) {
            auto login = logins->second.find(result->channel_index + 1);
            if (login != logins->second.end()) {
                channel = login->second.channel.lock();
                found = true;
            }
        }
    }
    // A named channel already gone counts as found, so its keys reach no other channel.
    if (!found) {
        auto it = m_channel_managers.find(result->endpoint);
        if (it == m_channel_managers.end()) {
            kel::util::unified_out::error_out("temporary auth push can not find ep. (%s i)",
                                              endpoint_to_string(result->endpoint).c_str());
            return;
        }
        // An index outside the slots finds no channel and the keys are dropped instead of folded
        // onto a slot.
        if (result->channel_index >= 0 && result->channel_index < it->second->size()) {
            channel = it->second->get_channel(result->channel_index);
        }
    }
    // A channel without a codec takes no keys.
    if (channel && channel->codec()) {
        channel->codec()->set_encryption_key(result->encrypt_key);
        channel->codec()->set_authentication_data(result->public_key);
    }
}

// Blocks until the endpoint, or with port 0 every route endpoint flagged for login, has a verdict.
// The result is true only when every verdict is verified, or when nothing needed a login.
bool Client::sync_auth(const Endpoint& ep) {
    std::vector<Endpoint> endpoints;
    // Port 0 asks for every endpoint the route knows whose own flag requires a login; addresses
    // marked only by node lists are not included.
    if (ep.port() == 0) {
        for (const ServiceNode& node : m_route_selector->get_endpoint_info()) {
            if (node.endpoint.required_auth()) {
                endpoints.push_back(node.endpoint);
            }
        }
    } else {
        // An endpoint that needs no login passes without any connection being made.
        if (!needs_login(ep)) {
            return true;
        }
        endpoints.push_back(ep);
    }
    if (endpoints.empty()) {
        return true;
    }
    try {
        std::vector<kel::Future<std::shared_ptr<AuthResult>>> futures;
        futures.reserve(endpoints.size());
        for (const Endpoint& target : endpoints) {
            futures.push_back(create_auth_channel(target));
        }
        // Each endpoint's wait may be failed by a later sync_auth for the same endpoint, which
        // replaces it.
        auto all = kel::when_all(futures.begin(), futures.end());
        // The wait is bounded at 86400000 ms, that is 24 hours.
        kel::Try<std::vector<kel::Try<std::shared_ptr<AuthResult>>>> results =
            all.wait(std::chrono::milliseconds(86400000));
        // A failed wait or a failed endpoint throws here and ends in the catch, returning false.
        results.check();
        for (auto& result : results.value()) {
            result.check();
            // A missing result counts as a failure, like an unverified one.
            if (!result.value() || !result.value()->verified) {
                return false;
            }
        }
        return true;
    } catch (const std::exception& e) {
        // Any failure lands here, not only a time-out, though the message names a time-out.
        kel::util::unified_out::warning_out("sync_auth wait timeout. detail:%s", e.what());
        return false;
    }
}

// --- topics and pushes ------------------------------------------------------------------

std::vector<std::shared_ptr<ClientChannel>> Client::certified_channels() {
    // A snapshot taken under the lock, so the subscribe calls run without it.
    std::vector<std::shared_ptr<ClientChannel>> certified;
    std::lock_guard<std::recursive_mutex> lock(m_channel_managers_mutex);
    for (auto& entry : m_channel_managers) {
        for (int i = 0; i < entry.second->size(); ++i) {
            std::shared_ptr<ClientChannel> channel = entry.second->get_channel(i);
            if (channel && channel->is_certified()) {
                certified.push_back(std::move(channel));
            }
        }
    }
    return certified;
}

// The topic is recorded first, so a channel certified later also gets it through subscribe_all;
// channels already certified get it now.
void Client::subscribe(const std::string& topic) {
    {
        std::lock_guard<std::mutex> lock(m_topics_mutex);
        m_topics.insert(topic);
    }
    // An uncertified channel is skipped here and subscribes when its login succeeds.
    for (auto& channel : certified_channels()) {
        subscribe_one(channel, topic);
    }
}

void Client::unsubscribe(const std::string& topic) {
    {
        std::lock_guard<std::mutex> lock(m_topics_mutex);
        m_topics.erase(topic);
    }
    for (auto& channel : certified_channels()) {
        unsubscribe_one(channel, topic);
    }
}

// Sends the subscription without waiting; a failure, thrown or returned, is only logged.
void Client::subscribe_one(std::shared_ptr<ClientChannel> channel, const std::string& topic) {
    try {
        auto request = std::make_shared<SubscribeReq>();
        request->set_topic(topic);
        // Runs where the reply completes the call.
        channel
            ->inner_invoke<SubscribeRsp, SubscribeReq>("inner_subscribe", request,
                                                       Option::default_instance())
            .then([topic](kel::Try<SubscribeRsp>&& result) {
                if (result.has_exception()) {
                    int code = 0;
                    std::string text;
                    kel::get_exception_value(result.exception(), code, text);
                    KEL_LOG_ERROR << "subscribe: " << topic << " failed, " << text;
                }
            });
    } catch (const std::exception& e) {
        KEL_LOG_ERROR << "subscribe: " << topic << " failed, " << e.what();
    }
}

// Like subscribe_one: the result is not waited for and a failure is only logged.
void Client::unsubscribe_one(std::shared_ptr<ClientChannel> channel, const std::string& topic) {
    try {
        auto request = std::make_shared<UnsubscribeReq>();
        request->set_topic(topic);
        // Runs where the reply completes the call.
        channel
            ->inner_invoke<UnsubscribeRsp, UnsubscribeReq>("inner_unsubscribe", request,
                                                           Option::default_instance())
            .then([topic](kel::Try<UnsubscribeRsp>&& result) {
                if (result.has_exception()) {
                    int code = 0;
                    std::string text;
                    kel::get_exception_value(result.exception(), code, text);
                    KEL_LOG_ERROR << "unsubscribe: " << topic << " failed, " << text;
                }
            });
    } catch (const std::exception& e) {
        KEL_LOG_ERROR << "unsubscribe: " << topic << " failed, " << e.what();
    }
}

// The topics mutex stays held while the calls are issued, so a concurrent subscribe or unsubscribe
// waits until the set has been walked.
void Client::subscribe_all(std::shared_ptr<ClientChannel> channel) {
    std::lock_guard<std::mutex> lock(m_topics_mutex);
    for (const std::string& topic : m_topics) {
        subscribe_one(channel, topic);
    }
}

// Pushes for another service are ignored, since the topic reaches every client.
void Client::on_method_push(std::shared_ptr<ChannelData> data) {
    if (!data || data->service_name() != m_full_name) {
        return;
    }
    // Method type 0 adds the key, mapped to the pushed endpoint or to the default endpoint when
    // none is given; any other type removes it.
    if (data->method_type() == 0) {
        m_route_selector->consistent_add(data->channel_key(), data->has_endpoint()
                                                                  ? data->endpoint()
                                                                  : Endpoint::default_instance());
    } else {
        m_route_selector->consistent_remove(data->channel_key());
    }
}

// Returns whether a handler of that name existed.
bool Client::unregister_push_handler(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_push_router_mutex);
    return m_push_router.erase(name) != 0;
}

template <typename Arg>
bool Client::dispatch_push(const std::string& name, Arg&& arg) {
    // The handler is copied under the lock and run outside it, so a handler may register or
    // unregister handlers without blocking on this non-recursive mutex.
    kel::util::function_router::entry handler;
    {
        std::lock_guard<std::mutex> lock(m_push_router_mutex);
        if (!m_push_router.get(name, &handler)) {
            return false;
        }
    }
    // False when no handler is registered under the name; otherwise the router's result.
    return kel::util::function_router::invoke(name, handler, std::forward<Arg>(arg));
}

bool Client::call_method(const std::string& name,
                         std::shared_ptr<google::protobuf::Message> message) {
    return dispatch_push(name, std::move(message));
}

// Raw frames and bytes are refused for the always-consistent topic, whose handler casts its
// argument to ChannelData.
bool Client::call_method(const std::string& name, std::shared_ptr<CommMessage> frame) {
    if (name == kAlwaysConsistentTopic) {
        // Its handler reads a protobuf message; anything else would be read
        // as one.
        KEL_LOG_WARN << "call_method: " << name << " takes a protobuf message, frame dropped";
        return false;
    }
    return dispatch_push(name, std::move(frame));
}

bool Client::call_method(const std::string& name, const std::string& data) {
    if (name == kAlwaysConsistentTopic) {
        KEL_LOG_WARN << "call_method: " << name << " takes a protobuf message, bytes dropped";
        return false;
    }
    // The bytes go to the handler as they are; matching them to the handler's argument type is
    // left to the router.
    return dispatch_push(name, data);
}

}  // namespace rpc
}  // namespace kel
