#include "rpc/json_call.h"

namespace kel {
namespace rpc {

Future<Try<nlohmann::json>> call(const util::string_view& service, const util::string_view& method,
                                 const nlohmann::json& request, const Option& option,
                                 const Endpoint& endpoint) {
    return detail::json_call_via<Server>(service, method, request, option, endpoint);
}

Future<Try<RpcRelay>> json_text_call(const util::string_view& service,
                                     const util::string_view& method,
                                     const std::shared_ptr<RpcRelayReq>& relay,
                                     const Option& option, const Endpoint& endpoint) {
    return detail::json_relay_call_via<Server>(service, method, relay, option, endpoint);
}

}  // namespace rpc
}  // namespace kel
