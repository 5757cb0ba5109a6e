/*
 * Fake server and clients that answer rpc calls from per-client scripts, with no network.
 * FakeServer owns its clients by full name and hands them out through get_client, which falls back
 * to a single special client for unknown names. Each FakeClient records every call under its
 * mutex, asks its responder for a reply, and completes the returned future at once or through its
 * executor. FakeServerScope installs a fresh server as the process-wide instance and clears the
 * default responder both when it is made and when it ends, so one test's scripts do not reach the
 * next. A client copies s_default_responder only when it is constructed, so the default must be
 * set before the client is made.
 */
#pragma once

// A stand-in for the process-wide server and its clients, with the members
// the call helpers use, so that the helpers' algorithms run without the real
// server. Replies are scripted per client by a responder; completion is at
// once, or through an executor (another thread) when one is set.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <google/protobuf/message.h>

#include "core/future/future.h"
#include "core/string/string_view.h"
#include "core/timer/event_pool.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"
#include "rpc/retry_policy/retry_policy.h"

namespace kel {
namespace rpc {
class Authenticator;
}  // namespace rpc
}  // namespace kel

namespace kel_test {

// One recorded call: the client's name, the method as text, the same request object the caller
// passed (shared, not cloned), and the endpoint and option as they were at call time.
struct FakeCall {
    std::string client;
    std::string method;
    std::shared_ptr<google::protobuf::Message> request;
    kel::rpc::Endpoint endpoint;
    kel::rpc::Option option;
};

// What a scripted client answers: an error, or a message copied into the
// response (none for a one-way call).
struct FakeReply {
    // When set, the error wins: the future fails with it and message is ignored.
    std::exception_ptr error;
    // Null leaves the response default-constructed; for a void Rsp it is never read.
    std::shared_ptr<google::protobuf::Message> message;
};

// The constructor's arguments kept for tests to inspect; of the authenticator only whether one was
// given is kept, never the object.
struct FakeClientArgs {
    std::string name;
    bool need_name_server = false;
    int channel_num = 0;
    int blocked_channel_index = -1;
    kel::rpc::LoadBalanceType load_balance = kel::rpc::kLoadBalanceUndefined;
    bool has_auth = false;
    int thread_num = -1;
};

class FakeClient {
public:
    using Responder = std::function<FakeReply(const FakeCall&)>;
    using Executor = std::function<void(std::function<void()>)>;

    // Counts itself in s_constructed and copies the default responder as it is right now; later
    // changes to s_default_responder do not reach this client, though set_responder still can.
    FakeClient(const std::string& name, bool need_name_server, int channel_num,
               int blocked_channel_index, kel::rpc::LoadBalanceType load_balance,
               const std::shared_ptr<kel::rpc::Authenticator>& auth, int thread_num) {
        m_args.name = name;
        m_args.need_name_server = need_name_server;
        m_args.channel_num = channel_num;
        m_args.blocked_channel_index = blocked_channel_index;
        m_args.load_balance = load_balance;
        m_args.has_auth = auth != nullptr;
        m_args.thread_num = thread_num;
        s_constructed.fetch_add(1);
        if (s_default_responder) {
            m_responder = s_default_responder;
        }
    }

    // Only records the flag; m_verbose starts true.
    void set_used_verbose_log(bool used) { m_verbose = used; }
    bool verbose() const { return m_verbose; }
    const std::string& full_name() const { return m_args.name; }
    const FakeClientArgs& args() const { return m_args; }

    void set_responder(Responder responder) { m_responder = std::move(responder); }
    void set_executor(Executor executor) { m_executor = std::move(executor); }

    // Returns a copy taken under the lock, so a test can read it while calls keep arriving on
    // other threads.
    std::vector<FakeCall> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    size_t call_count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }

    // Records the call, asks the responder for a reply on the caller's thread, then completes the
    // future: an error reply fails it, a void Rsp gets an empty Try, and any other Rsp is
    // default-built and filled from the reply message by CopyFrom.
    template <typename Rsp, typename Req>
    kel::Future<kel::Try<Rsp>> call(const kel::util::string_view& method,
                                    const std::shared_ptr<Req>& request,
                                    const kel::rpc::Endpoint& endpoint,
                                    const kel::rpc::Option& option) {
        FakeCall record{m_args.name, method.to_string(), request, endpoint, option};
        // Copies of the responder and executor are taken under the lock, so the responder runs
        // unlocked and may call back into this client (calls(), call_count()) without deadlock.
        Responder responder;
        Executor executor;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(record);
            responder = m_responder;
            executor = m_executor;
        }
        // Without a responder the reply is empty, so the future holds a default Rsp, or an empty
        // Try for void.
        FakeReply reply = responder ? responder(record) : FakeReply{};
        kel::Promise<kel::Try<Rsp>> promise;
        kel::Future<kel::Try<Rsp>> future = promise.get_future();
        // The lambda holds its own copies of promise and reply, so it stays valid when an executor
        // runs it after call() has returned.
        auto complete = [promise, reply]() mutable {
            if (reply.error) {
                promise.set_value(kel::Try<Rsp>(reply.error));
                return;
            }
            if constexpr (std::is_void<Rsp>::value) {
                promise.set_value(kel::Try<void>());
            } else {
                Rsp response;
                if (reply.message) {
                    response.CopyFrom(*reply.message);
                }
                promise.set_value(kel::Try<Rsp>(std::move(response)));
            }
        };
        // With an executor the returned future may still be pending; without one it is already set
        // before the return.
        if (executor) {
            executor(std::move(complete));
        } else {
            complete();
        }
        return future;
    }

    // Counts every client built in the process; FakeServerScope does not reset it, so tests
    // compare it before and after.
    static inline std::atomic<int> s_constructed{0};
    // Responder given to every client made from now on.
    static inline Responder s_default_responder;

