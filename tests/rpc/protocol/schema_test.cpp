// The wire schemas as peers see them: every file, type, field, number and enum
// value is found by name in the generated pool, spelled exactly, at start-up.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;

// Every lookup in these tests goes through the generated pool, so a name is found only if its
// generated descriptor is registered when the binary starts; nothing here builds descriptors by
// hand.
const pb::DescriptorPool* pool() { return pb::DescriptorPool::generated_pool(); }

// Message and enum fields yield the full name of the type they refer to, e.g. "kel.rpc.Endpoint",
// so a field that switches to another type with the same short name still changes the signature.
// Scalar fields yield protobuf's lowercase type name, such as "int32", "bytes" or "sint32", which
// keeps sint32 apart from int32 even though both are integers in C++.
std::string type_of(const pb::FieldDescriptor* f) {
    switch (f->type()) {
    case pb::FieldDescriptor::TYPE_MESSAGE:
        return f->message_type()->full_name();
    case pb::FieldDescriptor::TYPE_ENUM:
        return f->enum_type()->full_name();
    default:
        return f->type_name();
    }
}

// "name:number:type" per field in declaration order; maps as map<k,v>,
// repeated fields with a "*" prefix, oneof members with "@oneof".
std::string signature(const pb::Descriptor* d) {
    // Fields are taken in declaration order, not number order, so moving a field inside the .proto
    // changes the string even when its number stays the same. Example: EndpointList has one
    // repeated message field and gives "endpoints:1:*kel.rpc.Endpoint".
    std::string out;
    for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        // The space goes only between fields, so a message with no fields gives the empty string
        // that ProtocolConfirmReq expects in the table.
        if (!out.empty()) {
            out += ' ';
        }
        out += f->name() + ':' + std::to_string(f->number()) + ':';
        // A map field is also a repeated message field, but this branch writes "map<key,value>"
        // with no "*" prefix. HttpRequest.params therefore gives "params:4:map<string,string>",
        // built from the key and value fields of the entry type.
        if (f->is_map()) {
            out += "map<" + type_of(f->message_type()->map_key()) + ',' +
                   type_of(f->message_type()->map_value()) + '>';
        } else {
            out += (f->is_repeated() ? "*" : "") + type_of(f);
        }
        // real_containing_oneof skips the synthetic oneof that proto3 "optional" creates, so only
        // oneofs declared in the .proto, such as Body, add the "@name" suffix. A proto3 optional
        // field would leave no mark here, which is why the message test checks
        // has_optional_keyword separately.
        if (f->real_containing_oneof() != nullptr) {
            out += '@' + f->real_containing_oneof()->name();
        }
    }
    return out;
}

// Values come in declaration order as "name=number" joined by spaces, e.g. "RSA_DES=0 RSA_AES=1".
// Reordering values, renaming one or renumbering one all change the string.
std::string enum_signature(const pb::EnumDescriptor* e) {
    std::string out;
    for (int i = 0; i < e->value_count(); ++i) {
        out += (out.empty() ? "" : " ") + e->value(i)->name() + '=' + std::to_string(e->value(i)->number());
    }
    return out;
}

// Holds what one .proto file must declare. Each vector is compared whole against what the pool
// reports, so a missing entry, an extra entry or a change of order all fail the test.
struct FileFacts {
    // This is the name the file is registered under in the pool and the key for FindFileByName. It
    // is also compared with "grpc_health_check.proto" to decide how many services the file should
    // declare.
    const char* file;
    const char* package;
    // Direct dependencies in the order the file imports them, compared against
    // FileDescriptor::dependency.
    std::vector<std::string> imports;
    std::vector<std::string> messages;  // top-level, in declaration order
    std::vector<std::string> enums;     // top-level, in declaration order
};

