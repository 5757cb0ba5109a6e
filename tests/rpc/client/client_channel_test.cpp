// The client channel with its pending calls, on a session that records what
// it is given: typed calls, replies by id, streams, time-outs, teardown,
// ping-pong sending and the decode variants.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client_test_support.h"
#include "rpc/client/client.h"
#include "rpc/client/client_channel.h"
#include "rpc/codec/default/default_client_codec.h"
#include "rpc/codec/mysql/internal/mysql_message.h"
#include "rpc/codec/mysql/mysql_codec.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/testing/log_capture.h"
#include "support/mysql_wire.h"

namespace kel {
namespace rpc {
namespace {

using test::code_of;
using test::text_of;
using test::request_of;

// A connection that keeps what is sent on it.
class RecordingSession : public rpc_client_session {
public:
    // A fixed TCP endpoint so get_endpoint always has one to return.
    RecordingSession() : rpc_client_session(kCommunicationTcp) {
        m_endpoint = test::tcp_endpoint(7001);
    }
    // Refusals are used up first, then sends_left is checked: 0 refuses every send, a positive
    // count is spent one per send, -1 never runs out. Only accepted sends are recorded. The mutex
    // guards these fields because tests also read them through sent_copy and under their own lock.
    bool send_packet(const kel::util::Buffer& bytes) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (refusals > 0) {
            --refusals;
            return false;
        }
        if (sends_left == 0) {
            return false;
        }
        if (sends_left > 0) {
            --sends_left;
        }
        sent.push_back(bytes.to_string());
        return true;
    }
    uint64_t wrap_id() override { return 11; }
    void wrap_stop_heartbeat() override {}
    // Records each requested disconnect as (delay, reconnect) instead of closing anything; the
    // time-out test on a send-orderly codec reads it back.
    void wrap_disconnect(int delay, bool reconnect) override {
        std::lock_guard<std::mutex> lock(mutex);
        disconnects.emplace_back(delay, reconnect);
    }
    const Endpoint& get_endpoint() override { return m_endpoint; }
    // Hands out an owning pointer from the weak self-reference, or an empty one once the last
    // owner has let go.
    std::shared_ptr<rpc_client_session> get_shared_ptr() override { return self.lock(); }

    std::vector<std::string> sent_copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    std::mutex mutex;
    std::vector<std::string> sent;
    std::vector<std::pair<int, bool>> disconnects;
    int sends_left = -1;  // -1: unlimited
    int refusals = 0;     // sends refused before the next ones are taken
    std::weak_ptr<RecordingSession> self;
};

// The weak self-reference is set here, so a session made any other way has an empty
// get_shared_ptr.
std::shared_ptr<RecordingSession> make_session() {
    auto session = std::make_shared<RecordingSession>();
    session->self = session;
    return session;
}

// A channel whose codec the test chooses.
class TestChannel : public ClientChannel {
public:
    using ClientChannel::ClientChannel;
    // Replaces the codec that set_protocol chose; tests call it after SetUp, so their codec is the
    // one every later call uses.
    void use_codec(std::shared_ptr<ClientCodec> codec) { m_codec = std::move(codec); }
};

// The default codec, made send-orderly and ping-pong.
class PingPongCodec : public DefaultClientCodec {
public:
    // Both flags on a default codec: the channel then holds each request back until the reply to
    // the one on the wire arrives, and a time-out on it closes the session.
    explicit PingPongCodec(ClientChannel* channel) : DefaultClientCodec(channel->codec_context()) {
        send_orderly = true;
        pingpong = true;
    }
};

// A codec without f2m whose requests are a fixed text; replies are frames
// the test builds.
class BareCodec : public ClientCodec {
public:
    // Its name shows up in the error text of a failed relay decode. The request bytes are just the
    // method name; with no f2m, the type of the reply object handed to on_customized_message
    // decides the result.
    explicit BareCodec(ClientChannel* channel) : ClientCodec(channel->codec_context()) { name = "bare"; }
    kel::util::Buffer generate_request(std::shared_ptr<CommMessage>, const std::string&,
                                       const std::string& method, const std::string&, const Option&,
                                       const Endpoint&, uint64_t) override {
        kel::util::Buffer out;
        out.append(method);
        return out;
    }
};

// A frame response of a store-like protocol.
class TextFrame : public CommMessage {
public:
    TextFrame() { type_name = "TextFrame"; }
    explicit TextFrame(std::string value) : text(std::move(value)) { type_name = "TextFrame"; }
    // The move empties the source's text, so the test that moves a reply frame into a response can
    // see the frame was moved, not copied.
    TextFrame(TextFrame&& other) noexcept : CommMessage(), text(std::move(other.text)) {
        type_name = "TextFrame";
        other.text.clear();
    }
    TextFrame& operator=(TextFrame&& other) noexcept {
        text = std::move(other.text);
        other.text.clear();
        return *this;
    }
    std::string text;
};

// A parse failure is reported but still returns the half-filled envelope, so callers read a zero
// id rather than crash.
RpcMessage parse_request(const std::string& bytes) {
    RpcMessage envelope;
    EXPECT_TRUE(envelope.ParseFromString(bytes));
    return envelope;
}

// Builds a reply envelope as a server would send it: the call id, the body's type name and the
// serialized body. is_last false marks one part of a stream.
std::string reply_bytes(uint64_t id, const google::protobuf::Message& body, bool is_last = true) {
    RpcMessage envelope;
    envelope.set_is_last(is_last);
    envelope.set_serialize_type(kSerializeProtobuf);
    envelope.mutable_response()->set_id(id);
    envelope.mutable_response()->set_type_name(body.GetTypeName());
    envelope.mutable_response()->set_serialized_response(body.SerializeAsString());
    return envelope.SerializeAsString();
}

// An error reply carries only the id, code and text: no serialize type and no body.
std::string error_bytes(uint64_t id, int code, const std::string& text) {
    RpcMessage envelope;
    envelope.set_is_last(true);
    envelope.mutable_response()->set_id(id);
    envelope.mutable_response()->mutable_error()->set_code(code);
    envelope.mutable_response()->mutable_error()->set_message(text);
    return envelope.SerializeAsString();
}

Option with_timeout(int ms) {
    Option option;
    option.set_timeout_interval(ms);
    return option;
}

class ClientChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The runtime state is shared across tests; resetting it drops pushes and loops left by
        // earlier ones.
        test::runtime_state().reset();
        session = make_session();
        // A null owner: the channel belongs to no client.
        channel = std::make_shared<TestChannel>(session, nullptr);
        channel->use_runtime(test::runtime_state().context);
        channel->set_protocol(kProtocolDefault, false, false, kEncryptionUndefined);
    }