private:
    FakeClientArgs m_args;
    bool m_verbose = true;
    // Held around m_calls and around call()'s reading of the responder and executor; mutable so
    // the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<FakeCall> m_calls;
    Responder m_responder;
    Executor m_executor;
};

// Client lookups and adds take m_mutex; the started flag, the refusal switch and the loop pool are
// plain fields that the test thread sets.
class FakeServer {
public:
    // The server of the process; tests install and remove it.
    static FakeServer* get_instance() { return s_instance; }
    static inline FakeServer* s_instance = nullptr;

    bool is_started() { return m_started; }

    // An unknown name yields the special client, so null comes back only when no special client
    // was added.
    FakeClient* get_client(const kel::util::string_view& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_clients.find(name.to_string());
        if (it != m_clients.end()) {
            return it->second.get();
        }
        return m_special;
    }

    bool has_special_client() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_special != nullptr;
    }

    // Takes ownership before any check, so a refused client is deleted on return and the pointer
    // must not be used after false. It refuses while refuse_adds is on, when a second special
    // client is offered, or when the name is taken; e.g. adding "a" twice returns false the second
    // time and refused() becomes 1.
    bool add_client(FakeClient* client, bool is_special) {
        std::unique_ptr<FakeClient> owned(client);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_refuse_adds || (is_special && m_special != nullptr) ||
            m_clients.count(client->full_name()) != 0) {
            ++m_refused;
            return false;
        }
        if (is_special) {
            // The special client is also stored under its own name, so find() and client_count()
            // include it.
            m_special = client;
        }
        m_clients.emplace(client->full_name(), std::move(owned));
        return true;
    }

    // Null before start_loops and after stop_loops.
    kel::util::EventLoop* next() { return m_loops ? m_loops->next() : nullptr; }
    // Begins as a default-constructed RetryPolicy that every caller shares until
    // set_default_policy replaces it.
    std::shared_ptr<kel::rpc::RetryPolicy> default_retry_policy() { return m_policy; }

    // --- test controls ---------------------------------------------------
    void set_started(bool started) { m_started = started; }
    void refuse_adds(bool refuse) { m_refuse_adds = refuse; }
    int refused() const { return m_refused; }
    size_t client_count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_clients.size();
    }
    FakeClient* find(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_clients.find(name);
        return it == m_clients.end() ? nullptr : it->second.get();
    }
    // Starts a pool of event loops that next() hands out.
    void start_loops(size_t n) {
        m_loops = std::make_unique<kel::util::EventPool>(n);
        m_loops->start();
    }
    // Stops the pool, waits for its threads, then drops it; a second call finds no pool and does
    // nothing.
    void stop_loops() {
        if (m_loops) {
            m_loops->stop();
            m_loops->wait();
            m_loops.reset();
        }
    }
    void set_default_policy(std::shared_ptr<kel::rpc::RetryPolicy> policy) {
        m_policy = std::move(policy);
    }

    // Ends the loop threads before the clients and policy are destroyed.
    ~FakeServer() { stop_loops(); }

private:
    bool m_started = true;
    bool m_refuse_adds = false;
    int m_refused = 0;
    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<FakeClient>> m_clients;
    // Non-owning; points at a client owned by m_clients.
    FakeClient* m_special = nullptr;
    std::unique_ptr<kel::util::EventPool> m_loops;
    std::shared_ptr<kel::rpc::RetryPolicy> m_policy = std::make_shared<kel::rpc::RetryPolicy>();
};

// Installs a fresh fake server for one test and removes it afterwards.
class FakeServerScope {
public:
    // Clears any default responder left by an earlier test before the test makes clients.
    FakeServerScope() : m_server(std::make_unique<FakeServer>()) {
        FakeServer::s_instance = m_server.get();
        FakeClient::s_default_responder = nullptr;
    }
    // Loops are stopped while the server is still installed; the server itself is destroyed
    // afterwards with m_server.
    ~FakeServerScope() {
        m_server->stop_loops();
        FakeServer::s_instance = nullptr;
        FakeClient::s_default_responder = nullptr;
    }
    FakeServer& operator*() { return *m_server; }
    FakeServer* operator->() { return m_server.get(); }

private:
    std::unique_ptr<FakeServer> m_server;
};

}  // namespace kel_test
