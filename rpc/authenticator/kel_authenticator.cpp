/*
 * Logs a channel in with a single password call. verify_credential looks up the endpoint's
 * password and sends it to "auth_kel" on the channel that LoginCallScope names. The call's
 * continuation turns the reply into one AuthResult and hands it to the auth callback, using only
 * values it captured.
 */
#include "rpc/authenticator/kel_authenticator.h"

#include <utility>

#include "core/common/get_exception_value.h"
#include "core/log/log.h"
#include "rpc/authenticator/login_call.h"
#include "rpc/protocol/kel.pb.h"

namespace kel {
namespace rpc {

KelAuthenticator::KelAuthenticator(const std::string& password)
    : Authenticator(kProtocolDefault), m_default_passwd(password) {
    m_passwords.max_load_factor(1.0f);
}

KelAuthenticator::~KelAuthenticator() = default;

void KelAuthenticator::set_passwd(const Endpoint& endpoint, const std::string& password) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_passwords[endpoint] = password;
}

std::string KelAuthenticator::password_of(const Endpoint& endpoint) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_passwords.find(endpoint);
    // An empty per-endpoint password counts as unset, so set_passwd(ep, "") falls back to the
    // default password.
    if (it != m_passwords.end() && !it->second.empty()) {
        return it->second;
    }
    return m_default_passwd;
}

void KelAuthenticator::verify_credential(const Endpoint& endpoint, int channel_number) {
    auto request = std::make_shared<AuthKelReq>();
    request->set_password(password_of(endpoint));
    Option option;
    // The channel number as given, which is the index + 1; the reported result uses number - 1.
    option.set_channel_index(channel_number);
    // The attempt keeps what it reports with: the authenticator may be gone
    // by the time the call completes.
    AuthCallback report = m_auth_cb;
    const bool close_channel = m_close_channel;
    Endpoint ep(endpoint);
    // The channel being logged in, as the client names it.
    std::weak_ptr<ClientChannel> channel = LoginCallScope::channel();
    kel::rpc::login_call<AuthKelRsp, AuthKelReq>(channel, m_service_name, "auth_kel", request, option, endpoint)
        .then([ep, channel, channel_number, close_channel, report](kel::Try<AuthKelRsp>&& outcome) {
            // The result starts as a failure that closes with reconnect when close_channel is set
            // and keeps the channel otherwise. Only a reply with verified set to true changes
            // that.
            auto result = std::make_shared<AuthResult>();
            result->endpoint.CopyFrom(ep);
            result->channel_index = channel_number - 1;
            result->channel = channel;
            result->verified = false;
            result->close_action = close_channel ? AuthResult::kCloseReconnect : AuthResult::kKeepChannel;
            const std::string text = endpoint_to_string(ep);
            // A failed call and a refusal both report unverified with the same close action. Only
            // the log line differs: the first logs the exception text, the second the reply's
            // message.
            if (outcome.has_exception()) {
                int code = 0;
                std::string error;
                try {
                    kel::get_exception_value(outcome.exception(), code, error);
                } catch (...) {
                    error = "unknown exception";
                }
                kel::util::unified_out::error_out("kel verify_credential failed. (%s [%d]) (%s)", text.c_str(),
                                                  channel_number, error.c_str());
            } else if (outcome.value().verified()) {
                result->verified = true;
                result->close_action = AuthResult::kKeepChannel;
                kel::util::unified_out::info_out("kel verify_credential success. (%s [%d])", text.c_str(),
                                                 channel_number);
            } else {
                kel::util::unified_out::error_out("kel verify_credential failed. (%s [%d]) (%s)", text.c_str(),
                                                  channel_number, outcome.value().message().c_str());
            }
            if (report) {
                report(std::move(result));
            }
        });
}

}  // namespace rpc
}  // namespace kel