    // Delivers a reply body as the receive path does.
    bool deliver(const std::string& bytes) {
        std::shared_ptr<CommMessage> frame = channel->on_data(bytes.data(), bytes.size());
        MetaData meta;
        EXPECT_TRUE(channel->get_meta_data(frame, meta));
        return channel->on_customized_message(std::move(frame), meta.id(), meta.is_last());
    }

    // Yields 0 when fewer requests were sent, so the EXPECT_GT failure is reported instead of
    // indexing past the end.
    uint64_t sent_id(size_t index) {
        auto sent = session->sent_copy();
        EXPECT_GT(sent.size(), index);
        return sent.size() > index ? parse_request(sent[index]).request().id() : 0;
    }

    std::shared_ptr<RecordingSession> session;
    std::shared_ptr<TestChannel> channel;
};

TEST(ClientChannelTimeoutTest, EffectiveTimeouts) {
    struct Case {
        int requested;
        int channel_default;
        int expected;
    };
    // Each case is {requested, channel default, expected}. A request of 0, a negative one or one
    // below 100 (50, 99) falls back to the channel default, while 100 and 7000 are kept. A default
    // of 1 is itself replaced by 3000, while 250 is kept.
    const Case cases[] = {
        {0, 3000, 3000},  {0, 1, 3000},     {0, 250, 250},    {50, 3000, 3000},
        {99, 3000, 3000}, {100, 3000, 100}, {-1, 3000, 3000}, {7000, 100, 7000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::effective_timeout(c.requested, c.channel_default), c.expected)
            << c.requested << " on " << c.channel_default;
    }
}

TEST_F(ClientChannelTest, ReplyCompletesTheCallWithTheDecodedResponse) {
    auto future = channel->invoke<SubscribeRsp, SubscribeReq>("Echo", request_of("a"), Option());
    ASSERT_EQ(session->sent_copy().size(), 1u);
    const RpcMessage sent = parse_request(session->sent_copy()[0]);
    EXPECT_EQ(sent.request().method_name(), "Echo");
    // The call stays pending from the send until its reply.
    EXPECT_EQ(channel->pending_count(), 1u);

    SubscribeRsp body;
    body.set_content("answer");
    EXPECT_TRUE(deliver(reply_bytes(sent.request().id(), body)));
    Try<SubscribeRsp> result = future.wait(std::chrono::milliseconds(1000));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result.value().content(), "answer");
    EXPECT_EQ(channel->pending_count(), 0u);

    // A second final reply for the same id is an unknown id.
    auto& log = kel_test::RpcLogCapture::instance();
    log.clear();
    // The first reply removed the call, so this one finds no pending id: false, and an error is
    // logged.
    EXPECT_FALSE(deliver(reply_bytes(sent.request().id(), body)));
    EXPECT_FALSE(log.find(kel::util::logger::kError, "maybe timeout already").empty());
}

// A codec that writes requests itself (as the HTTP/2 one does): here the
// reply is handled before generate_request has even returned, as happens
// when the peer answers before the channel's own bytes go out.
class AnsweredWhileWritingCodec : public DefaultClientCodec {
public:
    // writes_itself is set; generate_request builds the normal bytes, then at once feeds the
    // channel a reply with the same id, before invoke has sent anything. handled keeps
    // on_customized_message's result.
    AnsweredWhileWritingCodec(TestChannel* channel, std::string answer)
        : DefaultClientCodec(channel->codec_context()), m_channel(channel), m_answer(std::move(answer)) {
        writes_itself = true;
    }
    kel::util::Buffer generate_request(std::shared_ptr<CommMessage> frame, const std::string& service,
                                       const std::string& method, const std::string& tracing_key,
                                       const Option& option, const Endpoint& endpoint, uint64_t id) override {
        kel::util::Buffer out =
            DefaultClientCodec::generate_request(std::move(frame), service, method, tracing_key, option, endpoint, id);
        SubscribeRsp body;
        body.set_content(m_answer);
        const std::string bytes = reply_bytes(id, body);
        std::shared_ptr<CommMessage> reply = m_channel->on_data(bytes.data(), bytes.size());
        MetaData meta;
        EXPECT_TRUE(m_channel->get_meta_data(reply, meta));
        handled = m_channel->on_customized_message(std::move(reply), meta.id(), meta.is_last());
        return out;
    }
    bool handled = false;

private:
    TestChannel* m_channel;
    std::string m_answer;
};

