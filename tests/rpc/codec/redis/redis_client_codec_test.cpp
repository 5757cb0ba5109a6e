// The Redis client codec without a connection: what it sends, how replies
// and unsolicited pushes are cut from arbitrary reads, what the channel
// learns from each frame, and the clean-up of a request that failed to send.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/codec/redis/redis_client_codec.h"
#include "rpc/codec/redis/redis_request.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/rpc_exception.h"
#include "support/log_capture.h"

namespace kel {
namespace rpc {
namespace {

using redis::RedisRequest;
using redis::RedisResponse;

// Adds one command per string and ignores the result of add_command, so a command that fails to
// add still gives a request.
std::shared_ptr<RedisRequest> request_of(const std::vector<std::string>& commands) {
    auto request = std::make_shared<RedisRequest>();
    for (const std::string& c : commands) {
        request->add_command(c);
    }
    return request;
}

// Every request uses service "svc", method "m" and an empty trace; the given id becomes the
// stream_id of the matching response.
kel::util::Buffer generate(RedisClientCodec& codec, std::shared_ptr<CommMessage> message, uint64_t id,
                           const Option& option = Option()) {
    return codec.generate_request(std::move(message), "svc", "m", "", option, Endpoint(), id);
}

// Passes bytes to b2f. A nullptr result means either that no complete frame is ready yet or that
// the frame is not a RedisResponse.
std::shared_ptr<RedisResponse> feed(RedisClientCodec& codec, const std::string& bytes) {
    return std::dynamic_pointer_cast<RedisResponse>(codec.b2f(bytes.data(), bytes.size()));
}
// Calls b2f with no new bytes, to take further frames already buffered from an earlier read.
std::shared_ptr<RedisResponse> next(RedisClientCodec& codec) {
    return std::dynamic_pointer_cast<RedisResponse>(codec.b2f(nullptr, 0));
}

int code_of(const std::system_error& e) { return e.code().value(); }

// One request of three commands becomes one response, produced only after the third reply. The
// leading "*3\r\n" is the argument count of "SET a 1", not the number of commands.
TEST(RedisClientCodecTest, AResponseWaitsForOneReplyPerCommand) {
    RedisClientCodec codec{ClientCodecContext{}};
    EXPECT_TRUE(codec.is_send_orderly());
    kel::util::Buffer bytes = generate(codec, request_of({"SET a 1", "GET a", "DEL a"}), 10);
    EXPECT_EQ(bytes.to_string().substr(0, 4), "*3\r\n");
    // Two of the three replies have arrived, so no frame yet.
    EXPECT_EQ(feed(codec, "+OK\r\n$1\r\n1\r\n"), nullptr);
    std::shared_ptr<RedisResponse> response = feed(codec, ":1\r\n");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->reply_size(), 3);
    EXPECT_EQ(response->stream_id(), 10u);
    MetaData meta;
    ASSERT_TRUE(codec.get_meta_data(response, meta));
    EXPECT_EQ(meta.id(), 10u);
    EXPECT_TRUE(meta.is_last());
    EXPECT_FALSE(meta.is_push());
}

// Pending requests are answered in send order, so replies are matched to ids 10 and 20 first in,
// first out.
TEST(RedisClientCodecTest, RepliesOfTwoRequestsInOneReadComeOutOneByOne) {
    RedisClientCodec codec{ClientCodecContext{}};
    generate(codec, request_of({"GET a"}), 10);
    generate(codec, request_of({"GET b"}), 20);
    // One read holds both replies, but b2f returns only the first; the second stays buffered until
    // next() asks for it.
    std::shared_ptr<RedisResponse> first = feed(codec, "$1\r\nA\r\n$1\r\nB\r\n");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->stream_id(), 10u);
    std::shared_ptr<RedisResponse> second = next(codec);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->stream_id(), 20u);
    EXPECT_EQ(second->reply(0).text(), "B");
    EXPECT_EQ(next(codec), nullptr);
}