// Both the file test and the message test read this table. The file test checks top-level
// declarations against it, and the message test walks every message of these files to find ones
// missing from its own list.
const std::vector<FileFacts> kFiles = {
    {"rpc_options.proto", "kel.rpc", {}, {"Option"},
     {"CommunicationType", "ProtocolType", "CompressType", "SerializeType", "EncryptionType", "CallProtocolType",
      "LoadBalanceType"}},
    {"rpc.proto", "kel.rpc", {"rpc_options.proto"},
     {"Endpoint", "EndpointList", "RpcRelay", "RpcRelayReq", "SubscribeReq", "SubscribeRsp", "UnsubscribeReq",
      "UnsubscribeRsp", "KafkaMessage", "ChannelData", "WebsocketMessage"},
     {}},
    {"rpc_meta.proto", "kel.rpc", {"rpc_options.proto"}, {"MetaData", "RequestMeta", "ResponseMeta", "PushMeta"}, {}},
    {"kel.proto", "kel.rpc", {"rpc_options.proto"},
     {"Request", "Error", "Response", "RpcMessage", "AuthKelReq", "AuthKelRsp"}, {}},
    {"http.proto", "kel.rpc.http", {}, {"HttpRequest", "HttpResponse", "HttpInnerMessage", "HttpBehavior"}, {}},
    {"gateway.proto", "kel.rpc.gw", {"rpc_meta.proto"},
     {"ProtocolConfirmReq", "ProtocolConfirmRsp", "ProtocolAuthReq", "ProtocolAuthRsp", "GatewayRpcMessage"}, {}},
    {"monitor.proto", "kel.rpc.monitor", {"rpc_options.proto"},
     {"QueryTargetReq", "QueryTargetRsp", "TargetData", "MetricHttpDataPush", "LogDataPush", "FileDescription",
      "QueryDirInfoDetailsReq", "QueryDirInfoDetailsRsp", "CompressFileReq", "CompressFileRsp", "DownloadFileReq",
      "DownloadFileRsp"},
     {}},
    {"multicast_raw.proto", "kel.rpc.multicast", {}, {"MulticastMeta"}, {}},
    {"name_service.proto", "kel.rpc.name_service", {"rpc.proto"},
     {"KeepaliveInfoReq", "KeepaliveInfoRsp", "ServiceInfo", "QueryServiceListReq", "QueryServiceListRsp"},
     {"ServiceProviderType", "ServiceStatus"}},
    {"daemon.proto", "kel.rpc.daemon", {"rpc.proto"},
     {"KeepaliveInfoReq", "KeepaliveInfoRsp", "QueryEndpointReq", "QueryEndpointRsp", "QueryNodeReq",
      "QueryNodeRsp"},
     {}},
    {"grpc_health_check.proto", "grpc.health.v1", {}, {"HealthCheckRequest", "HealthCheckResponse"}, {}},
};

TEST(WireSchema, EveryFileIsRegisteredWithItsPackageImportsAndDeclarations) {
    for (const FileFacts& facts : kFiles) {
        SCOPED_TRACE(facts.file);
        // ASSERT_NE returns from the whole test, so a missing file stops the loop there and the
        // files after it are not checked.
        const pb::FileDescriptor* file = pool()->FindFileByName(facts.file);
        ASSERT_NE(file, nullptr);
        // Proto3 is required, because proto2 would allow field presence and default values that
        // the empty-serialization check in the next test assumes are absent.
        EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
        EXPECT_EQ(file->package(), facts.package);
        // FileOptions serializes to zero bytes only when no option is set, so any file-level
        // option makes this fail.
        EXPECT_EQ(file->options().ByteSizeLong(), 0u) << "no file options";
        // Only top-level extensions are counted here.
        EXPECT_EQ(file->extension_count(), 0);

        std::vector<std::string> imports, messages, enums;
        for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
        for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
        for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
        EXPECT_EQ(imports, facts.imports);
        EXPECT_EQ(messages, facts.messages);
        EXPECT_EQ(enums, facts.enums);
        // The health check file is expected to declare exactly one service, and every other file
        // in the table none.
        EXPECT_EQ(file->service_count(), std::string(facts.file) == "grpc_health_check.proto" ? 1 : 0);
    }
}