TEST_F(ClientChannelTest, AReplyHandledWhileTheCodecWritesCompletesTheCall) {
    auto codec = std::make_shared<AnsweredWhileWritingCodec>(channel.get(), "early");
    channel->use_codec(codec);
    auto future = channel->invoke<SubscribeRsp, SubscribeReq>("Echo", request_of("a"), Option());
    // True only if the call was known to the channel before the codec was asked to write it.
    EXPECT_TRUE(codec->handled);
    Try<SubscribeRsp> result = future.wait(std::chrono::milliseconds(1000));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result.value().content(), "early");
    // Nothing is left pending for the sweep to time out later.
    EXPECT_EQ(channel->pending_count(), 0u);
}

// The split path (encode, then send) of such a codec: the call is known
// to the channel from the encode on, so a reply handled before the send
// step registers the call still completes it.
TEST_F(ClientChannelTest, AReplyHandledWhileTheCodecWritesCompletesACallOfTheSplitPath) {
    auto codec = std::make_shared<AnsweredWhileWritingCodec>(channel.get(), "early");
    channel->use_codec(codec);
    // Sets up by hand the context invoke would build: method, a 3000 ms time-out and the promise
    // that receives the reply frame.
    auto context = std::make_shared<ClientChannel::RequestContextOne<SubscribeRsp>>();
    context->m_method_name = "Echo";
    context->m_timeout = 3000;
    auto frames = context->m_promise.get_future();
    uint64_t id = 0;
    // The encoder assigns the call id through its out parameter and runs the codec, which answers
    // the call then and there.
    kel::util::Buffer bytes = channel->message_to_bytes_encoder(
        "Echo", Option(), std::static_pointer_cast<google::protobuf::Message>(request_of("a")), id);
    EXPECT_TRUE(codec->handled);
    context->m_id = id;
    std::string error;
    EXPECT_TRUE(channel->message_encode_send_helper("Echo", std::move(bytes), error, context)) << error;
    Try<std::shared_ptr<CommMessage>> frame = frames.wait(std::chrono::milliseconds(1000));
    ASSERT_TRUE(frame.has_value());
    SubscribeRsp rsp;
    // The split path delivers the raw frame; decoding it into the response is left to the caller,
    // here through the codec's f2m.
    channel->codec()->f2m(frame.value(), rsp);
    EXPECT_EQ(rsp.content(), "early");
    EXPECT_EQ(channel->pending_count(), 0u);
}

TEST_F(ClientChannelTest, RemoteErrorKeepsItsCodeAndText) {
    auto future = channel->invoke<SubscribeRsp, SubscribeReq>("Fail", request_of("a"), Option());
    EXPECT_TRUE(deliver(error_bytes(sent_id(0), 1, "no such service here")));
    Try<SubscribeRsp> result = future.wait(std::chrono::milliseconds(1000));
    ASSERT_TRUE(result.has_exception());
    EXPECT_EQ(code_of(result.exception()), 1);
    // rfind at position 0 checks that the text begins with the remote message; more may follow it.
    EXPECT_EQ(text_of(result.exception()).rfind("no such service here", 0), 0u);
}

TEST_F(ClientChannelTest, StreamFramesArriveAsRepeatedValues) {
    // The 100 ms time-out would end an unanswered call; here it is used to show that a stream with
    // a part received is spared.
    auto future =
        channel->invoke<SubscribeRsp, SubscribeReq>("Stream", request_of("2"), with_timeout(100));
    std::mutex mutex;
    std::vector<std::string> contents;
    // The callback runs once per stream part, not once per call, so each part is appended in
    // arrival order.
    auto done = future.then([&](Try<SubscribeRsp>&& part) {
        std::lock_guard<std::mutex> lock(mutex);
        contents.push_back(part.has_value() ? part.value().content() : "error");
    });
    const uint64_t id = sent_id(0);
    SubscribeRsp part;
    part.set_content("first");
    // is_last false: the call stays pending for more parts.
    EXPECT_TRUE(deliver(reply_bytes(id, part, false)));
    // A started stream is never timed out.
    channel->check_pending_timeout();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The call is past its 100 ms, yet the sweep leaves it.
    channel->check_pending_timeout();
    EXPECT_EQ(channel->pending_count(), 1u);
    part.set_content("second");
    EXPECT_TRUE(deliver(reply_bytes(id, part, true)));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(channel->pending_count(), 0u);
}

