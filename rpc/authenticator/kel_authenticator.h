#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpc/authenticator/authenticator.h"
#include "rpc/endpoint.h"

namespace kel {
namespace rpc {

// Proves a password to a peer that speaks one of the framework's own
// protocols (default, default JSON, dynamic): every new channel sends one
// AuthKelReq with the password to the method "auth_kel" on that very channel
// and its reply (AuthKelRsp.verified) becomes the channel's AuthResult. The
// password is never written to a log.
//
// Kept by the client (shared pointer). verify_credential runs on the
// client's I/O thread and only starts the call; the result arrives on the
// thread that completes the call. The password table is guarded by a mutex,
// so set_passwd may run at any time.
class KelAuthenticator : public Authenticator {
public:
    explicit KelAuthenticator(const std::string& password);
    ~KelAuthenticator() override;

    using Authenticator::verify_credential;
    void verify_credential(const Endpoint& endpoint, int channel_number) override;

    // Sets or replaces the password of one endpoint.
    void set_passwd(const Endpoint& endpoint, const std::string& password);

private:
    // The endpoint's own password, else the default one.
    std::string password_of(const Endpoint& endpoint) const;

    mutable std::mutex m_mutex;
    std::unordered_map<Endpoint, std::string> m_passwords;
    std::string m_default_passwd;
};

}  // namespace rpc
}  // namespace kel