// Every message by full name, with its fields; an empty message of each type
// writes zero bytes.
TEST(WireSchema, EveryMessageIsFoundByFullNameWithExactFields) {
    // Maps each full message name to its signature. Nested types such as the generated map entries
    // HttpRequest.ParamsEntry are listed as well, because the walk further down visits nested
    // types and fails on any name that is not here.
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"kel.rpc.Option",
         "always_service_available:1:bool compress:2:kel.rpc.CompressType call_proto:3:kel.rpc.CallProtocolType "
         "load_balance:4:kel.rpc.LoadBalanceType channel_key:5:string channel_key_not_reused:6:bool "
         "broadcast_topic:7:string open_dyeing:8:bool open_tracing:9:bool tracing_key:10:string "
         "authentication_data:11:string relay_mode:12:bool timeout_interval:13:int32 channel_index:14:int32 "
         "no_name_service:15:bool serialize_type:16:kel.rpc.SerializeType is_blocked:17:bool service_type:18:int32 "
         "disable_verbose_log:19:bool encryption_type:20:kel.rpc.EncryptionType packet_type:21:int32 "
         "forward_service_name:22:string is_short_connection:23:bool retry_count:24:int32"},
        {"kel.rpc.Endpoint",
         "communication_type:1:kel.rpc.CommunicationType ip:2:string port:3:int32 protocol:4:kel.rpc.ProtocolType "
         "stub_channel_num:5:int32 is_multi_bind:6:bool required_auth:7:bool host:8:string"},
        {"kel.rpc.EndpointList", "endpoints:1:*kel.rpc.Endpoint"},
        {"kel.rpc.RpcRelay", "serialized_data:1:bytes is_last:2:bool type_name:3:string"},
        {"kel.rpc.RpcRelayReq", "serialized_data:1:bytes type_name:2:string"},
        {"kel.rpc.SubscribeReq", "topic:1:string"},
        {"kel.rpc.SubscribeRsp", "topic:1:string content:2:string"},
        {"kel.rpc.UnsubscribeReq", "topic:1:string"},
        {"kel.rpc.UnsubscribeRsp", "topic:1:string content:2:string"},
        {"kel.rpc.KafkaMessage", "serialized_data:1:bytes topic_suffix:2:string keywords:3:string"},
        {"kel.rpc.ChannelData",
         "method_type:1:int32 service_name:2:string method_name:3:string channel_key:4:string "
         "endpoint:5:kel.rpc.Endpoint process_id:6:uint64"},
        {"kel.rpc.WebsocketMessage",
         "id:1:uint64 method_name:2:string tracing_key:3:string authentication_data:4:string is_last:5:bool "
         "params:6:string@Body result:7:string@Body error:8:string@Body push:9:string@Body"},
        {"kel.rpc.MetaData",
         "is_last:1:bool compress_type:2:kel.rpc.CompressType serialize_type:3:kel.rpc.SerializeType id:4:uint64 "
         "method_name:5:string tracing_key:6:string authentication_data:7:string disable_verbose_log:8:bool "
         "encryption_type:9:kel.rpc.EncryptionType is_push:10:bool stream_id:11:uint64 "
         "is_close_connection:12:bool is_auth:13:bool service_name:14:string method_type:15:int32 "
         "packet_type:16:uint32 channel_key:17:string service_type:18:int32 is_forward:19:bool "
         "method_suffix:20:string"},
        {"kel.rpc.RequestMeta",
         "service_name:1:string method_name:2:string tracing_key:3:string method_type:4:int32 context_id:5:string "
         "channel_key:6:string service_type:7:int32 pack_time:8:uint64"},
        {"kel.rpc.ResponseMeta",
         "error_code:1:int32 error_text:2:bytes is_last:3:bool method_type:4:int32 context_id:5:string "
         "tracing_key:6:string service_name:7:string method_name:8:string pack_time:9:uint64"},
        {"kel.rpc.PushMeta",
         "method_type:1:int32 method_name:2:string service_name:3:string pack_time:4:uint64 method_suffix:5:string"},
        {"kel.rpc.Request",
         "id:1:uint64 service_name:2:string method_name:3:string serialized_request:4:bytes tracing_key:5:string "
         "authentication_data:6:string type_name:7:string"},
        {"kel.rpc.Error", "code:1:sint32 message:2:bytes"},
        {"kel.rpc.Response",
         "id:1:uint64 serialized_response:2:bytes@Body error:3:kel.rpc.Error@Body type_name:4:string "
         "tracing_key:5:string"},
        {"kel.rpc.RpcMessage",
         "is_last:1:bool request:2:kel.rpc.Request@Body response:3:kel.rpc.Response@Body "
         "compress_type:4:kel.rpc.CompressType serialize_type:5:kel.rpc.SerializeType disable_verbose_log:6:bool "
         "encryption_type:7:kel.rpc.EncryptionType push_topic_name:8:string from:9:string pack_time:10:uint64 "
         "push_topic_suffix:11:string"},
        {"kel.rpc.AuthKelReq", "password:1:string"},
        {"kel.rpc.AuthKelRsp", "verified:1:bool message:2:bytes"},
        {"kel.rpc.http.HttpRequest",
         "version:1:string method:2:string path:3:string params:4:map<string,string> "
         "headers:5:map<string,string> body:6:bytes id:7:string"},
        {"kel.rpc.http.HttpRequest.ParamsEntry", "key:1:string value:2:string"},
        {"kel.rpc.http.HttpRequest.HeadersEntry", "key:1:string value:2:string"},
        {"kel.rpc.http.HttpResponse",
         "version:1:string status:2:int32 headers:3:map<string,string> body:4:bytes id:5:string"},
        {"kel.rpc.http.HttpResponse.HeadersEntry", "key:1:string value:2:string"},
        {"kel.rpc.http.HttpInnerMessage", "code:1:int32 message:2:bytes"},
        {"kel.rpc.http.HttpBehavior", "method_name:1:string"},
        {"kel.rpc.gw.ProtocolConfirmReq", ""},
        {"kel.rpc.gw.ProtocolConfirmRsp",
         "protocol_type:1:kel.rpc.gw.ProtocolConfirmRsp.EncryptionType protocol_content:2:string "
         "compress_type:3:int32 encryption_type:4:int32"},
        {"kel.rpc.gw.ProtocolAuthReq", "content_pwd:1:string"},
        {"kel.rpc.gw.ProtocolAuthRsp", "code:1:int32 message:2:string"},
        {"kel.rpc.gw.GatewayRpcMessage",
         "request_meta:1:kel.rpc.RequestMeta@Body response_meta:2:kel.rpc.ResponseMeta@Body "
         "push_meta:3:kel.rpc.PushMeta@Body disable_verbose_log:4:bool serialized_data:5:string "
         "packet_type:6:uint32 protocol_type:7:uint32 compress_type:8:uint32 encryption_type:9:uint32"},
        {"kel.rpc.monitor.QueryTargetReq", "job:1:string type:2:string instance:3:string"},
        {"kel.rpc.monitor.QueryTargetRsp", "source_data:1:string target_data:2:*kel.rpc.monitor.TargetData"},
        {"kel.rpc.monitor.TargetData",
         "value:1:string time:2:uint64 instance:3:string job:4:string type:5:string"},
        {"kel.rpc.monitor.MetricHttpDataPush", "path:1:string body:2:string"},
        {"kel.rpc.monitor.LogDataPush",
         "file_name:1:string log_type:2:int32 content:3:bytes server_name:4:string stamps:5:string"},
        {"kel.rpc.monitor.FileDescription",
         "file_name:1:bytes md5:2:string file_size:3:uint64 file_type:4:int32 created_stamp:5:uint64 "
         "modified_stamp:6:uint64 dir:7:bytes"},
        {"kel.rpc.monitor.QueryDirInfoDetailsReq", "dir:1:bytes recursively:2:bool pattern:3:bytes"},
        {"kel.rpc.monitor.QueryDirInfoDetailsRsp", "dir:1:bytes files:2:*kel.rpc.monitor.FileDescription"},
        {"kel.rpc.monitor.CompressFileReq",
         "file_name:1:bytes dir:2:bytes pattern:3:bytes password:4:string compress_type:5:kel.rpc.CompressType"},
        {"kel.rpc.monitor.CompressFileRsp",
         "file_or_dir:1:bytes file_name:2:bytes md5:3:string compress_type:4:kel.rpc.CompressType"},
        {"kel.rpc.monitor.DownloadFileReq", "file_name:1:bytes md5:2:string offset:3:uint64"},
        {"kel.rpc.monitor.DownloadFileRsp",
         "file_name:1:bytes absolute_path:2:bytes md5:3:string offset:4:uint64 file_size:5:uint64 "
         "buffer_length:6:uint64 buffer:7:bytes"},
        {"kel.rpc.multicast.MulticastMeta",
         "topic_type:1:int32 topic_name:2:string topic_suffix:3:string keywords:4:string"},
        {"kel.rpc.name_service.KeepaliveInfoReq",
         "service_name:1:string endpoint:2:kel.rpc.Endpoint service_type:3:int32 service_group:4:string "
         "weight:5:uint64 provider_type:6:kel.rpc.name_service.ServiceProviderType service_version:7:string "
         "start_time:8:string process_id:9:uint64"},
        {"kel.rpc.name_service.KeepaliveInfoRsp", "result:1:int32"},
        {"kel.rpc.name_service.ServiceInfo",
         "endpoint:1:kel.rpc.Endpoint update_time:2:uint64 service_name:3:string service_type:4:int32 "
         "service_group:5:string status:6:kel.rpc.name_service.ServiceStatus weight:7:uint64 "
         "provider_type:8:kel.rpc.name_service.ServiceProviderType service_version:9:string start_time:10:string "
         "process_id:11:uint64 unique_key:12:string"},
        {"kel.rpc.name_service.QueryServiceListReq", "service_name:1:string"},
        {"kel.rpc.name_service.QueryServiceListRsp", "service_infos:1:*kel.rpc.name_service.ServiceInfo"},
        {"kel.rpc.daemon.KeepaliveInfoReq",
         "server_name:1:string process_id:2:uint64 start_time:3:string command_line:4:string"},
        {"kel.rpc.daemon.KeepaliveInfoRsp", "result:1:int32"},
        {"kel.rpc.daemon.QueryEndpointReq", "service_name:1:string channel_key:2:string"},
        {"kel.rpc.daemon.QueryEndpointRsp", "endpoint:1:kel.rpc.Endpoint"},
        {"kel.rpc.daemon.QueryNodeReq", "process_id:1:uint64"},
        {"kel.rpc.daemon.QueryNodeRsp",
         "content:1:bytes server_name:2:string process_id:3:uint64 start_time:4:string command_line:5:string"},
        {"grpc.health.v1.HealthCheckRequest", "service:1:string"},
        {"grpc.health.v1.HealthCheckResponse", "status:1:grpc.health.v1.HealthCheckResponse.ServiceStatus"},
    };

    // Collects every name in the table so that the walk over the files can report messages
    // declared in a file but absent from the table.
    std::set<std::string> listed;
    for (const auto& [name, fields] : messages) {
        SCOPED_TRACE(name);
        listed.insert(name);
        // Nested types are found by their dotted full name, e.g.
        // "kel.rpc.http.HttpResponse.HeadersEntry".
        const pb::Descriptor* desc = pool()->FindMessageTypeByName(name);
        ASSERT_NE(desc, nullptr);
        EXPECT_EQ(signature(desc), fields);
        for (int i = 0; i < desc->field_count(); ++i) {
            // A field written with the proto3 "optional" keyword gains presence, and the signature
            // would not show it, so each field is checked for the keyword here.
            EXPECT_FALSE(desc->field(i)->has_optional_keyword()) << desc->field(i)->name();
        }
        // Takes the default instance from the generated factory, which exists only if the
        // generated code for this message was linked in.
        const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(desc);
        ASSERT_NE(prototype, nullptr);
        // A map entry always writes its key and value; every other message at
        // its defaults writes nothing.
        if (!desc->options().map_entry()) {
            // In proto3 a field at its default is not written, so the default instance of a
            // message with no oneof members set and no presence fields writes zero bytes.
            EXPECT_TRUE(prototype->SerializeAsString().empty());
        }
    }

    // Nothing declared beyond the table.
    for (const FileFacts& facts : kFiles) {
        // The files are looked up again rather than reused from the first test, so this test also
        // stops here if a file is missing.
        const pb::FileDescriptor* file = pool()->FindFileByName(facts.file);
        ASSERT_NE(file, nullptr);
        // Uses an explicit stack for a depth-first walk over top-level messages and every level of
        // nested messages. Only messages are visited; nested enums are not.
        std::vector<const pb::Descriptor*> todo;
        for (int i = 0; i < file->message_type_count(); ++i) todo.push_back(file->message_type(i));
        while (!todo.empty()) {
            const pb::Descriptor* d = todo.back();
            todo.pop_back();
            // count is 0 or 1 for a std::set, so this fails for each message name that the table
            // lacks.
            EXPECT_TRUE(listed.count(d->full_name())) << "undeclared message " << d->full_name();
            for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
        }
    }
}

