#pragma once

#include <string>

namespace kel {
namespace rpc {

// How one registered method is called and what its messages are. Plain
// data, shared by the registry and the transports that dispatch by name.
struct MethodDescriptor {
    enum MethodType : int {
        // request, response, Error, Closure
        kMethodNormal = 0,
        // request only; no response, no closure
        kMethodFireForget = 1,
        // request, response, Error, shared last flag, Closure; without a
        // response type: request, Flux, Error, Closure
        kMethodMulti = 2,
        // request and Closure only
        kMethodClosure = 3,
        // as kMethodNormal, and the closure carries a push function
        kMethodSubscribe = 4,
    };
    enum MessageType : int {
        kMessageProtobuf = 0,
        kMessageJson = 1,
    };

    // Full protobuf type names; empty where the form has no such message.
    std::string req_type_name;
    std::string rsp_type_name;
    // The message that travels alone: the pushed message of a method with
    // push, the only message of fire-and-forget and closure-only methods.
    std::string push_type_name;
    MethodType method_type = kMethodNormal;
    MessageType message_type = kMessageProtobuf;
};

}  // namespace rpc
}  // namespace kel
