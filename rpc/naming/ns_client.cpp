/*
 * Supplies the name-service defaults every implementation shares: no topic subscription, an
 * asynchronous fetch that does nothing, and the wanted service names kept behind a mutex.
 */
#include "rpc/naming/ns_client.h"

namespace kel {
namespace rpc {

NsClient::NsClient(const std::string& name) : m_name(name) {}

NsClient::~NsClient() = default;

bool NsClient::is_ns_open_sub() {
    return false;
}

void NsClient::add_client_name(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_client_names.push_back(name);
}

void NsClient::async_get_endpoints_all() {}

std::vector<std::string> NsClient::get_client_names() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_client_names;
}

}  // namespace rpc
}  // namespace kel
