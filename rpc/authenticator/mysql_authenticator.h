#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "rpc/authenticator/authenticator.h"
#include "rpc/endpoint.h"

namespace kel {
namespace util {
class EventPool;
}  // namespace util

namespace rpc {

namespace mysql {
class MysqlHandshakeResponse;
}  // namespace mysql

// A parsed MySQL certificate "user:password:database[:k=charset[:k=names]]".
struct user_conf {
    std::string user;
    std::string password;
    std::string database;
    int charset = 33;
    std::string charset_name = "utf8";
};

// Logs each new MySQL client channel into its server. The server speaks
// first, so an attempt has two halves: verify_credential registers it and
// notify_verify_credential (the greeting the channel's codec pushed) resumes
// it; it then sends the handshake response and "SET NAMES" as calls on that
// very channel and ends with exactly one AuthResult. The certificate text
// holds a password and is never logged.
//
// Kept by the client (shared pointer). verify_credential runs on the
// client's connecting threads, notify_verify_credential on the thread that
// delivers the greeting, the continuations on the threads completing each
// call, the greeting time-out on the authenticator's own timer thread. The
// pending attempts and early greetings are guarded by one mutex (held only
// to take entries in or out, never across a callback).
class MysqlAuthenticator : public Authenticator {
public:
    // What the login needs of a greeting.
    struct handshake_ctx_t {
        // auth_plugin_data_part_1 followed by auth_plugin_data_part_2.
        std::string challenge;
        // Sequence id of the handshake response.
        uint8_t seq_id = 0;
    };

    // The default wait for a greeting: the client's default connect time-out.
    static constexpr int kDefaultGreetingTimeoutMs = 5000;

    explicit MysqlAuthenticator(const std::string& certificate);
    ~MysqlAuthenticator() override;

    // The certificate of one endpoint (set-up, before channels connect).
    void set_certificate(const Endpoint& endpoint, const std::string& certificate);
    // How long an attempt waits for its greeting before it fails, and how
    // long a greeting that came before its attempt is kept (set-up).
    void set_greeting_timeout(int ms) { m_greeting_timeout_ms = ms; }

    using Authenticator::verify_credential;
    void verify_credential(const Endpoint& endpoint, int channel_number) override;
    // `message` is the channel's MysqlHandshakeResponse.
    void notify_verify_credential(const Endpoint& endpoint, int channel_number,
                                  std::shared_ptr<CommMessage> message) override;

    // Fewer than 3 pieces: false.
    static bool parse_certificate(const std::string& text, user_conf& conf);
    // The collation id of a character-set name; -1 when unknown.
    static int character_set_id(const std::string& name);

private:
    struct Attempt;
    struct Shared;

    void resume(const std::shared_ptr<Attempt>& attempt, const std::shared_ptr<mysql::MysqlHandshakeResponse>& greeting);
    void arm_greeting_timeout(const std::string& key, const std::shared_ptr<Attempt>& attempt);
    // The attempt of one channel: endpoint, number and, when the client
    // names the channel (LoginCallScope), which channel it is, so that a
    // short connection and a slot of the same number never share one.
    static std::string key_of(const Endpoint& endpoint, int channel_number,
                              const std::weak_ptr<ClientChannel>& channel);

    std::unordered_map<Endpoint, std::string> m_certificates;
    std::string m_default_certificate;
    int m_greeting_timeout_ms = kDefaultGreetingTimeoutMs;
    std::shared_ptr<Shared> m_shared;
    std::mutex m_timer_mutex;
    std::unique_ptr<kel::util::EventPool> m_timer;
};

}  // namespace rpc
}  // namespace kel
