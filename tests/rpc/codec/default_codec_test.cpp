// The framework's own protocol: encoding tables, the snappy threshold,
// metadata, replies, errors, pushes, relays, failures and verbose lines.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "codec_test_support.h"
#include "core/buffer/block_cache.h"
#include "core/compress/compress.h"
#include "core/crypto/body_cipher.h"
#include "core/time/timestamp.h"
#include "rpc/codec/default/default_codec.h"
#include "rpc/codec/default/default_conversions.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {
namespace {

// Code -1 means the call threw no system_error.
struct Failure {
    int code = -1;
    std::string what;
};

// Catches only std::system_error; any other exception reaches the test framework and fails the
// test there.
Failure failure_of(const std::function<void()>& f) {
    Failure result;
    try {
        f();
    } catch (const std::system_error& e) {
        result.code = e.code().value();
        result.what = e.what();
    }
    return result;
}

// Parse failures are reported through EXPECT, and a partly parsed envelope is still returned, so
// later checks still run.
RpcMessage parse(const util::Buffer& bytes) {
    RpcMessage envelope;
    EXPECT_TRUE(envelope.ParseFromArray(bytes.read_addr(), static_cast<int>(bytes.size())));
    return envelope;
}

// Builds content from (i·7 + i/13) mod 26 as letters: i = 0, 1, 2 give "aho". The result is fixed
// for each length and repeats often, so it compresses well.
std::shared_ptr<SubscribeRsp> make_message(const std::string& topic, std::size_t content_size) {
    auto msg = std::make_shared<SubscribeRsp>();
    msg->set_topic(topic);
    std::string content(content_size, '\0');
    for (std::size_t i = 0; i < content_size; ++i) {
        // The i/13 term shifts the pattern every 13 characters.
        content[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    }
    msg->set_content(content);
    return msg;
}

// A message whose content does not compress (random letters: snappy finds
// no repeats in them).
std::shared_ptr<SubscribeRsp> make_random_message(const std::string& topic, std::size_t content_size) {
    // Keeps the topic and length but rewrites every content byte from a 32-bit linear congruential
    // sequence. x wraps mod 2³², and the top byte mod 26 picks the letter.
    auto msg = make_message(topic, content_size);
    std::string content = msg->content();
    // Fixed seed: every call with the same length gives the same content.
    uint32_t x = 12345;
    for (char& c : content) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>('a' + (x >> 24) % 26);
    }
    msg->set_content(content);
    return msg;
}

// The codecs are fixture members, made before SetUp from the shared codec world. TearDown replaces
// that world, so a server name or pool set by one test never reaches the next.
class DefaultCodecTest : public ::testing::Test {
protected:
    // The codecs below took the world's runtime when the fixture was made.
    void SetUp() override { test::codec_world().runtime->set_server_name("codec-test-server"); }
    void TearDown() override { test::reset_codec_world(); }

    // Copies `msg` into a new message of the same type through New and CopyFrom. The frame then
    // owns its own copy, and the caller's message stays intact even though generate_request puts
    // the envelope in the frame's place.
    util::Buffer request(const google::protobuf::Message& msg, const Option& option, uint64_t id,
                         const std::string& tracing = "") {
        auto frame = std::make_shared<CommMessage>(std::shared_ptr<google::protobuf::Message>(msg.New()));
        frame->message->CopyFrom(msg);
        // Service "test.service" and method "Echo" are what the metadata checks below expect.
        return client.generate_request(frame, "test.service", "Echo", tracing, option, Endpoint(), id);
    }

