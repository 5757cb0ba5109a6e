#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc/ext/service_base.h"

namespace kel {
namespace rpc {

// A service base whose methods take JSON values (request, response, error)
// instead of protobuf messages: registered with MessageType kMessageJson and
// no type names, dispatched by name through the same router, and answered
// later through saved closures of the JSON kind, which live beside the
// protobuf entries in the base's table. Threads as ServiceBase.
class ServiceBaseEx : public ServiceBase {
public:
    using JsonPtr = std::shared_ptr<nlohmann::json>;

    // A saved JSON call; the protobuf members of the base stay null.
    struct ClosureDataEx : public ServiceBase::ClosureData {
        ~ClosureDataEx() override = default;
        // Never null.
        JsonPtr json_rsp;
        // Never null; holds "code" and "message" once an error is set.
        JsonPtr json_error;
    };

    ServiceBaseEx() = default;
    ~ServiceBaseEx() override = default;

    // A descriptor of the JSON kind without type names; a name already
    // registered throws as add_method_desc does.
    bool add_method_desc_json(const std::string& name, MethodDescriptor::MethodType method_type);

    // Registers handler(request, response, error, Closure) of kMethodNormal.
    template <typename T, typename C, typename F>
    bool register_cb_json(const std::string& name, F C::*handler, T* object) {
        add_method_desc_json(name, MethodDescriptor::kMethodNormal);
        route(name, [handler, object](JsonPtr req, JsonPtr rsp, JsonPtr error, ClosurePtr closure) {
            (object->*handler)(req, rsp, error, closure);
        });
        return true;
    }

    // Registers handler(request, response, error, last flag, Closure) of
    // kMethodMulti.
    template <typename T, typename C, typename F>
    bool register_cb_json_multi(const std::string& name, F C::*handler, T* object) {
        add_method_desc_json(name, MethodDescriptor::kMethodMulti);
        route(name, [handler, object](JsonPtr req, JsonPtr rsp, JsonPtr error, LastPtr last,
                                      ClosurePtr closure) {
            (object->*handler)(req, rsp, error, last, closure);
        });
        return true;
    }

    // Registers handler(request) of kMethodFireForget.
    template <typename T, typename C, typename F>
    bool register_cb_json_fire_forget(const std::string& name, F C::*handler, T* object) {
        add_method_desc_json(name, MethodDescriptor::kMethodFireForget);
        route(name, [handler, object](JsonPtr req) { (object->*handler)(req); });
        return true;
    }

    using ServiceBase::call_method;
    // The JSON forms of call_method: false for an unknown name, else the
    // handler registered with the same argument form runs.
    bool call_method(const std::string& method, JsonPtr request, JsonPtr response, JsonPtr error,
                     ClosurePtr closure);
    bool call_method(const std::string& method, JsonPtr request, JsonPtr response, JsonPtr error,
                     LastPtr last, ClosurePtr closure);
    bool call_method(const std::string& method, JsonPtr request);

    using ServiceBase::execution_closure;
    using ServiceBase::save_closure;
    // Saves a JSON call under `key`; false, keeping the stored entry, when
    // the key is taken. Asserts a response and an error.
    bool save_closure(const std::string& key, const JsonPtr& rsp, const JsonPtr& error,
                      std::shared_ptr<bool> last, std::shared_ptr<Closure> closure);
    // Answers a saved JSON call with a copy of `*value` (which must not be
    // null); `last` removes the entry. False for an unknown key or a
    // protobuf entry. The closure runs under the saved-closure lock.
    bool execution_closure(const std::string& key, nlohmann::json* value, bool last);
    // Answers with the error object's "code" and "message" (a missing or
    // mistyped member throws the JSON library's error; nothing happens).
    bool execution_closure(const std::string& key, nlohmann::json* error);
    // Sets "code" and "message" of the saved error, answers and removes it.
    bool execution_closure(const std::string& key, int code, const std::string& text);
};

}  // namespace rpc
}  // namespace kel
