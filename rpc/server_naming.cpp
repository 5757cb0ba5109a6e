// The server's name-service glue: the one name-service client of the
// process, the application of its query answers to the server's clients,
// and the endpoint changes the name service pushes as topic messages.

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "core/log/log.h"
#include "rpc/auth_password.h"
#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/naming/consul_ns_client.h"
#include "rpc/naming/default_ns_client.h"
#include "rpc/naming/ns_client.h"
#include "rpc/route_policy/service_node.h"
#include "rpc/rpc_exception.h"
#include "rpc/server.h"

namespace kel {
namespace rpc {

using kel::util::unified_out;

namespace {

// Copies one answer entry into a route node; without an endpoint the node keeps a default one, and
// the password is looked up by that endpoint in the given map.
ServiceNode node_of(const name_service::ServiceInfo& info,
                    const std::map<std::string, std::string>& passwords) {
    ServiceNode node;
    if (info.has_endpoint()) {
        node.endpoint = info.endpoint();
    }
    node.weight = static_cast<uint32_t>(info.weight());
    node.service_type = info.service_type();
    node.process_id = info.process_id();
    node.password = get_auth_password(node.endpoint, passwords);
    node.unique_key = info.unique_key();
    return node;
}

}  // namespace

// Only the first successful call creates the client: later calls, calls after exit and empty
// addresses are logged or ignored and change nothing. Type 1 selects the Consul client, and any
// other value selects the default one.
void Server::set_name_server(const std::string& address, int type, int subscribe_type,
                             int send_inval, int get_inval) {
    if (m_is_exit) {
        return;
    }
    if (address.empty()) {
        KEL_LOG_WARN << "set_name_server failed, because url is empty.";
        return;
    }
    if (m_ns_client) {
        KEL_LOG_WARN << "set_name_server, m_ns_client is created, multi_create!";
        return;
    }
    // Either client gets the callback and the intervals below.
    if (type == 1) {
        // The agent address gets a "|http" suffix unless it already ends so: "host:8500" becomes
        // "host:8500|http", while "host:8500|http" is kept.
        std::string agent = address;
        const std::string suffix = "|http";
        if (agent.size() < suffix.size() ||
            agent.compare(agent.size() - suffix.size(), suffix.size(), suffix) != 0) {
            agent += suffix;
        }
        unified_out::debug_out("set_name_server (%s) (%s)", agent.c_str(), address.c_str());
        m_ns_client = std::make_shared<ConsulNsClient>("consul");
        m_ns_client->set_endpoint(endpoint_from_string(agent));
    } else {
        // subscribe_type is cast to the client's enum unchecked; only a nonzero value also routes
        // endpoint topic pushes to on_push_endpoint.
        auto client = std::make_shared<DefaultNsClient>(DefaultNsClient::kNameService);
        client->set_subscribe_type(static_cast<DefaultNsClient::SubscribeType>(subscribe_type));
        client->set_endpoint(endpoint_from_string(address));
        if (subscribe_type != 0) {
            // Topic routing threads.
            register_push_handler(DefaultNsClient::kEndpointTopic,
                                  [this](std::shared_ptr<google::protobuf::Message> message) {
                                      on_push_endpoint(std::move(message));
                                  });
        }
        unified_out::debug_out("set_name_server (%s) (%s)", DefaultNsClient::kNameService,
                               address.c_str());
        m_ns_client = std::move(client);
    }
    // The thread that delivers the answer.
    m_ns_client->register_cb([this](kel::Try<name_service::QueryServiceListRsp>&& result,
                                    const std::string& service_name, bool replace, bool log_each,
                                    bool clear_on_error) {
        on_get_endpoints(std::move(result), service_name, replace, log_each, clear_on_error);
    });
    m_ns_client->set_get_inval(get_inval);
    m_ns_client->set_send_inval(send_inval);
}

// False when no name-service client was created.
bool Server::is_ns_open_sub() {
    return m_ns_client ? m_ns_client->is_ns_open_sub() : false;
}

// No-op without a client; answers reach on_get_endpoints through the callback registered in
// set_name_server.
void Server::async_get_endpoints_all() {
    if (m_ns_client) {
        m_ns_client->async_get_endpoints_all();
    }
}

// Pushed messages arrive as the base type; anything that is not a ServiceInfo, a null message
// included, is logged by its type name and dropped.
void Server::on_push_endpoint(std::shared_ptr<google::protobuf::Message> message) {
    auto info = std::dynamic_pointer_cast<name_service::ServiceInfo>(message);
    if (!info) {
        KEL_LOG_WARN << "endpoint push refused: "
                     << (message ? message->GetDescriptor()->full_name() : std::string("null"))
                     << " is not a " << name_service::ServiceInfo::descriptor()->full_name();
        return;
    }
    on_push_endpoint(*info);
}

// Only open, close and delete statuses are acted on. The client lookup and the endpoint change run
// under m_client_mutex, so they cannot interleave with on_get_endpoints; a push for a service with
// no client is dropped.
void Server::on_push_endpoint(const name_service::ServiceInfo& info) {
    const int status = info.status();
    if (status != name_service::kStatusOpen && status != name_service::kStatusClose &&
        status != name_service::kStatusDelete) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_client_mutex);
    auto it = m_clients.find(kel::util::string_view(info.service_name()));
    if (it == m_clients.end()) {
        return;
    }
    Client* client = it->second.get();
    const ServiceNode node = node_of(info, m_passwords);
    const std::string text = endpoint_to_string(node.endpoint);
    // Open adds the node and returns; close and delete both fall through to the removal below.
    if (status == name_service::kStatusOpen) {
        unified_out::info_out("open service_name: %s, endpoint: %s, protocol: %d, time: %llu",
                              info.service_name().c_str(), text.c_str(),
                              static_cast<int>(node.endpoint.protocol()),
                              static_cast<unsigned long long>(info.update_time()));
        client->append_endpoint(node);
        return;
    }
    client->subtract_endpoint(node);
    unified_out::info_out("delete service_name: %s, endpoint: %s, protocol: %d, time:%llu",
                          info.service_name().c_str(), text.c_str(),
                          static_cast<int>(node.endpoint.protocol()),
                          static_cast<unsigned long long>(info.update_time()));
}

// result.check() rethrows a stored error. One entry with a service name other than the requested
// one drops the whole answer and leaves the client unchanged. Otherwise replace swaps in the full
// list, so an empty answer clears the client, while append mode adds each node.
void Server::on_get_endpoints(kel::Try<name_service::QueryServiceListRsp>&& result,
                              const std::string& service_name, bool replace, bool log_each,
                              bool clear_on_error) {
    std::vector<ServiceNode> nodes;
    try {
        result.check();
        const name_service::QueryServiceListRsp& rsp = result.value();
        for (const name_service::ServiceInfo& info : rsp.service_infos()) {
            if (info.service_name() != service_name) {
                KEL_LOG_WARN << "get_endpoints, service_name: " << info.service_name()
                             << " is not same as request's service_name: " << service_name;
                return;
            }
            nodes.push_back(node_of(info, m_passwords));
            // log_each adds one debug line per entry, built from the node just stored.
            if (log_each) {
                const Endpoint& ep = nodes.back().endpoint;
                unified_out::debug_out(
                    "get service_name: %s, endpoint: %s, protocol: %d, time: %llu, "
                    "service_type: %d",
                    service_name.c_str(), endpoint_to_string(ep).c_str(),
                    static_cast<int>(ep.protocol()),
                    static_cast<unsigned long long>(info.update_time()), info.service_type());
            }
        }
        // An empty answer is only warned about and is still applied below.
        if (nodes.empty()) {
            unified_out::warning_out("get_endpoints, service:%s does not exist",
                                     service_name.c_str());
        }
        // The lock is taken only after every node is built, so parsing runs outside it.
        std::lock_guard<std::recursive_mutex> lock(m_client_mutex);
        auto it = m_clients.find(kel::util::string_view(service_name));
        // An answer for a service with no client is logged and discarded.
        if (it == m_clients.end()) {
            unified_out::warning_out("get_endpoints, call %s get_endpoints unknown exception:(%s)",
                                     service_name.c_str(), "no client of that name");
            return;
        }
        if (replace) {
            it->second->set_endpoints(std::move(nodes));
        } else {
            for (const ServiceNode& node : nodes) {
                it->second->append_endpoint(node);
            }
        }
    } catch (const std::system_error& e) {
        // With clear_on_error, the client's list is replaced by nodes, which is empty when check()
        // threw, so the service holds no endpoints until a later answer fills it.
        if (clear_on_error) {
            std::lock_guard<std::recursive_mutex> lock(m_client_mutex);
            auto it = m_clients.find(kel::util::string_view(service_name));
            if (it != m_clients.end()) {
                it->second->set_endpoints(std::move(nodes));
            }
        }
        // The numeric code is logged next to the message text that remove_error_suffix returns.
        const int code = e.code().value();
        unified_out::warning_out("get_endpoints(%s), exception msg:(%s), err:(%d)",
                                 service_name.c_str(), remove_error_suffix(code, e.what()).c_str(),
                                 code);
    } catch (const std::exception& e) {
        // Any other exception is only logged, and the client's endpoints stay as they were.
        unified_out::warning_out("get_endpoints, call %s get_endpoints unknown exception:(%s)",
                                 service_name.c_str(), e.what());
    }
}

}  // namespace rpc
}  // namespace kel
