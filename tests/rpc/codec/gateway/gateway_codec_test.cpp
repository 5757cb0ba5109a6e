// The gateway codecs against each other in memory (no channel, no session):
// requests, replies, errors and pushes for every compression and cipher, the
// payload layouts, the metadata both sides read, and the failures.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/buffer/buffer.h"
#include "core/crypto/crypto.h"
#include "rpc/codec/gateway/gateway_codec.h"
#include "rpc/codec/gateway/gateway_payload.h"
#include "rpc/protocol/gateway.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/rpc_exception.h"
#include "support/log_capture.h"

namespace {

using kel::rpc::CommMessage;
using kel::rpc::Endpoint;
using kel::rpc::GatewayClientCodec;
using kel::rpc::GatewayServiceCodec;
using kel::rpc::MetaData;
using kel::rpc::Option;
using kel::rpc::SubscribeReq;
using kel::rpc::SubscribeRsp;
using kel::util::Buffer;

// Every request in the fixture names this service, and ServiceMetadataRules expects the same name
// inside the "id is not numeric" failure text.
const char kService[] = "kel.test.Gateway";
// Set on both codecs by the fixture, so the symmetric ciphers agree in the round trips; tests that
// need a mismatch replace the key on one side only.
const std::string kAesKey = "0123456789abcdef";

struct Keys {
    std::string public_key;
    std::string private_key;
};

// The static's initializer runs once, on the first call, so every fixture in the process shares
// one RSA pair and key generation is not repeated per test.
const Keys& rsa_keys() {
    static Keys keys = [] {
        Keys k;
        kel::util::Crypto::generate_rsa_key(k.public_key, k.private_key);
        return k;
    }();
    return keys;
}

// Wraps a SubscribeReq in the CommMessage form that generate_request takes as its frame argument.
std::shared_ptr<CommMessage> request_frame(const std::string& topic) {
    auto req = std::make_shared<SubscribeReq>();
    req->set_topic(topic);
    return std::make_shared<CommMessage>(req);
}

Option option_of(kel::rpc::CompressType compress, kel::rpc::EncryptionType encryption) {
    Option option;
    option.set_compress(compress);
    option.set_encryption_type(encryption);
    return option;
}

// Every whole frame of `bytes` through `b2f`.
template <typename Codec>
std::vector<std::shared_ptr<CommMessage>> receive(Codec& codec, const Buffer& bytes) {
    std::vector<std::shared_ptr<CommMessage>> frames;
    // The first call hands over all of `bytes`; each later call with null and zero only drains
    // frames the codec already holds. The loop therefore ends at the first null, and a trailing
    // partial frame stays inside the codec without being reported.
    auto frame = codec.b2f(bytes.read_addr(), bytes.readable_size());
    while (frame) {
        frames.push_back(frame);
        frame = codec.b2f(nullptr, 0);
    }
    return frames;
}

// Returns the code of a std::system_error thrown by `f`, copying its what() into `text` when one
// is given, and 0 when `f` returns normally; an exception of any other type propagates to the
// test.
int code_of(const std::function<void()>& f, std::string* text = nullptr) {
    try {
        f();
    } catch (const std::system_error& e) {
        if (text != nullptr) {
            *text = e.what();
        }
        return e.code().value();
    }
    return 0;
}

class GatewayCodecs : public ::testing::Test {
protected:
    // The client gets the public key and the service the private key, which is the split the RSA
    // requests need; both get the same symmetric key, and both contexts are default ones.
    GatewayCodecs() : client(kel::rpc::ClientCodecContext{}), service(kel::rpc::ServiceCodecContext{}) {
        client.set_authentication_data(rsa_keys().public_key);
        service.set_authentication_data(rsa_keys().private_key);
        client.set_encryption_key(kAesKey);
        service.set_encryption_key(kAesKey);
    }

