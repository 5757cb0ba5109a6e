/*
 * Bodies of Closure's out-of-line members: each bound function runs only when it was set, so a
 * closure built without them completes as a no-op.
 */
#include "rpc/closure.h"

namespace kel {
namespace rpc {

Closure::Closure(uint64_t session_id, const std::string& service_name,
                 const std::string& authentication_data)
    : m_session_id(session_id),
      m_service_name(service_name),
      m_authentication_data(authentication_data) {}

Closure::Closure(const std::string& service_name, const std::string& authentication_data)
    : Closure(0, service_name, authentication_data) {}

// Runs once, when the last shared owner lets go, whether or not run was ever called.
Closure::~Closure() {
    if (m_on_destroy) {
        m_on_destroy();
    }
}

void Closure::run() {
    if (m_done) {
        m_done();
    }
}

bool Closure::run(const std::string& topic, const std::string& group,
                  std::shared_ptr<google::protobuf::Message> message) {
    if (!m_push) {
        return true;
    }
    return m_push(topic, group, std::move(message));
}

bool Closure::disconnect(int milliseconds) {
    // Session id 0 names no session, so nothing is asked and the caller learns that from the
    // false.
    if (!m_disconnect || m_session_id == 0) {
        return false;
    }
    m_disconnect(m_session_id, milliseconds);
    return true;
}

// Built from the endpoint given to set_endpoint, not from set_remote_addr: port 80 and session 7
// give the endpoint's ip followed by ":80:7".
std::string Closure::session_unique_key() const {
    return m_endpoint.ip() + ":" + std::to_string(m_endpoint.port()) + ":" +
           std::to_string(m_session_id);
}

}  // namespace rpc
}  // namespace kel
