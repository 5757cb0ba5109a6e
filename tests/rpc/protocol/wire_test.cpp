// Wire encoding of the schemas: golden bytes, oneof and map rules, open enums,
// and the UTF-8 rule of string fields against bytes fields.
#include "rpc/multicast/multicast_raw.pb.h"
#include "rpc/protocol/daemon.pb.h"
#include "rpc/protocol/gateway.pb.h"
#include "rpc/protocol/grpc_health_check.pb.h"
#include "rpc/protocol/http.pb.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/monitor.pb.h"
#include "rpc/protocol/name_service.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_meta.pb.h"
#include "rpc/protocol/rpc_options.pb.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;
using MessagePtr = std::unique_ptr<pb::Message>;

// Renders bytes as lowercase hex pairs joined by single spaces, so "ok" becomes "6f 6b". An empty
// string gives an empty result, which is how a message that writes nothing is matched against "".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// Builds a fresh T, lets the lambda set its fields and returns it as a plain Message so cases of
// different types fit one vector. Callers must name T explicitly because a lambda does not deduce
// to std::function<void(T&)>.
template <typename T>
MessagePtr make(const std::function<void(T&)>& fill) {
    auto msg = std::make_unique<T>();
    fill(*msg);
    return msg;
}

// One golden case: a label shown in failure traces, the filled message, and its exact expected
// encoding in hex() form.
struct Golden {
    const char* what;
    MessagePtr msg;
    std::string hex;
};

