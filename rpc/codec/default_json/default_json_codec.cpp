#include "rpc/codec/default_json/default_json_codec.h"

#include "rpc/codec/common/codec_link.h"
#include "rpc/transports/rpc_session.h"

namespace kel {
namespace rpc {

DefaultJsonServiceCodec::DefaultJsonServiceCodec(ServiceChannel* channel) : DefaultServiceCodec(channel) {
    if (rpc_server_session* session = codec_link::connection(channel)) {
        session->wrap_stop_heartbeat();
    }
    serialize_type = kSerializeJson;
}

DefaultJsonClientCodec::DefaultJsonClientCodec(ClientChannel* channel) : DefaultClientCodec(channel) {
    if (rpc_client_session* session = codec_link::connection(channel)) {
        session->wrap_stop_heartbeat();
    }
    name = "defalut_json";
    serialize_type = kSerializeJson;
}

}  // namespace rpc
}  // namespace kel
