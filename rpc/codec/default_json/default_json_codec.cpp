/*
 * Constructors of the JSON-bodied codecs. Each stops its session's heartbeat when a session
 * exists, then makes JSON the body encoding for messages that name none.
 */
#include "rpc/codec/default_json/default_json_codec.h"

#include "rpc/runtime_context.h"
#include "rpc/transports/rpc_session.h"

namespace kel {
namespace rpc {

DefaultJsonServiceCodec::DefaultJsonServiceCodec(const ServiceCodecContext& context) : DefaultServiceCodec(context) {
    if (session != nullptr) {
        session->wrap_stop_heartbeat();
    }
    serialize_type = kSerializeJson;
}

DefaultJsonClientCodec::DefaultJsonClientCodec(const ClientCodecContext& context) : DefaultClientCodec(context) {
    if (session != nullptr) {
        session->wrap_stop_heartbeat();
    }
    name = "defalut_json";
    serialize_type = kSerializeJson;
}

}  // namespace rpc
}  // namespace kel