    DefaultClientCodec client{test::client_context()};
    DefaultServiceCodec service{test::service_context()};
};

// 2 × 5 × 5 × 3 = 150 combinations of serialize, compress, encryption and body size. Each one
// sends a request through the service and a reply back through the client, checking metadata and
// bodies both ways.
TEST_F(DefaultCodecTest, RoundTripsEveryEncodingCombination) {
    const int serializes[] = {1, 2};
    const int compresses[] = {0, 1, 2, 3, 5};
    const int encryptions[] = {0, 4, 1, 5, 8};
    const std::size_t sizes[] = {0, 64, 20000};
    for (int serialize : serializes) {
        for (int compress : compresses) {
            for (int encryption : encryptions) {
                for (std::size_t size : sizes) {
                    // SCOPED_TRACE labels any failure with the combination that caused it.
                    SCOPED_TRACE(testing::Message() << "serialize " << serialize << " compress " << compress
                                                    << " encryption " << encryption << " size " << size);
                    auto sent = make_message("topic", size);
                    Option option;
                    option.set_serialize_type(SerializeType(serialize));
                    option.set_compress(CompressType(compress));
                    option.set_encryption_type(EncryptionType(encryption));
                    option.set_authentication_data("auth");
                    // Taken from the client, so the id has the real layout.
                    const uint64_t id = client.gen_id(0, false);
                    util::Buffer bytes = request(*sent, option, id, "x-b3-traceid:t1");

                    std::shared_ptr<CommMessage> frame = service.b2f(bytes.read_addr(), bytes.size());
                    MetaData meta;
                    // get_meta_data takes the frame as an rvalue, so a copy of the pointer is
                    // moved in and `frame` stays usable for f2m.
                    service.get_meta_data(std::shared_ptr<CommMessage>(frame), "test.service", meta);
                    EXPECT_EQ(meta.id(), id);
                    EXPECT_EQ(meta.service_name(), "test.service");
                    EXPECT_EQ(meta.method_name(), "Echo");
                    EXPECT_EQ(meta.tracing_key(), "x-b3-traceid:t1");
                    EXPECT_EQ(meta.authentication_data(), "auth");
                    EXPECT_EQ(meta.serialize_type(), serialize);
                    EXPECT_EQ(meta.encryption_type(), encryption);
                    SubscribeRsp received;
                    service.f2m(frame, received);
                    EXPECT_EQ(received.topic(), sent->topic());
                    EXPECT_EQ(received.content(), sent->content());

                    // Without is_last the reply's metadata would not report last.
                    meta.set_is_last(true);
                    auto reply = make_message("reply", size);
                    util::Buffer reply_bytes = service.generate_response(reply, meta);
                    std::shared_ptr<CommMessage> reply_frame = client.b2f(reply_bytes.read_addr(), reply_bytes.size());
                    MetaData reply_meta;
                    ASSERT_TRUE(client.get_meta_data(reply_frame, reply_meta));
                    EXPECT_EQ(reply_meta.id(), id);
                    EXPECT_TRUE(reply_meta.is_last());
                    EXPECT_FALSE(reply_meta.is_push());
                    SubscribeRsp decoded;
                    client.f2m(reply_frame, decoded);
                    EXPECT_EQ(decoded.topic(), "reply");
                    EXPECT_EQ(decoded.content(), reply->content());
                }
            }
        }
    }
}

// The envelope without its send time, which differs from call to call.
std::string timeless(const char* data, std::size_t size) {
    // Clears pack_time, the send timestamp, so two encodings made moments apart compare byte for
    // byte.
    RpcMessage envelope;
    EXPECT_TRUE(envelope.ParseFromArray(data, static_cast<int>(size)));
    envelope.clear_pack_time();
    return envelope.SerializeAsString();
}

// Requests and replies written in place after a headroom are the bytes
// generate_request and generate_response make (the same envelope, in
// protobuf's own field order), for every encoding, small and large
// (compressible and not) bodies, logged or not, relayed or not.
TEST_F(DefaultCodecTest, FramesWrittenInPlaceCarryTheSameBytes) {
    // 2 × 4 × 2 × 4 sizes × 4 variants = 256 cases. The 300 000-byte bodies reach past the
    // large-body threshold in both content forms.
    const int serializes[] = {1, 2};
    const int compresses[] = {0, 1, 3, 5};
    const int encryptions[] = {0, 1};
    const std::size_t sizes[] = {0, 64, 20000, 300000};
    // The in-place writers reserve this many bytes before the frame; every comparison skips them.
    const std::size_t headroom = 4;
    // The frame is canonical: protobuf writes the parsed envelope back the same.
    const auto canonical = [](const std::string& frame) {
        RpcMessage envelope;
        EXPECT_TRUE(envelope.ParseFromArray(frame.data() + headroom, static_cast<int>(frame.size() - headroom)));
        return envelope.SerializeAsString() == frame.substr(headroom);
    };
    for (int serialize : serializes) {
        for (int compress : compresses) {
            for (int encryption : encryptions) {
                for (std::size_t size : sizes) {
                    // Bit 0 of `variant` picks random (incompressible) content; bit 1 picks a
                    // quiet, unlogged envelope.
                    for (int variant = 0; variant < 4; ++variant) {
                        const bool random = variant % 2 == 1;
                        const bool quiet = variant / 2 == 1;
                        SCOPED_TRACE(testing::Message() << "serialize " << serialize << " compress " << compress
                                                        << " encryption " << encryption << " size " << size
                                                        << " random " << random << " quiet " << quiet);
                        auto sent = random ? make_random_message("topic", size) : make_message("topic", size);
                        Option option;
                        option.set_serialize_type(SerializeType(serialize));
                        option.set_compress(CompressType(compress));
                        option.set_encryption_type(EncryptionType(encryption));
                        option.set_disable_verbose_log(quiet);
                        // Reference bytes from the general writer, id 9.
                        util::Buffer bytes = client.generate_request(std::make_shared<CommMessage>(sent), "s", "m",
                                                                     "t", option, Endpoint(), 9);
                        std::string frame;
                        // The same call written in place must succeed and leave data past the
                        // headroom.
                        ASSERT_TRUE(client.generate_request_frame(std::make_shared<CommMessage>(sent), "s", "m", "t",
                                                                  option, Endpoint(), 9, headroom, frame));
                        ASSERT_GT(frame.size(), headroom);
                        // Both sides without pack_time must match exactly.
                        EXPECT_EQ(timeless(frame.data() + headroom, frame.size() - headroom),
                                  timeless(bytes.read_addr(), bytes.size()));
                        EXPECT_TRUE(canonical(frame));

                        // The same body relayed as an encoded text.
                        auto relay = std::make_shared<RpcRelayReq>();
                        relay->set_type_name("kel.rpc.SubscribeRsp");
                        relay->set_serialized_data(sent->SerializeAsString());
                        Option relayed = option;
                        relayed.set_relay_mode(true);
                        util::Buffer relay_bytes = client.generate_request(std::make_shared<CommMessage>(relay), "s",
                                                                           "m", "t", relayed, Endpoint(), 9);
                        std::string relay_frame;
                        ASSERT_TRUE(client.generate_request_frame(std::make_shared<CommMessage>(relay), "s", "m", "t",
                                                                  relayed, Endpoint(), 9, headroom, relay_frame));
                        EXPECT_EQ(timeless(relay_frame.data() + headroom, relay_frame.size() - headroom),
                                  timeless(relay_bytes.read_addr(), relay_bytes.size()));
                        EXPECT_TRUE(canonical(relay_frame));

                        // A reply's encodings come from the metadata rather than an Option, so
                        // meta gets the same types.
                        MetaData meta;
                        meta.set_id(9);
                        meta.set_serialize_type(SerializeType(serialize));
                        meta.set_compress_type(CompressType(compress));
                        meta.set_encryption_type(EncryptionType(encryption));
                        meta.set_is_last(true);
                        meta.set_disable_verbose_log(quiet);
                        // The reply pair checks generate_response_frame against generate_response
                        // in the same way.
                        util::Buffer reply = service.generate_response(sent, meta);
                        std::string reply_frame;
                        ASSERT_TRUE(service.generate_response_frame(sent, meta, headroom, reply_frame));
                        ASSERT_GT(reply_frame.size(), headroom);
                        EXPECT_EQ(timeless(reply_frame.data() + headroom, reply_frame.size() - headroom),
                                  timeless(reply.read_addr(), reply.size()));
                        EXPECT_TRUE(canonical(reply_frame));
                    }
                }
            }
        }
    }
}

// A large request is parsed with its body in a cached block, or, a snappy
// body, without it: that body stays undecoded in the frame bytes, where the
// frame's metadata is read without touching it, until f2m decompresses it
// straight from there (once). It decodes as any other, and release_body
// empties the body. A large envelope without a request is still refused as
// one, and one cut short does not parse.
TEST_F(DefaultCodecTest, LargeRequestBodiesAreReadIntoReusableBlocks) {
    // With type 0 the 200 000-byte body is sent as snappy and stays undecoded in the frame bytes,
    // so serialized_request is empty. With type 3 the body is placed in the field. Neither path
    // sets body_decoded before f2m.
    for (int compress : {0, 3}) {
        SCOPED_TRACE(compress);
        auto sent = make_random_message("topic", 200000);
        Option option;
        option.set_compress(CompressType(compress));
        util::Buffer bytes = request(*sent, option, 5);
        std::shared_ptr<CommMessage> frame = service.b2f(bytes.read_addr(), bytes.size());
        const RpcMessage& envelope = static_cast<const RpcMessage&>(*frame->message);
        // Nothing of a snappy body is decoded or copied before f2m.
        EXPECT_FALSE(frame->body_decoded);
        // Empty exactly when compress is 0.
        EXPECT_EQ(envelope.request().serialized_request().empty(), compress == 0);
        MetaData meta;
        service.get_meta_data(std::shared_ptr<CommMessage>(frame), "test.service", meta);
        EXPECT_EQ(meta.id(), 5u);
        // A large body asked for with type 0 is reported as snappy (1); type 3 stays 3.
        EXPECT_EQ(meta.compress_type(), compress == 0 ? 1 : compress);
        // Reading metadata did not decode the snappy body.
        EXPECT_FALSE(frame->body_decoded);
        SubscribeRsp received;
        // f2m decodes from the frame bytes or the field, whichever holds the body.
        service.f2m(frame, received);
        EXPECT_EQ(received.content(), sent->content());
        // release_body empties the field in both cases and leaves body_decoded false.
        service.release_body(*frame);
        EXPECT_FALSE(frame->body_decoded);
        EXPECT_TRUE(envelope.request().serialized_request().empty());
    }

    // A snappy body that does not decompress fails in f2m, with the general
    // way's error.
    {
        auto sent = make_random_message("topic", 200000);
        util::Buffer bytes = request(*sent, Option(), 5);
        std::string broken(bytes.read_addr(), bytes.size());
        RpcMessage whole;
        ASSERT_TRUE(whole.ParseFromString(broken));
        const std::string& body = whole.request().serialized_request();
        // The body text is located in the raw bytes so that one byte of it can be changed in
        // place.
        const std::size_t at = broken.find(body);
        ASSERT_NE(at, std::string::npos);
        broken[at] = static_cast<char>(0xff);  // the snappy length no longer reads
        // b2f still succeeds, because the snappy body is not read until f2m.
        std::shared_ptr<CommMessage> frame = service.b2f(broken.data(), broken.size());
        const Failure failure = failure_of([&] {
            SubscribeRsp received;
            service.f2m(frame, received);
        });
        // Code 5 with the general path's "uncompress failed, compress type 1" text.
        EXPECT_EQ(failure.code, 5);
        EXPECT_NE(failure.what.find("uncompress failed, compress type 1"), std::string::npos) << failure.what;
    }

    MetaData meta;
    meta.set_id(1);
    // A 200 000-byte reply is parsed by the service's b2f without error; get_meta_data then
    // refuses it with code 100, since it carries no request.
    util::Buffer reply = service.generate_response(make_random_message("reply", 200000), meta);
    std::shared_ptr<CommMessage> frame = service.b2f(reply.read_addr(), reply.size());
    EXPECT_FALSE(static_cast<const RpcMessage&>(*frame->message).has_request());
    const Failure failure = failure_of([&] {
        MetaData out;
        service.get_meta_data(std::move(frame), "test.service", out);
    });
    EXPECT_EQ(failure.code, 100);

    // A large request cut short does not parse, as before.
    util::Buffer whole = request(*make_random_message("topic", 200000), Option(), 6);
    // Dropping the last ten bytes makes b2f itself throw code 5.
    EXPECT_EQ(failure_of([&] { service.b2f(whole.read_addr(), whole.size() - 10); }).code, 5);
}

// A long body's snappy text is the snappy library's output for the
// serialized message, however the message is laid out.
TEST_F(DefaultCodecTest, SnappyBodiesAreTheLibrarysOutput) {
    // Both bodies are far past the threshold, so type 0 becomes snappy whether or not the content
    // compresses.
    for (auto sent : {make_message("topic", 200000), make_random_message("topic", 200000)}) {
        MetaData meta;
        meta.set_id(2);
        // The meta sets no compress type, so the type-0 threshold rule applies.
        const RpcMessage envelope = parse(service.generate_response(sent, meta));
        EXPECT_EQ(envelope.compress_type(), kCompressSnappy);
        // EXPECT_TRUE on ==, unlike EXPECT_EQ, does not print the 200 KB strings on failure.
        EXPECT_TRUE(envelope.response().serialized_response() ==
                    util::Compress::compress(sent->SerializeAsString(), util::Compress::kCompressSnappy));
    }
}

// A large snappy reply is decompressed straight out of the frame on the
// client: it decodes and relays as any other; pushes and error replies keep
// the general way.
TEST_F(DefaultCodecTest, LargeRepliesAreDecodedStraightFromTheFrame) {
    // The client decodes a large snappy reply during b2f (body_decoded is true). Metadata, f2m and
    // frame_to_relay then read it like any other reply.
    auto sent = make_random_message("reply", 200000);
    MetaData meta;
    meta.set_id(4);
    meta.set_is_last(true);
    // Quiet, so no verbose line is written for the large body.
    meta.set_disable_verbose_log(true);
    util::Buffer reply = service.generate_response(sent, meta);
    std::shared_ptr<CommMessage> frame = client.b2f(reply.read_addr(), reply.size());
    EXPECT_TRUE(frame->body_decoded);
    MetaData out;
    ASSERT_TRUE(client.get_meta_data(frame, out));
    EXPECT_EQ(out.id(), 4u);
    SubscribeRsp decoded;
    client.f2m(frame, decoded);
    EXPECT_EQ(decoded.content(), sent->content());

    // A fresh parse of the same bytes feeds the relay path, separately from the frame f2m used.
    std::shared_ptr<CommMessage> relayed = client.b2f(reply.read_addr(), reply.size());
    RpcRelay relay;
    client.frame_to_relay(relayed, &relay);
    EXPECT_TRUE(relay.serialized_data() == sent->SerializeAsString());
    EXPECT_EQ(relay.type_name(), "kel.rpc.SubscribeRsp");
    EXPECT_TRUE(relay.is_last());

    // Pushes do not take the straight decode: body_decoded stays false.
    util::Buffer push = service.generate_push("topic", "suffix", sent);
    std::shared_ptr<CommMessage> push_frame = client.b2f(push.read_addr(), push.size());
    EXPECT_FALSE(push_frame->body_decoded);
    util::Buffer data = client.get_push_data(push_frame);
    // Push data is longer than the message because it starts with a type-name prefix (see
    // PushesCarryTopicAndTypedPayload).
    EXPECT_GT(data.size(), sent->ByteSizeLong());

    // A large error reply is not decoded straight either; f2m throws the error's code 7.
    util::Buffer error = service.generate_error(meta, 7, std::string(100000, 'e'));
    std::shared_ptr<CommMessage> error_frame = client.b2f(error.read_addr(), error.size());
    EXPECT_FALSE(error_frame->body_decoded);
    EXPECT_EQ(failure_of([&] { client.f2m(error_frame, decoded); }).code, 7);
}

// Reply frames written field by field, so that the Response's members come
// in any order (protobuf itself writes one member of a oneof only).
std::string varint(uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

// Length-delimited field: tag (number << 3 | 2), then length, then content. Field 2 with "ab"
// gives 0x12 0x02 'a' 'b'.
std::string length_field(int number, const std::string& content) {
    return varint(static_cast<uint64_t>(number) << 3 | 2) + varint(content.size()) + content;
}

// Varint field: wire type 0, so the tag is just number << 3.
std::string varint_field(int number, uint64_t value) {
    return varint(static_cast<uint64_t>(number) << 3) + varint(value);
}

// A message of `size` random printable characters: its snappy text is
// about as long.
SubscribeRsp random_text_message(std::size_t size) {
    // The top byte of the 32-bit sequence mod 95 picks a character from ' ' through '~'. Seed 7
    // keeps it fixed per size.
    SubscribeRsp msg;
    msg.set_topic("reply");
    std::string content(size, '\0');
    uint32_t x = 7;
    for (char& c : content) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(' ' + (x >> 24) % 95);
    }
    msg.set_content(content);
    return msg;
}

// A snappy reply (not logged) whose Response holds, in the order of
// `members`: 'b' the body `large`, 'c' the body `small`, 'e' the error 42;
// its envelope's `from` pads it to `size` bytes (0: no padding).
std::string reply_frame(const std::string& members, const SubscribeRsp& large, const SubscribeRsp& small,
                        std::size_t size = 0) {
    // Field 1 of the Response is 4; members follow in the order given. A body goes in field 2 as
    // snappy text of the serialized message; an error goes in field 3. Field 4 holds the type
    // name.
    std::string response = varint_field(1, 4);
    for (char member : members) {
        if (member == 'e') {
            Error error;
            error.set_code(42);
            error.set_message("refused by the server");
            response += length_field(3, error.SerializeAsString());
        } else {
            const SubscribeRsp& body = member == 'b' ? large : small;
            response += length_field(
                2, util::Compress::compress(body.SerializeAsString(), util::Compress::kCompressSnappy));
        }
    }
    response += length_field(4, "kel.rpc.SubscribeRsp");
    // Envelope fields 1, 4, 5 and 6 are varints, with field 4 set to snappy; the Response goes
    // last, as field 3.
    const std::string head = varint_field(1, 1) + varint_field(4, kCompressSnappy) + varint_field(5, kSerializeProtobuf) +
                             varint_field(6, 1);
    const std::string tail = length_field(3, response);
    // With no size requested, the frame is left unpadded.
    if (size == 0) {
        return head + tail;
    }
    // The tag of field 9 (9 << 3 | 2 = 74) takes one byte; the padding and its length varint make
    // up the rest.
    const std::size_t bare = head.size() + tail.size() + 1;  // and the tag of `from`
    // The length varint's width must match the pad it describes. If bare + 101 bytes are wanted,
    // width 1 gives a pad of 100, whose varint is 1 byte, so it fits. If 200 bytes of room are
    // needed, width 1 gives a pad of 199, whose varint is 2 bytes, so width 2 is tried next.
    for (std::size_t width = 1; width <= 3; ++width) {
        if (size < bare + width) {
            break;
        }
        const std::size_t pad = size - bare - width;
        if (varint(pad).size() == width) {
            return head + length_field(9, std::string(pad, 'f')) + tail;
        }
    }
    // No width up to 3 fits; the empty frame makes the caller's size check fail as well.
    ADD_FAILURE() << "no padding makes " << size << " bytes";
    return std::string();
}

// What a client reads from a reply: the error code (0 for none) and the
// body, typed (f2m) or relayed.
struct ReplyReading {
    // 0 means the reply read without error; `content` then holds the body.
    int code = 0;
    std::string what;
    std::string content;
    // Compares every part, so the error text must match as well as the code.
    bool operator==(const ReplyReading& other) const {
        return code == other.code && what == other.what && content == other.content;
    }
};

// f2m's result: a thrown code (failure code 0 or more) with its text, or the decoded content.
ReplyReading read_typed(DefaultClientCodec& client, const std::shared_ptr<CommMessage>& frame) {
    ReplyReading reading;
    SubscribeRsp out;
    const Failure failure = failure_of([&] { client.f2m(frame, out); });
    if (failure.code >= 0) {
        reading.code = failure.code;
        reading.what = failure.what;
    } else {
        reading.content = out.content();
    }
    return reading;
}

// The relayed reading joins the type name, is_last and data with "|", so a difference in any of
// them counts.
ReplyReading read_relayed(DefaultClientCodec& client, const std::shared_ptr<CommMessage>& frame) {
    ReplyReading reading;
    RpcRelay relay;
    const Failure failure = failure_of([&] { client.frame_to_relay(frame, &relay); });
    if (failure.code >= 0) {
        reading.code = failure.code;
        reading.what = failure.what;
    } else {
        reading.content = relay.type_name() + "|" + std::to_string(relay.is_last()) + "|" + relay.serialized_data();
    }
    return reading;
}

// The same bytes through the general parse (the whole envelope, body
// included).
std::shared_ptr<CommMessage> general_frame(const std::string& bytes) {
    // Parses the bytes through defined_b2f_codec, the general path the straight parses are
    // compared against.
    return std::make_shared<CommMessage>(defined_b2f_codec(bytes.data(), bytes.size(), false, false, nullptr));
}

// A reply whose Response holds a body followed by an error is an error, as
// protobuf reads it (the last member of the oneof wins): with a small body
// and with a large one, typed and relayed.
TEST_F(DefaultCodecTest, ErrorAfterTheBodyMakesTheReplyAnErrorAtAnySize) {
    // With the error after the body, the error wins: code 42 for bodies of 1000 and 100 000 bytes,
    // read typed and relayed.
    const SubscribeRsp small = *make_random_message("small", 10);
    for (std::size_t body : {std::size_t(1000), std::size_t(100000)}) {
        SCOPED_TRACE(body);
        const std::string bytes = reply_frame("be", random_text_message(body), small);
        // A separate b2f per reading, so the relay path does not see a frame f2m already read.
        EXPECT_EQ(read_typed(client, client.b2f(bytes.data(), bytes.size())).code, 42);
        EXPECT_EQ(read_relayed(client, client.b2f(bytes.data(), bytes.size())).code, 42);
    }
}

// Replies just under, at and just over the size from which a snappy body is
// decoded straight from the frame read the same there as through the
// general parse, typed and relayed: bodies and errors in every order.
TEST_F(DefaultCodecTest, LargeRepliesReadAsTheGeneralParseReadsThem) {
    // kMinBlock is the frame size from which the client decodes a snappy body straight from the
    // frame.
    const std::size_t threshold = util::BlockCache::kMinBlock;
    const SubscribeRsp small = *make_random_message("small", 10);
    // The body is kept 3000 bytes under the threshold so that the envelope plus padding can hit
    // each of the three sizes exactly.
    const SubscribeRsp large = random_text_message(threshold - 3000);
    struct Case {
        const char* members;
        int code;
    };
    // The last body or error in the Response decides: "eb" reads the large body, "bec" and "bc"
    // read the small one, "bce" and "ebe" give 42.
    const Case cases[] = {{"b", 0},  {"be", 42}, {"eb", 0},  {"e", 42},
                          {"bc", 0}, {"bec", 0}, {"bce", 42}, {"ebe", 42}};
    // One byte under the threshold, at it, and one byte over; the padding makes each frame exactly
    // that long.
    for (std::size_t size : {threshold - 1, threshold, threshold + 1}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << k.members << ", " << size << " bytes");
            const std::string bytes = reply_frame(k.members, large, small, size);
            ASSERT_EQ(bytes.size(), size);
            std::shared_ptr<CommMessage> frame = client.b2f(bytes.data(), bytes.size());
            // Only the plain single-body reply has a fixed expectation for the straight decode;
            // the other orders only have to read the same.
            if (std::string(k.members) == "b") {
                // A plain large reply keeps the straight decode.
                EXPECT_EQ(frame->body_decoded, size >= threshold);
            }
            const ReplyReading typed = read_typed(client, frame);
            EXPECT_EQ(typed.code, k.code) << typed.what;
            // The straight reading must equal the general parse's, error text included.
            EXPECT_TRUE(typed == read_typed(client, general_frame(bytes)));
            const ReplyReading relayed = read_relayed(client, client.b2f(bytes.data(), bytes.size()));
            EXPECT_EQ(relayed.code, k.code) << relayed.what;
            EXPECT_TRUE(relayed == read_relayed(client, general_frame(bytes)));
        }
    }
}

