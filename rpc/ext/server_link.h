#pragma once

// The service base's only road to the process-wide server: relaying a
// forwarded call through the server's clients and subscribing bus topics.
// Kept in a translation unit of its own, so that the service base links
// (and is tested) without the server and its clients.

#include <memory>
#include <string>

#include "core/future/future.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace kel {
namespace rpc {
namespace server_link {

// The typed call of "inner_forward": the relayed request to `method` of
// `service`, with an empty endpoint; clients created on demand for it count
// against forward_client_quota(). Failures come back in the future.
Future<Try<RpcRelay>> forward(const std::string& service, const std::string& method,
                              const std::shared_ptr<RpcRelayReq>& request, const Option& option);

// Server::subscribe / unsubscribe with an empty group when the server exists.
void subscribe(const std::string& topic);
void unsubscribe(const std::string& topic);

}  // namespace server_link
}  // namespace rpc
}  // namespace kel
