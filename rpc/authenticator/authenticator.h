#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rpc/authenticator/auth_result.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace kel {
namespace rpc {

class CommMessage;

// Proves a client's credentials on each new channel to a peer that requires
// authentication, by exchanging messages on that channel, and reports the
// outcome of every channel as one AuthResult. One authenticator serves one
// endpoint protocol; concrete ones implement the exchange.
//
// Kept by the client (shared pointer). The setters and `register_auth` are
// for set-up, before channels connect, and take no lock. `verify_credential`
// runs on the client's I/O threads, for several channels at once and with no
// client lock held; callbacks run on the thread ending the attempt.
class Authenticator {
public:
    using AuthCallback = std::function<void(std::shared_ptr<AuthResult>)>;
    using TemporaryAuthCallback = std::function<void(std::shared_ptr<AuthTemporaryResult>)>;

    virtual ~Authenticator();

    Authenticator(const Authenticator&) = delete;
    Authenticator& operator=(const Authenticator&) = delete;

    // Starts one attempt per index, in order, on the channels numbered
    // index + 1.
    virtual void verify_credential(const Endpoint& endpoint, const std::vector<int>& channel_indexes);
    // Starts the attempt on channel `channel_number` (1-based) of `endpoint`:
    // its calls carry that number as the Option's channel_index, and it ends
    // with exactly one AuthResult for channel_number - 1 through the final
    // callback.
    virtual void verify_credential(const Endpoint& endpoint, int channel_number) = 0;
    // A message the peer sent unasked on that channel before any request
    // (a server greeting); nothing here.
    virtual void notify_verify_credential(const Endpoint& endpoint, int channel_number,
                                          std::shared_ptr<CommMessage> message);
    virtual bool enable_auth() { return m_enable_auth; }

    // Replaces both callbacks; an empty function clears one.
    void register_auth(AuthCallback auth_cb, TemporaryAuthCallback temporary_auth_cb);
    void set_close_channel(bool close_channel) { m_close_channel = close_channel; }
    bool get_close_channel() const { return m_close_channel; }
    void set_service_name(const std::string& name) { m_service_name = name; }
    const std::string& get_service_name() const { return m_service_name; }
    ProtocolType get_protocol_type() const { return m_protocol_type; }

protected:
    explicit Authenticator(ProtocolType protocol_type);

    // Hand a result to the registered callback, when there is one.
    void notify_auth(std::shared_ptr<AuthResult> result) const;
    void notify_temporary_auth(std::shared_ptr<AuthTemporaryResult> result) const;

    AuthCallback m_auth_cb;
    TemporaryAuthCallback m_temporary_auth_cb;
    std::string m_service_name;
    bool m_enable_auth = true;
    bool m_close_channel = false;
    ProtocolType m_protocol_type;
};

}  // namespace rpc
}  // namespace kel