// A large snappy frame taken apart: the envelope without its request (or
// response), that member without its body, and the body.
struct FrameParts {
    std::string envelope;
    std::string member;
    std::string body;
};

// Splits a large snappy frame so frame_of can rebuild it with the tags and lengths written
// differently. The member is the request or response without its body field; the envelope is the
// rest without either.
FrameParts take_apart(const util::Buffer& bytes) {
    RpcMessage envelope = parse(bytes);
    EXPECT_EQ(envelope.compress_type(), kCompressSnappy);
    FrameParts parts;
    if (envelope.has_request()) {
        Request member = envelope.request();
        parts.body = member.serialized_request();
        member.clear_serialized_request();
        parts.member = member.SerializeAsString();
    } else {
        Response member = envelope.response();
        parts.body = member.serialized_response();
        member.clear_serialized_response();
        parts.member = member.SerializeAsString();
    }
    // clear_Body drops whichever of request or response the envelope held.
    envelope.clear_Body();
    parts.envelope = envelope.SerializeAsString();
    return parts;
}

// `value` as a varint of at least `width` bytes: continuation bytes pad it.
std::string padded_varint(uint64_t value, std::size_t width) {
    // Adds continuation bytes until the varint is `width` bytes long, but never cuts one short.
    // Value 5 at width 3 gives 0x85 0x80 0x00, which still reads as 5.
    std::string out;
    while (value >= 0x80 || out.size() + 1 < width) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

// The varints around a frame's body: the member's tag and length, the
// body's tag and length.
enum FrameVarint { kMemberTag, kMemberLength, kBodyTag, kBodyLength };

// How protobuf reads a varint written in some form: as the value written
// canonically, not at all, or as another value.
enum class FormReading { kSame, kRefused, kOther };

// A way of writing a varint: `added` to the value, padded to `width` bytes.
struct VarintForm {
    const char* name;
    uint64_t added;
    std::size_t width;
    FormReading as_tag;
    FormReading as_length;
};

// The frame of `parts` in the member field `member` holding the body field
// `body`, with the varint `at` written in `form` and the others canonically.
std::string frame_of(const FrameParts& parts, int member, int body, FrameVarint at, const VarintForm& form) {
    // Only the varint at `at` uses the form; every other varint is written canonically.
    const auto write = [&](FrameVarint which, uint64_t value) {
        return which == at ? padded_varint(value + form.added, form.width) : varint(value);
    };
    // The body field goes after the member's other fields. Protobuf accepts fields in any order.
    const std::string content = parts.member + write(kBodyTag, static_cast<uint64_t>(body) << 3 | 2) +
                                write(kBodyLength, parts.body.size()) + parts.body;
    // The member's length is measured on the finished content, so it always matches what follows.
    return parts.envelope + write(kMemberTag, static_cast<uint64_t>(member) << 3 | 2) +
           write(kMemberLength, content.size()) + content;
}

// What the frame `parse` gives reads as with `read`; the parse's error when
// it throws.
ReplyReading reading_of(const std::function<std::shared_ptr<CommMessage>()>& parse,
                        const std::function<ReplyReading(const std::shared_ptr<CommMessage>&)>& read) {
    // A parse that throws yields its error as the reading, so errors at parse time and at read
    // time compare alike.
    std::shared_ptr<CommMessage> frame;
    const Failure failure = failure_of([&] { frame = parse(); });
    if (failure.code >= 0) {
        ReplyReading reading;
        reading.code = failure.code;
        reading.what = failure.what;
        return reading;
    }
    return read(frame);
}

// What a service reads from a request (in a ReplyReading): its metadata and
// body, or the error.
ReplyReading read_request(DefaultServiceCodec& service, const std::shared_ptr<CommMessage>& frame) {
    // Its content joins the metadata's short debug text with the body, so a difference in metadata
    // also counts.
    ReplyReading reading;
    MetaData meta;
    SubscribeRsp out;
    const Failure failure = failure_of([&] {
        service.get_meta_data(std::shared_ptr<CommMessage>(frame), "test.service", meta);
        service.f2m(frame, out);
    });
    if (failure.code >= 0) {
        reading.code = failure.code;
        reading.what = failure.what;
    } else {
        reading.content = meta.ShortDebugString() + "|" + out.content();
    }
    return reading;
}

using ReplyReader = ReplyReading (*)(DefaultClientCodec&, const std::shared_ptr<CommMessage>&);

// Shows a code and text, or only a byte count, so failure messages do not print 100 000-byte
// bodies.
std::string shown(const ReplyReading& reading) {
    return reading.code != 0 ? "error " + std::to_string(reading.code) + " " + reading.what
                             : "read " + std::to_string(reading.content.size()) + " bytes";
}

// Large snappy requests and replies whose member and body tags and lengths
// are written in other forms than protobuf's own read the same through the
// straight parses as through the general one: forms protobuf reads as the
// canonical ones (a varint padded to five bytes, a tag's bits above 32)
// keep the straight parse, forms it refuses (more than five bytes, a length
// of 2^31 or more, or one whose bits above 32 are set) are refused with the
// general parse's error.
TEST_F(DefaultCodecTest, LargeFramesReadTagsAndLengthsAsProtobufDoes) {
    using R = FormReading;
    // Each form gives the expected reading when used as a tag and when used as a length. kSame and
    // kRefused are checked directly. kOther is checked only by agreement with the general parse.
    const VarintForm forms[] = {
        {"canonical", 0, 0, R::kSame, R::kSame},
        {"padded to 5 bytes", 0, 5, R::kSame, R::kSame},
        {"padded to 6 bytes", 0, 6, R::kRefused, R::kRefused},
        {"plus 2^32 in 5 bytes", uint64_t(1) << 32, 5, R::kSame, R::kRefused},
        {"plus 2^32 in 6 bytes", uint64_t(1) << 32, 6, R::kRefused, R::kRefused},
        {"padded to 10 bytes", 0, 10, R::kRefused, R::kRefused},
        {"plus 2^31 in 5 bytes", uint64_t(1) << 31, 5, R::kOther, R::kRefused},
    };
    MetaData meta;
    meta.set_id(3);
    meta.set_is_last(true);
    meta.set_disable_verbose_log(true);
    // 100 000-byte random bodies, so each rebuilt frame reaches kMinBlock, as the asserts below
    // require.
    const FrameParts request_parts = take_apart(request(*make_random_message("topic", 100000), Option(), 3));
    const FrameParts reply_parts = take_apart(service.generate_response(make_random_message("reply", 100000), meta));
    const auto request_with = [&](FrameVarint at, const VarintForm& form) {
        return frame_of(request_parts, RpcMessage::kRequestFieldNumber, Request::kSerializedRequestFieldNumber, at,
                        form);
    };
    const auto reply_with = [&](FrameVarint at, const VarintForm& form) {
        return frame_of(reply_parts, RpcMessage::kResponseFieldNumber, Response::kSerializedResponseFieldNumber, at,
                        form);
    };
    const auto general_request = [&](const std::string& bytes) {
        return reading_of([&] { return general_frame(bytes); },
                          [&](const std::shared_ptr<CommMessage>& frame) { return read_request(service, frame); });
    };
    const auto general_reply = [&](const std::string& bytes, ReplyReader read) {
        return reading_of([&] { return general_frame(bytes); },
                          [&](const std::shared_ptr<CommMessage>& frame) { return read(client, frame); });
    };
    // Baseline readings from the canonical form; every kSame form must read exactly as these do.
    const ReplyReading request_read = general_request(request_with(kMemberTag, forms[0]));
    const ReplyReading typed_read = general_reply(reply_with(kMemberTag, forms[0]), read_typed);
    const ReplyReading relayed_read = general_reply(reply_with(kMemberTag, forms[0]), read_relayed);
    ASSERT_EQ(request_read.code, 0) << request_read.what;
    ASSERT_EQ(typed_read.code, 0) << typed_read.what;
    ASSERT_EQ(relayed_read.code, 0) << relayed_read.what;

    const char* const names[] = {"member tag", "member length", "body tag", "body length"};
    for (const VarintForm& form : forms) {
        for (FrameVarint at : {kMemberTag, kMemberLength, kBodyTag, kBodyLength}) {
            SCOPED_TRACE(testing::Message() << names[at] << " " << form.name);
            // Tag forms apply to the member and body tags, length forms to the two lengths.
            const FormReading expected = at == kMemberTag || at == kBodyTag ? form.as_tag : form.as_length;

            const std::string request_bytes = request_with(at, form);
            ASSERT_GE(request_bytes.size(), util::BlockCache::kMinBlock);
            bool straight = false;
            const ReplyReading request_fast = reading_of(
                [&] {
                    std::shared_ptr<CommMessage> frame = service.b2f(request_bytes.data(), request_bytes.size());
                    // For requests, body_undecoded marks that the straight parse was kept.
                    straight = frame->body_undecoded;
                    return frame;
                },
                [&](const std::shared_ptr<CommMessage>& frame) { return read_request(service, frame); });
            const ReplyReading request_general = general_request(request_bytes);
            EXPECT_TRUE(request_fast == request_general)
                << "request: " << shown(request_fast) << ", generally " << shown(request_general);

            const std::string reply_bytes = reply_with(at, form);
            ASSERT_GE(reply_bytes.size(), util::BlockCache::kMinBlock);
            bool decoded = false;
            const auto fast_reply = [&](ReplyReader read) {
                return reading_of(
                    [&] {
                        std::shared_ptr<CommMessage> frame = client.b2f(reply_bytes.data(), reply_bytes.size());
                        // For replies, body_decoded marks the straight decode.
                        decoded = frame->body_decoded;
                        return frame;
                    },
                    [&](const std::shared_ptr<CommMessage>& frame) { return read(client, frame); });
            };
            const ReplyReading typed = fast_reply(read_typed);
            const ReplyReading typed_general = general_reply(reply_bytes, read_typed);
            EXPECT_TRUE(typed == typed_general) << "typed reply: " << shown(typed) << ", generally "
                                                << shown(typed_general);
            const ReplyReading relayed = fast_reply(read_relayed);
            const ReplyReading relayed_general = general_reply(reply_bytes, read_relayed);
            EXPECT_TRUE(relayed == relayed_general)
                << "relayed reply: " << shown(relayed) << ", generally " << shown(relayed_general);

            // kSame forms must keep the straight path and read like the baseline. kRefused forms
            // must give code 5 on the general parse, and the straight parse agrees through the
            // checks above.
            if (expected == FormReading::kSame) {
                EXPECT_TRUE(request_general == request_read);
                EXPECT_TRUE(typed_general == typed_read);
                EXPECT_TRUE(relayed_general == relayed_read);
                EXPECT_TRUE(straight);
                EXPECT_TRUE(decoded);
            } else if (expected == FormReading::kRefused) {
                EXPECT_EQ(request_general.code, 5);
                EXPECT_EQ(typed_general.code, 5);
                EXPECT_EQ(relayed_general.code, 5);
            }
        }
    }
}

// SubscribeRsp with an empty topic and L content bytes serializes to L + 3 bytes (one tag byte, a
// two-byte length) for L from 128 to 16 383. At 10 239 bytes types 0 and 5 keep the body plain; at
// 10 240 they switch to snappy. Types 1–3 compress even 200-byte bodies.
TEST_F(DefaultCodecTest, SnappyThresholdAppliesToTypesZeroAndFive) {
    // SubscribeRsp{content: L bytes} serialises to L + 3 bytes for L >= 128.
    struct Case {
        int compress;
        std::size_t body;
        int wire_type;
    };
    const Case cases[] = {{0, 10239, 0}, {0, 10240, 1}, {5, 10239, 5}, {5, 10240, 1},
                          {2, 200, 2},   {3, 200, 3},   {1, 200, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "compress " << c.compress << " body " << c.body);
        // `c.body - 3` content bytes make the serialized size exactly `c.body`, as the assert
        // confirms.
        auto msg = make_message("", c.body - 3);
        ASSERT_EQ(msg->ByteSizeLong(), c.body);
        MetaData meta;
        meta.set_id(9);
        meta.set_compress_type(CompressType(c.compress));
        const RpcMessage envelope = parse(service.generate_response(msg, meta));
        EXPECT_EQ(envelope.compress_type(), c.wire_type);
        const std::string& body = envelope.response().serialized_response();
        // Plain types keep the body byte for byte; the others must differ and uncompress back to
        // it.
        if (c.wire_type == 0 || c.wire_type == 5) {
            EXPECT_EQ(body, msg->SerializeAsString());
        } else {
            EXPECT_NE(body, msg->SerializeAsString());
            EXPECT_EQ(util::Compress::uncompress(body, util::Compress::CompressType(c.wire_type)),
                      msg->SerializeAsString());
        }
    }
}

// With DES the threshold applies to the enciphered, Base64-encoded text, not the message. Undoing
// the frame means uncompressing first, then deciphering.
TEST_F(DefaultCodecTest, ThresholdCountsTheEncipheredText) {
    // 7703 bytes grow past 10240 once enciphered and Base64-encoded.
    auto msg = make_message("", 7700);
    MetaData meta;
    meta.set_encryption_type(kEncryptionDes);
    const RpcMessage envelope = parse(service.generate_response(msg, meta));
    EXPECT_EQ(envelope.compress_type(), kCompressSnappy);
    EXPECT_EQ(util::decrypt_special(util::Compress::uncompress(envelope.response().serialized_response(),
                                                               util::Compress::kCompressSnappy)),
              msg->SerializeAsString());
}

TEST_F(DefaultCodecTest, RequestEnvelopeFields) {
    // Not verbose: the envelope asks the other side not to log (disable_verbose_log true).
    client.set_verbose_log(false, false);
    Option option;
    // The JSON call protocol wins over the protobuf serialize type: the body is JSON text, and 3
    // content bytes of make_message are "aho".
    option.set_call_proto(kCallProtocolDefaultJson);
    option.set_serialize_type(kSerializeProtobuf);
    option.set_authentication_data("credentials");
    // pack_time must fall between the two readings, in utc() / 1000 units.
    const uint64_t before = util::Timestamp::utc() / 1000;
    const RpcMessage envelope = parse(request(*make_message("t", 3), option, 30, "trace"));
    EXPECT_TRUE(envelope.is_last());
    EXPECT_GE(envelope.pack_time(), before);
    EXPECT_LE(envelope.pack_time(), util::Timestamp::utc() / 1000);
    EXPECT_EQ(envelope.from(), "codec-test-server");
    EXPECT_TRUE(envelope.disable_verbose_log());
    EXPECT_EQ(envelope.serialize_type(), kSerializeJson);
    const Request& r = envelope.request();
    EXPECT_EQ(r.id(), 30u);
    EXPECT_EQ(r.service_name(), "test.service");
    EXPECT_EQ(r.method_name(), "Echo");
    EXPECT_EQ(r.tracing_key(), "trace");
    EXPECT_EQ(r.authentication_data(), "credentials");
    EXPECT_EQ(r.type_name(), "kel.rpc.SubscribeRsp");
    EXPECT_EQ(r.serialized_request(), "{\"topic\":\"t\",\"content\":\"aho\"}");
}

TEST_F(DefaultCodecTest, SerializeAndEncryptionDefaults) {
    struct Case {
        int option_serialize;
        int option_encryption;
        int codec_encryption;
        bool verbose;
        bool option_disable;
        int wire_serialize;
        int wire_encryption;
        bool wire_disable;
    };
    // Serialize type 0 becomes protobuf (1). Encryption 0 in the Option takes the codec's type,
    // and a non-zero Option type (4) beats the codec's (1). disable_verbose_log is set when the
    // codec is not verbose or the Option asks for it.
    const Case cases[] = {
        {0, 0, 0, false, false, 1, 0, true}, {2, 0, 0, true, false, 2, 0, false},
        {0, 0, 1, true, true, 1, 1, true},   {0, 4, 1, true, false, 1, 4, false},
    };
    for (const auto& c : cases) {
        DefaultClientCodec codec(test::client_context());
        codec.set_encryption_type(EncryptionType(c.codec_encryption));
        codec.set_verbose_log(c.verbose, false);
        Option option;
        option.set_serialize_type(SerializeType(c.option_serialize));
        option.set_encryption_type(EncryptionType(c.option_encryption));
        option.set_disable_verbose_log(c.option_disable);
        auto frame = std::make_shared<CommMessage>(make_message("t", 1));
        // Keeps the verbose lines of the verbose cases out of the test output.
        test::LogCapture quiet;
        const RpcMessage envelope =
            parse(codec.generate_request(frame, "s", "m", "", option, Endpoint(), 1));
        EXPECT_EQ(envelope.serialize_type(), c.wire_serialize);
        EXPECT_EQ(envelope.encryption_type(), c.wire_encryption);
        EXPECT_EQ(envelope.disable_verbose_log(), c.wire_disable);
        // The frame now carries the envelope.
        EXPECT_NE(dynamic_cast<RpcMessage*>(frame->message.get()), nullptr);
    }
}

TEST_F(DefaultCodecTest, ReplyTakesMetadataOrCodecDefaults) {
    // The meta sets neither serialize nor encryption, so the reply gets protobuf and the codec's
    // DES. The fixture's service is not verbose, so disable_verbose_log is set.
    service.set_encryption_type(kEncryptionDes);
    MetaData meta;
    meta.set_id(77);
    meta.set_tracing_key("tk");
    meta.set_is_last(false);
    RpcMessage envelope = parse(service.generate_response(make_message("r", 1), meta));
    EXPECT_FALSE(envelope.is_last());
    EXPECT_EQ(envelope.serialize_type(), kSerializeProtobuf);
    EXPECT_EQ(envelope.encryption_type(), kEncryptionDes);
    EXPECT_TRUE(envelope.disable_verbose_log());
    EXPECT_EQ(envelope.from(), "codec-test-server");
    EXPECT_EQ(envelope.response().id(), 77u);
    EXPECT_EQ(envelope.response().tracing_key(), "tk");
    EXPECT_EQ(envelope.response().type_name(), "kel.rpc.SubscribeRsp");

    // Types given in the meta replace the codec defaults, so the body becomes JSON text.
    meta.set_serialize_type(kSerializeJson);
    meta.set_encryption_type(kEncryptionNormal);
    envelope = parse(service.generate_response(make_message("r", 1), meta));
    EXPECT_EQ(envelope.serialize_type(), kSerializeJson);
    EXPECT_EQ(envelope.encryption_type(), kEncryptionNormal);
    EXPECT_EQ(envelope.response().serialized_response(), "{\"topic\":\"r\",\"content\":\"a\"}");
}

TEST_F(DefaultCodecTest, ErrorReplies) {
    MetaData meta;
    // An id of 2⁶⁴ − 1 goes out as 0. The error reply ignores the meta's gzip and DES (0 and 0),
    // carries no type name, and is always last.
    meta.set_id(std::numeric_limits<uint64_t>::max());
    meta.set_tracing_key("tk");
    meta.set_compress_type(kCompressGzip);
    meta.set_encryption_type(kEncryptionDes);
    RpcMessage envelope = parse(service.generate_error(meta, 204, "message is overload"));
    EXPECT_FALSE(envelope.response().has_serialized_response());
    EXPECT_EQ(envelope.response().id(), 0u);
    EXPECT_EQ(envelope.response().tracing_key(), "tk");
    EXPECT_EQ(envelope.response().error().code(), 204);
    EXPECT_EQ(envelope.response().error().message(), "message is overload");
    EXPECT_TRUE(envelope.is_last());
    EXPECT_EQ(envelope.compress_type(), 0);
    EXPECT_EQ(envelope.encryption_type(), 0);
    EXPECT_TRUE(envelope.response().type_name().empty());

    meta.set_id(5);
    // An ordinary id is kept.
    util::Buffer bytes = service.generate_error(meta, 7, "x");
    EXPECT_EQ(parse(bytes).response().id(), 5u);
    auto frame = client.b2f(bytes.read_addr(), bytes.size());
    SubscribeRsp out;
    Failure f = failure_of([&] { client.f2m(frame, out); });
    EXPECT_EQ(f.code, 7);
    // The client appends the code's name to the text: code 7 gives "x: kel.error:Timeout".
    EXPECT_EQ(f.what, "x: kel.error:Timeout");

    // A text that already carries the code's suffix carries it once.
    bytes = service.generate_error(meta, 7, "x: kel.error:Timeout");
    frame = client.b2f(bytes.read_addr(), bytes.size());
    f = failure_of([&] { client.f2m(frame, out); });
    EXPECT_EQ(f.code, 7);
    EXPECT_EQ(f.what, "x: kel.error:Timeout");

    // frame_to_relay throws the same code and text as f2m.
    RpcRelay relay;
    f = failure_of([&] { client.frame_to_relay(frame, &relay); });
    EXPECT_EQ(f.code, 7);
    EXPECT_EQ(f.what, "x: kel.error:Timeout");
}

TEST_F(DefaultCodecTest, ServiceMetadataChecksTheFrame) {
    Option option;
    util::Buffer bytes = request(*make_message("t", 1), option, 1);
    MetaData meta;
    // A request for test.service read by other.service throws code 1, naming both services and the
    // method.
    Failure f = failure_of(
        [&] { service.get_meta_data(service.b2f(bytes.read_addr(), bytes.size()), "other.service", meta); });
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.what, "test.service got, but expect [other.service] method:Echo: kel.error:NoSuchService");

    // A request without service name is taken by any service.
    auto envelope = std::make_shared<RpcMessage>(parse(bytes));
    envelope->mutable_request()->clear_service_name();
    MetaData accepted;
    service.get_meta_data(std::make_shared<CommMessage>(envelope), "any.service", accepted);
    EXPECT_EQ(accepted.method_name(), "Echo");

    // A frame whose message is not an RpcMessage gives code 5, DecodeFail.
    f = failure_of([&] {
        service.get_meta_data(std::make_shared<CommMessage>(std::make_shared<SubscribeReq>()), "svc", meta);
    });
    EXPECT_EQ(f.code, 5);
    EXPECT_EQ(f.what, "kel::rpc::default frame with protocol not ok [svc]: kel.error:DecodeFail");

    // An envelope holding a response and no request gives code 100, EmptyRequest.
    auto reply = std::make_shared<RpcMessage>();
    reply->mutable_response();
    f = failure_of([&] { service.get_meta_data(std::make_shared<CommMessage>(reply), "svc", meta); });
    EXPECT_EQ(f.code, 100);
    EXPECT_EQ(f.what, "Service [svc]: kel.error:EmptyRequest");
}

