#pragma once

#include "rpc/codec/default/default_client_codec.h"
#include "rpc/codec/default/default_service_codec.h"

namespace kel {
namespace rpc {

// The framework's own protocol with JSON bodies by default, on connections
// without heartbeats: a message or call that names another encoding still
// gets it. Making the codec stops the heartbeat of the channel's session,
// once; nothing restarts it. Threads as DefaultServiceCodec.
class DefaultJsonServiceCodec : public DefaultServiceCodec {
public:
    explicit DefaultJsonServiceCodec(const ServiceCodecContext& context);
};

// Client side of the same; named "defalut_json". Threads as DefaultClientCodec.
class DefaultJsonClientCodec : public DefaultClientCodec {
public:
    explicit DefaultJsonClientCodec(const ClientCodecContext& context);
};

}  // namespace rpc
}  // namespace kel
