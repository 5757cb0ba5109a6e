#pragma once

// The calls of an authenticator: kel::rpc::call, marked as part of a
// channel's login so that they travel on the channel being logged in while
// every other call waits for the login's end.

#include <memory>

#include "core/future/future.h"
#include "core/string/string_view.h"
#include "rpc/call_helper.h"
#include "rpc/client/login_call_scope.h"

namespace kel {
namespace rpc {

// kel::rpc::call inside a LoginCallScope; `option` names the channel
// (channel_index = the channel's index + 1).
template <typename Rsp, typename Req>
Future<Try<Rsp>> login_call(const util::string_view& service, const util::string_view& method,
                            const std::shared_ptr<Req>& request, const Option& option,
                            const Endpoint& endpoint) {
    LoginCallScope scope;
    return call<Rsp, Req>(service, method, request, option, endpoint);
}

}  // namespace rpc
}  // namespace kel
