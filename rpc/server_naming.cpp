// The server's name-service glue: the one name-service client of the
// process and what its query results do to the server's clients.

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "rpc/auth_password.h"
#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/naming/consul_ns_client.h"
#include "rpc/naming/ns_client.h"
#include "rpc/route_policy/service_node.h"
#include "rpc/rpc_exception.h"
#include "rpc/server.h"

namespace kel {
namespace rpc {

using kel::util::unified_out;

void Server::set_name_server(const std::string& address, int type, int /*subscribe_type*/,
                             int send_inval, int get_inval) {
    if (m_is_exit) {
        return;
    }
    if (address.empty()) {
        unified_out::warning_out("set_name_server failed, because url is empty.");
        return;
    }
    if (m_ns_client) {
        unified_out::warning_out("set_name_server, m_ns_client is created, multi_create!");
        return;
    }
    if (type == 1) {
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
        KEL_LOG_WARN << "set_name_server (" << address << ", type " << type
                     << ") ignored: only the Consul name service is part of this build.";
        return;
    }
    m_ns_client->register_cb([this](kel::Try<name_service::QueryServiceListRsp>&& result,
                                    const std::string& service_name, bool replace,
                                    bool log_each, bool clear_on_error) {
        on_get_endpoints(std::move(result), service_name, replace, log_each, clear_on_error);
    });
    m_ns_client->set_get_inval(get_inval);
    m_ns_client->set_send_inval(send_inval);
}

void Server::on_get_endpoints(kel::Try<name_service::QueryServiceListRsp>&& result,
                              const std::string& service_name, bool replace, bool log_each,
                              bool clear_on_error) {
    std::vector<ServiceNode> nodes;
    try {
        result.check();
        name_service::QueryServiceListRsp response = std::move(result.value());
        for (const name_service::ServiceInfo& info : response.service_infos()) {
            if (info.service_name() != service_name) {
                unified_out::warning_out(
                    "%s", ("get_endpoints, service_name: " + info.service_name() +
                           " is not same as request's service_name: " + service_name)
                              .c_str());
                return;
            }
            ServiceNode node;
            node.endpoint = info.endpoint();
            node.weight = static_cast<uint32_t>(info.weight());
            node.service_type = info.service_type();
            node.process_id = info.process_id();
            node.unique_key = info.unique_key();
            node.password = get_auth_password(node.endpoint, m_passwords);
            if (log_each) {
                unified_out::debug_out(
                    "get service_name: %s, endpoint: %s, protocol: %d, time: %llu, "
                    "service_type: %d",
                    service_name.c_str(), endpoint_to_string(node.endpoint).c_str(),
                    static_cast<int>(node.endpoint.protocol()),
                    static_cast<unsigned long long>(info.update_time()), info.service_type());
            }
            nodes.push_back(std::move(node));
        }
        if (nodes.empty()) {
            unified_out::warning_out("get_endpoints, service:%s does not exist",
                                     service_name.c_str());
        }
        Client* client = find_client(service_name);
        if (client == nullptr) {
            throw std::out_of_range("no client named " + service_name);
        }
        if (replace) {
            client->set_endpoints(std::move(nodes));
        } else {
            for (const ServiceNode& node : nodes) {
                client->append_endpoint(node);
            }
        }
    } catch (const std::system_error& e) {
        if (clear_on_error) {
            if (Client* client = find_client(service_name)) {
                client->set_endpoints(std::move(nodes));
            }
        }
        const std::string text = remove_error_suffix(e.code().value(), e.what());
        unified_out::warning_out("get_endpoints(%s), exception msg:(%s), err:(%d)",
                                 service_name.c_str(), text.c_str(), e.code().value());
    } catch (const std::exception& e) {
        unified_out::warning_out("get_endpoints, call %s get_endpoints unknown exception:(%s)",
                                 service_name.c_str(), e.what());
    }
}

Client* Server::find_client(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_client_mutex);
    auto it = m_clients.find(kel::util::string_view(name));
    return it == m_clients.end() ? nullptr : it->second.get();
}

bool Server::is_ns_open_sub() {
    return m_ns_client ? m_ns_client->is_ns_open_sub() : false;
}

void Server::async_get_endpoints_all() {
    if (m_ns_client) {
        m_ns_client->async_get_endpoints_all();
    }
}

}  // namespace rpc
}  // namespace kel
