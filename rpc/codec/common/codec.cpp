#include "rpc/codec/common/codec.h"

#include <cassert>

#include "core/log/log.h"
#include "core/system/dll.h"
#include "rpc/codec/common/codec_link.h"
#include "rpc/codec/default/default_codec.h"
#include "rpc/codec/default_json/default_json_codec.h"
#include "rpc/codec/dummy/dummy_codec.h"
#include "rpc/codec/http/http_codec.h"
// Gateway, WebSocket and sniffing (dynamic endpoints).
#include "rpc/codec/common/replaceable_packer.h"
#include "rpc/codec/gateway/gateway_codec.h"
#include "rpc/codec/ws/ws_codec.h"

namespace kel {
namespace rpc {

namespace {

// The codec made by the codec library the service handed its channel as
// context; empty without a library or without its "generate_codec".
std::shared_ptr<ServiceCodec> load_dynamic_codec(ServiceChannel* channel) {
    const std::shared_ptr<void> context = codec_link::context(channel);
    if (!context) {
        return nullptr;
    }
    const auto* library = static_cast<const kel::util::DLL*>(context.get());
    if (!library->is_loaded()) {
        return nullptr;
    }
    void* address = library->resolve_address(kGenerateCodecSymbol);
    if (address == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<GenerateCodecFunction>(address)();
}

}  // namespace

std::shared_ptr<ServiceCodec> generate_service_codec(ProtocolType protocol, ServiceChannel* channel) {
    switch (static_cast<int>(protocol)) {
        case kProtocolDefault:
            return std::make_shared<DefaultServiceCodec>(channel);
        case kProtocolDefaultJson:
            return std::make_shared<DefaultJsonServiceCodec>(channel);
        case kProtocolHttp:
            return std::make_shared<HttpServiceCodec>(channel);
        case kProtocolDynamicLoad:
            return load_dynamic_codec(channel);
        case kProtocolDynamic:
            // The codec follows the first bytes received, once the session's
            // sniffing unpacker has told their protocol.
            install_replaceable_packers(codec_link::connection(channel));
            return nullptr;
        case kProtocolWs:
            return std::make_shared<WsServiceCodec>(channel);
        case kProtocolGateway:
            return std::make_shared<GatewayServiceCodec>(channel);
        case kProtocolHttpInner:  // InnerHttpServiceCodec
        case kProtocolGrpc:       // Http2ServiceCodec
            // Not part of this build: the channel reports the missing codec.
            return nullptr;
        default:
            // Redis, Memcache, dummy, MySQL and unknown numbers: the store
            // protocols have no service side.
            return std::make_shared<DefaultServiceCodec>(channel);
    }
}

std::shared_ptr<ClientCodec> generate_stub_codec(ProtocolType protocol, ClientChannel* channel) {
    switch (static_cast<int>(protocol)) {
        case kProtocolDefaultJson:
            return std::make_shared<DefaultJsonClientCodec>(channel);
        case kProtocolDummy:
            return std::make_shared<DummyClientCodec>(channel);
        case kProtocolHttp:
            return std::make_shared<HttpClientCodec>(channel);
        case kProtocolWs:
            return std::make_shared<WsClientCodec>(channel);
        case kProtocolGateway:
            return std::make_shared<GatewayClientCodec>(channel);
        case kProtocolHttpInner:  // InnerHttpClientCodec
        case kProtocolRedis:      // RedisClientCodec
        case kProtocolMemcache:   // MemcacheClientCodec
        case kProtocolGrpc:       // Http2ClientCodec
        case kProtocolMysql:      // MysqlClientCodec
            // Not part of this build: a codec that encodes nothing, so every
            // call on the channel fails at sending instead of putting bytes of
            // the wrong protocol on the wire.
            KEL_LOG_ERROR << "no client codec of protocol " << static_cast<int>(protocol)
                          << " in this build, calls on this channel fail";
            return std::make_shared<DummyClientCodec>(channel);
        default:
            // Default, dynamically loaded, dynamic and unknown numbers.
            return std::make_shared<DefaultClientCodec>(channel);
    }
}

bool proto_has_field(const google::protobuf::Message& msg, const std::string& field) {
    const google::protobuf::Descriptor* descriptor = msg.GetDescriptor();
    assert(descriptor != nullptr);
    const google::protobuf::FieldDescriptor* f = descriptor->FindFieldByName(field);
    if (f == nullptr) {
        return false;
    }
    const google::protobuf::Reflection* reflection = msg.GetReflection();
    if (f->is_repeated()) {
        return reflection->FieldSize(msg, f) > 0;
    }
    return reflection->HasField(msg, f);
}

}  // namespace rpc
}  // namespace kel