    // One request from the client, its reply from the service; the reply's
    // content, or the failure text.
    std::string round_trip(const Option& option, const std::string& topic, uint64_t id = 10) {
        Buffer request = client.generate_request(request_frame(topic), kService, "Echo", "", option, Endpoint(), id);
        auto frames = receive(service, request);
        EXPECT_EQ(frames.size(), 1u);
        if (frames.empty()) {
            return "no frame";
        }
        MetaData meta;
        // The service reads the meta with kService as the service it expects; that same meta
        // object later becomes the reply meta, so the id and method go back to the client
        // unchanged.
        service.get_meta_data(std::shared_ptr<CommMessage>(frames[0]), kService, meta);
        EXPECT_EQ(meta.id(), id);
        EXPECT_EQ(meta.method_name(), "Echo");
        SubscribeReq req;
        service.f2m(frames[0], req);
        auto rsp = std::make_shared<SubscribeRsp>();
        rsp->set_content("echo:" + req.topic());
        meta.set_is_last(true);
        Buffer reply = service.generate_response(rsp, meta);
        auto replies = receive(client, reply);
        EXPECT_EQ(replies.size(), 1u);
        if (replies.empty()) {
            return "no reply";
        }
        MetaData back;
        // The client's get_meta_data returns whether it could read the meta; the id must come back
        // as the one given to generate_request.
        EXPECT_TRUE(client.get_meta_data(replies[0], back));
        EXPECT_EQ(back.id(), id);
        EXPECT_TRUE(back.is_last());
        SubscribeRsp out;
        client.f2m(replies[0], out);
        return out.content();
    }