std::vector<Golden> golden_cases() {
    using namespace kel::rpc;
    std::vector<Golden> cases;
    // A negative non-zigzag integer is written as the varint of its 64-bit two's complement, which
    // always takes ten bytes. This suffix is that encoding of -1 and is reused for every such
    // field set to -1.
    const std::string minus_one = "ff ff ff ff ff ff ff ff ff 01";
    // Field numbers above 15 need a two-byte tag, so the single value byte 01 follows two tag
    // bytes.
    cases.push_back({"Option serialize_type 1 takes a two-byte tag",
                     make<Option>([](Option& o) { o.set_serialize_type(kSerializeProtobuf); }), "80 01 01"});
    cases.push_back({"Option retry_count 1", make<Option>([](Option& o) { o.set_retry_count(1); }), "c0 01 01"});
    cases.push_back({"Option timeout_interval -1 is a ten-byte varint",
                     make<Option>([](Option& o) { o.set_timeout_interval(-1); }), "68 " + minus_one});
    cases.push_back({"Option retry_count -1 is a ten-byte varint",
                     make<Option>([](Option& o) { o.set_retry_count(-1); }), "c0 01 " + minus_one});
    // The enum field is open: a number without a name is kept and written like any other. The
    // IsValid checks below show 4 to be such a number.
    cases.push_back({"Option keeps an unnamed call_proto number",
                     make<Option>([](Option& o) { o.set_call_proto(static_cast<CallProtocolType>(4)); }), "18 04"});
    cases.push_back({"MetaData packet_type 7", make<MetaData>([](MetaData& m) { m.set_packet_type(7); }), "80 01 07"});
    cases.push_back({"MetaData is_forward", make<MetaData>([](MetaData& m) { m.set_is_forward(true); }), "98 01 01"});
    // code is zigzag encoded: 204 maps to 408, written as the varint 98 03 (0x18 plus 3 times
    // 128). The length 0x13 is the 19 bytes of the text, which hex() renders in place.
    cases.push_back({"Error 204 overload",
                     make<Error>([](Error& e) {
                         e.set_code(204);
                         e.set_message("message is overload");
                     }),
                     "08 98 03 12 13 " + hex("message is overload")});
    // Zigzag maps -1 to 1, so a negative code takes one byte here instead of the ten bytes in
    // minus_one.
    cases.push_back({"Error code -1 is zigzag encoded", make<Error>([](Error& e) { e.set_code(-1); }), "08 01"});
    cases.push_back(
        {"RpcMessage with only is_last", make<RpcMessage>([](RpcMessage& m) { m.set_is_last(true); }), "08 01"});
    // A oneof member has presence, so setting it to empty bytes still writes its tag and a zero
    // length. A plain proto3 scalar left at its default is skipped instead.
    cases.push_back({"Response whose body is set to empty bytes still carries it",
                     make<Response>([](Response& r) { r.set_serialized_response(""); }), "12 00"});
    // params and result share a oneof, so setting result clears params and only the later value
    // reaches the wire.
    cases.push_back({"WebsocketMessage params then result keeps result only",
                     make<WebsocketMessage>([](WebsocketMessage& w) {
                         w.set_params("{\"q\":1}");
                         w.set_result("{}");
                     }),
                     "3a 02 7b 7d"});
    // mutable_response_meta switches the oneof to an empty response_meta, which drops request_meta
    // along with its context_id. An empty submessage still writes a tag and a zero length.
    cases.push_back({"GatewayRpcMessage request_meta then response_meta keeps response_meta",
                     make<gw::GatewayRpcMessage>([](gw::GatewayRpcMessage& g) {
                         g.mutable_request_meta()->set_context_id("1");
                         g.mutable_response_meta();
                     }),
                     "12 00"});
    // The nested enum is open as well: 7 is written and parsed back unchanged.
    cases.push_back({"ProtocolConfirmRsp keeps a protocol_type outside its enum",
                     make<gw::ProtocolConfirmRsp>([](gw::ProtocolConfirmRsp& r) {
                         r.set_protocol_type(static_cast<gw::ProtocolConfirmRsp_EncryptionType>(7));
                     }),
                     "08 07"});
    cases.push_back({"HttpResponse negative status",
                     make<http::HttpResponse>([](http::HttpResponse& r) { r.set_status(-1); }), "10 " + minus_one});
    cases.push_back({"MulticastMeta topic_name a",
                     make<multicast::MulticastMeta>([](multicast::MulticastMeta& m) { m.set_topic_name("a"); }),
                     "12 01 61"});
    // Only the weight is expected on the wire; the two other setters leave their fields at default
    // values, which proto3 does not write.
    cases.push_back({"name service KeepaliveInfoReq weight 1, defaults unwritten",
                     make<name_service::KeepaliveInfoReq>([](name_service::KeepaliveInfoReq& k) {
                         k.set_weight(1);
                         k.set_provider_type(name_service::kProviderCpp);
                         k.set_service_type(0);
                     }),
                     "28 01"});
    // Worked varint for 2^32 + 5: the low seven bits 5 plus continuation give 85, three groups of
    // zero bits give 80 80 80, and bit 32 lands in the fifth group as 0x10. The unlisted status 3
    // is written as is.
    cases.push_back({"ServiceInfo weight above 32 bits and an unlisted status",
                     make<name_service::ServiceInfo>([](name_service::ServiceInfo& s) {
                         s.set_status(static_cast<name_service::ServiceStatus>(3));
                         s.set_weight((std::uint64_t{1} << 32) + 5);
                     }),
                     "30 03 38 85 80 80 80 10"});
    // Varint of 300: the low seven bits 44 plus continuation give ac, and the remaining 2 gives
    // 02. The empty command_line is a default and is not written.
    cases.push_back({"daemon KeepaliveInfoReq with an empty command_line",
                     make<daemon::KeepaliveInfoReq>([](daemon::KeepaliveInfoReq& k) {
                         k.set_process_id(300);
                         k.set_command_line("");
                     }),
                     "10 ac 02"});
    cases.push_back({"HealthCheckResponse SERVING",
                     make<grpc::health::v1::HealthCheckResponse>([](grpc::health::v1::HealthCheckResponse& r) {
                         r.set_status(grpc::health::v1::HealthCheckResponse::SERVING);
                     }),
                     "08 01"});
    // UNKNOWN is the enum's zero value, so proto3 writes nothing and the expected hex is empty.
    cases.push_back({"HealthCheckResponse UNKNOWN writes nothing",
                     make<grpc::health::v1::HealthCheckResponse>([](grpc::health::v1::HealthCheckResponse& r) {
                         r.set_status(grpc::health::v1::HealthCheckResponse::UNKNOWN);
                     }),
                     ""});
    return cases;
}

// Each case must match its bytes and also survive a round trip. MessageDifferencer compares the
// parsed copy field by field, including enum numbers that have no name.
TEST(WireGolden, MessagesEncodeToTheirGoldenBytesAndParseBack) {
    for (const Golden& c : golden_cases()) {
        SCOPED_TRACE(c.what);
        const std::string bytes = c.msg->SerializeAsString();
        EXPECT_EQ(hex(bytes), c.hex);
        // New() makes an empty message of the same concrete type, so the parse uses the right
        // schema without naming it.
        MessagePtr back(c.msg->New());
        ASSERT_TRUE(back->ParseFromString(bytes));
        EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *c.msg));
    }
}