TEST_F(DefaultCodecTest, DecodingFailures) {
    SubscribeRsp out;
    // Bytes that do not parse as an envelope fail in b2f with code 5.
    Failure f = failure_of([&] { client.b2f("\xff\xff\xff", 3); });
    EXPECT_EQ(f.code, 5);
    EXPECT_EQ(f.what, "ParseFromArray failed: kel.error:DecodeFail");

    f = failure_of([&] { client.f2m(std::make_shared<CommMessage>(std::make_shared<SubscribeReq>()), out); });
    EXPECT_EQ(f.what, "defined_f2m_codec comm_msg is not RpcMessage.: kel.error:DecodeFail");
    f = failure_of([&] { client.f2m(std::make_shared<CommMessage>(std::make_shared<RpcMessage>()), out); });
    EXPECT_EQ(f.what, "defined_f2m_codec failed.: kel.error:DecodeFail");

    struct Case {
        bool response;
        int serialize;
        std::string body;
        std::string what_prefix;
    };
    // Serialize type 0 with an empty body reads as protobuf and throws nothing. Bad protobuf bytes
    // fail on either side. Bad JSON fails with a different text for a response than for a request.
    const Case cases[] = {
        {true, 0, "", ""},
        {true, 1, "\xff\xff", "serialized_response ParseFromString failed: kel.error:DecodeFail"},
        {false, 1, "\xff\xff", "serialized_request ParseFromString failed: kel.error:DecodeFail"},
        {true, 2, "{bad", "serialized_response ParseFromString failed "},
        {false, 2, "{bad", "serialized_request json2pb failed "},
    };
    for (const auto& c : cases) {
        auto envelope = std::make_shared<RpcMessage>();
        envelope->set_serialize_type(SerializeType(c.serialize));
        if (c.response) {
            envelope->mutable_response()->set_serialized_response(c.body);
        } else {
            envelope->mutable_request()->set_serialized_request(c.body);
        }
        f = failure_of([&] { client.f2m(std::make_shared<CommMessage>(envelope), out); });
        if (c.serialize == 0) {
            // The codec's own type (protobuf) applies to an empty body.
            EXPECT_EQ(f.code, -1);
            continue;
        }
        EXPECT_EQ(f.code, 5) << c.what_prefix;
        EXPECT_EQ(f.what.rfind(c.what_prefix, 0), 0u) << f.what;
    }

    // A response with an id but no body and no error is EmptyResponse.
    auto empty = std::make_shared<RpcMessage>();
    empty->mutable_response()->set_id(3);
    f = failure_of([&] { client.f2m(std::make_shared<CommMessage>(empty), out); });
    EXPECT_EQ(f.what, "EmptyResponse: kel.error:DecodeFail");

    // A body type the codec does not convert is a failure, not an empty message.
    auto other = std::make_shared<RpcMessage>();
    other->set_serialize_type(kSerializeMsgpack);
    other->mutable_response()->set_serialized_response("opaque");
    f = failure_of([&] { client.f2m(std::make_shared<CommMessage>(other), out); });
    EXPECT_EQ(f.what, "unsupported serialize type 3: kel.error:DecodeFail");
}