// Feeds the stream one byte at a time and drains after each byte, so every split point of a
// partial reply must carry over to the next read.
TEST(RedisClientCodecTest, UnsolicitedRepliesSplitAcrossReadsLoseNoByte) {
    RedisClientCodec codec{ClientCodecContext{}};
    // A published message as an unsolicited array: type "message", channel "news", then a 20-byte
    // payload.
    const std::string push = "*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$20\r\n0123456789abcdefghij\r\n";
    const std::string stream = push + push;
    std::vector<std::shared_ptr<RedisResponse>> got;
    for (char c : stream) {
        if (auto frame = feed(codec, std::string(1, c))) {
            got.push_back(frame);
        }
        while (auto more = next(codec)) {
            got.push_back(more);
        }
    }
    ASSERT_EQ(got.size(), 2u);
    for (const auto& frame : got) {
        MetaData meta;
        ASSERT_TRUE(codec.get_meta_data(frame, meta));
        // Pushes carry id 0 and use the channel name as the method name.
        EXPECT_EQ(meta.id(), 0u);
        EXPECT_TRUE(meta.is_push());
        EXPECT_EQ(meta.method_name(), "news");
        EXPECT_EQ(frame->reply(0)[2].text(), "0123456789abcdefghij");
    }
    // A request sent while a push is half read gets its own reply after it.
    feed(codec, push.substr(0, 10));
    // PING is queued while a push is half parsed. The rest of the push must still be treated as
    // unasked (id 0), and "+PONG" must go to id 30.
    generate(codec, request_of({"PING"}), 30);
    auto rest = feed(codec, push.substr(10) + "+PONG\r\n");
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->stream_id(), 0u);
    auto pong = next(codec);
    ASSERT_NE(pong, nullptr);
    EXPECT_EQ(pong->stream_id(), 30u);
    EXPECT_EQ(pong->reply(0).text(), "PONG");
}

// Once MONITOR is flagged and acknowledged, each unsolicited simple string becomes a push named
// "monitor".
TEST(RedisClientCodecTest, MonitorRequestsNameEveryUnsolicitedReplyMonitor) {
    RedisClientCodec codec{ClientCodecContext{}};
    auto request = request_of({"MONITOR"});
    request->set_monitor_flag();
    generate(codec, request, 10);
    // This "+OK" is the answer to the MONITOR request itself.
    ASSERT_NE(feed(codec, "+OK\r\n"), nullptr);
    auto line = feed(codec, "+1700000000.1 [0 127.0.0.1:1] \"GET\" \"k\"\r\n");
    ASSERT_NE(line, nullptr);
    MetaData meta;
    codec.get_meta_data(line, meta);
    EXPECT_TRUE(meta.is_push());
    EXPECT_EQ(meta.method_name(), "monitor");
}

// The space-separated topic becomes separate commands: here "news" goes out as subscribe and the
// pattern "sports.*" as psubscribe. The two confirmations arrive as one response.
TEST(RedisClientCodecTest, SubscriptionsBecomeCommandsAndTheirRepliesTopics) {
    RedisClientCodec codec{ClientCodecContext{}};
    auto subscribe = std::make_shared<SubscribeReq>();
    subscribe->set_topic("news sports.*");
    kel::util::Buffer bytes = generate(codec, std::make_shared<CommMessage>(subscribe), 10);
    EXPECT_EQ(bytes.to_string(),
              "*2\r\n$9\r\nsubscribe\r\n$4\r\nnews\r\n*2\r\n$10\r\npsubscribe\r\n$8\r\nsports.*\r\n");
    auto response = feed(codec,
                         "*3\r\n$9\r\nsubscribe\r\n$4\r\nnews\r\n:1\r\n"
                         "*3\r\n$10\r\npsubscribe\r\n$8\r\nsports.*\r\n:2\r\n");
    ASSERT_NE(response, nullptr);
    SubscribeRsp rsp;
    codec.f2m(response, rsp);
    // The response topic lists each confirmed topic followed by a space, hence the trailing space.
    EXPECT_EQ(rsp.topic(), "news sports.* ");

    auto unsubscribe = std::make_shared<UnsubscribeReq>();
    unsubscribe->set_topic("news");
    EXPECT_EQ(generate(codec, std::make_shared<CommMessage>(unsubscribe), 20).to_string(),
              "*2\r\n$11\r\nunsubscribe\r\n$4\r\nnews\r\n");
    // An error reply to the unsubscribe makes f2m throw DecodeFail.
    auto refused = feed(codec, "-ERR no\r\n");
    UnsubscribeRsp unsub;
    try {
        codec.f2m(refused, unsub);
        FAIL() << "an error reply must throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(code_of(e), DecodeFail);
    }
}

