/*
 * Holds the two result callbacks that concrete authenticators report through. It turns a list of
 * channel indexes into single attempts.
 */
#include "rpc/authenticator/authenticator.h"

#include <utility>

namespace kel {
namespace rpc {

Authenticator::Authenticator(ProtocolType protocol_type) : m_protocol_type(protocol_type) {}

Authenticator::~Authenticator() = default;

void Authenticator::verify_credential(const Endpoint& endpoint,
                                      const std::vector<int>& channel_indexes) {
    // Turns 0-based indexes into 1-based channel numbers, so {0, 2} starts channels 1 and 3. An
    // empty list starts nothing.
    for (int index : channel_indexes) {
        verify_credential(endpoint, index + 1);
    }
}

// Greetings are ignored unless a subclass overrides this.
void Authenticator::notify_verify_credential(const Endpoint&, int, std::shared_ptr<CommMessage>) {}

void Authenticator::register_auth(AuthCallback auth_cb, TemporaryAuthCallback temporary_auth_cb) {
    m_auth_cb = std::move(auth_cb);
    m_temporary_auth_cb = std::move(temporary_auth_cb);
}

void Authenticator::notify_auth(std::shared_ptr<AuthResult> result) const {
    // With no callback registered, the result is dropped.
    if (m_auth_cb) {
        m_auth_cb(std::move(result));
    }
}

void Authenticator::notify_temporary_auth(std::shared_ptr<AuthTemporaryResult> result) const {
    if (m_temporary_auth_cb) {
        m_temporary_auth_cb(std::move(result));
    }
}

}  // namespace rpc
}  // namespace kel
