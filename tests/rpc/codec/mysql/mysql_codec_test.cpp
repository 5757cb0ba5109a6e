// The MySQL client codec without a connection: the greeting, order of
// responses, bytes nobody asked for and the holder queue.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

#include "rpc/codec/mysql/internal/mysql_message.h"
#include "rpc/codec/mysql/mysql_codec.h"
#include "rpc/protocol/rpc_meta.pb.h"
#include "support/mysql_wire.h"

namespace kel {
namespace rpc {
namespace {

using mysql::MysqlHandshakeResponse;
using mysql::MysqlRequest;
using mysql::MysqlResponse;

// Yields null when the frame is not a MysqlResponse, and the ASSERT_NE checks below rely on that.
std::shared_ptr<MysqlResponse> as_response(const std::shared_ptr<CommMessage>& frame) {
    return std::dynamic_pointer_cast<MysqlResponse>(frame);
}

// generate_request adds one entry to the codec's pending count; responses are later handed out to
// pending requests in the order they were generated, and the id given here comes back as the
// response's stream_id.
uint64_t send_query(MysqlClientCodec& codec, const std::string& text, uint64_t id) {
    auto request = std::make_shared<MysqlRequest>();
    request->set_command(text);
    codec.generate_request(request, "svc", "query", "", Option(), Endpoint(), id);
    return id;
}

TEST(MysqlClientCodec, GreetingSplitOverTwoReadsIsAnAuthPush) {
    MysqlClientCodec codec{ClientCodecContext{}};
    const std::string bytes = kel_test::mysql_greeting_bytes();
    // Seven bytes are not a whole greeting, so b2f keeps them and returns null; the second call
    // completes the packet from where the first stopped.
    EXPECT_EQ(codec.b2f(bytes.data(), 7), nullptr);
    std::shared_ptr<CommMessage> frame = codec.b2f(bytes.data() + 7, bytes.size() - 7);
    ASSERT_NE(frame, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<MysqlHandshakeResponse>(frame), nullptr);
    MetaData meta;
    ASSERT_TRUE(codec.get_meta_data(frame, meta));
    EXPECT_TRUE(meta.is_push());
    EXPECT_TRUE(meta.is_auth());
    // sequence_id moves to 1 once the greeting has been read.
    EXPECT_EQ(codec.sequence_id(), 1);
}

TEST(MysqlClientCodec, ResponsesFillRequestsInOrderAndStrayBytesAreDropped) {
    MysqlClientCodec codec{ClientCodecContext{}};
    const std::string greeting = kel_test::mysql_greeting_bytes();
    ASSERT_NE(codec.b2f(greeting.data(), greeting.size()), nullptr);
    // An OK packet with no request pending is consumed and dropped: b2f returns null and the
    // packet is not saved for a later query.
    const std::string stray = kel_test::mysql_ok_packet(1, 9);
    EXPECT_EQ(codec.b2f(stray.data(), stray.size()), nullptr);

    send_query(codec, "UPDATE a", 10);
    send_query(codec, "UPDATE b", 20);
    // Both answers in one read: the second comes out of the next call.
    const std::string both = kel_test::mysql_ok_packet(1, 1) + kel_test::mysql_ok_packet(1, 2);
    // One b2f call yields only the first response, and the second stays buffered inside the codec.
    std::shared_ptr<MysqlResponse> first = as_response(codec.b2f(both.data(), both.size()));
    ASSERT_NE(first, nullptr);
    // A zero-length call drains what is buffered; the third such call finds nothing left and
    // returns null.
    std::shared_ptr<MysqlResponse> second = as_response(codec.b2f(both.data(), 0));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(codec.b2f(both.data(), 0), nullptr);
    // The stream ids follow send order, 10 then 20, while the affected rows, 1 and 2, come from
    // the packets.
    EXPECT_EQ(first->stream_id(), 10u);
    EXPECT_EQ(first->get_affected_rows(), 1u);
    EXPECT_EQ(second->stream_id(), 20u);
    EXPECT_EQ(second->get_affected_rows(), 2u);
    MetaData meta;
    ASSERT_TRUE(codec.get_meta_data(second, meta));
    EXPECT_FALSE(meta.is_push());
    EXPECT_EQ(meta.id(), 20u);
    // The second frame is a reply, not a push, and it reports the id of its request.
    EXPECT_TRUE(meta.is_last());
}

TEST(MysqlClientCodec, AFailedSendDropsItsOwnHolder) {
    MysqlClientCodec codec{ClientCodecContext{}};
    const std::string greeting = kel_test::mysql_greeting_bytes();
    ASSERT_NE(codec.b2f(greeting.data(), greeting.size()), nullptr);
    send_query(codec, "SELECT 1", 10);
    send_query(codec, "SELECT 2", 20);
    // The test expects this to drop the holder of the most recent request, 20, since the one left
    // still receives the next answer as 10.
    codec.remove_front_orderly();
    EXPECT_EQ(codec.pending_count(), 1u);
    const std::string answer = kel_test::mysql_ok_packet(1, 0);
    std::shared_ptr<MysqlResponse> reply = as_response(codec.b2f(answer.data(), answer.size()));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->stream_id(), 10u);
}

// A call held back by the channel and given up before its turn takes its
// own holder out, wherever it is queued: the calls around it keep theirs.
TEST(MysqlClientCodec, AnUnsentCallDropsItsHolderById) {
    MysqlClientCodec codec{ClientCodecContext{}};
    const std::string greeting = kel_test::mysql_greeting_bytes();
    ASSERT_NE(codec.b2f(greeting.data(), greeting.size()), nullptr);
    send_query(codec, "SELECT 1", 10);
    send_query(codec, "SELECT 2", 20);
    send_query(codec, "SELECT 3", 30);
    // The holder with this id is removed from wherever it sits in the queue, and an id with no
    // holder leaves the queue unchanged.
    codec.remove_orderly(20);
    codec.remove_orderly(99);  // no such request: nothing changes
    EXPECT_EQ(codec.pending_count(), 2u);
    // Three queries were sent but only two answers come back; they go to 10 and 30, skipping the
    // removed 20.
    const std::string answers = kel_test::mysql_ok_packet(1, 1) + kel_test::mysql_ok_packet(1, 3);
    std::shared_ptr<MysqlResponse> first = as_response(codec.b2f(answers.data(), answers.size()));
    std::shared_ptr<MysqlResponse> second = as_response(codec.b2f(answers.data(), 0));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->stream_id(), 10u);
    EXPECT_EQ(second->stream_id(), 30u);
    EXPECT_EQ(second->get_affected_rows(), 3u);
    EXPECT_EQ(codec.pending_count(), 0u);
}

TEST(MysqlClientCodec, RefusedGreetingKeepsTheCodecWaiting) {
    MysqlClientCodec codec{ClientCodecContext{}};
    // A refusal packet with sequence id 0 arrives where the greeting was expected.
    const std::string refusal = kel_test::mysql_packet(std::string("\xFF\x6A\x04", 3) + "Host is blocked", 0);
    std::shared_ptr<CommMessage> frame = codec.b2f(refusal.data(), refusal.size());
    auto greeting = std::dynamic_pointer_cast<MysqlHandshakeResponse>(frame);
    ASSERT_NE(greeting, nullptr);
    EXPECT_TRUE(greeting->disallowed);
    EXPECT_EQ(greeting->get_error_msg(), "Host is blocked");
    // The refusal comes back as a handshake frame with disallowed set, yet sequence_id stays -1,
    // the value it has before any greeting.
    EXPECT_EQ(codec.sequence_id(), -1);
}

TEST(MysqlClientCodec, OtherFramesAreRefused) {
    MysqlClientCodec codec{ClientCodecContext{}};
    try {
        // A plain CommMessage is not a MysqlRequest, so generate_request throws std::system_error
        // with code 202 and adds no pending entry.
        codec.generate_request(std::make_shared<CommMessage>(), "svc", "query", "", Option(), Endpoint(), 1);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 202);
    }
    EXPECT_EQ(codec.pending_count(), 0u);
}

}  // namespace
}  // namespace rpc
}  // namespace kel