TEST_F(ClientChannelTest, TheSweepFailsDueCallsWithTimeout) {
    auto due =
        channel->invoke<SubscribeRsp, SubscribeReq>("Late", request_of("a"), with_timeout(100));
    // A time-out of -1 falls back to the channel default (see EffectiveTimeouts), so this call is
    // still pending after 120 ms.
    auto never =
        channel->invoke<SubscribeRsp, SubscribeReq>("Never", request_of("a"), with_timeout(-1));
    const uint64_t id = sent_id(0);
    // Swept before the time-out has passed: both calls remain.
    channel->check_pending_timeout();
    EXPECT_EQ(channel->pending_count(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    channel->check_pending_timeout();
    Try<SubscribeRsp> result = due.wait(std::chrono::milliseconds(1000));
    ASSERT_TRUE(result.has_exception());
    EXPECT_EQ(code_of(result.exception()), Timeout);
    // The text names the method and the call id before the error code name.
    EXPECT_EQ(text_of(result.exception()),
              "method_name:(Late) id:(" + std::to_string(id) + "): kel.error:Timeout");
    EXPECT_EQ(channel->pending_count(), 1u);
    EXPECT_TRUE(session->disconnects.empty());  // the default codec is not send-orderly
    (void)never;
}

TEST_F(ClientChannelTest, TheSweepRunsEvery200MsOnTheServerLoop) {
    // With the loops running the channel sweeps by itself; the test never calls
    // check_pending_timeout, so the future can fail only through the channel's own periodic sweep
    // within the 2000 ms wait.
    test::runtime_state().start_loops();
    auto swept = std::make_shared<TestChannel>(session, nullptr);
    swept->use_runtime(test::runtime_state().context);
    swept->set_protocol(kProtocolDefault, false, false, kEncryptionUndefined);
    const auto start = std::chrono::steady_clock::now();
    auto future =
        swept->invoke<SubscribeRsp, SubscribeReq>("Late", request_of("a"), with_timeout(100));
    Try<SubscribeRsp> result = future.wait(std::chrono::milliseconds(2000));
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.has_exception());
    EXPECT_EQ(code_of(result.exception()), Timeout);
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    // The channel is torn down before the loops stop.
    swept->on_destroy();
    test::runtime_state().stop_loops();
}

TEST_F(ClientChannelTest, TeardownFailsEveryPendingCallWithConnectionLost) {
    auto first = channel->invoke<SubscribeRsp, SubscribeReq>("A", request_of("a"), Option());
    auto second = channel->invoke<SubscribeRsp, SubscribeReq>("B", request_of("b"), Option());
    const uint64_t id = sent_id(0);
    // Teardown fails every pending call with ConnectionLost and leaves none pending.
    channel->on_destroy();
    for (auto* future : {&first, &second}) {
        Try<SubscribeRsp> result = future->wait(std::chrono::milliseconds(1000));
        ASSERT_TRUE(result.has_exception());
        EXPECT_EQ(code_of(result.exception()), ConnectionLost);
    }
    EXPECT_EQ(channel->pending_count(), 0u);
    (void)id;
    channel->on_destroy();  // a second teardown finds nothing
}

TEST_F(ClientChannelTest, ACallOnALostSessionFailsAtOnceAndSendsNothing) {
    // The fixture's channel is dropped first, so only the channel built below is on the session.
    channel.reset();
    auto lost = std::make_shared<TestChannel>(session, nullptr);
    lost->use_runtime(test::runtime_state().context);
    lost->set_protocol(kProtocolDefault, false, false, kEncryptionUndefined);
    // Drops the fixture's pointer to the session; the call below is then expected to find the
    // session gone, fail at once and send nothing.
    session.reset();
    auto future = lost->invoke<SubscribeRsp, SubscribeReq>("Echo", request_of("a"), Option());
    ASSERT_TRUE(future.is_ready());
    Try<SubscribeRsp> result = future.wait(std::chrono::milliseconds(10));
    EXPECT_EQ(code_of(result.exception()), ConnectionLost);
    EXPECT_EQ(text_of(result.exception()),
              "connection lost: method [Echo], service []: kel.error:ConnectionLost");
}

TEST_F(ClientChannelTest, AFailedSendIsConnectionResetAndLeavesNothingPending) {
    // Every send is refused from here on.
    session->sends_left = 0;
    auto future = channel->invoke<SubscribeRsp, SubscribeReq>("Echo", request_of("a"), Option());
    Try<SubscribeRsp> result = future.wait(std::chrono::milliseconds(10));
    ASSERT_TRUE(result.has_exception());
    EXPECT_EQ(code_of(result.exception()), ConnectionReset);
    EXPECT_NE(text_of(result.exception()).find("send_packet failed, method [Echo]"),
              std::string::npos);
    // A call whose send fails is not left behind for the sweep.
    EXPECT_EQ(channel->pending_count(), 0u);
}

TEST_F(ClientChannelTest, AOneWayCallCompletesOnceHandedToTheSession) {
    // A one-way call has no reply to wait for: its future is ready once the session takes the
    // bytes, and nothing stays pending.
    auto future = channel->invoke<void, SubscribeReq>("Oneway", request_of("a"), Option());
    ASSERT_TRUE(future.is_ready());
    EXPECT_FALSE(future.wait(std::chrono::milliseconds(10)).has_exception());
    EXPECT_EQ(channel->pending_count(), 0u);
    EXPECT_EQ(session->sent_copy().size(), 1u);
    session->sends_left = 0;
    auto failed = channel->invoke<void, SubscribeReq>("Oneway", request_of("a"), Option());
    EXPECT_EQ(code_of(failed.wait(std::chrono::milliseconds(10)).exception()), ConnectionReset);
}

TEST_F(ClientChannelTest, PingPongSendsOneRequestAtATime) {
    channel->use_codec(std::make_shared<PingPongCodec>(channel.get()));
    // Only A leaves; B and C are held until the reply to the call on the wire.
    auto a = channel->invoke<SubscribeRsp, SubscribeReq>("A", request_of("a"), Option());
    auto b = channel->invoke<SubscribeRsp, SubscribeReq>("B", request_of("b"), Option());
    auto c = channel->invoke<SubscribeRsp, SubscribeReq>("C", request_of("c"), Option());
    ASSERT_EQ(session->sent_copy().size(), 1u);
    SubscribeRsp body;
    EXPECT_TRUE(deliver(reply_bytes(sent_id(0), body)));
    // Each reply lets the next held call out, in the order they were made.
    ASSERT_EQ(session->sent_copy().size(), 2u);
    EXPECT_EQ(parse_request(session->sent_copy()[1]).request().method_name(), "B");
    EXPECT_TRUE(deliver(reply_bytes(sent_id(1), body)));
    ASSERT_EQ(session->sent_copy().size(), 3u);
    EXPECT_TRUE(deliver(reply_bytes(sent_id(2), body)));
    for (auto* future : {&a, &b, &c}) {
        EXPECT_TRUE(future->wait(std::chrono::milliseconds(100)).has_value());
    }
    // Nothing in flight: the next request leaves at once.
    auto d = channel->invoke<SubscribeRsp, SubscribeReq>("D", request_of("d"), Option());
    EXPECT_EQ(session->sent_copy().size(), 4u);
    channel->on_destroy();
}

TEST_F(ClientChannelTest, AQueuedPingPongCallWhoseSendFailsIsFailed) {
    channel->use_codec(std::make_shared<PingPongCodec>(channel.get()));
    auto a = channel->invoke<SubscribeRsp, SubscribeReq>("A", request_of("a"), Option());
    auto b = channel->invoke<SubscribeRsp, SubscribeReq>("B", request_of("b"), Option());
    // B is held, so its send happens only when A's reply frees the wire, and that send is refused.
    session->sends_left = 0;
    SubscribeRsp body;
    EXPECT_TRUE(deliver(reply_bytes(sent_id(0), body)));
    Try<SubscribeRsp> result = b.wait(std::chrono::milliseconds(1000));
    ASSERT_TRUE(result.has_exception());
    EXPECT_EQ(code_of(result.exception()), ConnectionReset);
    EXPECT_NE(text_of(result.exception()).find("send_latest_message failed, method [B]"),
              std::string::npos);
    EXPECT_EQ(channel->pending_count(), 0u);
}

// Held calls leave in the order they were made, whatever their time-outs
// (request ids begin with the time-out, so the smallest id is not the
// oldest call), each exactly once.
TEST_F(ClientChannelTest, PingPongSendsHeldCallsInTheOrderTheyWereMade) {
    channel->use_codec(std::make_shared<PingPongCodec>(channel.get()));
    auto slow = channel->invoke<SubscribeRsp, SubscribeReq>("Slow", request_of("s"), Option());
    auto a = channel->invoke<SubscribeRsp, SubscribeReq>("A", request_of("a"), with_timeout(5000));
    auto b = channel->invoke<SubscribeRsp, SubscribeReq>("B", request_of("b"), with_timeout(2000));
    ASSERT_EQ(session->sent_copy().size(), 1u);
    SubscribeRsp body;
    // Each reply releases the next held call, so request i has been sent by the time its reply is
    // built.
    for (size_t i = 0; i < 3; ++i) {
        body.set_content("reply " + std::to_string(i));
        EXPECT_TRUE(deliver(reply_bytes(sent_id(i), body)));
    }
    const std::vector<std::string> sent = session->sent_copy();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(parse_request(sent[0]).request().method_name(), "Slow");
    EXPECT_EQ(parse_request(sent[1]).request().method_name(), "A");
    EXPECT_EQ(parse_request(sent[2]).request().method_name(), "B");
    EXPECT_EQ(a.wait(std::chrono::milliseconds(100)).value().content(), "reply 1");
    EXPECT_EQ(b.wait(std::chrono::milliseconds(100)).value().content(), "reply 2");
    (void)slow;
}

// A reply for a call that is not on the wire (a late one of a call that
// timed out, or a second one) leaves the wire to the call that is: the held
// call sent meanwhile is not sent again, and the next one waits for it.
TEST_F(ClientChannelTest, ALateReplyDoesNotResendTheCallOnTheWire) {
    channel->use_codec(std::make_shared<PingPongCodec>(channel.get()));
    // With a 100 ms time-out, Late is on the wire while B and C are held.
    auto late = channel->invoke<SubscribeRsp, SubscribeReq>("Late", request_of("l"), with_timeout(100));
    auto b = channel->invoke<SubscribeRsp, SubscribeReq>("B", request_of("b"), Option());
    auto c = channel->invoke<SubscribeRsp, SubscribeReq>("C", request_of("c"), Option());
    const uint64_t late_id = sent_id(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    // Late has timed out, yet B is not sent by the time-out alone; only the late reply below frees
    // the wire.
    channel->check_pending_timeout();
    EXPECT_EQ(code_of(late.wait(std::chrono::milliseconds(100)).exception()), Timeout);
    SubscribeRsp body;
    // The late reply frees the wire: B goes out.
    EXPECT_FALSE(deliver(reply_bytes(late_id, body)));
    ASSERT_EQ(session->sent_copy().size(), 2u);
    EXPECT_EQ(parse_request(session->sent_copy()[1]).request().method_name(), "B");
    // Another reply for it changes nothing: B is on the wire, C waits.
    EXPECT_FALSE(deliver(reply_bytes(late_id, body)));
    EXPECT_EQ(session->sent_copy().size(), 2u);
    body.set_content("for b");
    EXPECT_TRUE(deliver(reply_bytes(sent_id(1), body)));
    ASSERT_EQ(session->sent_copy().size(), 3u);
    EXPECT_EQ(parse_request(session->sent_copy()[2]).request().method_name(), "C");
    EXPECT_EQ(b.wait(std::chrono::milliseconds(100)).value().content(), "for b");
    channel->on_destroy();
    (void)c;
}

// A ping-pong codec that registers its calls before it writes them: the
// reply of the call on the wire is handled while the next call is being
// written, after that call was registered and before it was held back.
class PingPongAnsweringCodec : public DefaultClientCodec {
public:
    // Sets send_orderly, pingpong and writes_itself. While writing Second it feeds the channel the
    // reply to the first request sent, after Second was registered and before it could be held
    // back.
    PingPongAnsweringCodec(TestChannel* channel, RecordingSession* session)
        : DefaultClientCodec(channel->codec_context()), m_channel(channel), m_session(session) {
        send_orderly = true;
        pingpong = true;
        writes_itself = true;
    }
    kel::util::Buffer generate_request(std::shared_ptr<CommMessage> frame, const std::string& service,
                                       const std::string& method, const std::string& tracing_key,
                                       const Option& option, const Endpoint& endpoint, uint64_t id) override {
        kel::util::Buffer out =
            DefaultClientCodec::generate_request(std::move(frame), service, method, tracing_key, option, endpoint, id);
        const std::vector<std::string> sent = m_session->sent_copy();
        // Only for Second and only once something was sent; this also keeps sent[0] in range.
        if (method == "Second" && !sent.empty()) {
            SubscribeRsp body;
            body.set_content("first");
            const std::string bytes = reply_bytes(parse_request(sent[0]).request().id(), body);
            std::shared_ptr<CommMessage> reply = m_channel->on_data(bytes.data(), bytes.size());
            MetaData meta;
            EXPECT_TRUE(m_channel->get_meta_data(reply, meta));
            handled = m_channel->on_customized_message(std::move(reply), meta.id(), meta.is_last());
        }
        return out;
    }
    bool handled = false;

private:
    TestChannel* m_channel;
    RecordingSession* m_session;
};

TEST_F(ClientChannelTest, AReplyWhileTheNextPingPongCallIsSentLeavesNoCallBehind) {
    auto codec = std::make_shared<PingPongAnsweringCodec>(channel.get(), session.get());
    channel->use_codec(codec);
    auto& log = kel_test::RpcLogCapture::instance();
    log.clear();
    auto first = channel->invoke<SubscribeRsp, SubscribeReq>("First", request_of("1"), Option());
    auto second = channel->invoke<SubscribeRsp, SubscribeReq>("Second", request_of("2"), Option());
    EXPECT_TRUE(codec->handled);
    EXPECT_EQ(first.wait(std::chrono::milliseconds(100)).value().content(), "first");
    // The wire was free again: the second call went out at once.
    ASSERT_EQ(session->sent_copy().size(), 2u);
    EXPECT_EQ(parse_request(session->sent_copy()[1]).request().method_name(), "Second");
    // No error must be logged for an empty buffer when the held call is let out.
    EXPECT_TRUE(log.find(kel::util::logger::kError, "buf is empty").empty());
    SubscribeRsp body;
    body.set_content("second");
    EXPECT_TRUE(deliver(reply_bytes(sent_id(1), body)));
    EXPECT_EQ(second.wait(std::chrono::milliseconds(100)).value().content(), "second");
    EXPECT_EQ(channel->pending_count(), 0u);
}

// An OK packet whose affected-rows count tells the replies apart.
std::string mysql_ok(uint8_t affected) {
    // The affected-rows count is the only thing that tells these replies apart.
    return kel_test::mysql_ok_packet(1, affected);
}

std::shared_ptr<mysql::MysqlRequest> mysql_query(const std::string& sql) {
    auto request = std::make_shared<mysql::MysqlRequest>();
    request->set_command(sql);
    return request;
}

// A call held back on a MySQL channel that ends before its turn (the
// session refuses its bytes, or its time-out passes while it waits) takes
// its response holder with it: the reply to the call sent after it is that
// call's own.
TEST_F(ClientChannelTest, AMysqlCallThatNeverLeftTakesItsResponseHolderWithIt) {
    // Runs twice: once the session refuses B's bytes when its turn comes, once B's 100 ms time-out
    // passes while it is held.
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused by the session" : "timed out while held");
        auto mysql_session = make_session();
        auto mysql_channel = std::make_shared<TestChannel>(mysql_session, nullptr);
        mysql_channel->use_runtime(test::runtime_state().context);
        mysql_channel->set_protocol(kProtocolMysql, false, false, kEncryptionUndefined);
        auto codec = std::dynamic_pointer_cast<MysqlClientCodec>(mysql_channel->codec());
        ASSERT_NE(codec, nullptr);
        auto receive = [&](const std::string& bytes) {
            std::shared_ptr<CommMessage> frame = mysql_channel->on_data(bytes.data(), bytes.size());
            MetaData meta;
            EXPECT_TRUE(mysql_channel->get_meta_data(frame, meta));
            return mysql_channel->on_customized_message(std::move(frame), meta.id(), meta.is_last());
        };
        const std::string greeting = kel_test::mysql_greeting_bytes();
        // The server greeting is fed in first and must parse before any query is made.
        ASSERT_NE(mysql_channel->on_data(greeting.data(), greeting.size()), nullptr);

        auto a = mysql_channel->invoke<mysql::MysqlResponse, mysql::MysqlRequest>("query", mysql_query("SELECT 1"),
                                                                                  with_timeout(5000));
        auto b = mysql_channel->invoke<mysql::MysqlResponse, mysql::MysqlRequest>("query", mysql_query("SELECT 2"),
                                                                                  with_timeout(refused ? 5000 : 100));
        auto c = mysql_channel->invoke<mysql::MysqlResponse, mysql::MysqlRequest>("query", mysql_query("SELECT 3"),
                                                                                  with_timeout(5000));
        ASSERT_EQ(mysql_session->sent_copy().size(), 1u);
        if (refused) {
            // Taken under the session's mutex because send_packet reads refusals under it.
            std::lock_guard<std::mutex> lock(mysql_session->mutex);
            mysql_session->refusals = 1;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
            mysql_channel->check_pending_timeout();
        }
        // The reply to the first call frees the wire; the second call never
        // leaves, the third does.
        EXPECT_TRUE(receive(mysql_ok(1)));
        EXPECT_EQ(a.wait(std::chrono::milliseconds(1000)).value().get_affected_rows(), 1u);
        Try<mysql::MysqlResponse> second = b.wait(std::chrono::milliseconds(1000));
        ASSERT_TRUE(second.has_exception());
        EXPECT_EQ(code_of(second.exception()), refused ? ConnectionReset : Timeout);
        const std::vector<std::string> sent = mysql_session->sent_copy();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_NE(sent[1].find("SELECT 3"), std::string::npos);
        EXPECT_TRUE(receive(mysql_ok(3)));
        Try<mysql::MysqlResponse> third = c.wait(std::chrono::milliseconds(1000));
        ASSERT_TRUE(third.has_value()) << text_of(third.exception());
        // Three rows means C got its own reply; if B's response holder had stayed in the codec,
        // this reply would have been matched to B instead.
        EXPECT_EQ(third.value().get_affected_rows(), 3u);
        EXPECT_EQ(codec->pending_count(), 0u);
        EXPECT_EQ(mysql_channel->pending_count(), 0u);
        mysql_channel->on_destroy();
    }
}

TEST_F(ClientChannelTest, ATimeOutOnASendOrderlyCodecClosesTheSession) {
    channel->use_codec(std::make_shared<PingPongCodec>(channel.get()));
    auto a = channel->invoke<SubscribeRsp, SubscribeReq>("A", request_of("a"), with_timeout(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    // The sweep fails A, and on a send-orderly codec it also asks the session to disconnect at
    // once and not reconnect, recorded as (0, false).
    channel->check_pending_timeout();
    EXPECT_EQ(code_of(a.wait(std::chrono::milliseconds(100)).exception()), Timeout);
    std::lock_guard<std::mutex> lock(session->mutex);
    ASSERT_EQ(session->disconnects.size(), 1u);
    EXPECT_EQ(session->disconnects[0], std::make_pair(0, false));
}

TEST_F(ClientChannelTest, RepliesWithoutIdCompleteTheOldestCall) {
    auto& log = kel_test::RpcLogCapture::instance();
    log.clear();
    // Asking for the oldest call with none pending gives null and a warning.
    EXPECT_EQ(channel->get_latest_context(true), nullptr);
    EXPECT_FALSE(
        log.find(kel::util::logger::kWarning, "should not enter here, there are exceptions.")
            .empty());
    auto first = channel->invoke<SubscribeRsp, SubscribeReq>("A", request_of("a"), Option());
    auto second = channel->invoke<SubscribeRsp, SubscribeReq>("B", request_of("b"), Option());
    SubscribeRsp body;
    body.set_content("oldest");
    // Id 0 stands for a reply without id; on_stream_message gives it to the oldest pending call,
    // A, and B stays.
    const std::string bytes = reply_bytes(0, body);
    EXPECT_TRUE(channel->on_stream_message(channel->on_data(bytes.data(), bytes.size()), nullptr));
    Try<SubscribeRsp> result = first.wait(std::chrono::milliseconds(100));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result.value().content(), "oldest");
    EXPECT_EQ(channel->pending_count(), 1u);
    (void)second;
}

class BareChannelTest : public ::testing::Test {
protected:
    // No set_protocol: the BareCodec is the only codec the channel has.
    void SetUp() override {
        session = make_session();
        channel = std::make_shared<TestChannel>(session, nullptr);
        channel->use_runtime(test::runtime_state().context);
        channel->use_codec(std::make_shared<BareCodec>(channel.get()));
    }
    // Each step below has exactly one call pending, so the latest context's id is that call's.
    uint64_t only_id() {
        auto context = channel->get_latest_context(false);
        return context ? context->m_id : 0;
    }
    std::shared_ptr<RecordingSession> session;
    std::shared_ptr<TestChannel> channel;
};

TEST_F(BareChannelTest, WithoutF2mThePayloadDecides) {
    // A payload of the response type is taken.
    auto ok = channel->invoke<SubscribeRsp, SubscribeReq>("A", request_of("a"), Option());
    auto body = std::make_shared<SubscribeRsp>();
    body->set_content("taken");
    // Without f2m the reply object is the payload itself; one of the response type is taken as the
    // result.
    EXPECT_TRUE(channel->on_customized_message(body, only_id(), true));
    Try<SubscribeRsp> taken = ok.wait(std::chrono::milliseconds(100));
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken.value().content(), "taken");

    // An Error payload is the remote failure.
    auto failed = channel->invoke<SubscribeRsp, SubscribeReq>("A", request_of("a"), Option());
    auto error = std::make_shared<Error>();
    error->set_code(NoSuchService);
    error->set_message("nobody home");
    EXPECT_TRUE(channel->on_customized_message(error, only_id(), true));
    Try<SubscribeRsp> remote = failed.wait(std::chrono::milliseconds(100));
    ASSERT_TRUE(remote.has_exception());
    EXPECT_EQ(code_of(remote.exception()), NoSuchService);
    EXPECT_EQ(text_of(remote.exception()).rfind("nobody home", 0), 0u);

    // A payload of another type is never copied into the response.
    auto mismatched = channel->invoke<SubscribeRsp, SubscribeReq>("A", request_of("a"), Option());
    auto other = std::make_shared<UnsubscribeRsp>();
    other->set_content("wrong");
    // Handled, so true, but the call fails with DecodeFail instead of reading the wrong type.
    EXPECT_TRUE(channel->on_customized_message(other, only_id(), true));
    Try<SubscribeRsp> decoded = mismatched.wait(std::chrono::milliseconds(100));
    ASSERT_TRUE(decoded.has_exception());
    EXPECT_EQ(code_of(decoded.exception()), DecodeFail);
}

TEST_F(BareChannelTest, RelayOnACodecWithoutRelaySupportFailsWithCode9) {
    auto relay =
        channel->invoke<RpcRelay, RpcRelayReq>("R", std::make_shared<RpcRelayReq>(), Option());
    EXPECT_TRUE(channel->on_customized_message(std::make_shared<RpcRelay>(), only_id(), true));
    Try<RpcRelay> result = relay.wait(std::chrono::milliseconds(100));
    ASSERT_TRUE(result.has_exception());
    // Relay replies need the codec's frame_to_relay; BareCodec lacks it, so the call fails with
    // code 9 and a text naming the codec.
    EXPECT_EQ(code_of(result.exception()), 9);
    EXPECT_NE(text_of(result.exception()).find("bare frame_to_relay failed"), std::string::npos);
}

TEST_F(BareChannelTest, FrameResponsesAreMovedOutOfTheReplyFrame) {
    auto future =
        channel->invoke<TextFrame, TextFrame>("get", std::make_shared<TextFrame>("q"), Option());
    auto reply = std::make_shared<TextFrame>("+OK");
    EXPECT_TRUE(
        channel->on_customized_message(std::shared_ptr<CommMessage>(reply), only_id(), true));
    Try<TextFrame> result = future.wait(std::chrono::milliseconds(100));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result.value().text, "+OK");
    // The reply frame's text was moved into the result.
    EXPECT_TRUE(reply->text.empty());

    auto wrong =
        channel->invoke<TextFrame, TextFrame>("get", std::make_shared<TextFrame>("q"), Option());
    // A bare CommMessage is no TextFrame, so decoding fails.
    EXPECT_TRUE(channel->on_customized_message(std::make_shared<CommMessage>(), only_id(), true));
    EXPECT_EQ(code_of(wrong.wait(std::chrono::milliseconds(100)).exception()), DecodeFail);
}