// IsValid accepts only numbers that have names. Gaps inside a range, such as 4, 6 and 10 for
// CallProtocolType, are rejected, even though open enum fields still hold them.
TEST(WireGolden, EnumValidityFollowsTheNamedNumbers) {
    using namespace kel::rpc;
    for (int v : {4, 6, 10}) EXPECT_FALSE(CallProtocolType_IsValid(v)) << v;
    for (int v : {0, 1, 2, 3, 5, 7, 8, 9}) EXPECT_TRUE(CallProtocolType_IsValid(v)) << v;
    for (int v : {99, 100}) EXPECT_TRUE(ProtocolType_IsValid(v)) << v;
    for (int v : {11, 98, 101}) EXPECT_FALSE(ProtocolType_IsValid(v)) << v;
    EXPECT_TRUE(CommunicationType_IsValid(6));
    EXPECT_FALSE(CommunicationType_IsValid(7));
    EXPECT_FALSE(CompressType_IsValid(6));
    EXPECT_FALSE(SerializeType_IsValid(4));
    EXPECT_TRUE(EncryptionType_IsValid(8));
    EXPECT_FALSE(EncryptionType_IsValid(9));
    EXPECT_TRUE(LoadBalanceType_IsValid(6));
    EXPECT_FALSE(LoadBalanceType_IsValid(7));
    EXPECT_EQ(LoadBalanceType_Name(kLoadBalanceCustomAlwayCall), "kLoadBalanceCustomAlwayCall");
    EXPECT_TRUE(gw::ProtocolConfirmRsp_EncryptionType_IsValid(gw::ProtocolConfirmRsp::RSA_AES));
    EXPECT_FALSE(gw::ProtocolConfirmRsp_EncryptionType_IsValid(2));
}

// Each byte string holds two members of one oneof. The parser switches the oneof at each member it
// reads, so the member read last is kept.
TEST(WireParse, LaterOneofMemberOnTheWireWins) {
    kel::rpc::RpcMessage msg;
    // request {id: 1}, then response {id: 2}
    ASSERT_TRUE(msg.ParseFromString(std::string("\x12\x02\x08\x01\x1a\x02\x08\x02", 8)));
    EXPECT_EQ(msg.Body_case(), kel::rpc::RpcMessage::kResponse);
    EXPECT_EQ(msg.response().id(), 2u);

    kel::rpc::Response rsp;
    // serialized_response "x", then error {code: -1}
    ASSERT_TRUE(rsp.ParseFromString(std::string("\x12\x01x\x1a\x02\x08\x01", 7)));
    EXPECT_EQ(rsp.Body_case(), kel::rpc::Response::kError);
    // Reading -1 from the single byte 01 relies on the zigzag encoding shown in the golden cases.
    EXPECT_EQ(rsp.error().code(), -1);

    kel::rpc::gw::GatewayRpcMessage gw;
    gw.mutable_push_meta()->set_method_name("topic");
    // clear_Body drops the member and its contents. With the oneof empty and no other field set,
    // the message serializes to nothing.
    gw.clear_Body();
    EXPECT_EQ(gw.Body_case(), kel::rpc::gw::GatewayRpcMessage::BODY_NOT_SET);
    EXPECT_TRUE(gw.SerializeAsString().empty());
}

// A map field travels as repeated entry messages. When two entries share a key, the later value
// overwrites the earlier one, leaving one entry.
TEST(WireParse, RepeatedMapKeyKeepsTheLaterValue) {
    // headers {key: "k" value: "1"}, headers {key: "k" value: "2"}
    const std::string entry1("\x0a\x01k\x12\x01\x31", 6);
    const std::string entry2("\x0a\x01k\x12\x01\x32", 6);
    // Each six-byte entry is framed by the tag 2a and the length 06; its key and value are
    // length-prefixed strings inside.
    const std::string bytes = "\x2a\x06" + entry1 + "\x2a\x06" + entry2;
    kel::rpc::http::HttpRequest req;
    ASSERT_TRUE(req.ParseFromString(bytes));
    ASSERT_EQ(req.headers().size(), 1u);
    EXPECT_EQ(req.headers().at("k"), "2");
}