// A body that does not decompress or decipher, or names a type this side
// does not know, is DecodeFail: the method never runs on an empty request.
TEST_F(DefaultCodecTest, UndecodableBodiesAreDecodeFail) {
    SubscribeRsp msg;
    msg.set_topic("t");
    const std::string plain = msg.SerializeAsString();
    struct Case {
        int compress;
        int encryption;
        std::string body;
        std::string what;
    };
    // Every undecodable body gives code 5 with the step and its type in the text, sent once as a
    // request and once as a response. Types the codec does not handle say "unsupported".
    const Case cases[] = {
        {kCompressGzip, 0, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\xff\xff", 13),
         "uncompress failed, compress type 3"},
        {kCompressGzip, 0, std::string("\x1f\x8c\x08\x00\x00\x00\x00\x00\x00\x03\x00", 11),
         "uncompress failed, compress type 3"},
        // Streams cut short: a gzip header that stops after four bytes, a
        // body that stops inside its block.
        {kCompressGzip, 0, std::string("\x1f\x8b\x08\x00", 4), "uncompress failed, compress type 3"},
        {kCompressGzip, 0, util::Compress::compress(plain, util::Compress::kCompressGzip).substr(0, 14),
         "uncompress failed, compress type 3"},
        {kCompressZlib, 0, util::Compress::compress(plain, util::Compress::kCompressZlib).substr(0, 3),
         "uncompress failed, compress type 2"},
        // Cut right after the 10-byte gzip header, or after two bytes of a
        // deflate body: no block, so no payload (not an empty one).
        {kCompressGzip, 0, util::Compress::compress(plain, util::Compress::kCompressGzip).substr(0, 10),
         "uncompress failed, compress type 3"},
        {kCompressZlib, 0, util::Compress::compress(plain, util::Compress::kCompressZlib).substr(0, 2),
         "uncompress failed, compress type 2"},
        {kCompressZlib, 0, std::string("\x78\x9c"), "uncompress failed, compress type 2"},
        {kCompressZlib, 0, std::string("\xff\xff\xff"), "uncompress failed, compress type 2"},
        {kCompressSnappy, 0, std::string("\xff\xff\xff\xff\x0f\x00", 6), "uncompress failed, compress type 1"},
        {kCompressLz4, 0, plain, "unsupported compress type 4"},
        {99, 0, plain, "unsupported compress type 99"},
        {-3, 0, plain, "unsupported compress type -3"},
        {0, kEncryptionDes, std::string("QUJDREVGR0g="), "decrypt failed, encryption type 1"},
        {0, kEncryptionDes, plain, "decrypt failed, encryption type 1"},
        {0, 99, util::encrypt_special(plain), "unsupported encryption type 99"},
    };
    for (const auto& c : cases) {
        for (bool response : {false, true}) {
            auto envelope = std::make_shared<RpcMessage>();
            envelope->set_serialize_type(kSerializeProtobuf);
            envelope->set_compress_type(static_cast<CompressType>(c.compress));
            envelope->set_encryption_type(static_cast<EncryptionType>(c.encryption));
            if (response) {
                envelope->mutable_response()->set_serialized_response(c.body);
            } else {
                envelope->mutable_request()->set_serialized_request(c.body);
            }
            SubscribeRsp out;
            Failure f = failure_of([&] { service.f2m(std::make_shared<CommMessage>(envelope), out); });
            EXPECT_EQ(f.code, 5) << c.what;
            EXPECT_EQ(f.what, c.what + ": kel.error:DecodeFail");
        }
    }
    // The same through the client's relay and push paths.
    auto relay_frame = std::make_shared<RpcMessage>();
    relay_frame->set_compress_type(kCompressGzip);
    relay_frame->mutable_response()->set_serialized_response("not gzip");
    RpcRelay relay;
    Failure f = failure_of([&] { client.frame_to_relay(std::make_shared<CommMessage>(relay_frame), &relay); });
    EXPECT_EQ(f.code, 5);
}