TEST_F(ClientChannelTest, PushesGoToTheServerTopicRouting) {
    auto& log = kel_test::RpcLogCapture::instance();
    SubscribeRsp body;
    body.set_content("pushed");
    RpcMessage envelope;
    // A push has a topic and suffix but no call id; get_meta_data must flag it as a push.
    envelope.set_push_topic_name("news");
    envelope.set_push_topic_suffix("eu");
    envelope.mutable_response()->set_type_name(body.GetTypeName());
    envelope.mutable_response()->set_serialized_response(body.SerializeAsString());
    const std::string bytes = envelope.SerializeAsString();
    std::shared_ptr<CommMessage> frame = channel->on_data(bytes.data(), bytes.size());
    MetaData meta;
    ASSERT_TRUE(channel->get_meta_data(frame, meta));
    ASSERT_TRUE(meta.is_push());
    EXPECT_TRUE(channel->on_push_message(std::move(frame), meta));
    {
        std::lock_guard<std::mutex> lock(test::runtime_state().mutex);
        ASSERT_EQ(test::runtime_state().pushes.size(), 1u);
        EXPECT_EQ(test::runtime_state().pushes[0].topic, "news");
        EXPECT_EQ(test::runtime_state().pushes[0].suffix, "eu");
        // The recorded push data carries the body's type name.
        EXPECT_NE(test::runtime_state().pushes[0].data.find("kel.rpc.SubscribeRsp"),
                  std::string::npos);
    }

    log.clear();
    MetaData empty_topic;
    empty_topic.set_is_push(true);
    // A push with an empty topic is refused and warned about.
    EXPECT_FALSE(channel->on_push_message(std::make_shared<CommMessage>(), empty_topic));
    EXPECT_FALSE(
        log.find(kel::util::logger::kWarning, "on_push_message failed, because topic is empty")
            .empty());
}

