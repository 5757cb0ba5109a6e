// The server's step that hands its services to a Consul agent: the Consul
// object of the name-service client gets the health service, the agent
// endpoint and the advertised address once the server has started.

#include <memory>
#include <string>

#include "rpc/endpoint.h"
#include "rpc/global_conf.h"
#include "rpc/naming/consul.h"
#include "rpc/naming/consul_ns_client.h"
#include "rpc/server.h"

namespace kel {
namespace rpc {

void Server::register_consul(const std::string& /*metrics_host*/) {
    auto* consul_client = dynamic_cast<ConsulNsClient*>(m_ns_client.get());
    if (consul_client == nullptr || !m_conf) {
        return;
    }
    const GlobalConf& c = *m_conf;
    Endpoint endpoint = consul_client->get_endpoint();
    if (!c.name_service_addr.empty() && endpoint.port() == 0 && c.name_service_type == 1) {
        std::string address = c.name_service_addr;
        const std::string suffix = "|http";
        if (address.size() < suffix.size() ||
            address.compare(address.size() - suffix.size(), suffix.size(), suffix) != 0) {
            address += suffix;
        }
        endpoint = endpoint_from_string(address);
    }
    consul_client->get_consul()->init(m_health_service, endpoint, c.host_ip, true,
                                      static_cast<Consul::CheckType>(c.consul_check_type), true);
}

}  // namespace rpc
}  // namespace kel