// Frames without an envelope: no metadata, counted as last, no push data, and the relay fails with
// DecodeFail.
TEST_F(DefaultCodecTest, ClientFramesWithoutEnvelope) {
    auto frame = std::make_shared<CommMessage>(std::make_shared<SubscribeReq>());
    MetaData meta;
    EXPECT_FALSE(client.get_meta_data(frame, meta));
    EXPECT_TRUE(client.is_last_response(frame));
    EXPECT_TRUE(client.get_push_data(frame).empty());
    RpcRelay relay;
    EXPECT_EQ(failure_of([&] { client.frame_to_relay(frame, &relay); }).what,
              "FrameToRelay failed.: kel.error:DecodeFail");
}

// A push envelope carries the topic and suffix, id 0 and is_last. The client reads it as push
// metadata, with the topic as method name and the suffix as method suffix.
TEST_F(DefaultCodecTest, PushesCarryTopicAndTypedPayload) {
    auto msg = make_message("news", 20);
    util::Buffer bytes = service.generate_push("topic.a", "suffix.b", msg);
    const RpcMessage envelope = parse(bytes);
    EXPECT_EQ(envelope.push_topic_name(), "topic.a");
    EXPECT_EQ(envelope.push_topic_suffix(), "suffix.b");
    EXPECT_EQ(envelope.response().id(), 0u);
    EXPECT_TRUE(envelope.is_last());

    auto frame = client.b2f(bytes.read_addr(), bytes.size());
    MetaData meta;
    ASSERT_TRUE(client.get_meta_data(frame, meta));
    EXPECT_TRUE(meta.is_push());
    EXPECT_EQ(meta.method_name(), "topic.a");
    EXPECT_EQ(meta.method_suffix(), "suffix.b");

    // Layout: a 4-byte int32 n (native order, read with memcpy) equal to the type name's length
    // plus its NUL; then the NUL-terminated name; then the serialized message.
    // "kel.rpc.SubscribeRsp" has 20 characters, so n = 21.
    util::Buffer data = client.get_push_data(frame);
    const std::string type = "kel.rpc.SubscribeRsp";
    ASSERT_EQ(data.size(), 4 + type.size() + 1 + msg->ByteSizeLong());
    int32_t n = 0;
    std::memcpy(&n, data.read_addr(), 4);
    EXPECT_EQ(n, static_cast<int32_t>(type.size() + 1));
    EXPECT_EQ(std::string(data.read_addr() + 4), type);
    EXPECT_EQ(std::string(data.read_addr() + 4 + n, data.size() - 4 - n), msg->SerializeAsString());

    // Without a type name there is no push data.
    auto untyped = std::make_shared<RpcMessage>(envelope);
    untyped->mutable_response()->clear_type_name();
    EXPECT_TRUE(client.get_push_data(std::make_shared<CommMessage>(untyped)).empty());
    // A reply is no push.
    auto reply = std::make_shared<RpcMessage>(envelope);
    reply->clear_push_topic_name();
    EXPECT_TRUE(client.get_push_data(std::make_shared<CommMessage>(reply)).empty());
}

