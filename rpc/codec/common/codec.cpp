/*
 * Turns a protocol number into a codec for one connection, on either side, and offers a reflective
 * field-presence test for protobuf messages. Service-side codecs come from a switch over the
 * built-in protocols, from a codec library's exported factory, or, for sniffed endpoints, later,
 * once the session's packers know the protocol. Client-side codecs always come from a switch whose
 * default is the framework's own codec.
 */
#include "rpc/codec/common/codec.h"

#include <cassert>

#include "core/log/log.h"
#include "core/system/dll.h"
#include "rpc/codec/default/default_codec.h"
#include "rpc/codec/default_json/default_json_codec.h"
#include "rpc/codec/dummy/dummy_codec.h"
#include "rpc/codec/http/http_codec.h"
#include "rpc/codec/memcache/memcache_client_codec.h"
#include "rpc/codec/redis/redis_client_codec.h"
#include "rpc/codec/mysql/mysql_codec.h"
#include "rpc/codec/http/inner_http_codec.h"
#include "rpc/codec/http/v2/http2_codec.h"
// Gateway, WebSocket and sniffing (dynamic endpoints).
#include "rpc/codec/common/replaceable_packer.h"
#include "rpc/codec/gateway/gateway_codec.h"
#include "rpc/codec/ws/ws_codec.h"

namespace kel {
namespace rpc {

namespace {

// The codec made by the codec library the service handed its channel as
// context; empty without a library or without its "generate_codec".
std::shared_ptr<ServiceCodec> load_dynamic_codec(const ServiceCodecContext& context) {
    if (!context.library) {
        return nullptr;
    }
    // The context's void pointer is taken to hold a kel::util::DLL; static_cast does not check
    // that, so the library must have been stored as one.
    const auto* library = static_cast<const kel::util::DLL*>(context.library.get());
    if (!library->is_loaded()) {
        return nullptr;
    }
    void* address = library->resolve_address(kGenerateCodecSymbol);
    if (address == nullptr) {
        return nullptr;
    }
    // The exported address is called as a function taking nothing and returning the codec;
    // set_context runs only on a non-empty result, giving the library's codec the context the
    // built-in codecs get in their constructors.
    std::shared_ptr<ServiceCodec> codec = reinterpret_cast<GenerateCodecFunction>(address)();
    if (codec) {
        codec->set_context(context);
    }
    return codec;
}

}  // namespace

std::shared_ptr<ServiceCodec> generate_service_codec(ProtocolType protocol, const ServiceCodecContext& context) {
    switch (static_cast<int>(protocol)) {
        case kProtocolDefault:
            return std::make_shared<DefaultServiceCodec>(context);
        case kProtocolDefaultJson:
            return std::make_shared<DefaultJsonServiceCodec>(context);
        case kProtocolHttp:
            return std::make_shared<HttpServiceCodec>(context);
        case kProtocolHttpInner:
            return std::make_shared<InnerHttpServiceCodec>(context);
        case kProtocolGrpc:
            return std::make_shared<Http2ServiceCodec>(context);
        case kProtocolDynamicLoad:
            return load_dynamic_codec(context);
        case kProtocolDynamic:
            // The codec follows the first bytes received, once the session's
            // sniffing unpacker has told their protocol.
            install_replaceable_packers(context.session);
            return nullptr;
        case kProtocolWs:
            return std::make_shared<WsServiceCodec>(context);
        case kProtocolGateway:
            return std::make_shared<GatewayServiceCodec>(context);
        default:
            // Redis, Memcache, dummy, MySQL and unknown numbers: the store
            // protocols have no service side.
            return std::make_shared<DefaultServiceCodec>(context);
    }
}

std::shared_ptr<ClientCodec> generate_stub_codec(ProtocolType protocol, const ClientCodecContext& context) {
    switch (static_cast<int>(protocol)) {
        case kProtocolDefaultJson:
            return std::make_shared<DefaultJsonClientCodec>(context);
        case kProtocolDummy:
            return std::make_shared<DummyClientCodec>(context);
        case kProtocolHttp:
            return std::make_shared<HttpClientCodec>(context);
        case kProtocolHttpInner:
            return std::make_shared<InnerHttpClientCodec>(context);
        case kProtocolGrpc:
            return std::make_shared<Http2ClientCodec>(context);
        case kProtocolRedis:
            return std::make_shared<RedisClientCodec>(context);
        case kProtocolMemcache:
            return std::make_shared<MemcacheClientCodec>(context);
        case kProtocolMysql:
            return std::make_shared<MysqlClientCodec>(context);
        case kProtocolWs:
            return std::make_shared<WsClientCodec>(context);
        case kProtocolGateway:
            return std::make_shared<GatewayClientCodec>(context);
        default:
            // Default, dynamically loaded, dynamic and unknown numbers.
            return std::make_shared<DefaultClientCodec>(context);
    }
}

// Looks the field up by its exact name in the message's descriptor; an unknown name answers false
// rather than failing.
bool proto_has_field(const google::protobuf::Message& msg, const std::string& field) {
    const google::protobuf::Descriptor* descriptor = msg.GetDescriptor();
    assert(descriptor != nullptr);
    const google::protobuf::FieldDescriptor* f = descriptor->FindFieldByName(field);
    if (f == nullptr) {
        return false;
    }
    const google::protobuf::Reflection* reflection = msg.GetReflection();
    // Repeated fields have no presence bit, so they count as set when they hold at least one
    // element: an empty list is false, a list of a single zero is true.
    if (f->is_repeated()) {
        return reflection->FieldSize(msg, f) > 0;
    }
    // For singular fields protobuf's HasField decides: a message or oneof field counts once
    // assigned, while a proto3 scalar without explicit presence counts only when it differs from
    // its default, so one set to 0 reads false.
    return reflection->HasField(msg, f);
}

}  // namespace rpc
}  // namespace kel
