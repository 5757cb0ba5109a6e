#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {

class ClientChannel;

// The outcome of one channel's authentication attempt, handed once to the
// authenticator's final callback.
struct AuthResult {
    // What the client does with a channel that failed.
    enum CloseAction : int32_t {
        kKeepChannel = 0,          // the channel stays open
        kCloseReconnect = 1,       // close it, reconnecting as the client is configured
        kCloseNoReconnect = 2,     // close it without reconnecting (any value but 0 and 1)
    };

    Endpoint endpoint;
    // 0-based index of the channel among the endpoint's channels.
    int32_t channel_index = 0;
    bool verified = false;
    // Ignored when `verified` is true.
    int32_t close_action = kKeepChannel;
    // The channel the attempt ran on, when the client named one
    // (LoginCallScope): the verdict applies to that channel alone, never
    // to a newer channel of the same slot. Empty: the slot decides.
    std::weak_ptr<ClientChannel> channel;
};

// Key material of a multi-step handshake (the gateway's), handed to the
// client before the attempt ends so that the channel's codec can use it.
struct AuthTemporaryResult {
    Endpoint endpoint;
    // 0-based channel index, as in AuthResult.
    int32_t channel_index = 0;
    // The public key text received from the peer.
    std::string public_key;
    // The symmetric key the channel is to use from now on.
    std::string encrypt_key;
    // As in AuthResult: the keys are for this channel alone.
    std::weak_ptr<ClientChannel> channel;
};

}  // namespace rpc
}  // namespace kel
