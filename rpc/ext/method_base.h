#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include <google/protobuf/message.h>

#include "core/common/function_router.h"
#include "rpc/closure.h"
#include "rpc/ext/flux.h"
#include "rpc/ext/method_descriptor.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {

// The message as the handler's type M. A message of another type never
// reaches a typed handler: DecodeFail instead of a cast.
template <typename M>
std::shared_ptr<M> typed_message(const std::shared_ptr<google::protobuf::Message>& msg) {
    if (msg && msg->GetDescriptor() != M::descriptor()) {
        throw kel_exception(DecodeFail, "message is " + msg->GetDescriptor()->full_name() + ", the method takes " +
                                            M::descriptor()->full_name());
    }
    return std::static_pointer_cast<M>(msg);
}

// The method registry of a service: a descriptor per method name and, under
// the same names, the handlers in a function_router. A transport that knows
// only a method name finds the descriptor, creates empty messages of its
// types from the generated pool and invokes the handler through the service
// (ServiceBase::call_method). Filled while the service object is built,
// before the service starts; read concurrently afterwards without a lock.
class MethodBase {
public:
    using MessagePtr = std::shared_ptr<google::protobuf::Message>;
    using ErrorPtr = std::shared_ptr<Error>;
    using ClosurePtr = std::shared_ptr<Closure>;
    using FluxPtr = std::shared_ptr<Flux<MessagePtr>>;
    using LastPtr = std::shared_ptr<bool>;

    MethodBase();
    virtual ~MethodBase();

    MethodBase(const MethodBase&) = delete;
    MethodBase& operator=(const MethodBase&) = delete;

    // The descriptor of a registered method, or null; never adds an entry.
    virtual std::shared_ptr<MethodDescriptor> find_method_by_name(const std::string& name) const;

    // Registers a descriptor. A name already registered logs a warning and
    // throws std::runtime_error "this operation is invalid"; the first
    // registration stays.
    bool add_method_desc(const std::string& name, MethodDescriptor::MethodType method_type,
                         const std::string& req_type_name, const std::string& rsp_type_name,
                         const std::string& push_type_name,
                         MethodDescriptor::MessageType message_type);

    // New empty messages (owned by the caller) of a descriptor's request,
    // response or push type, or null when the name is empty or unknown.
    // A JSON descriptor throws std::logic_error "this message type is not
    // protobuf". Fire-and-forget and closure-only methods take their request
    // from the push type name.
    google::protobuf::Message* generate_message(const MethodDescriptor& descriptor) const;
    google::protobuf::Message* generate_message(
        const std::shared_ptr<MethodDescriptor>& descriptor) const;
    google::protobuf::Message* generate_response_message(const MethodDescriptor& descriptor) const;
    google::protobuf::Message* generate_response_message(
        const std::shared_ptr<MethodDescriptor>& descriptor) const;
    google::protobuf::Message* generate_push_message(const MethodDescriptor& descriptor) const;
    google::protobuf::Message* generate_push_message(
        const std::shared_ptr<MethodDescriptor>& descriptor) const;
    // A new empty message of a full type name, or null.
    static google::protobuf::Message* generate_message(const std::string& type_name);

    // Registers a request/response method: `handler` is a member function of
    // a base of T taking shared pointers to Req, Rsp, Error and Closure.
    template <typename Req, typename Rsp, typename T, typename C, typename F>
    bool register_cb(const std::string& name, F C::*handler, T* object) {
        add_method_desc(name, MethodDescriptor::kMethodNormal, type_name<Req>(), type_name<Rsp>(),
                        std::string(), MethodDescriptor::kMessageProtobuf);
        route(name, [handler, object](MessagePtr req, MessagePtr rsp, ErrorPtr error,
                                      ClosurePtr closure) {
            (object->*handler)(typed_message<Req>(req),
                               typed_message<Rsp>(rsp), error, closure);
        });
        return true;
    }

    const std::shared_ptr<util::function_router>& router() const { return m_router; }

protected:
    template <typename M>
    static std::string type_name() {
        return M::descriptor()->full_name();
    }

    // Adds a handler under `name`; the router refuses (and logs) a name it
    // already holds, which callers ignore since the descriptor came first.
    template <typename Fn>
    void route(const std::string& name, Fn&& fn) {
        m_router->register_handler(name, std::forward<Fn>(fn));
    }

    std::unordered_map<std::string, std::shared_ptr<MethodDescriptor>> m_methods;
    std::shared_ptr<util::function_router> m_router;
};

}  // namespace rpc
}  // namespace kel