// The envelope is filled with the message body gzipped and AES-Base64 enciphered. Push data still
// ends with the plain serialized body, and the relay gets it plain. is_last false passes through
// to the relay and to is_last_response.
TEST_F(DefaultCodecTest, PushDataAndRelayUndoCompressionAndEncryption) {
    auto msg = make_message("big", 30000);
    auto envelope = std::make_shared<RpcMessage>();
    envelope->set_serialize_type(kSerializeProtobuf);
    envelope->set_compress_type(kCompressGzip);
    envelope->set_encryption_type(kEncryptionAesBase64);
    envelope->set_push_topic_name("t");
    envelope->set_is_last(false);
    ASSERT_TRUE(defined_m2f_response_codec(msg.get(), envelope));
    auto frame = std::make_shared<CommMessage>(envelope);
    util::Buffer data = client.get_push_data(frame);
    const std::string body = msg->SerializeAsString();
    // The tail of the push data must be the plain body, after the type prefix.
    ASSERT_GT(data.size(), body.size());
    EXPECT_EQ(std::string(data.read_addr() + data.size() - body.size(), body.size()), body);

    RpcRelay relay;
    client.frame_to_relay(frame, &relay);
    EXPECT_EQ(relay.serialized_data(), body);
    EXPECT_FALSE(relay.is_last());
    EXPECT_EQ(relay.type_name(), "kel.rpc.SubscribeRsp");
    EXPECT_FALSE(client.is_last_response(frame));

    // A frame holding a request, not a response, cannot be relayed: code 5.
    auto request_frame = std::make_shared<CommMessage>(std::make_shared<RpcMessage>());
    static_cast<RpcMessage*>(request_frame->message.get())->mutable_request();
    EXPECT_EQ(failure_of([&] { client.frame_to_relay(request_frame, &relay); }).code, 5);
}

// In relay mode the RpcRelayReq's data is sent as the body under its type name. At 15 003 bytes it
// passes the threshold and goes out snappy, and the service decodes it as SubscribeRsp.
TEST_F(DefaultCodecTest, RelayModeSendsTheEncodedRequestAsItIs) {
    auto inner = make_message("relayed", 15000);
    RpcRelayReq relay;
    relay.set_serialized_data(inner->SerializeAsString());
    relay.set_type_name("kel.rpc.SubscribeRsp");
    Option option;
    option.set_relay_mode(true);
    option.set_encryption_type(kEncryptionDes);
    util::Buffer bytes = request(relay, option, 11);
    const RpcMessage envelope = parse(bytes);
    EXPECT_EQ(envelope.request().type_name(), "kel.rpc.SubscribeRsp");
    EXPECT_EQ(envelope.compress_type(), kCompressSnappy);

    auto frame = service.b2f(bytes.read_addr(), bytes.size());
    SubscribeRsp decoded;
    service.f2m(frame, decoded);
    EXPECT_EQ(decoded.content(), inner->content());

    // A message that is not an RpcRelayReq in relay mode logs one line and is sent without a body.
    // The id and method are kept.
    test::LogCapture log;
    bytes = request(*inner, option, 12);
    EXPECT_EQ(log.matching("this request type is not RpcRelayReq").size(), 1u);
    const RpcMessage bodiless = parse(bytes);
    EXPECT_TRUE(bodiless.request().serialized_request().empty());
    EXPECT_EQ(bodiless.request().method_name(), "Echo");
    EXPECT_EQ(bodiless.request().id(), 12u);
}

TEST_F(DefaultCodecTest, RelayedCallsKeepTheCallersRequestAndDecodeEveryReplyEncoding) {
    struct Case {
        int compress;
        int encryption;
        std::size_t size;
    };
    // Plain bodies (nothing to undo) beside compressed, enciphered and both.
    const Case cases[] = {
        {0, 0, 40},   {5, 4, 40},     {0, 0, 20000}, {1, 0, 40},  {2, 0, 40},
        {3, 0, 5000}, {0, 1, 40},     {5, 5, 40},    {3, 8, 40},  {0, 4, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "compress " << c.compress << " encryption " << c.encryption
                                        << " size " << c.size);
        const auto inner = make_message("relayed", c.size);
        auto relay = std::make_shared<RpcRelayReq>();
        relay->set_serialized_data(inner->SerializeAsString());
        relay->set_type_name("kel.rpc.SubscribeRsp");
        const RpcRelayReq before = *relay;
        Option option;
        option.set_relay_mode(true);
        option.set_compress(CompressType(c.compress));
        option.set_encryption_type(EncryptionType(c.encryption));
        // Sent twice, as a retry does: the caller's request stays as it was.
        util::Buffer bytes;
        // The second send uses the same RpcRelayReq; its serialization must stay as before, so
        // encoding may not change the caller's request.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto frame = std::make_shared<CommMessage>(std::shared_ptr<google::protobuf::Message>(relay));
            bytes = client.generate_request(frame, "test.service", "Echo", "", option, Endpoint(), 7);
            EXPECT_EQ(relay->SerializeAsString(), before.SerializeAsString());
        }
        std::shared_ptr<CommMessage> frame = service.b2f(bytes.read_addr(), bytes.size());
        MetaData meta;
        service.get_meta_data(std::shared_ptr<CommMessage>(frame), "test.service", meta);
        SubscribeRsp received;
        service.f2m(frame, received);
        EXPECT_EQ(received.content(), inner->content());

        const auto reply = make_message("reply", c.size);
        meta.set_is_last(true);
        util::Buffer reply_bytes = service.generate_response(reply, meta);
        std::shared_ptr<CommMessage> reply_frame = client.b2f(reply_bytes.read_addr(), reply_bytes.size());
        // Preset values must be overwritten, not appended to.
        RpcRelay out;
        out.set_serialized_data("stale");
        out.set_type_name("stale");
        client.frame_to_relay(reply_frame, &out);
        EXPECT_EQ(out.serialized_data(), reply->SerializeAsString());
        EXPECT_EQ(out.type_name(), "kel.rpc.SubscribeRsp");
        EXPECT_TRUE(out.is_last());
    }
}