// Unknown fields are kept in the message's unknown set and written after the known ones. Because
// offset comes first in the input, the re-serialized bytes equal it exactly.
TEST(WireParse, UndeclaredFieldsAreKeptAndWrittenBack) {
    // DownloadFileReq offset 5, then an undeclared field 15 = 9.
    const std::string bytes("\x18\x05\x78\x09", 4);
    kel::rpc::monitor::DownloadFileReq req;
    ASSERT_TRUE(req.ParseFromString(bytes));
    EXPECT_EQ(req.offset(), 5u);
    EXPECT_EQ(req.SerializeAsString(), bytes);
}

// Captures protobuf's own log lines for the duration of a test.
class ProtobufLog : public ::testing::Test {
protected:
    // Clears lines captured by earlier tests and installs capture. The previous handler returned
    // by SetLogHandler is kept so TearDown can restore it and later tests log normally.
    void SetUp() override {
        lines().clear();
        m_previous = pb::SetLogHandler(&ProtobufLog::capture);
    }
    void TearDown() override { pb::SetLogHandler(m_previous); }

    // Function-local static storage is used because capture is a plain function with no object to
    // write into. The storage outlives each test, hence the clear in SetUp and per case.
    static std::vector<std::string>& lines() {
        static std::vector<std::string> captured;
        return captured;
    }

private:
    // Called on the thread that logs (here the test's own thread).
    static void capture(pb::LogLevel level, const char*, int, const std::string& message) {
        // Only ERROR and above are kept, so the exact line counts asserted below ignore
        // lower-level protobuf messages.
        if (level >= pb::LOGLEVEL_ERROR) {
            lines().push_back(message);
        }
    }

    pb::LogHandler* m_previous = nullptr;
};

// The explicit length is needed because the literal holds a zero byte. Building from the pointer
// alone would stop there and keep only three bytes.
const std::string kInvalidUtf8("ok\xff\x00\xc3(", 6);

// Finds a generated type by its full name and sets one field through reflection, so string and
// bytes fields take the same SetString path. A missing field only fails the expectation, while a
// missing type returns nullptr, which the caller's ASSERT_NE stops on.
MessagePtr with_field(const std::string& type, const std::string& field) {
    const pb::Descriptor* desc = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    EXPECT_NE(desc, nullptr) << type;
    if (desc == nullptr) return nullptr;
    // GetPrototype gives the compiled default instance, and New() on it yields a mutable object of
    // the concrete type.
    MessagePtr msg(pb::MessageFactory::generated_factory()->GetPrototype(desc)->New());
    const pb::FieldDescriptor* f = desc->FindFieldByName(field);
    EXPECT_NE(f, nullptr) << type << "." << field;
    if (f != nullptr) msg->GetReflection()->SetString(msg.get(), f, kInvalidUtf8);
    return msg;
}

