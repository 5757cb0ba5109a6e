// The codec model: request ids, the bases' default answers, frames,
// proto_has_field and the two factories (codec libraries included).

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "codec_test_support.h"
#include "core/system/dll.h"
#include "rpc/codec/common/codec.h"
#include "rpc/codec/default/default_codec.h"
#include "rpc/codec/default_json/default_json_codec.h"
#include "rpc/codec/dummy/dummy_codec.h"
#include "rpc/codec/http/http_codec.h"
#include "rpc/codec/memcache/memcache_client_codec.h"
#include "rpc/codec/mysql/mysql_codec.h"
#include "rpc/codec/redis/redis_client_codec.h"
#include "rpc/codec/http/inner_http_codec.h"
#include "rpc/codec/gateway/gateway_codec.h"
#include "rpc/codec/ws/ws_codec.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {
namespace {

using test::FakeServerSession;

// The smallest complete service codec, for the base operations.
class BareServiceCodec : public ServiceCodec {
public:
    // Implements only the operations the base leaves open, each with an empty answer, so the
    // remaining base behaviour can be checked alone.
    BareServiceCodec() {}
    void get_meta_data(std::shared_ptr<CommMessage>&&, const std::string&, MetaData&) override {}
    util::Buffer generate_response(std::shared_ptr<google::protobuf::Message>, const MetaData&) override {
        return util::Buffer();
    }
    util::Buffer generate_error(const MetaData&, int, const std::string&) override { return util::Buffer(); }
    // Exposes the base's packet_max_length so the default and the setter can be compared.
    std::size_t limit() const { return packet_max_length; }
};

// Returns the code of the std::system_error thrown by `f`, or -1 when nothing is thrown; any other
// exception type escapes to the test framework. When `what` is given, it also receives the
// exception text.
int error_code_of(const std::function<void()>& f, std::string* what = nullptr) {
    try {
        f();
    } catch (const std::system_error& e) {
        if (what != nullptr) {
            *what = e.what();
        }
        // Every error checked here must use the kel.error category; a code from another category
        // would fail this expectation.
        EXPECT_STREQ(e.code().category().name(), "kel.error");
        return e.code().value();
    }
    // -1 cannot clash with a real error code, since every code checked here is positive.
    return -1;
}

// An id is timeout_ms × 1 000 000 + sequence × 10 + blocked flag. Timeout 0 means the default 3000
// ms: first id 3000·10⁶; the second adds one step of 10; the third is sequence 2 with the flag,
// 3000·10⁶ + 20 + 1.
TEST(ClientCodecRequestId, FollowsTimeoutSequenceAndBlockedFlag) {
    ClientCodec codec(test::client_context());
    // Sequence 0, not blocked: only the timeout part.
    EXPECT_EQ(codec.gen_id(0, false), 3000000000ULL);
    EXPECT_EQ(codec.gen_id(0, false), 3000000010ULL);
    EXPECT_EQ(codec.gen_id(0, true), 3000000021ULL);
}

// Per-call timeouts under 100, zero and negative included, fall back to the configured interval. A
// configured interval under 100 (50 here) falls back to 3000 in turn. 100 is taken as given: 100 ×
// 10⁶.
TEST(ClientCodecRequestId, TimeoutsBelowOneHundredCountAsDefault) {
    struct Case {
        int configured;
        int timeout;
        uint64_t first_id;
    };
    // The last case shows a day in milliseconds still fits: 86 400 000 × 10⁶ = 8.64·10¹³, far
    // below 2⁶⁴.
    const Case cases[] = {
        {3000, 100, 100000000ULL},   {3000, 99, 3000000000ULL}, {3000, -5, 3000000000ULL},
        {3000, -1, 3000000000ULL},   {50, 0, 3000000000ULL},    {250, 0, 250000000ULL},
        {3000, 86400000, 86400000000000ULL},
    };
    // A fresh codec per case, so each first id has sequence 0.
    for (const auto& c : cases) {
        ClientCodec codec(test::client_context());
        codec.set_timeout_interval(c.configured);
        EXPECT_EQ(codec.gen_id(c.timeout, false), c.first_id) << c.configured << " " << c.timeout;
    }
}

// The sequence part is not wrapped: after 100 000 calls, sequence × 10 = 1 000 000 carries into
// the millisecond part.
TEST(ClientCodecRequestId, SequenceOverflowsIntoTimeoutPartAfterOneHundredThousand) {
    ClientCodec codec(test::client_context());
    uint64_t id = 0;
    // Only the last call is blocked, so the final id ends in 1.
    for (int i = 0; i <= 100000; ++i) {
        id = codec.gen_id(1000, i == 100000);
    }
    // 1000 × 10⁶ + 100 000 × 10 + 1 = 1 001 000 001: the timeout part reads 1001, not 1000.
    EXPECT_EQ(id, 1000ULL * 1000000 + 100000ULL * 10 + 1);
    EXPECT_EQ(id / 1000000, 1001u);
    EXPECT_EQ(id % 10, 1u);
}

// Four threads draw 1000 ids each from one codec. Ascending ids per thread and 4000 distinct
// values overall show that no sequence number is handed out twice across threads.
TEST(ClientCodecRequestId, UniqueAcrossThreads) {
    ClientCodec codec(test::client_context());
    std::vector<std::vector<uint64_t>> ids(4);
    std::vector<std::thread> threads;
    for (auto& list : ids) {
        // Each thread writes only its own list, so the lists need no lock.
        threads.emplace_back([&codec, &list] {
            for (int i = 0; i < 1000; ++i) {
                list.push_back(codec.gen_id(0, false));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<uint64_t> all;
    for (auto& list : ids) {
        // Ids rise within a thread because the timeout part is the same and the sequence only
        // grows.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(list.begin(), list.end());
    }
    // Any reuse of a sequence number would make the set smaller than 4000.
    EXPECT_EQ(all.size(), 4000u);
}

// The base client codec finds no metadata and treats every frame as last and complete. It gives no
// push data, builds an empty request, and is neither ordered nor ping-pong. The setters are
// accepted, and frame_to_relay throws code 9.
TEST(ClientCodecBase, AnswersDefaultsAndFailsRelayWithoutName) {
    ClientCodec codec(test::client_context());
    auto frame = std::make_shared<CommMessage>();
    MetaData meta;
    EXPECT_FALSE(codec.get_meta_data(frame, meta));
    EXPECT_TRUE(codec.is_last_response(frame));
    EXPECT_TRUE(codec.is_completed(frame));
    EXPECT_TRUE(codec.get_push_data(frame).empty());
    EXPECT_TRUE(codec.generate_request(frame, "s", "m", "", Option(), Endpoint(), 1).empty());
    EXPECT_FALSE(codec.is_send_orderly());
    EXPECT_FALSE(codec.is_pingpong());
    // These setters are called only to show they need no state in the base.
    codec.set_encryption_key("key");
    codec.set_authentication_data("data");
    codec.remove_front_orderly();
    RpcRelay relay;
    std::string what;
    // The text starts with a space before "frame_to_relay", as the exact comparison below
    // requires.
    EXPECT_EQ(error_code_of([&] { codec.frame_to_relay(frame, &relay); }, &what), 9);
    EXPECT_EQ(what, " frame_to_relay failed: 9");
}

// The dummy client codec keeps the base defaults. Its four conversion functions are left unset, so
// each call throws std::bad_function_call instead of converting.
TEST(DummyCodec, ConvertsNothing) {
    DummyClientCodec codec(test::client_context());
    auto frame = std::make_shared<CommMessage>(std::make_shared<SubscribeReq>());
    MetaData meta;
    EXPECT_TRUE(codec.generate_request(frame, "s", "m", "", Option(), Endpoint(), 1).empty());
    EXPECT_FALSE(codec.get_meta_data(frame, meta));
    EXPECT_TRUE(codec.is_last_response(frame));
    EXPECT_TRUE(codec.is_completed(frame));
    EXPECT_TRUE(codec.get_push_data(frame).empty());
    RpcRelay relay;
    std::string what;
    EXPECT_EQ(error_code_of([&] { codec.frame_to_relay(frame, &relay); }, &what), 9);
    EXPECT_EQ(what.rfind("dummy frame_to_relay failed", 0), 0u) << what;
    SubscribeReq out;
    // b2f, f2b, f2m and m2f are stored functions here; calling an empty one throws.
    EXPECT_THROW(codec.b2f("x", 1), std::bad_function_call);
    EXPECT_THROW(codec.f2b(frame), std::bad_function_call);
    EXPECT_THROW(codec.f2m(frame, out), std::bad_function_call);
    EXPECT_THROW(codec.m2f(&out, nullptr), std::bad_function_call);
}

// The service base limits packets to 64 << 20 = 67 108 864 bytes until set_packet_max_length
// replaces the limit. It produces no push, and its frame_to_relay fails with code 9.
TEST(ServiceCodecBase, AnswersDefaults) {
    BareServiceCodec codec;
    // `std::size_t(64)` widens before the shift, so the product is computed in size_t.
    EXPECT_EQ(codec.limit(), std::size_t(64) << 20);
    codec.set_packet_max_length(512);
    EXPECT_EQ(codec.limit(), 512u);
    EXPECT_TRUE(codec.generate_push("t", "s", std::make_shared<SubscribeReq>()).empty());
    // Accepted without effect on the operations checked here.
    codec.set_custom_behavior(std::make_shared<SubscribeReq>());
    RpcRelayReq relay;
    std::string what;
    // Unlike the client base, the service base's text has no leading space.
    EXPECT_EQ(error_code_of([&] { codec.frame_to_relay(std::make_shared<CommMessage>(), &relay); }, &what), 9);
    EXPECT_EQ(what, "frame_to_relay failed: 9");
    EXPECT_THROW(codec.b2f("x", 1), std::bad_function_call);
}

// A frame that takes at most three bytes per call.
class ThreeByteFrame : public CommMessage {
public:
    // Takes at most three bytes per call and reports the count taken back through `len`. It
    // returns 1 when it took a full three bytes and 0 when fewer were left.
    int consume_partial_data(const void* data, std::size_t* len) override {
        // min keeps the copy within the caller's buffer when fewer than three bytes remain.
        const std::size_t used = std::min<std::size_t>(*len, 3);
        seen.append(static_cast<const char*>(data), used);
        *len = used;
        // 1 tells consume_partial_buf that more may follow; 0 marks the short last piece.
        return used == 3 ? 1 : 0;
    }
    std::string seen;
};

// The plain frame is valid but can neither serialize (-1) nor consume (-1, leaving len at 5). The
// partial frame shows consume_partial_buf dropping exactly the bytes consumed from the front of
// the buffer.
TEST(CommMessageFrame, BaseDefaultsAndPartialConsumption) {
    CommMessage frame;
    EXPECT_TRUE(frame.valid());
    util::Buffer out;
    // -1 marks the missing serializer; `out` is not checked.
    EXPECT_EQ(frame.serialize_to(&out), -1);
    std::size_t len = 5;
    // On -1, len is not rewritten and still says 5.
    EXPECT_EQ(frame.consume_partial_data("abcde", &len), -1);
    EXPECT_EQ(len, 5u);
    EXPECT_TRUE(frame.type_name.empty());
    EXPECT_EQ(frame.message, nullptr);

    // make_shared is needed for the shared_from_this check at the end.
    auto partial = std::make_shared<ThreeByteFrame>();
    util::Buffer in;
    in.append("abcdefgh");
    // "abcdefgh": three bytes consumed, "defgh" left, result 1.
    EXPECT_EQ(partial->consume_partial_buf(in), 1);
    EXPECT_EQ(in.to_string(), "defgh");
    // Next, "def" goes, leaving "gh"; then the two-byte remainder gives 0 and empties the buffer.
    EXPECT_EQ(partial->consume_partial_buf(in), 1);
    EXPECT_EQ(partial->consume_partial_buf(in), 0);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(partial->seen, "abcdefgh");
    // Works only because the frame is owned by a shared_ptr.
    EXPECT_EQ(partial->shared_from_this(), partial);
}

// proto_has_field follows protobuf presence rules. An unknown name is false. A oneof member is
// present once set, even to an empty string, and setting another member clears it. A scalar counts
// only when non-zero. A repeated field counts once it has an element.
TEST(ProtoHasField, ReadsPresenceAndOneofMembers) {
    Response response;
    EXPECT_FALSE(proto_has_field(response, "no_such_field"));
    // Unset oneof member: absent.
    EXPECT_FALSE(proto_has_field(response, "serialized_response"));
    // The empty string still counts as set for a oneof member.
    response.set_serialized_response("");
    EXPECT_TRUE(proto_has_field(response, "serialized_response"));
    EXPECT_FALSE(proto_has_field(response, "error"));
    // mutable_error selects the error member, which drops serialized_response.
    response.mutable_error();
    EXPECT_TRUE(proto_has_field(response, "error"));
    EXPECT_FALSE(proto_has_field(response, "serialized_response"));
    // id is 0 here, so it reads as absent.
    EXPECT_FALSE(proto_has_field(response, "id"));
    response.set_id(4);
    EXPECT_TRUE(proto_has_field(response, "id"));

    // The repeated field is absent while empty and present after one add.
    EndpointList list;
    EXPECT_FALSE(proto_has_field(list, "endpoints"));
    list.add_endpoints();
    EXPECT_TRUE(proto_has_field(list, "endpoints"));
}

// Compares the dynamic type exactly, so a subclass of Expected does not pass; a null pointer gives
// false.
template <typename Expected, typename Base>
bool is_exactly(const std::shared_ptr<Base>& codec) {
    // typeid of the dereferenced object gives its most-derived type, because the codec types are
    // polymorphic.
    return codec && typeid(*codec) == typeid(Expected);
}

// Unknown or unlisted protocol numbers, including negative ones, fall back to the default service
// codec. 100 and dynamic load without a library give no codec.
TEST(CodecFactories, ServiceCodecByProtocol) {
    FakeServerSession session(kCommunicationTcp);
    const ServiceCodecContext channel = test::service_context(&session);
    // Each value is cast to ProtocolType without a check, so out-of-range numbers reach the
    // factory's fallback.
    for (int protocol : {0, 3, 5, 6, 10, 42, -1}) {
        EXPECT_TRUE(is_exactly<DefaultServiceCodec>(generate_service_codec(ProtocolType(protocol), channel)))
            << protocol;
    }
    // Each named protocol maps to exactly one codec type.
    EXPECT_TRUE(is_exactly<DefaultJsonServiceCodec>(generate_service_codec(kProtocolDefaultJson, channel)));
    EXPECT_TRUE(is_exactly<HttpServiceCodec>(generate_service_codec(kProtocolHttp, channel)));
    EXPECT_TRUE(is_exactly<InnerHttpServiceCodec>(generate_service_codec(kProtocolHttpInner, channel)));
    // The gRPC codec (9) is checked by its own tests. The WebSocket and
    // gateway codecs install packers on their connection, so they are made
    // here without one.
    EXPECT_TRUE(is_exactly<WsServiceCodec>(generate_service_codec(kProtocolWs, ServiceCodecContext{})));
    // Made with an empty context, like the WebSocket codec before it.
    EXPECT_TRUE(is_exactly<GatewayServiceCodec>(generate_service_codec(kProtocolGateway, ServiceCodecContext{})));
    // 100 waits for the first bytes.
    for (int protocol : {100}) {
        // For 100 the factory returns null, so a caller must check it.
        EXPECT_EQ(generate_service_codec(ProtocolType(protocol), channel), nullptr) << protocol;
    }
    // Dynamic load with a null library gives no codec.
    EXPECT_EQ(generate_service_codec(kProtocolDynamicLoad, channel), nullptr);
}

// The client factory always returns a codec: unknown numbers, 99, 100 and negatives all give the
// default client codec.
TEST(CodecFactories, ClientCodecByProtocolIsNeverEmpty) {
    test::FakeClientSession session(kCommunicationTcp);
    const ClientCodecContext channel = test::client_context(&session);
    // 100 has no service codec but does get a client codec.
    for (int protocol : {0, 99, 100, 42, -7}) {
        EXPECT_TRUE(is_exactly<DefaultClientCodec>(generate_stub_codec(ProtocolType(protocol), channel))) << protocol;
    }
    EXPECT_TRUE(is_exactly<DefaultJsonClientCodec>(generate_stub_codec(kProtocolDefaultJson, channel)));
    EXPECT_TRUE(is_exactly<DummyClientCodec>(generate_stub_codec(kProtocolDummy, channel)));
    EXPECT_TRUE(is_exactly<HttpClientCodec>(generate_stub_codec(kProtocolHttp, channel)));
    EXPECT_TRUE(is_exactly<InnerHttpClientCodec>(generate_stub_codec(kProtocolHttpInner, channel)));
    // These two codecs get an empty context, like their service counterparts.
    EXPECT_TRUE(is_exactly<WsClientCodec>(generate_stub_codec(kProtocolWs, ClientCodecContext{})));
    EXPECT_TRUE(is_exactly<GatewayClientCodec>(generate_stub_codec(kProtocolGateway, ClientCodecContext{})));
    EXPECT_TRUE(is_exactly<MysqlClientCodec>(generate_stub_codec(kProtocolMysql, channel)));
    EXPECT_TRUE(is_exactly<RedisClientCodec>(generate_stub_codec(kProtocolRedis, channel)));
    EXPECT_TRUE(is_exactly<MemcacheClientCodec>(generate_stub_codec(kProtocolMemcache, channel)));
}

// With a loaded library, dynamic load takes the codec from it. The plugin's answers for "Ping"
// come back through the codec, and the operations the plugin left alone keep the base behaviour.
TEST(CodecFactories, DynamicLoadTakesCodecFromLibrary) {
    // The second argument asks for the library to be loaded now; the path comes from the build.
    auto library = std::make_shared<util::DLL>(util::Path(KEL_TEST_CODEC_PLUGIN), true);
    ASSERT_TRUE(library->is_loaded()) << library->last_error();
    // The library travels in the context as a shared owner.
    std::shared_ptr<ServiceCodec> codec =
        generate_service_codec(kProtocolDynamicLoad, test::service_context(nullptr, library));
    ASSERT_NE(codec, nullptr);

    const std::string bytes = "Ping";
    // b2f hands the raw bytes to the plugin.
    std::shared_ptr<CommMessage> frame = codec->b2f(bytes.data(), bytes.size());
    MetaData meta;
    codec->get_meta_data(std::move(frame), "test.service", meta);
    EXPECT_EQ(meta.service_name(), "test.service");
    EXPECT_EQ(meta.method_name(), "Ping");
    // The expected strings are what this plugin returns for the method name it read.
    EXPECT_EQ(codec->generate_response(nullptr, meta).to_string(), "plugin reply to Ping");
    EXPECT_EQ(codec->generate_error(meta, 5, "bad").to_string(), "plugin error 5 bad");
    // The base operations the library left alone.
    EXPECT_TRUE(codec->generate_push("t", "", nullptr).empty());
    // The codec is released here while `library` is still held by this test.
    codec.reset();
}

// A library that loads but lacks the factory symbol, and a library object that was never loaded,
// both give null instead of throwing.
TEST(CodecFactories, DynamicLoadWithoutSymbolOrLoadedLibraryGivesNothing) {
    auto bare = std::make_shared<util::DLL>(util::Path(KEL_TEST_CODEC_PLUGIN_BARE), true);
    ASSERT_TRUE(bare->is_loaded()) << bare->last_error();
    EXPECT_EQ(generate_service_codec(kProtocolDynamicLoad, test::service_context(nullptr, bare)), nullptr);

    // false: the path is recorded but not loaded.
    auto unloaded = std::make_shared<util::DLL>(util::Path(KEL_TEST_CODEC_PLUGIN), false);
    EXPECT_EQ(generate_service_codec(kProtocolDynamicLoad, test::service_context(nullptr, unloaded)),
              nullptr);
}

}  // namespace
}  // namespace rpc
}  // namespace kel
