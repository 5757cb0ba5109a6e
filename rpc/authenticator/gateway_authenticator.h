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

// Opens every new channel to a gateway with three calls on that channel:
// "ProtocolConfirm" (the gateway answers with its RSA public key and the
// encryption and compression it wants), "ProtocolAuth" (the symmetric key,
// RSA-enciphered with that public key) and, when login data is set, the
// relayed login request to the service behind the gateway. Between the first
// two calls the client receives an AuthTemporaryResult with both keys for the
// channel's codec. Every attempt ends with exactly one AuthResult.
//
// Made by the program that uses it and handed to a client, which registers
// both callbacks before the first attempt. verify_credential runs on the
// client's I/O thread and only issues the first call; the later steps run on
// the threads that complete the calls. Each attempt keeps the negotiated
// encryption and compression of its own; the settings are guarded by a mutex
// and may be changed at any time (an attempt reads the symmetric key when the
// first reply arrives and the login data when it logs in). The symmetric key
// is never written to a log.
class GatewayAuthenticator : public Authenticator {
public:
    GatewayAuthenticator();
    ~GatewayAuthenticator() override;

    using Authenticator::verify_credential;
    void verify_credential(const Endpoint& endpoint, int channel_number) override;

    // The login request (its full type name and serialized bytes), the
    // service and method behind the gateway that take it, and a version text.
    void set_auth_data(const std::string& type_name, const std::string& auth_data, const std::string& service_name,
                       const std::string& method_name, const std::string& version = std::string());
    // The symmetric key sent in "ProtocolAuth" and used by the channel.
    void set_encryption_key(const std::string& key);
    void set_default_passwd(const std::string& passwd);
    void set_passwd(const Endpoint& endpoint, const std::string& passwd);

    // The state of one attempt and what it shares with the authenticator.
    struct Settings;
    struct Attempt;

private:
    std::shared_ptr<Settings> m_settings;
};

}  // namespace rpc
}  // namespace kel
