/*
 * Instantiates the JSON call on the process's Server type; json_call_via writes the relay text and
 * parses the reply.
 */
#include "rpc/json_call.h"

namespace kel {
namespace rpc {

Future<Try<nlohmann::json>> call(const util::string_view& service, const util::string_view& method,
                                 const nlohmann::json& request, const Option& option,
                                 const Endpoint& endpoint) {
    return detail::json_call_via<Server>(service, method, request, option, endpoint);
}

}  // namespace rpc
}  // namespace kel
