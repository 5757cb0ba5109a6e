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

// kel::rpc::call inside a LoginCallScope naming `channel`, the channel the
// attempt runs on (taken from LoginCallScope::channel() when the attempt
// started); when it names none, `option` names the slot (channel_index =
// the channel's index + 1).
template <typename Rsp, typename Req>
Future<Try<Rsp>> login_call(const std::weak_ptr<ClientChannel>& channel,
                            const util::string_view& service, const util::string_view& method,
                            const std::shared_ptr<Req>& request, const Option& option,
                            const Endpoint& endpoint) {
    LoginCallScope scope(channel);
    return call<Rsp, Req>(service, method, request, option, endpoint);
}

}  // namespace rpc
}  // namespace kel
