/*
 * Thin bridges to the process-wide server. forward runs the typed relay call through
 * detail::call_via with the default endpoint and the forward client quota, and both topic calls go
 * to the server singleton with an empty group.
 */
#include "rpc/ext/server_link.h"

#include "rpc/call_helper.h"

namespace kel {
namespace rpc {
namespace server_link {

Future<Try<RpcRelay>> forward(const std::string& service, const std::string& method,
                              const std::shared_ptr<RpcRelayReq>& request, const Option& option) {
    return detail::call_via<Server, RpcRelay, RpcRelayReq>(
        service, method, request, option, Endpoint::default_instance(), &forward_client_quota());
}

// When there is no server instance, both topic calls do nothing: the topic is neither queued nor
// reported.
void subscribe(const std::string& topic) {
    if (Server* server = Server::get_instance()) {
        server->subscribe(topic, std::string());
    }
}

void unsubscribe(const std::string& topic) {
    if (Server* server = Server::get_instance()) {
        server->unsubscribe(topic, std::string());
    }
}

}  // namespace server_link
}  // namespace rpc
}  // namespace kel
