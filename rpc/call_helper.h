#pragma once

// The typed call: one RPC call to a service named by text, through the
// clients of the process-wide server, without the caller holding a client.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/future/future.h"
#include "core/log/log.h"
#include "core/string/string_view.h"
#include "rpc/client/client.h"
#include "rpc/on_demand_client_quota.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"
#include "rpc/rpc_exception.h"
#include "rpc/server.h"

namespace kel {
namespace rpc {

// The client of calls with an empty service name, created on demand.
constexpr const char* kDefaultCommonService = "default.common.service";

namespace detail {

// The client type a server type hands out.
template <typename ServerT>
using client_of_t = std::remove_pointer_t<decltype(std::declval<ServerT&>().get_client(
    std::declval<const util::string_view&>()))>;

// Creates the client `name` (one channel, round robin, no authenticator, no
// pool of its own) and hands it to the server, which owns it from then on;
// a refusal is logged and the caller looks the name up again. With a quota,
// no client is created beyond its limit.
template <typename ServerT>
void add_on_demand_client(ServerT& server, const std::string& name,
                          const util::string_view& service, const util::string_view& method,
                          const Option& option, OnDemandClientQuota* quota) {
    using ClientT = client_of_t<ServerT>;
    if (quota != nullptr && !quota->try_acquire()) {
        util::unified_out::warning_out(
            "on-demand client limit (%zu) reached, no client for (%s %s)", quota->limit(),
            service.to_string().c_str(), method.to_string().c_str());
        return;
    }
    auto* client = new ClientT(name, !option.no_name_service(), 1, 0, kLoadBalanceRoundRobin,
                               nullptr, 0);
    if (option.disable_verbose_log()) {
        client->set_used_verbose_log(false);
    }
    if (!server.add_client(client, false)) {
        // The server destroyed the refused client.
        if (quota != nullptr) {
            quota->release();
        }
        util::unified_out::warning_out("add_client failed.(%s %s)", service.to_string().c_str(),
                                       method.to_string().c_str());
    }
}

// The typed call through the clients of `server` (may be null): ServerT
// offers the members is_started, get_client, has_special_client and
// add_client of Server; its clients offer the Client constructor,
// set_used_verbose_log and call<Rsp, Req>. `quota`, when given, bounds the
// clients created for unknown names.
template <typename ServerT, typename Rsp, typename Req>
Future<Try<Rsp>> call_on(ServerT* server, const util::string_view& service,
                         const util::string_view& method, const std::shared_ptr<Req>& request,
                         const Option& option, const Endpoint& endpoint,
                         OnDemandClientQuota* quota = nullptr) {
    if (server == nullptr || !server->is_started()) {
        util::unified_out::fatal_out("system error, server is not started");
        return make_exception_future<Try<Rsp>>(
            kel_exception(ServerNotStarted, "server is not started", true));
    }
    using ClientT = client_of_t<ServerT>;
    ClientT* client = nullptr;
    if (service.empty()) {
        const util::string_view name(kDefaultCommonService);
        client = server->get_client(name);
        if (client == nullptr) {
            add_on_demand_client(*server, kDefaultCommonService, service, method, option, nullptr);
            client = server->get_client(name);
        }
    } else {
        client = server->get_client(service);
        if (client == nullptr && option.always_service_available()) {
            add_on_demand_client(*server, service.to_string(), service, method, option, quota);
            client = server->get_client(service);
        }
    }
    if (client == nullptr) {
        const std::string name = service.to_string();
        util::unified_out::warning_out("no_such_service: %s", name.c_str());
        return make_exception_future<Try<Rsp>>(kel_exception(NoSuchService, name, true));
    }
    if (option.forward_service_name().empty() && server->has_special_client()) {
        Option forwarded(option);
        forwarded.set_forward_service_name(service.to_string());
        return client->template call<Rsp, Req>(method, request, endpoint, forwarded);
    }
    return client->template call<Rsp, Req>(method, request, endpoint, option);
}

// The same through the server of the process (ServerT::get_instance()).
template <typename ServerT, typename Rsp, typename Req>
Future<Try<Rsp>> call_via(const util::string_view& service, const util::string_view& method,
                          const std::shared_ptr<Req>& request, const Option& option,
                          const Endpoint& endpoint, OnDemandClientQuota* quota = nullptr) {
    return call_on<ServerT, Rsp, Req>(ServerT::get_instance(), service, method, request, option,
                                      endpoint, quota);
}

// The same with a copy of the request.
template <typename ServerT, typename Rsp, typename Req>
Future<Try<Rsp>> call_via(const util::string_view& service, const util::string_view& method,
                          const Req& request, const Option& option, const Endpoint& endpoint,
                          OnDemandClientQuota* quota = nullptr) {
    return call_via<ServerT, Rsp, Req>(service, method, std::make_shared<Req>(request), option,
                                       endpoint, quota);
}

}  // namespace detail

// Calls `method` of the service named `service` (empty: the on-demand
// client "default.common.service") with `request`, to `endpoint` when it is
// valid, else to the endpoint the client's route selection picks. A name
// without client gets one only when the option's always_service_available
// is set. The request is shared with the client and must not change
// afterwards. RPC failures come back in the future, never thrown: 103
// before the server is started, 1 for a name without client, and the
// client's failures.
template <typename Rsp, typename Req>
Future<Try<Rsp>> call(const util::string_view& service, const util::string_view& method,
                      const std::shared_ptr<Req>& request, const Option& option,
                      const Endpoint& endpoint) {
    return detail::call_via<Server, Rsp, Req>(service, method, request, option, endpoint);
}

// The same with a copy of the request.
template <typename Rsp, typename Req>
Future<Try<Rsp>> call(const util::string_view& service, const util::string_view& method,
                      const Req& request, const Option& option, const Endpoint& endpoint) {
    return detail::call_via<Server, Rsp, Req>(service, method, request, option, endpoint);
}

}  // namespace rpc
}  // namespace kel