    GatewayClientCodec client;
    GatewayServiceCodec service;
};

TEST_F(GatewayCodecs, EveryCompressionAndCipherCarriesRequestAndReply) {
    using namespace kel::rpc;
    const CompressType compressions[] = {kCompressUndefined, kCompressSnappy, kCompressZlib,
                                         kCompressGzip,      kCompressLz4,    kCompressNormal};
    const EncryptionType ciphers[] = {kEncryptionNormal,   kEncryptionBase64,    kEncryptionDes,
                                      kEncryptionDesBase64, kEncryptionAesBase64, kEncryptionRsaBase64,
                                      kEncryptionUndefined};
    // Lengths around the cipher blocks, and long enough for snappy to shrink.
    const std::string topics[] = {"", "a", std::string(7, 'b'), std::string(8, 'c'), std::string(15, 'd'),
                                  std::string(16, 'e'), std::string(150, 'f')};
    for (CompressType compress : compressions) {
        for (EncryptionType cipher : ciphers) {
            for (const std::string& topic : topics) {
                // Only the 150-byte topic exceeds the bound, so six of the 6×7×7 = 294
                // combinations are skipped and 288 round trips run.
                if (cipher == kEncryptionRsaBase64 && topic.size() > 100) {
                    continue;  // one RSA block
                }
                EXPECT_EQ(round_trip(option_of(compress, cipher), topic), "echo:" + topic)
                    << "compress " << compress << " cipher " << cipher << " length " << topic.size();
            }
        }
    }
}

TEST_F(GatewayCodecs, HeaderBytesOfRequestAndReply) {
    Option option = option_of(kel::rpc::kCompressSnappy, kel::rpc::kEncryptionDesBase64);
    // Pinning the layout as well makes the four header bytes checked below depend only on the
    // options set here.
    option.set_serialize_type(kel::rpc::kSerializeProtobuf);
    Buffer request = client.generate_request(request_frame("x"), kService, "Echo", "", option, Endpoint(), 20);
    // Bytes 5 through 8 of the request header must equal this value; the reply checked below keeps
    // bytes 6 to 8 and differs only in byte 5.
    EXPECT_EQ(request.to_string().substr(5, 4), std::string("\x07\x01\x01\x03", 4));
    auto frames = receive(service, request);
    ASSERT_EQ(frames.size(), 1u);
    MetaData meta;
    service.get_meta_data(std::shared_ptr<CommMessage>(frames[0]), kService, meta);
    Buffer reply = service.generate_response(std::make_shared<SubscribeRsp>(), meta);
    EXPECT_EQ(reply.to_string().substr(5, 4), std::string("\x08\x01\x01\x03", 4));
}

TEST_F(GatewayCodecs, RsaRequestIsAnsweredBase64Only) {
    Buffer request = client.generate_request(request_frame("k"), kService, "Echo", "",
                                             option_of(kel::rpc::kCompressNormal, kel::rpc::kEncryptionRsaBase64),
                                             Endpoint(), 30);
    // Byte 8 of the request header is checked against the reply's byte 8 below: the service writes
    // a different value there for an RSA request than the client sent.
    EXPECT_EQ(request.to_string()[8], '\x02');
    auto frames = receive(service, request);
    ASSERT_EQ(frames.size(), 1u);
    MetaData meta;
    service.get_meta_data(std::shared_ptr<CommMessage>(frames[0]), kService, meta);
    Buffer reply = service.generate_response(std::make_shared<SubscribeRsp>(), meta);
    EXPECT_EQ(reply.to_string()[8], '\x01');
}

TEST_F(GatewayCodecs, JsonLayoutRoundTrip) {
    Option option = option_of(kel::rpc::kCompressNormal, kel::rpc::kEncryptionDesBase64);
    // Uses JSON in place of the protobuf layout, with DES-Base64 and no compression; the echo
    // proves both sides agree on it.
    option.set_serialize_type(kel::rpc::kSerializeJson);
    EXPECT_EQ(round_trip(option, "json"), "echo:json");
}

TEST_F(GatewayCodecs, CipherPaddingIsRemovedButTrailingZerosOfThePayloadStay) {
    // A request whose serialized form ends with zero bytes (the topic).
    for (const std::string& topic : {std::string("ab\0\0", 4), std::string("abcdef\0", 7), std::string(8, '\0')}) {
        for (auto cipher : {kel::rpc::kEncryptionDesBase64, kel::rpc::kEncryptionAesBase64}) {
            Buffer request = client.generate_request(request_frame(topic), kService, "Echo", "",
                                                     option_of(kel::rpc::kCompressNormal, cipher), Endpoint(), 40);
            auto frames = receive(service, request);
            ASSERT_EQ(frames.size(), 1u);
            SubscribeReq req;
            service.f2m(frames[0], req);
            EXPECT_EQ(req.topic(), topic) << cipher;
        }
    }
}

TEST_F(GatewayCodecs, FailedCipherFailsTheEncodeInsteadOfSendingPlaintext) {
    // With the default key of eight characters (see GatewayKey below), an AES request cannot be
    // enciphered and generate_request throws EncodeFail; the caught text is streamed on failure.
    GatewayClientCodec fresh{kel::rpc::ClientCodecContext{}};  // the 8-digit default key
    std::string text;
    EXPECT_EQ(code_of([&] {
                  fresh.generate_request(request_frame("secret"), kService, "Echo", "",
                                         option_of(kel::rpc::kCompressNormal, kel::rpc::kEncryptionAesBase64),
                                         Endpoint(), 1);
              },
                      &text),
              kel::rpc::EncodeFail)
        << text;
    // An RSA request whose public key cannot be used also fails with EncodeFail rather than being
    // sent.
    fresh.set_authentication_data("not a key");
    EXPECT_EQ(code_of([&] {
                  fresh.generate_request(request_frame("secret"), kService, "Echo", "",
                                         option_of(kel::rpc::kCompressNormal, kel::rpc::kEncryptionRsaBase64),
                                         Endpoint(), 1);
              }),
              kel::rpc::EncodeFail);
}

TEST_F(GatewayCodecs, UndecipherableDataFailsOnlyThatCall) {
    // Only the service's key changes, so the client still enciphers with kAesKey and the service
    // cannot decipher the payload.
    service.set_encryption_key("fedcba9876543210");
    Buffer request = client.generate_request(request_frame("x"), kService, "Echo", "",
                                             option_of(kel::rpc::kCompressSnappy, kel::rpc::kEncryptionAesBase64),
                                             Endpoint(), 50);
    auto frames = receive(service, request);
    ASSERT_EQ(frames.size(), 1u);
    MetaData meta;
    service.get_meta_data(std::shared_ptr<CommMessage>(frames[0]), kService, meta);
    // The meta is still read, id included, under the wrong key: reading the meta does not depend
    // on deciphering the payload.
    EXPECT_EQ(meta.id(), 50u);
    SubscribeReq req;
    EXPECT_EQ(code_of([&] { service.f2m(frames[0], req); }), kel::rpc::DecodeFail);
}

TEST_F(GatewayCodecs, ErrorReplyCarriesTheRemoteCodeAndText) {
    // A default Option, so the error reply is built with whatever the default transfer settings
    // are.
    Buffer request = client.generate_request(request_frame("x"), kService, "Echo", "", Option(), Endpoint(), 60);
    auto frames = receive(service, request);
    MetaData meta;
    service.get_meta_data(std::shared_ptr<CommMessage>(frames.at(0)), kService, meta);
    // The error reply is built from the request's meta, so the client can match it to its request.
    Buffer reply = service.generate_error(meta, kel::rpc::AuthFail, "not allowed");
    auto replies = receive(client, reply);
    ASSERT_EQ(replies.size(), 1u);
    SubscribeRsp out;
    std::string text;
    EXPECT_EQ(code_of([&] { client.f2m(replies[0], out); }, &text), kel::rpc::AuthFail);
    // The remote text must start the exception message (position 0), not merely appear inside it.
    EXPECT_EQ(text.find("not allowed"), 0u) << text;
    kel::rpc::RpcRelay relay;
    // frame_to_relay reports the same remote code as f2m for an error frame.
    EXPECT_EQ(code_of([&] { client.frame_to_relay(replies[0], &relay); }), kel::rpc::AuthFail);
}

TEST_F(GatewayCodecs, PushReachesTheClientAsPushData) {
    // Sets the transfer types the push frame is written with; the header bytes checked below
    // follow from them.
    service.set_transfer_type(kel::rpc::gw::kGwDesBase64, kel::rpc::gw::kGwSnappy);
    auto msg = std::make_shared<SubscribeRsp>();
    msg->set_content("pushed");
    Buffer bytes = service.generate_push("topic.a", "s1", msg);
    EXPECT_EQ(bytes.to_string().substr(5, 4), std::string("\x09\x01\x01\x03", 4));
    auto frames = receive(client, bytes);
    ASSERT_EQ(frames.size(), 1u);
    MetaData meta;
    // A push frame's meta carries the topic as the method name and the second generate_push
    // argument as the suffix.
    ASSERT_TRUE(client.get_meta_data(frames[0], meta));
    EXPECT_TRUE(meta.is_push());
    EXPECT_EQ(meta.method_name(), "topic.a");
    EXPECT_EQ(meta.method_suffix(), "s1");
    // The push data is a layout of the message's type name plus its serialized bytes, which
    // split_layout separates.
    const std::string data = client.get_push_data(frames[0]).to_string();
    std::string type_name;
    std::string payload;
    ASSERT_TRUE(kel::rpc::gw::split_layout(data, type_name, payload));
    EXPECT_EQ(type_name, "kel.rpc.SubscribeRsp");
    SubscribeRsp decoded;
    ASSERT_TRUE(decoded.ParseFromString(payload));
    EXPECT_EQ(decoded.content(), "pushed");
    SubscribeRsp out;
    std::string text;
    // A push frame is not a reply, so f2m refuses it with DecodeFail and the named codec step in
    // the text.
    EXPECT_EQ(code_of([&] { client.f2m(frames[0], out); }, &text), kel::rpc::DecodeFail);
    EXPECT_NE(text.find("gateway_f2m_codec failed."), std::string::npos);
}

TEST_F(GatewayCodecs, ServiceMetadataRules) {
    // Builds the gateway message directly, without the client codec, so the context id and service
    // name can be set to values the client would not produce.
    auto frame_with = [](const std::string& context_id, const std::string& service) {
        auto msg = std::make_shared<kel::rpc::gw::GatewayRpcMessage>();
        msg->set_packet_type(7);
        msg->set_protocol_type(1);
        msg->mutable_request_meta()->set_context_id(context_id);
        msg->mutable_request_meta()->set_service_name(service);
        msg->mutable_request_meta()->set_method_name("Echo");
        return std::make_shared<CommMessage>(msg);
    };
    MetaData meta;
    std::string text;
    // A context id that does not parse as a number fails with EmptyRequest, and the text names the
    // expected service.
    EXPECT_EQ(code_of([&] { service.get_meta_data(frame_with("12a", ""), kService, meta); }, &text),
              kel::rpc::EmptyRequest);
    EXPECT_NE(text.find("Service [kel.test.Gateway] id is not numeric."), std::string::npos);
    MetaData zero;
    // An id of 0 with an empty service name is not taken as a forward.
    service.get_meta_data(frame_with("0", ""), kService, zero);
    EXPECT_FALSE(zero.is_forward());
    MetaData forward;
    // A named service other than the expected one marks the request as a forward, and the numeric
    // context id becomes the id 5.
    service.get_meta_data(frame_with("5", "other.Service"), kService, forward);
    EXPECT_TRUE(forward.is_forward());
    EXPECT_EQ(forward.id(), 5u);
}

TEST_F(GatewayCodecs, LoginStepsWithoutMetaGetTheirMethodNames) {
    // A codec without keys is enough here, since Base64 needs no key.
    GatewayClientCodec bare{kel::rpc::ClientCodecContext{}};
    Option option = option_of(kel::rpc::kCompressNormal, kel::rpc::kEncryptionBase64);
    // A login-step packet type with an empty service and method, carrying a ProtocolConfirmReq.
    option.set_packet_type(1);
    Buffer bytes = bare.generate_request(std::make_shared<CommMessage>(std::make_shared<kel::rpc::gw::ProtocolConfirmReq>()),
                                         "", "", "", option, Endpoint(), 0);
    // Strip the meta to what a gateway peer sends: a header and no meta.
    std::string frame = bytes.to_string();
    // The header is 13 bytes and the meta length sits little-endian at bytes 9 to 12, as
    // timeless_meta reads it. Only byte 9 is used and only bytes 1 and 2 of the total are
    // rewritten, so this relies on a meta under 256 bytes and a frame under 64 KiB. Example: a
    // 60-byte frame with a 20-byte meta becomes 40 bytes with total 40 and meta length 0.
    std::string stripped = frame.substr(0, 13) + frame.substr(13 + static_cast<unsigned char>(frame[9]));
    const uint32_t total = static_cast<uint32_t>(stripped.size());
    stripped[1] = static_cast<char>(total & 0xFF);
    stripped[2] = static_cast<char>((total >> 8) & 0xFF);
    stripped[9] = 0;
    Buffer in;
    in.append(stripped);
    auto frames = receive(service, in);
    ASSERT_EQ(frames.size(), 1u);
    MetaData meta;
    // With no meta and no expected service, the method name comes from the packet type alone, and
    // the id is 0.
    service.get_meta_data(std::shared_ptr<CommMessage>(frames[0]), "", meta);
    EXPECT_EQ(meta.method_name(), "ProtocolConfirm");
    EXPECT_EQ(meta.id(), 0u);
}

TEST_F(GatewayCodecs, ReplyWithoutContextIdMatchesTheLastRequest) {
    // The client codec keeps the id of its latest request, 777; the reply built below carries no
    // context id.
    client.generate_request(request_frame("x"), kService, "Echo", "", Option(), Endpoint(), 777);
    auto msg = std::make_shared<kel::rpc::gw::GatewayRpcMessage>();
    msg->set_packet_type(8);
    msg->set_protocol_type(1);
    msg->set_encryption_type(1);
    msg->mutable_response_meta()->set_is_last(true);
    // Encoded straight with gateway_f2b_codec, with the same leading byte the limit test writes at
    // offset 0, empty keys, and a response meta with no context id.
    Buffer bytes = kel::rpc::gateway_f2b_codec(msg, 0x0D, "", "", false);
    auto frames = receive(client, bytes);
    ASSERT_EQ(frames.size(), 1u);
    MetaData meta;
    ASSERT_TRUE(client.get_meta_data(frames[0], meta));
    EXPECT_EQ(meta.id(), 777u);
}

TEST_F(GatewayCodecs, RelayModeCarriesTheSerializedRequest) {
    // A relay request carries the inner request already serialized, plus its type name.
    kel::rpc::RpcRelayReq relay;
    SubscribeReq inner;
    inner.set_topic("relayed");
    relay.set_serialized_data(inner.SerializeAsString());
    relay.set_type_name("kel.rpc.SubscribeReq");
    Option option;
    // Relay mode with a forward service name: the service must mark the request as a forward and
    // return the relayed bytes unchanged.
    option.set_relay_mode(true);
    option.set_forward_service_name("behind.Gateway");
    Buffer bytes = client.generate_request(std::make_shared<CommMessage>(std::make_shared<kel::rpc::RpcRelayReq>(relay)),
                                           kService, "Login", "", option, Endpoint(), 70);
    auto frames = receive(service, bytes);
    ASSERT_EQ(frames.size(), 1u);
    MetaData meta;
    service.get_meta_data(std::shared_ptr<CommMessage>(frames[0]), kService, meta);
    EXPECT_TRUE(meta.is_forward());
    kel::rpc::RpcRelayReq back;
    service.frame_to_relay(frames[0], &back);
    EXPECT_EQ(back.type_name(), "kel.rpc.SubscribeReq");
    EXPECT_EQ(back.serialized_data(), inner.SerializeAsString());
}

TEST_F(GatewayCodecs, VerboseLinesNeverShowTheSymmetricKey) {
    auto& capture = kel_test::LogCapture::instance();
    capture.clear();
    // Verbose logging is on for both sides, so each frame sent and received is logged.
    client.set_verbose_log(true, false);
    service.set_verbose_log(true, false);
    const std::string key = "VerySecretKey-4711";
    auto req = std::make_shared<kel::rpc::gw::ProtocolAuthReq>();
    // The symmetric key travels in the ProtocolAuthReq's content_pwd under RSA-Base64, as a login
    // step does.
    req->set_content_pwd(key);
    Option option = option_of(kel::rpc::kCompressNormal, kel::rpc::kEncryptionRsaBase64);
    option.set_packet_type(2);
    Buffer bytes =
        client.generate_request(std::make_shared<CommMessage>(req), kService, "ProtocolAuth", "", option, Endpoint(), 80);
    auto frames = receive(service, bytes);
    ASSERT_EQ(frames.size(), 1u);
    kel::rpc::gw::ProtocolAuthReq back;
    service.f2m(frames[0], back);
    EXPECT_EQ(back.content_pwd(), key);
    EXPECT_TRUE(capture.contains("send["));
    EXPECT_TRUE(capture.contains("rev["));
    // Neither the raw key nor its Base64 form may appear in any captured line, even though send
    // and receive lines were logged.
    EXPECT_FALSE(capture.contains(key));
    EXPECT_FALSE(capture.contains(kel::util::Crypto::Base64::encode(key)));
}

TEST(GatewayTransform, TypeMaps) {
    using namespace kel::rpc;
    // Values with no gateway counterpart fold onto others: undefined and gzip compression both
    // become snappy, and msgpack becomes JSON.
    EXPECT_EQ(transform_encryption_type(kEncryptionUndefined), gw::kGwDesBase64);
    EXPECT_EQ(transform_encryption_type(kEncryptionNormal), gw::kGwPlain);
    EXPECT_EQ(transform_encryption_type(kEncryptionAes), gw::kGwAesBase64);
    EXPECT_EQ(transform_compress_type(kCompressUndefined), gw::kGwSnappy);
    EXPECT_EQ(transform_compress_type(kCompressGzip), gw::kGwSnappy);
    EXPECT_EQ(transform_compress_type(kCompressLz4), gw::kGwLz4);
    EXPECT_EQ(transform_compress_type(kCompressNormal), gw::kGwNoCompress);
    EXPECT_EQ(transform_encryption_type(static_cast<gw::EncryptionType>(9)), kEncryptionDesBase64);
    EXPECT_EQ(transform_compress_type(static_cast<gw::CompressType>(4)), kCompressSnappy);
    EXPECT_EQ(transform_compress_type(gw::kGwLz4), kCompressLz4);
    EXPECT_EQ(transform_serialize_type(gw::kGwJson), kSerializeJson);
    EXPECT_EQ(transform_serialize_type(kSerializeMsgpack), gw::kGwJson);
}

TEST(GatewayKey, DefaultKeyIsASettingWithTheBuiltInValue) {
    EXPECT_EQ(kel::rpc::gw::default_key(), "40596173");
    // The default key is a process-wide setting; it is restored at the end so later tests in the
    // same process see the built-in value. A 16-character default lets AES succeed for a codec
    // given no key of its own.
    kel::rpc::gw::set_default_key("0123456789abcdef");
    GatewayClientCodec codec{kel::rpc::ClientCodecContext{}};
    EXPECT_NO_THROW(codec.generate_request(request_frame("x"), kService, "Echo", "",
                                           option_of(kel::rpc::kCompressNormal, kel::rpc::kEncryptionAesBase64),
                                           Endpoint(), 1));
    kel::rpc::gw::set_default_key("40596173");
}

// ---- replies written straight into the frame the session queues -------------

// The reply meta of a frame with its pack time (a clock reading) cleared.
std::string timeless_meta(const std::string& frame, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(frame.data() + at);
    // Bytes 9 to 12 are the little-endian meta length and the meta starts at offset 13. Example:
    // bytes 20, 0, 0, 0 put the meta at 13 to 32 and the data section at 33.
    const uint32_t meta_length = p[9] | (p[10] << 8) | (p[11] << 16) | (static_cast<uint32_t>(p[12]) << 24);
    kel::rpc::ResponseMeta meta;
    EXPECT_TRUE(meta.ParseFromArray(frame.data() + at + 13, static_cast<int>(meta_length)));
    // After reparsing and clearing that one field, the two metas are compared as reserialized
    // bytes.
    meta.clear_pack_time();
    return meta.SerializeAsString();
}

// Whether the frame written after `headroom` bytes is the Buffer reply but
// for the pack time: same header, meta and data section.
void expect_same_reply(const std::string& buffered, const std::string& framed, std::size_t headroom) {
    // The framed string must be exactly the headroom plus the buffered frame; the headroom bytes
    // themselves are not compared.
    ASSERT_EQ(framed.size(), headroom + buffered.size());
    // The 13 header bytes, including the total and meta lengths, must match byte for byte.
    EXPECT_EQ(framed.compare(headroom, 13, buffered, 0, 13), 0) << "header";
    EXPECT_EQ(timeless_meta(framed, headroom), timeless_meta(buffered, 0));
    const auto* p = reinterpret_cast<const unsigned char*>(buffered.data());
    // The data section starts after the buffered frame's meta and runs to the end; the framed copy
    // is read from the same offset plus the headroom.
    const std::size_t data_at = 13 + (p[9] | (p[10] << 8) | (p[11] << 16) | (static_cast<uint32_t>(p[12]) << 24));
    EXPECT_TRUE(framed.compare(headroom + data_at, std::string::npos, buffered, data_at, std::string::npos) == 0)
        << "data section";
}

TEST_F(GatewayCodecs, ReplyFrameHoldsTheBytesOfTheBufferReply) {
    using namespace kel::rpc;
    const CompressType compressions[] = {kCompressNormal, kCompressSnappy};
    const EncryptionType ciphers[] = {kEncryptionNormal,    kEncryptionBase64,    kEncryptionDesBase64,
                                      kEncryptionAesBase64, kEncryptionRsaBase64, kEncryptionUndefined};
    const SerializeType layouts[] = {kSerializeProtobuf, kSerializeJson};
    // A small reply, and one of over 1 MiB in a bytes field.
    const std::size_t sizes[] = {5, (std::size_t(1) << 20) + 3};
    const std::size_t headrooms[] = {0, 4};
    // A login step's reply carries a type name of its own.
    const uint32_t packet_types[] = {gw::kPacketRequest, gw::kPacketProtocolAuth};
    // 2×6×2×2×2×2 = 192 combinations, each encoded by both reply paths.
    for (CompressType compress : compressions) {
        for (EncryptionType cipher : ciphers) {
            for (SerializeType layout : layouts) {
                for (std::size_t size : sizes) {
                    for (std::size_t headroom : headrooms) {
                        for (uint32_t packet_type : packet_types) {
                            SCOPED_TRACE("compress " + std::to_string(compress) + " cipher " + std::to_string(cipher) +
                                         " layout " + std::to_string(layout) + " size " + std::to_string(size) +
                                         " headroom " + std::to_string(headroom) + " packet " +
                                         std::to_string(packet_type));
                            MetaData meta;
                            meta.set_id(77);
                            meta.set_method_name("Echo");
                            meta.set_service_name(kService);
                            meta.set_packet_type(packet_type);
                            meta.set_serialize_type(layout);
                            meta.set_compress_type(compress);
                            meta.set_encryption_type(cipher);
                            meta.set_is_last(true);
                            auto rsp = std::make_shared<RpcRelay>();
                            // A bytes field of one repeated byte; the large size exercises a
                            // payload over 1 MiB.
                            rsp->set_serialized_data(std::string(size, '\x5a'));
                            rsp->set_type_name("payload");
                            // The same message and meta go through both generate_response and
                            // generate_response_frame, which writes after `headroom` bytes of
                            // reserved space.
                            const std::string buffered = service.generate_response(rsp, meta).to_string();
                            std::string framed;
                            ASSERT_TRUE(service.generate_response_frame(rsp, meta, headroom, framed));
                            expect_same_reply(buffered, framed, headroom);
                            // The handler's message is left as it was.
                            EXPECT_EQ(rsp->serialized_data().size(), size);
                            // Only the large request-type replies are decoded by the client, since
                            // the small ones and the login-step replies are covered by the byte
                            // comparison alone.
                            if (size > 5 && packet_type == gw::kPacketRequest) {
                                Buffer wire;
                                // The headroom is cut off first: the client receives only the
                                // frame itself.
                                wire.append(framed.data() + headroom, framed.size() - headroom);
                                auto replies = receive(client, wire);
                                ASSERT_EQ(replies.size(), 1u);
                                RpcRelay out;
                                client.f2m(replies[0], out);
                                EXPECT_TRUE(out.serialized_data() == rsp->serialized_data());
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST_F(GatewayCodecs, RelayedReplyFrameHoldsTheBytesOfTheBufferReply) {
    using namespace kel::rpc;
    // A forward reply whose RpcRelay carries an inner reply of 1 MiB, already serialized with its
    // type name.
    MetaData meta;
    meta.set_id(78);
    meta.set_method_name("Echo");
    meta.set_service_name("behind.Service");
    meta.set_is_forward(true);
    meta.set_packet_type(gw::kPacketRequest);
    meta.set_encryption_type(kEncryptionBase64);
    meta.set_compress_type(kCompressNormal);
    auto relay = std::make_shared<RpcRelay>();
    SubscribeRsp inner;
    inner.set_content(std::string(std::size_t(1) << 20, 'r'));
    relay->set_type_name(inner.GetTypeName());
    relay->set_serialized_data(inner.SerializeAsString());
    const std::string buffered = service.generate_response(relay, meta).to_string();
    std::string framed;
    ASSERT_TRUE(service.generate_response_frame(relay, meta, 0, framed));
    expect_same_reply(buffered, framed, 0);
}

TEST_F(GatewayCodecs, VerboseReplyFrameIsLoggedAsTheBufferReplyIs) {
    service.set_verbose_log(true, false);
    MetaData meta;
    meta.set_id(79);
    meta.set_method_name("Echo");
    meta.set_packet_type(kel::rpc::gw::kPacketRequest);
    meta.set_compress_type(kel::rpc::kCompressNormal);
    meta.set_encryption_type(kel::rpc::kEncryptionNormal);
    auto rsp = std::make_shared<SubscribeRsp>();
    rsp->set_content("logged reply");
    auto& capture = kel_test::LogCapture::instance();
    const std::string buffered = service.generate_response(rsp, meta).to_string();
    // The capture is cleared after the Buffer reply, so the "send[" line checked below can come
    // only from the frame path.
    capture.clear();
    std::string framed;
    ASSERT_TRUE(service.generate_response_frame(rsp, meta, 0, framed));
    expect_same_reply(buffered, framed, 0);
    EXPECT_TRUE(capture.contains("send["));
}

TEST_F(GatewayCodecs, FailedCipherFailsTheReplyFrameAsTheBufferReply) {
    // A five-character key cannot serve AES, so both reply paths fail the same way.
    service.set_encryption_key("short");
    MetaData meta;
    meta.set_packet_type(kel::rpc::gw::kPacketRequest);
    meta.set_encryption_type(kel::rpc::kEncryptionAesBase64);
    auto rsp = std::make_shared<SubscribeRsp>();
    rsp->set_content("x");
    EXPECT_EQ(code_of([&] { service.generate_response(rsp, meta); }), kel::rpc::EncodeFail);
    std::string framed;
    EXPECT_EQ(code_of([&] { service.generate_response_frame(rsp, meta, 0, framed); }), kel::rpc::EncodeFail);
    // On failure the output string stays empty: no partial frame is left for the session to queue.
    EXPECT_TRUE(framed.empty());
}

// A frame header whose length claims more than the packet limit fails the
// connection at once instead of being waited for.
TEST(GatewayClientLimit, AFrameLongerThanThePacketLimitFailsTheConnection) {
    // Each case gives the total length written into the header and the packet limit set on the
    // codec.
    struct Case {
        const char* name;
        uint32_t total;
        std::size_t limit;  // 0: the default
    };
    // A total of 0xFFFFFFFF and one of 64 MiB + 1 both exceed the default limit, and 1001 exceeds
    // a limit set to 1000.
    const std::vector<Case> cases = {
        {"4 GiB by default", 0xFFFFFFFFu, 0},
        {"just over the default", (64u << 20) + 1, 0},
        {"over a set limit", 1001, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayClientCodec codec{kel::rpc::ClientCodecContext{}};
        if (c.limit != 0) {
            codec.set_packet_max_length(c.limit);
        }
        // Byte 0 gets 0x0D, bytes 1 to 4 the little-endian total, byte 5 a fixed value, and the
        // rest stays zero.
        std::string header(13, '\0');
        header[0] = 0x0D;
        for (int i = 0; i < 4; ++i) {
            header[1 + i] = static_cast<char>((c.total >> (8 * i)) & 0xFF);
        }
        header[5] = 2;
        try {
            // Only the header is given, with no body, so the codec must throw from the header's
            // length alone instead of waiting for more bytes.
            codec.b2f(header.data(), header.size());
            FAIL() << "the header was waited on";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), kel::rpc::DecodeFail);
        }
        // What follows on the closing connection is not kept.
        const std::string more(4096, 'x');
        // After the failure the codec keeps no further input: 4 KiB more bytes still yield no
        // frame.
        EXPECT_EQ(codec.b2f(more.data(), more.size()), nullptr);
    }
}

}  // namespace