// Endpoint changes steer every client of the server: a push under the name
// service's endpoint topics is taken only from the name service's own
// channels; any other server's channel is refused with a warning.
TEST(ClientChannelPushTest, EndpointPushesAreTakenOnlyFromTheNameService) {
    auto& log = kel_test::RpcLogCapture::instance();
    // The first client stands for the name service; the second is any other server.
    Client name_service("rpc.name_service", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    Client other("kel.test.Other", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    struct Case {
        Client* owner;
        std::string topic;
        bool taken;
    };
    // Each case is {channel owner, topic, taken}. Topics equal to topic.push.endpoint or under it
    // with a dot are taken only from the name service; topic.push.endpointless and news are not
    // endpoint topics, so any owner's channel takes them.
    const Case cases[] = {
        {&name_service, "topic.push.endpoint", true},
        {&name_service, "topic.push.endpoint.svc.a", true},
        {&other, "topic.push.endpoint", false},
        {&other, "topic.push.endpoint.svc.a", false},
        {nullptr, "topic.push.endpoint.svc.a", false},
        {&other, "topic.push.endpointless", true},
        {&other, "news", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic + " from " + (c.owner ? c.owner->full_name() : std::string("no client")));
        // State and log are reset for each case, so the counts checked below are this case's
        // alone.
        test::runtime_state().reset();
        log.clear();
        auto channel = std::make_shared<TestChannel>(make_session(), c.owner);
        channel->use_runtime(test::runtime_state().context);
        channel->set_protocol(kProtocolDefault, false, false, kEncryptionUndefined);
        SubscribeRsp body;
        body.set_content("pushed");
        RpcMessage envelope;
        envelope.set_push_topic_name(c.topic);
        envelope.mutable_response()->set_type_name(body.GetTypeName());
        envelope.mutable_response()->set_serialized_response(body.SerializeAsString());
        const std::string bytes = envelope.SerializeAsString();
        std::shared_ptr<CommMessage> frame = channel->on_data(bytes.data(), bytes.size());
        MetaData meta;
        ASSERT_TRUE(channel->get_meta_data(frame, meta));
        EXPECT_EQ(channel->on_push_message(std::move(frame), meta), c.taken);
        {
            std::lock_guard<std::mutex> lock(test::runtime_state().mutex);
            EXPECT_EQ(test::runtime_state().pushes.size(), c.taken ? 1u : 0u);
        }
        // The refusal warning is logged exactly when the push is not taken.
        EXPECT_EQ(log.find(kel::util::logger::kWarning, "endpoint push refused").empty(), c.taken);
    }
}

}  // namespace
}  // namespace rpc
}  // namespace kel
