/*
 * Installs its hooks on a fresh RuntimeContext in the constructor and replaces them with empty
 * ones in the destructor, so the lambdas capturing this are dropped when the recorder goes away.
 * Tests read the recorded vectors directly and set forward to choose each reply.
 */
#pragma once

// A small real runtime for the service base tests, standing where a
// server's would: its hooks record the topics subscribed and the calls
// forwarded, and answer forwarded calls with a future the test controls.

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/future/future.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"
#include "rpc/runtime_context.h"

namespace kel_test {

// One forwarded call as the hook received it. request keeps the caller's shared_ptr, so tests can
// compare identity.
struct ForwardRecord {
    std::string service;
    std::string method;
    std::shared_ptr<kel::rpc::RpcRelayReq> request;
    kel::rpc::Option option;
};

class ServerHooksRecorder {
public:
    using Forward = std::function<kel::Future<kel::Try<kel::rpc::RpcRelay>>(const ForwardRecord&)>;

    // Each hook takes the mutex before touching the shared vectors or forward.
    ServerHooksRecorder() : context(std::make_shared<kel::rpc::RuntimeContext>()) {
        kel::rpc::RuntimeContext::Hooks hooks;
        hooks.forward = [this](const std::string& service, const std::string& method,
                               const std::shared_ptr<kel::rpc::RpcRelayReq>& request,
                               const kel::rpc::Option& option) {
            ForwardRecord record{service, method, request, option};
            Forward answer;
            {
                std::lock_guard<std::mutex> lock(mutex);
                forwards.push_back(record);
                // forward is copied under the lock and called after release, so a reply callback
                // may use the recorder again without locking the same non-recursive mutex twice.
                answer = forward;
            }
            // With forward unset, the call is still recorded and answered with an exception
            // future.
            if (!answer) {
                return kel::make_exception_future<kel::Try<kel::rpc::RpcRelay>>(
                    std::runtime_error("no forward answer"));
            }
            return answer(record);
        };
        hooks.subscribe = [this](const std::string& topic) {
            std::lock_guard<std::mutex> lock(mutex);
            subscribed.push_back(topic);
        };
        hooks.unsubscribe = [this](const std::string& topic) {
            std::lock_guard<std::mutex> lock(mutex);
            unsubscribed.push_back(topic);
        };
        context->set_hooks(std::move(hooks));
    }

    // Empty hooks drop the lambdas that capture this, because the context is a shared_ptr that
    // others, such as a service, may still hold.
    ~ServerHooksRecorder() { context->set_hooks(kel::rpc::RuntimeContext::Hooks()); }

    std::shared_ptr<kel::rpc::RuntimeContext> context;
    std::mutex mutex;
    std::vector<ForwardRecord> forwards;
    std::vector<std::string> subscribed;
    std::vector<std::string> unsubscribed;
    // Set by tests to answer each forwarded call, and read by the hook under mutex.
    Forward forward;
};

}  // namespace kel_test
