// The default protocol with JSON bodies: defaults, what a message or call
// may override, and the stopped heartbeat.

#include <gtest/gtest.h>

#include <string>

#include "codec_test_support.h"
#include "rpc/codec/default_json/default_json_codec.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {
namespace {

// Tests the default-protocol codecs that carry JSON bodies inside an RpcMessage envelope. Each
// test builds codecs over fake TCP sessions, encodes SubscribeRsp messages, and parses the
// produced bytes back into an envelope to check its serialize type, compression and body. The
// client codec is subclassed only to read its name. Requests take their encoding from the call
// option, the server's replies copy the request's encoding as recorded by get_meta_data, and an
// unset encoding is treated as JSON on both sides.
class NamedJsonClientCodec : public DefaultJsonClientCodec {
public:
    using DefaultJsonClientCodec::DefaultJsonClientCodec;
    const std::string& codec_name() const { return name; }
};

// Records a test failure if the bytes are not a valid RpcMessage, but still returns whatever
// envelope was parsed; the int cast matches ParseFromArray's size parameter.
RpcMessage parse(const util::Buffer& bytes) {
    RpcMessage envelope;
    EXPECT_TRUE(envelope.ParseFromArray(bytes.read_addr(), static_cast<int>(bytes.size())));
    return envelope;
}

std::shared_ptr<SubscribeRsp> message(const std::string& topic, const std::string& content) {
    auto msg = std::make_shared<SubscribeRsp>();
    msg->set_topic(topic);
    msg->set_content(content);
    return msg;
}

class DefaultJsonCodecTest : public ::testing::Test {
protected:
    // Clears shared codec state before every test; the fake sessions below are created fresh with
    // each fixture.
    void SetUp() override { test::reset_codec_world(); }

    test::FakeServerSession server_session{kCommunicationTcp};
    const ServiceCodecContext service_channel = test::service_context(&server_session);
    test::FakeClientSession client_session{kCommunicationTcp};
    const ClientCodecContext client_channel = test::client_context(&client_session);
};

// Building each codec is enough to stop its session's heartbeat exactly once, and nothing restarts
// it.
TEST_F(DefaultJsonCodecTest, MakingTheCodecsStopsTheHeartbeatOnce) {
    DefaultJsonServiceCodec service(service_channel);
    NamedJsonClientCodec client(client_channel);
    EXPECT_EQ(server_session.heartbeat_stops, 1);
    EXPECT_EQ(server_session.heartbeat_starts, 0);
    EXPECT_EQ(client_session.heartbeat_stops, 1);
    EXPECT_EQ(client.codec_name(), "defalut_json");

    // Without a session there is nothing to stop.
    DefaultJsonServiceCodec detached_service(test::service_context());
    DefaultJsonClientCodec detached_client(test::client_context());
}

TEST_F(DefaultJsonCodecTest, RequestsAreJsonUnlessTheOptionNamesProtobuf) {
    NamedJsonClientCodec client(client_channel);
    struct Case {
        int option_serialize;
        int call_proto;
        int wire;
    };
    // Traced: option 0 gives wire 2; option 1 with call protocol 0 gives wire 1; option 1 with
    // call protocol 5 falls back to wire 2; option 2 gives wire 2. So only option 1 with call
    // protocol 0 avoids JSON.
    const Case cases[] = {{0, 0, 2}, {1, 0, 1}, {1, 5, 2}, {2, 0, 2}};
    for (const auto& c : cases) {
        Option option;
        option.set_serialize_type(SerializeType(c.option_serialize));
        option.set_call_proto(CallProtocolType(c.call_proto));
        auto msg = message("t", "c");
        const RpcMessage envelope = parse(client.generate_request(std::make_shared<CommMessage>(msg), "s", "m", "",
                                                                  option, Endpoint(), 1));
        EXPECT_EQ(envelope.serialize_type(), c.wire);
        const std::string& body = envelope.request().serialized_request();
        // The JSON body lists topic before content, and the case with wire type 1 carries the
        // message's binary serialization unchanged.
        EXPECT_EQ(body, c.wire == 2 ? std::string("{\"topic\":\"t\",\"content\":\"c\"}") : msg->SerializeAsString());
    }
}

TEST_F(DefaultJsonCodecTest, RepliesFollowTheRequestsEncoding) {
    DefaultJsonServiceCodec service(service_channel);
    NamedJsonClientCodec client(client_channel);
    for (int request_serialize : {1, 2}) {
        Option option;
        option.set_serialize_type(SerializeType(request_serialize));
        util::Buffer bytes =
            client.generate_request(std::make_shared<CommMessage>(message("q", "")), "", "m", "", option, Endpoint(), 5);
        auto frame = service.b2f(bytes.read_addr(), bytes.size());
        MetaData meta;
        // Fills meta from the decoded request frame. The reply built from meta later carries the
        // same serialize type, so this call must come before generate_response.
        service.get_meta_data(std::shared_ptr<CommMessage>(frame), "svc", meta);
        SubscribeRsp request;
        service.f2m(frame, request);
        EXPECT_EQ(request.topic(), "q");

        meta.set_is_last(true);
        // A 12000-byte content is large enough that the reply is expected to be snappy-compressed,
        // and the client must still decode it back to the same content.
        util::Buffer reply = service.generate_response(message("a", std::string(12000, 'z')), meta);
        const RpcMessage envelope = parse(reply);
        EXPECT_EQ(envelope.serialize_type(), request_serialize);
        EXPECT_EQ(envelope.compress_type(), kCompressSnappy);
        SubscribeRsp decoded;
        client.f2m(client.b2f(reply.read_addr(), reply.size()), decoded);
        EXPECT_EQ(decoded.content(), std::string(12000, 'z'));
    }
}

TEST_F(DefaultJsonCodecTest, UnnamedEncodingMeansJsonForBodiesErrorsAndPushes) {
    DefaultJsonServiceCodec service(service_channel);
    NamedJsonClientCodec client(client_channel);
    MetaData meta;
    meta.set_id(1);
    // Meta carries only an id and no serialize type, so the response, error and push are all
    // encoded as JSON.
    RpcMessage envelope = parse(service.generate_response(message("a", "b"), meta));
    EXPECT_EQ(envelope.serialize_type(), kSerializeJson);
    EXPECT_EQ(envelope.response().serialized_response(), "{\"topic\":\"a\",\"content\":\"b\"}");
    EXPECT_EQ(parse(service.generate_error(meta, 5, "e")).serialize_type(), kSerializeJson);
    EXPECT_EQ(parse(service.generate_push("t", "", message("p", ""))).serialize_type(), kSerializeJson);

    // A body that names no type is read as JSON.
    auto reply = std::make_shared<RpcMessage>();
    reply->mutable_response()->set_serialized_response("{\"topic\":\"x\",\"content\":\"y\"}");
    SubscribeRsp decoded;
    // The envelope is handed to f2m directly, without b2f, so the body is decoded from a reply
    // whose serialize type was never set.
    client.f2m(std::make_shared<CommMessage>(reply), decoded);
    EXPECT_EQ(decoded.topic(), "x");
    EXPECT_EQ(decoded.content(), "y");
}

}  // namespace
}  // namespace rpc
}  // namespace kel
