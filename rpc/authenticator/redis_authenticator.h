#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpc/authenticator/authenticator.h"
#include "rpc/endpoint.h"

namespace kel {
namespace rpc {

// Proves a password to a Redis server: one AUTH command on each new channel,
// over that very channel; the status reply OK verifies the channel, anything
// else (an error reply, another text, no reply at all) fails it. The password
// never reaches a log line: the AUTH call runs with verbose logging off.
//
// Kept by the client for protocol 3. verify_credential runs on the client's
// I/O threads; the result callback runs on the thread that completes the AUTH
// call (a reply worker, the time-out sweep or the disconnecting thread).
// The password table has its own lock.
class RedisAuthenticator : public Authenticator {
public:
    explicit RedisAuthenticator(const std::string& password);
    ~RedisAuthenticator() override;

    // Sets or replaces the password of one endpoint.
    void set_passwd(const Endpoint& endpoint, const std::string& password);

    void verify_credential(const Endpoint& endpoint, const std::vector<int>& channel_indexes) override;
    void verify_credential(const Endpoint& endpoint, int channel_number) override;

private:
    // The endpoint's own password, else the default one.
    std::string password_of(const Endpoint& endpoint);

    std::mutex m_passwords_mutex;
    std::unordered_map<Endpoint, std::string> m_passwords;
    std::string m_default_passwd;
};

}  // namespace rpc
}  // namespace kel