// A response type given as a request throws InvalidParameter and leaves no pending entry; f2b on
// an empty CommMessage throws EncodeFail.
TEST(RedisClientCodecTest, UnsupportedMessagesAndFramesAreRefusedWithTheirCodes) {
    RedisClientCodec codec{ClientCodecContext{}};
    try {
        generate(codec, std::make_shared<CommMessage>(std::make_shared<SubscribeRsp>()), 10);
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(code_of(e), InvalidParameter);
    }
    EXPECT_EQ(codec.pending_size(), 0u);
    try {
        codec.f2b(std::make_shared<CommMessage>());
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(code_of(e), EncodeFail);
    }
}

// remove_front_orderly drops the newest entry (id 20), so the next reply still goes to id 10.
TEST(RedisClientCodecTest, AFailedSendDropsItsOwnEntryNotTheOldest) {
    RedisClientCodec codec{ClientCodecContext{}};
    generate(codec, request_of({"GET a"}), 10);
    generate(codec, request_of({"GET b"}), 20);
    codec.remove_front_orderly();  // the send of id 20 failed
    EXPECT_EQ(codec.pending_size(), 1u);
    auto response = feed(codec, "$1\r\nA\r\n");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->stream_id(), 10u);
    // A request whose add failed sends nothing; its entry goes too.
    auto broken = request_of({"GET \"a"});
    EXPECT_TRUE(generate(codec, broken, 30).empty());
    codec.remove_front_orderly();
    EXPECT_EQ(codec.pending_size(), 0u);
}

// The send line, logged at info, must hide the auth arguments but still show the other commands;
// received lines are logged at debug as "rev[". disable_verbose_log silences both kinds of line
// for its call.
TEST(RedisClientCodecTest, VerboseLinesMaskAuthArguments) {
    kel_test::LogCapture& capture = kel_test::LogCapture::instance();
    capture.clear();
    RedisClientCodec codec{ClientCodecContext{}};
    codec.set_verbose_log(true, false);
    auto request = std::make_shared<RedisRequest>();
    request->add_command_with_args("auth %s", "s3cret pass");
    request->add_command("GET k");
    generate(codec, request, 10);
    // The error answers "auth" and the bulk "v" answers "GET k", completing the two-command
    // response.
    feed(codec, "-ERR nope\r\n$1\r\nv\r\n");
    const std::vector<std::string> sent = capture.find(kel::util::logger::kInfo, "send[");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].find("s3cret"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("<masked>"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("GET"), std::string::npos) << sent[0];
    EXPECT_FALSE(capture.find(kel::util::logger::kDebug, "rev[").empty());

    Option quiet;
    quiet.set_disable_verbose_log(true);
    capture.clear();
    generate(codec, request_of({"GET k"}), 20, quiet);
    feed(codec, "$1\r\nv\r\n");
    EXPECT_TRUE(capture.find(kel::util::logger::kInfo, "send[").empty());
    EXPECT_TRUE(capture.find(kel::util::logger::kDebug, "rev[").empty());
}