TEST_F(ProtobufLog, StringFieldsRejectInvalidUtf8WhileBytesFieldsCarryIt) {
    struct Case {
        std::function<MessagePtr()> make;
        const char* string_field;  // full name logged for a string field; nullptr for bytes
    };
    // Each case holds a factory rather than a message because the initializer list copies every
    // Case, and a unique_ptr cannot be copied.
    const auto field = [](const char* type, const char* name) {
        return [type, name] { return with_field(type, name); };
    };
    const std::vector<Case> cases = {
        {field("kel.rpc.Option", "channel_key"), "kel.rpc.Option.channel_key"},
        {field("kel.rpc.MetaData", "method_name"), "kel.rpc.MetaData.method_name"},
        {field("kel.rpc.ResponseMeta", "error_text"), nullptr},
        {field("kel.rpc.RpcRelayReq", "serialized_data"), nullptr},
        {field("kel.rpc.RpcRelay", "type_name"), "kel.rpc.RpcRelay.type_name"},
        {field("kel.rpc.WebsocketMessage", "params"), "kel.rpc.WebsocketMessage.params"},
        {field("kel.rpc.Request", "serialized_request"), nullptr},
        {field("kel.rpc.Error", "message"), nullptr},
        {field("kel.rpc.AuthKelReq", "password"), "kel.rpc.AuthKelReq.password"},
        {field("kel.rpc.AuthKelRsp", "message"), nullptr},
        {field("kel.rpc.http.HttpRequest", "body"), nullptr},
        {[] {
             // A map value is a string field, so the logged name is the value field of the
             // synthetic HeadersEntry type.
             auto req = std::make_unique<kel::rpc::http::HttpRequest>();
             (*req->mutable_headers())["Content-Type"] = kInvalidUtf8;
             return MessagePtr(std::move(req));
         },
         "kel.rpc.http.HttpRequest.HeadersEntry.value"},
        {field("kel.rpc.gw.ProtocolConfirmRsp", "protocol_content"), "kel.rpc.gw.ProtocolConfirmRsp.protocol_content"},
        {field("kel.rpc.gw.ProtocolAuthReq", "content_pwd"), "kel.rpc.gw.ProtocolAuthReq.content_pwd"},
        {field("kel.rpc.monitor.LogDataPush", "content"), nullptr},
        {field("kel.rpc.monitor.LogDataPush", "file_name"), "kel.rpc.monitor.LogDataPush.file_name"},
        {field("kel.rpc.monitor.FileDescription", "dir"), nullptr},
        {field("kel.rpc.monitor.DownloadFileRsp", "buffer"), nullptr},
        {field("kel.rpc.multicast.MulticastMeta", "topic_name"), "kel.rpc.multicast.MulticastMeta.topic_name"},
        {[] {
             // The first entry is valid and only the second carries the bad bytes. The log names
             // the nested ServiceInfo field, not the repeated field that holds it.
             auto rsp = std::make_unique<kel::rpc::name_service::QueryServiceListRsp>();
             rsp->add_service_infos()->set_service_name("svc");
             rsp->add_service_infos()->set_unique_key(kInvalidUtf8);
             return MessagePtr(std::move(rsp));
         },
         "kel.rpc.name_service.ServiceInfo.unique_key"},
        {field("kel.rpc.daemon.QueryNodeRsp", "content"), nullptr},
        {field("kel.rpc.daemon.QueryNodeRsp", "server_name"), "kel.rpc.daemon.QueryNodeRsp.server_name"},
        {field("grpc.health.v1.HealthCheckRequest", "service"), "grpc.health.v1.HealthCheckRequest.service"},
    };

    for (const Case& c : cases) {
        const MessagePtr msg = c.make();
        ASSERT_NE(msg, nullptr);
        SCOPED_TRACE(msg->GetTypeName() + " " + (c.string_field ? c.string_field : "(bytes field)"));
        // Cleared per case so that the two-line check counts only this case's log.
        lines().clear();

        // Serializing a string field with bad bytes logs an error but does not fail; that error is
        // the first of the two lines checked below.
        const std::string bytes = msg->SerializeAsString();
        // Written all the same, string or bytes.
        EXPECT_NE(bytes.find(kInvalidUtf8), std::string::npos);
        MessagePtr back(msg->New());
        const bool parsed = back->ParseFromString(bytes);

        // A string field must produce exactly two error lines, one from serializing and one from
        // the failed parse, each quoting the field's full name.
        if (c.string_field != nullptr) {
            EXPECT_FALSE(parsed);
            const std::string quoted = std::string("'") + c.string_field + "'";
            ASSERT_EQ(lines().size(), 2u);
            EXPECT_NE(lines()[0].find(quoted), std::string::npos) << lines()[0];
            EXPECT_NE(lines()[0].find("serializing"), std::string::npos) << lines()[0];
            EXPECT_NE(lines()[1].find(quoted), std::string::npos) << lines()[1];
            EXPECT_NE(lines()[1].find("parsing"), std::string::npos) << lines()[1];
        } else {
            // A bytes field takes any content: the parse succeeds without logging and the copy is
            // equal.
            EXPECT_TRUE(parsed);
            EXPECT_TRUE(lines().empty());
            EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *msg));
        }
    }
}

// A multicast receiver goes on with what the parser read before a failure;
// the failing string field itself holds its bytes too.
TEST_F(ProtobufLog, MulticastMetaKeepsFieldsReadBeforeAUtf8Failure) {
    kel::rpc::multicast::MulticastMeta sent;
    sent.set_topic_name("news");
    sent.set_topic_suffix(kInvalidUtf8);
    sent.set_keywords("k");

    kel::rpc::multicast::MulticastMeta got;
    // Parsing stops at topic_suffix. Fields read before it stay set and the failing field keeps
    // the raw bytes. keywords comes later on the wire and is never read.
    EXPECT_FALSE(got.ParseFromString(sent.SerializeAsString()));
    EXPECT_EQ(got.topic_name(), "news");
    EXPECT_EQ(got.topic_suffix(), kInvalidUtf8);
    EXPECT_TRUE(got.keywords().empty());
}

}  // namespace
