/*
 * Proves the endpoint's password on each new channel with one AUTH command, sent on the channel
 * the client named through LoginCallScope. The outcome becomes one AuthResult passed to
 * notify_auth. The channel is verified only when the reply is a string or status whose text is
 * exactly OK. The other outcomes (a throwing call, a failed future, an error reply, other text)
 * report an unverified result whose close action follows m_close_channel. Passwords are looked up
 * under their own mutex, so set_passwd may run while channels log in.
 */
#include "rpc/authenticator/redis_authenticator.h"

#include <exception>
#include <memory>
#include <utility>

#include "core/common/get_exception_value.h"
#include "core/log/log.h"
#include "rpc/authenticator/login_call.h"
#include "rpc/codec/redis/redis_request.h"
#include "rpc/codec/redis/redis_response.h"

namespace kel {
namespace rpc {

RedisAuthenticator::RedisAuthenticator(const std::string& password)
    : Authenticator(kProtocolRedis), m_default_passwd(password) {
    // The table rehashes as soon as it holds more passwords than buckets, which keeps lookups
    // short.
    m_passwords.max_load_factor(1.0f);
}

RedisAuthenticator::~RedisAuthenticator() = default;

void RedisAuthenticator::set_passwd(const Endpoint& endpoint, const std::string& password) {
    std::lock_guard<std::mutex> lock(m_passwords_mutex);
    m_passwords[endpoint] = password;
}

// Returns a copy rather than a reference, because the entry may be replaced by set_passwd on
// another thread once the lock is released.
std::string RedisAuthenticator::password_of(const Endpoint& endpoint) {
    std::lock_guard<std::mutex> lock(m_passwords_mutex);
    auto it = m_passwords.find(endpoint);
    // An endpoint that has no entry, or one set to an empty password, falls back to the
    // constructor's default password.
    if (it == m_passwords.end() || it->second.empty()) {
        return m_default_passwd;
    }
    return it->second;
}

// Defers to the base class's handling of a list of channels; each single channel still reaches the
// overload below.
void RedisAuthenticator::verify_credential(const Endpoint& endpoint, const std::vector<int>& channel_indexes) {
    Authenticator::verify_credential(endpoint, channel_indexes);
}

void RedisAuthenticator::verify_credential(const Endpoint& endpoint, int channel_number) {
    auto request = std::make_shared<redis::RedisRequest>();
    // The password goes in as the argument of the format, so characters in it are not read as part
    // of the command template.
    request->add_command_with_args("auth %s", password_of(endpoint).c_str());
    // The channel_number here is the client's 1-based slot number, so the AUTH call is pinned to
    // that same slot.
    Option option;
    option.set_channel_index(channel_number);
    // The frame carries the password: no send or receive line for it.
    option.set_disable_verbose_log(true);

    const std::string ep_text = endpoint_to_string(endpoint);
    // The channel being logged in, as the client names it.
    std::weak_ptr<ClientChannel> channel = LoginCallScope::channel();
    // Used for every failure that has no reply to inspect; it reports the verdict with the same
    // endpoint, slot and channel as a success would, so the client can match it to the login under
    // way.
    auto fail = [this, endpoint, channel, channel_number, ep_text](const std::string& why) {
        KEL_LOG_ERROR << "redis verify_credential failed. (" << ep_text << " [" << channel_number << "]) ("
                      << why << ")";
        auto result = std::make_shared<AuthResult>();
        result->endpoint.CopyFrom(endpoint);
        // AuthResult counts slots from 0, while the number passed in counts from 1: channel_number
        // 3 gives channel_index 2.
        result->channel_index = channel_number - 1;
        result->channel = channel;
        result->verified = false;
        // With m_close_channel set, a failed login asks the client to drop the connection and
        // reconnect; otherwise the unverified channel is kept.
        result->close_action = m_close_channel ? AuthResult::kCloseReconnect : AuthResult::kKeepChannel;
        notify_auth(std::move(result));
    };

    kel::Future<kel::Try<redis::RedisResponse>> future;
    // login_call may throw before any future exists, and then no continuation would ever report
    // the verdict.
    try {
        future = kel::rpc::login_call<redis::RedisResponse, redis::RedisRequest>(channel, m_service_name, "default_method",
                                                                           request, option, endpoint);
    } catch (const std::exception& e) {
        fail(e.what());
        return;
    }
    // Runs where the AUTH call completes.
    future.then([this, endpoint, channel, channel_number, ep_text, fail](kel::Try<redis::RedisResponse>&& outcome) {
        if (outcome.has_exception()) {
            // A time-out or a lost connection still ends the attempt.
            int code = 0;
            std::string text;
            kel::get_exception_value(outcome.exception(), code, text);
            fail(text);
            return;
        }
        const redis::RedisResponse& response = outcome.value();
        // Only the first reply of the response is read; AUTH yields one.
        const redis::RedisReply& reply = response.reply(0);
        auto result = std::make_shared<AuthResult>();
        result->endpoint.CopyFrom(endpoint);
        result->channel_index = channel_number - 1;
        result->channel = channel;
        result->verified = false;
        result->close_action = m_close_channel ? AuthResult::kCloseReconnect : AuthResult::kKeepChannel;
        // An error reply, or any reply that is neither a string nor a status, leaves verified
        // false and logs the server's error text.
        if (reply.is_string() || reply.is_status()) {
            const std::string text = reply.text();
            if (text == "OK") {
                result->verified = true;
                // A success always keeps the channel, whatever m_close_channel says.
                result->close_action = AuthResult::kKeepChannel;
                KEL_LOG_INFO << "redis verify_credential success. (" << ep_text << " [" << channel_number
                             << "]) (" << text << ")";
            } else {
                KEL_LOG_ERROR << "redis verify_credential failed. (" << ep_text << " [" << channel_number
                              << "]) (" << text << ")";
            }
        } else {
            KEL_LOG_ERROR << "redis verify_credential failed. (" << ep_text << " [" << channel_number << "]) ("
                          << reply.error_text() << ")";
        }
        // Exactly one result per completed call, whichever branch ran.
        notify_auth(std::move(result));
    });
}

}  // namespace rpc
}  // namespace kel