// A reply the codec cannot take ends the call of the queue's head with
// DecodeFail, and nothing more of the connection is kept.
TEST(RedisClientCodecTest, ARefusedReplyFailsItsCallAndNothingMoreIsKept) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // 600 nested single-element arrays, deeper than the 512 levels the case name gives.
    std::string deep;
    for (int i = 0; i < 600; ++i) {
        deep += "*1\r\n";
    }
    const std::vector<Case> cases = {
        {"bulk of 2^40 bytes", "$1099511627776\r\n"},
        {"bulk over the limit", "$1001\r\n"},
        {"array over the limit", "*1000\r\n"},
        {"arrays nested past 512", deep},
        {"RESP3 push", ">3\r\n"},
        {"empty number", "$\r\n"},
        {"simple string growing past the limit", "+" + std::string(1001, 'a')},
        {"array growing past the limit", "*300\r\n" + [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "$2\r\nab\r\n";
             return s;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedisClientCodec codec{ClientCodecContext{}};
        codec.set_packet_max_length(1000);
        generate(codec, request_of({"GET a"}), 10);
        std::shared_ptr<CommMessage> frame;
        // Feeds 100-byte pieces until a frame comes out, so each limit must also hold while a
        // reply is only partly read.
        for (std::size_t at = 0; at < c.bytes.size() && !frame; at += 100) {
            const std::string piece = c.bytes.substr(at, 100);
            frame = codec.b2f(piece.data(), piece.size());
        }
        ASSERT_NE(frame, nullptr);
        // A refused reply empties the pending queue and yields one frame for the head call (id
        // 10), holding an Error with DecodeFail.
        EXPECT_TRUE(codec.refused());
        EXPECT_EQ(codec.pending_size(), 0u);
        MetaData meta;
        ASSERT_TRUE(codec.get_meta_data(frame, meta));
        EXPECT_EQ(meta.id(), 10u);
        EXPECT_TRUE(meta.is_last());
        EXPECT_FALSE(meta.is_push());
        ASSERT_NE(frame->message, nullptr);
        const auto* error = dynamic_cast<const Error*>(frame->message.get());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), DecodeFail);
        SubscribeRsp rsp;
        try {
            codec.f2m(frame, rsp);
            FAIL() << "a refused reply converts to nothing";
        } catch (const std::system_error& e) {
            EXPECT_EQ(code_of(e), DecodeFail);
        }
        // Later bytes, even a good reply, are dropped unread.
        generate(codec, request_of({"PING"}), 20);
        EXPECT_EQ(feed(codec, "+PONG\r\n"), nullptr);
        EXPECT_EQ(next(codec), nullptr);
    }
}

// The limit is per reply: each bulk is 6 + 900 + 2 = 908 bytes, within 1000, while the two
// together are 1816 bytes.
TEST(RedisClientCodecTest, RepliesWithinTheLimitStillComplete) {
    RedisClientCodec codec{ClientCodecContext{}};
    codec.set_packet_max_length(1000);
    generate(codec, request_of({"GET a", "GET b"}), 10);
    // Each reply is within the limit; the two together are not.
    const std::string bulk = "$900\r\n" + std::string(900, 'v') + "\r\n";
    auto response = feed(codec, bulk + bulk);
    ASSERT_NE(response, nullptr);
    EXPECT_FALSE(codec.refused());
    EXPECT_EQ(response->reply_size(), 2);
    EXPECT_EQ(response->reply(1).size(), 900u);
}

// With no pending request, an oversized reply sets refused() but yields no frame, and later bytes
// are ignored.
TEST(RedisClientCodecTest, AnUnaskedReplyThatCannotBeTakenClosesWithoutAFrame) {
    RedisClientCodec codec{ClientCodecContext{}};
    EXPECT_EQ(feed(codec, "$1099511627776\r\n"), nullptr);
    EXPECT_TRUE(codec.refused());
    EXPECT_EQ(feed(codec, std::string(4096, 'x')), nullptr);
}

// Plain replies nobody asked for are dropped by the codec, with a log line
// now and then; pushes (published messages) still reach the channel.
TEST(RedisClientCodecTest, UnaskedPlainRepliesAreDroppedWithRateLimitedLines) {
    // 10000 "+OK\r\n" make 50000 bytes, fed in 13 reads of up to 4096 bytes; none becomes a frame,
    // and only one to three warnings are logged.
    kel_test::LogCapture& capture = kel_test::LogCapture::instance();
    capture.clear();
    RedisClientCodec codec{ClientCodecContext{}};
    std::string flood;
    for (int i = 0; i < 10000; ++i) {
        flood += "+OK\r\n";
    }
    int frames = 0;
    for (std::size_t at = 0; at < flood.size(); at += 4096) {
        const std::string piece = flood.substr(at, 4096);
        for (auto frame = feed(codec, piece); frame; frame = next(codec)) {
            ++frames;
        }
    }
    EXPECT_EQ(frames, 0);
    const std::vector<std::string> lines = capture.find(kel::util::logger::kWarning, "nobody asked for");
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 3u);

    // After the flood, a published message still comes through as a frame, and the queue still
    // matches PONG to id 10: the dropped replies took no entry.
    auto push = feed(codec, "*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$2\r\nhi\r\n");
    ASSERT_NE(push, nullptr);
    generate(codec, request_of({"PING"}), 10);
    auto pong = feed(codec, "+PONG\r\n");
    ASSERT_NE(pong, nullptr);
    EXPECT_EQ(pong->stream_id(), 10u);
}

}  // namespace
}  // namespace rpc
}  // namespace kel