// A reused MetaData keeps only what the frame carries. The request had no tracing key or
// authentication, so the old texts are cleared; the service name comes from the caller's argument.
TEST_F(DefaultCodecTest, MetadataOfAReusedRecordHoldsOnlyTheFramesTexts) {
    Option option;
    util::Buffer bytes = request(*make_message("t", 1), option, 3);
    MetaData meta;
    meta.set_method_name("old.method");
    meta.set_tracing_key("old.key");
    meta.set_authentication_data("old.auth");
    meta.set_service_name("old.service");
    service.get_meta_data(service.b2f(bytes.read_addr(), bytes.size()), "test.service", meta);
    EXPECT_EQ(meta.id(), 3u);
    EXPECT_EQ(meta.method_name(), "Echo");
    EXPECT_EQ(meta.tracing_key(), "");
    EXPECT_EQ(meta.authentication_data(), "");
    EXPECT_EQ(meta.service_name(), "test.service");

    // The reply built from that metadata carries id 3 and no tracing key, so the reused reply
    // record loses "old.key" too.
    util::Buffer reply = service.generate_response(make_message("r", 1), meta);
    MetaData reply_meta;
    reply_meta.set_tracing_key("old.key");
    ASSERT_TRUE(client.get_meta_data(client.b2f(reply.read_addr(), reply.size()), reply_meta));
    EXPECT_EQ(reply_meta.id(), 3u);
    EXPECT_EQ(reply_meta.tracing_key(), "");
}

// Encoding with lz4 (4) throws std::runtime_error, while decoding it gives DecodeFail.
TEST_F(DefaultCodecTest, UnknownCompressionTypeFailsEncoding) {
    MetaData meta;
    meta.set_compress_type(kCompressLz4);
    EXPECT_THROW(service.generate_response(make_message("t", 1), meta), std::runtime_error);
}

// set_packet_max_length passes the limit to the session's frame limit only for stream transports
// (tcp, ssl, uds); udp and kcp get no call. Without a session the context has no limit function,
// and setting the length must not fail.
TEST_F(DefaultCodecTest, PacketLimitReachesStreamSessionUnpackers) {
    struct Case {
        int communication_type;
        bool passed;
    };
    const Case cases[] = {{kCommunicationTcp, true}, {kCommunicationSsl, true}, {kCommunicationUds, true},
                          {kCommunicationUdp, false}, {kCommunicationKcp, false}};
    for (const auto& c : cases) {
        // Cleared per case, so each count covers only this codec.
        test::codec_world().unpacker_limits.clear();
        test::FakeServerSession session(c.communication_type);
        DefaultServiceCodec codec(test::service_context(&session));
        codec.set_packet_max_length(4096);
        ASSERT_EQ(test::codec_world().unpacker_limits.size(), c.passed ? 1u : 0u) << c.communication_type;
        if (c.passed) {
            EXPECT_EQ(test::codec_world().unpacker_limits[0].first, &session);
            EXPECT_EQ(test::codec_world().unpacker_limits[0].second, 4096u);
        }
    }
    DefaultServiceCodec without_session(test::service_context());
    without_session.set_packet_max_length(10);
}

// Verbose lines.

class VerboseLogTest : public DefaultCodecTest {
protected:
    // Both codecs write full lines (not reduced) for each test in this fixture.
    void SetUp() override {
        DefaultCodecTest::SetUp();
        client.set_verbose_log(true, false);
        service.set_verbose_log(true, false);
    }
};

TEST_F(VerboseLogTest, ReceivedAtDebugWithDelaySentAtInfo) {
    test::LogCapture log;
    Option option;
    // The line's tag is just the x-b3-traceid value, "abc123"; the span id never appears. The send
    // line is at info, with the envelope as JSON in which the JSON body is escaped.
    util::Buffer bytes = request(*make_message("hello", 3), option, 42, "x-b3-traceid:abc123,x-b3-spanid:9");
    auto sent = log.matching("send[");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].level, util::logger::kInfo);
    EXPECT_EQ(sent[0].text.rfind("send[abc123]:(", 0), 0u) << sent[0].text;
    EXPECT_NE(sent[0].text.find("\"serialized_request\":\"{\\\"topic\\\":\\\"hello\\\""), std::string::npos)
        << sent[0].text;
    EXPECT_EQ(sent[0].text.find("x-b3-spanid"), std::string::npos);

    // The receive line is at debug, tagged "rev[abc123][" and followed by more detail.
    service.b2f(bytes.read_addr(), bytes.size());
    auto received = log.matching("rev[");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].level, util::logger::kDebug);
    EXPECT_EQ(received[0].text.rfind("rev[abc123][", 0), 0u) << received[0].text;
    const std::string& line = received[0].text;
    // The JSON sits between "]:(" and ") len:(". The number after len must equal that span's
    // length in characters.
    const std::size_t json_start = line.find("]:(") + 3;
    const std::size_t json_end = line.rfind(") len:(");
    ASSERT_NE(json_end, std::string::npos);
    EXPECT_EQ(line.substr(json_end), ") len:(" + std::to_string(json_end - json_start) + ")");
}

TEST_F(VerboseLogTest, ErrorRepliesLogAtWarning) {
    test::LogCapture log;
    MetaData meta;
    meta.set_id(1);
    // Error replies log at warning on both sides; the trace tag is empty because the meta has no
    // tracing key.
    util::Buffer bytes = service.generate_error(meta, 5, "broken");
    client.b2f(bytes.read_addr(), bytes.size());
    auto lines = log.matching("broken");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, util::logger::kWarning);
    EXPECT_EQ(lines[0].text.rfind("send[]:(", 0), 0u) << lines[0].text;
    EXPECT_EQ(lines[1].level, util::logger::kWarning);
    EXPECT_EQ(lines[1].text.rfind("rev[][", 0), 0u) << lines[1].text;
}

TEST_F(VerboseLogTest, ReducedLinesLeaveResponseBodiesOut) {
    // Reduced lines show response bodies as an empty string but keep request bodies, as the
    // reduced client's line shows.
    service.set_verbose_log(true, true);
    test::LogCapture log;
    MetaData meta;
    meta.set_id(1);
    service.generate_response(make_message("visible-only-in-full", 2), meta);
    auto lines = log.matching("send[");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.find("visible-only-in-full"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("\"serialized_response\":\"\""), std::string::npos) << lines[0].text;

    DefaultClientCodec reduced_client(test::client_context());
    reduced_client.set_verbose_log(true, true);
    auto frame = std::make_shared<CommMessage>(make_message("request-body-shown", 2));
    reduced_client.generate_request(frame, "s", "m", "", Option(), Endpoint(), 1);
    EXPECT_EQ(log.matching("request-body-shown").size(), 1u);
}

TEST_F(VerboseLogTest, QuietWhenTheMessageAsksForIt) {
    test::LogCapture log;
    Option option;
    option.set_disable_verbose_log(true);
    // disable_verbose_log in the request stops the service's receive line. A service codec that is
    // not verbose writes no send line for its reply.
    util::Buffer bytes = request(*make_message("t", 1), option, 1);
    service.b2f(bytes.read_addr(), bytes.size());
    DefaultServiceCodec quiet(test::service_context());
    MetaData meta;
    quiet.generate_response(make_message("t", 1), meta);
    EXPECT_TRUE(log.matching("send[").empty());
    EXPECT_TRUE(log.matching("rev[").empty());
}

// Authentication data, a password inside a JSON body, and authentication data nested in a reply
// body are all masked. None of the three send lines contains "SECRET".
TEST_F(VerboseLogTest, SecretsAreMasked) {
    test::LogCapture log;
    Option option;
    option.set_authentication_data("auth-data-SECRET");
    AuthKelReq auth;
    auth.set_password("password-SECRET");
    request(auth, option, 1);
    option.set_serialize_type(kSerializeJson);
    option.set_encryption_type(kEncryptionDes);
    request(auth, option, 2);
    MetaData meta;
    meta.set_id(3);
    meta.set_encryption_type(kEncryptionDes);
    auto reply = std::make_shared<RpcMessage>();
    reply->mutable_request()->set_authentication_data("nested-SECRET");
    service.generate_response(reply, meta);

    const std::string text = log.text();
    EXPECT_EQ(log.matching("send[").size(), 3u);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("\"authentication_data\":\"<masked>\""), std::string::npos) << text;
    EXPECT_NE(text.find("\\\"password\\\":\\\"<masked>\\\""), std::string::npos) << text;
}

TEST_F(VerboseLogTest, LinesGoToTheVerbosePoolWhenThereIsOne) {
    // With a verbose pool in the runtime, lines are written on the pool's thread. The test polls
    // every 2 ms, for up to 5 s, until both lines have arrived.
    auto pool = std::make_shared<util::base::ThreadPool>(1);
    test::codec_world().runtime->set_pools(nullptr, nullptr, nullptr, pool);
    test::LogCapture log;
    Option option;
    util::Buffer bytes = request(*make_message("pooled", 1), option, 1);
    service.b2f(bytes.read_addr(), bytes.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (log.matching("pooled").size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(log.matching("send[").size(), 1u);
    EXPECT_EQ(log.matching("rev[").size(), 1u);

    // A stopped pool refuses the line, and the caller hears of it.
    pool->wait();
    EXPECT_THROW(service.b2f(bytes.read_addr(), bytes.size()), std::runtime_error);
}

}  // namespace
}  // namespace rpc
}  // namespace kel