// Looks up top-level and nested enums by full name and compares the names and numbers of all their
// values in declaration order.
TEST(WireSchema, EnumsKeepTheirNamesAndNumbers) {
    const std::vector<std::pair<std::string, std::string>> enums = {
        {"kel.rpc.CommunicationType",
         "kCommunicationTcp=0 kCommunicationUdp=1 kCommunicationSsl=2 kCommunicationIpc=3 kCommunicationInproc=4 "
         "kCommunicationUds=5 kCommunicationKcp=6"},
        {"kel.rpc.ProtocolType",
         "kProtocolDefault=0 kProtocolHttp=1 kProtocolHttpInner=2 kProtocolRedis=3 kProtocolDefaultJson=4 "
         "kProtocolMemcache=5 kProtocolDummy=6 kProtocolWs=7 kProtocolGateway=8 kProtocolGrpc=9 kProtocolMysql=10 "
         "kProtocolDynamicLoad=99 kProtocolDynamic=100"},
        {"kel.rpc.CompressType",
         "kCompressUndefined=0 kCompressSnappy=1 kCompressZlib=2 kCompressGzip=3 kCompressLz4=4 kCompressNormal=5"},
        {"kel.rpc.SerializeType", "kSerializeUndefined=0 kSerializeProtobuf=1 kSerializeJson=2 kSerializeMsgpack=3"},
        {"kel.rpc.EncryptionType",
         "kEncryptionUndefined=0 kEncryptionDes=1 kEncryptionRsa=2 kEncryptionAes=3 kEncryptionNormal=4 "
         "kEncryptionBase64=5 kEncryptionRsaBase64=6 kEncryptionDesBase64=7 kEncryptionAesBase64=8"},
        {"kel.rpc.CallProtocolType",
         "kCallProtocolNoLimit=0 kCallProtocolDefault=1 kCallProtocolHttp=2 kCallProtocolHttpInner=3 "
         "kCallProtocolDefaultJson=5 kCallProtocolWs=7 kCallProtocolGateway=8 kCallProtocolGrpc=9"},
        {"kel.rpc.LoadBalanceType",
         "kLoadBalanceUndefined=0 kLoadBalanceRoundRobin=1 kLoadBalanceConsistentHash=2 "
         "kLoadBalanceCustomAlwayCall=3 kLoadBalanceWeightedRoundRobin=4 kLoadBalanceRandomized=5 "
         "kLoadBalanceLeastActive=6"},
        {"kel.rpc.gw.ProtocolConfirmRsp.EncryptionType", "RSA_DES=0 RSA_AES=1"},
        {"kel.rpc.name_service.ServiceProviderType", "kProviderCpp=0 kProviderPy=1"},
        {"kel.rpc.name_service.ServiceStatus", "kStatusOpen=0 kStatusClose=1 kStatusDelete=2"},
        {"grpc.health.v1.HealthCheckResponse.ServiceStatus", "UNKNOWN=0 SERVING=1 NOT_SERVING=2 SERVICE_UNKNOWN=3"},
    };
    // Each entry gets its own trace, so a failure shows which enum differs.
    for (const auto& [name, values] : enums) {
        SCOPED_TRACE(name);
        // Nested enums such as ProtocolConfirmRsp.EncryptionType are found by dotted full name,
        // just as nested messages are.
        const pb::EnumDescriptor* e = pool()->FindEnumTypeByName(name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(enum_signature(e), values);
    }
}

// Checks the one service in the table: its method count, request and response types, and streaming
// flags.
TEST(WireSchema, HealthServiceDeclaresCheckAndStreamingWatch) {
    const pb::ServiceDescriptor* health = pool()->FindServiceByName("grpc.health.v1.Health");
    ASSERT_NE(health, nullptr);
    // Requiring exactly two methods makes an added method fail here, even though only Check and
    // Watch are looked up by name below.
    ASSERT_EQ(health->method_count(), 2);
    const pb::MethodDescriptor* check = health->FindMethodByName("Check");
    const pb::MethodDescriptor* watch = health->FindMethodByName("Watch");
    ASSERT_NE(check, nullptr);
    ASSERT_NE(watch, nullptr);
    // Both methods take HealthCheckRequest and return HealthCheckResponse, and neither streams
    // from the client.
    for (const pb::MethodDescriptor* m : {check, watch}) {
        EXPECT_EQ(m->input_type()->full_name(), "grpc.health.v1.HealthCheckRequest");
        EXPECT_EQ(m->output_type()->full_name(), "grpc.health.v1.HealthCheckResponse");
        EXPECT_FALSE(m->client_streaming());
    }
    // Check is unary, while Watch streams responses from the server; that streaming flag is the
    // only difference between the two.
    EXPECT_FALSE(check->server_streaming());
    EXPECT_TRUE(watch->server_streaming());
}

}  // namespace
