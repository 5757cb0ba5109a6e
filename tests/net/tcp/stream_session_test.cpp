/*
 * Tests the stream client sessions, TCP and Unix-domain, end to end against scripted peers. The
 * cases cover framing of split and merged input, unpack errors, end of stream, receive
 * back-pressure, send-queue limits and gathered writes, synchronous receive, the close and
 * shutdown paths, and ordering under concurrent senders. batch_recording records each completed
 * gathered write and lets a test take the writer flag so that sends only queue. StreamSessionTest
 * runs each case for both transports through the tcp_kind and unix_kind adapters.
 * StandaloneSession and ConnectedSession cover TCP-only cases, and ConnectedSession can hold the
 * I/O strand while the test thread changes the session.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/base/i_matrix.h"
#include "net/base/packer.h"
#include "net/base/stream_packer.h"
#include "net/base/stream_unpacker.h"
#include "net/base/unpacker.h"
#include "net/support/net_test_support.h"
#include "net/tcp/client_session.h"
#include "net/tcp/unix_client_session.h"

namespace {

using kel::net::i_matrix;
using kel::net::packer;
using kel::net::service_pump;
using kel::net::unpacker;
using kel::net::test::framed_peer;
using kel::net::test::frame_of;
using kel::net::test::log_capture;
using kel::net::test::make_running_pump;
using kel::net::test::peer_process;
using kel::net::test::recording_client;
using kel::net::test::recording_session;
using kel::net::test::session_events;
using kel::net::test::temp_socket_path;
using kel::net::test::to_hex;
using kel::net::test::wait_until;
namespace tcp = kel::net::tcp;

// A client session that also records the size of every completed gathered
// write, the thread that completed it and when the send queue ran empty.
template <typename Base>
class batch_recording : public recording_client<Base> {
public:
    using recording_client<Base>::recording_client;
    // Guards the three vectors below, which I/O threads fill and test threads read.
    std::mutex batch_mutex;
    // One entry per completed write: the number of buffers it gathered.
    std::vector<std::size_t> batches;
    // The thread that completed each write, in the same order as batches.
    std::vector<std::thread::id> writers;
    // For each time the queue ran empty, how many writes had completed by then.
    std::vector<std::size_t> all_sent_after;

    // Takes the writer role as a write in flight would: sends only queue.
    bool hold_writer() {
        bool expected = false;
        // Succeeds only when no write is in flight; while the flag is held, send_msg leaves every
        // message in the queue.
        return this->m_sending.compare_exchange_strong(expected, true);
    }
    // True while a sync_recv_msg call waits for messages.
    bool sync_receiver_waiting() {
        // Reads the state under the mutex sync_recv_msg uses, so it sees what that call has set.
        std::lock_guard<std::mutex> lock(this->m_sync_recv_mutex);
        return this->m_sync_recv_state == kel::net::sync_recv_waiting;
    }
    // Gives the role back and has what was queued written.
    void release_writer() {
        // Clearing the flag alone writes nothing; the argument-less send_msg then starts writing
        // what was queued.
        this->m_sending.store(false);
        this->send_msg();
    }

protected:
    void on_msg_send(std::string&) override {
        std::lock_guard<std::mutex> lock(batch_mutex);
        // m_send_buffers still holds the completed write's buffers here, so its size is that
        // batch's message count.
        batches.push_back(this->m_send_buffers.size());
        writers.push_back(std::this_thread::get_id());
    }
    void on_all_msg_send(std::string&) override {
        std::lock_guard<std::mutex> lock(batch_mutex);
        // Recording batches.size() shows after how many writes the queue drained: {2} means one
        // drain, after both batches.
        all_sent_after.push_back(batches.size());
    }
};

struct tcp_kind {
    using session = batch_recording<tcp::client_session<packer, unpacker, i_matrix>>;
    static std::unique_ptr<framed_peer> peer(const std::string& mode, std::vector<std::string> extra = {}) {
        // TCP peers listen on a local port.
        return std::make_unique<framed_peer>(mode, std::move(extra));
    }
    // ASSERT inside a void helper returns only from the helper, not from the test.
    static void aim(session& s, const framed_peer& p) { ASSERT_TRUE(s.set_addr(p.port(), "127.0.0.1")); }
};

struct unix_kind {
    using session = batch_recording<tcp::unix_client_session<packer, unpacker, i_matrix>>;
    static std::unique_ptr<framed_peer> peer(const std::string& mode, std::vector<std::string> extra = {}) {
        // Unix peers get a fresh socket path, which where() then reports.
        return std::make_unique<framed_peer>(mode, std::move(extra), temp_socket_path("peer"));
    }
    static void aim(session& s, const framed_peer& p) { s.set_server_addr(p.where()); }
};

template <typename Kind>
class StreamSessionTest : public ::testing::Test {
protected:
    using session_type = typename Kind::session;

    void SetUp() override { m_pump = make_running_pump(2, true); }
    void TearDown() override {
        // All sessions are told to shut first and then waited on, so their closes overlap instead
        // of taking up to 5 s each in turn.
        for (auto& s : m_sessions) {
            s->force_shutdown(false, 0);
        }
        for (auto& s : m_sessions) {
            EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 5000)) << "session " << s->id();
        }
        m_sessions.clear();
        m_pump->stop();
    }

    // A session aimed at the peer, started and (unless told not to) connected.
    std::shared_ptr<session_type> connect_to(const framed_peer& peer, bool wait_connected = true,
                                             bool reconnect = false) {
        auto s = std::make_shared<session_type>(m_pump->get_io_context());
        s->set_reconnect(reconnect);
        Kind::aim(*s, peer);
        // Registered before start, so teardown closes it even if start fails.
        m_sessions.push_back(s);
        EXPECT_TRUE(s->start());
        if (wait_connected) {
            // At least one connect, since a reconnecting session may connect again.
            EXPECT_TRUE(s->events.wait([](session_events& e) { return e.connects >= 1; }, 5000));
        }
        return s;
    }

    std::shared_ptr<service_pump> m_pump;
    std::vector<std::shared_ptr<session_type>> m_sessions;
};

using Kinds = ::testing::Types<tcp_kind, unix_kind>;
TYPED_TEST_SUITE(StreamSessionTest, Kinds);

TYPED_TEST(StreamSessionTest, EchoesFramesWithTheirHeaders) {
    auto peer = TypeParam::peer("echo");
    auto s = this->connect_to(*peer);
    for (const char* text : {"one", "two", "three"}) {
        // false: the send may not go past the send-queue limit.
        EXPECT_TRUE(s->send_msg(text, std::strlen(text), false));
    }
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.received.size() == 3; }, 5000));
    EXPECT_EQ(s->events.received[0], frame_of("one"));
    EXPECT_EQ(s->events.received[2], frame_of("three"));
    EXPECT_TRUE(wait_until([&] { return s->get_statistic().send_message_sum == 3; }, 2000));
    EXPECT_EQ(s->get_statistic().recv_message_sum, 3u);
    // Received bytes include the headers: two frames the size of frame_of("one"), since "two" has
    // the same length, plus frame_of("three").
    EXPECT_EQ(s->get_statistic().recv_size_in_bytes, frame_of("one").size() * 2 + frame_of("three").size());
}

TYPED_TEST(StreamSessionTest, FramesSplitIntoSingleBytesArriveWhole) {
    // Two frames, the second with an empty payload; the peer sends the bytes one at a time, so
    // both must be reassembled across many reads.
    const std::string frames = frame_of("split-frame") + frame_of("");
    auto peer = TypeParam::peer("split", {"--frames", to_hex(frames)});
    auto s = this->connect_to(*peer);
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.received.size() == 2; }, 5000));
    EXPECT_EQ(s->events.received[0], frame_of("split-frame"));
    // An empty payload arrives as its four-byte header alone.
    EXPECT_EQ(s->events.received[1], std::string("\x04\0\0\0", 4));
}

TYPED_TEST(StreamSessionTest, MergedFramesAreCutInOrder) {
    std::string frames;
    for (int i = 0; i < 5; ++i) {
        frames += frame_of("merged-" + std::to_string(i));
    }
    // The peer sends all five frames at once, so a single read can carry several frames, which
    // must be cut and handed on in order.
    auto peer = TypeParam::peer("merged", {"--frames", to_hex(frames)});
    auto s = this->connect_to(*peer);
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.received.size() == 5; }, 5000));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(s->events.received[i], frame_of("merged-" + std::to_string(i)));
    }
}

TYPED_TEST(StreamSessionTest, InvalidLengthClosesWithoutReconnecting) {
    log_capture log;
    // Two valid frames, then six bytes the unpacker rejects; the first two must still be
    // delivered.
    const std::string frames = frame_of("good-1") + frame_of("good-2") + std::string("\x03\0\0\0zz", 6);
    auto peer = TypeParam::peer("invalid", {"--frames", to_hex(frames)});
    // Reconnect is on, yet the unpack error must turn it off: 100 ms later there is still one
    // connect and the session is not started.
    auto s = this->connect_to(*peer, true, /*reconnect=*/true);
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.closes >= 1; }, 5000));
    EXPECT_EQ(s->events.unpack_errors, 1);
    ASSERT_EQ(s->events.received.size(), 2u);
    EXPECT_EQ(s->events.received[1], frame_of("good-2"));
    EXPECT_TRUE(log->contains("client link: on_unpack_error can not unpack msg.", 2));
    EXPECT_FALSE(s->is_reconnect());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s->events.connects, 1);
    EXPECT_FALSE(s->started());
}

TYPED_TEST(StreamSessionTest, EndOfStreamAfterDataHandsTheDataOnFirst) {
    const std::string frames = frame_of("last words") + frame_of("bye");
    auto peer = TypeParam::peer("eof", {"--frames", to_hex(frames)});
    auto s = this->connect_to(*peer);
    // The peer sends two frames and then ends the stream; eof may be reported only after both
    // frames are delivered.
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.recv_errors >= 1; }, 5000));
    {
        // Locked because I/O threads may still write these fields.
        std::lock_guard<std::mutex> lock(s->events.mutex);
        ASSERT_EQ(s->events.received.size(), 2u);
        EXPECT_EQ(s->events.received[1], frame_of("bye"));
        EXPECT_EQ(s->events.last_recv_error, asio::error::eof);
    }
    EXPECT_TRUE(s->events.wait([](session_events& e) { return e.closes >= 1; }, 5000));
}

TYPED_TEST(StreamSessionTest, FullReceiveQueuePausesReadingUntilASlowConsumerCatchesUp) {
    const int total = 3000;
    auto peer = TypeParam::peer("flood", {"--count", std::to_string(total), "--size", "16"});
    auto s = std::make_shared<typename TypeParam::session>(this->m_pump->get_io_context());
    this->m_sessions.push_back(s);
    s->set_reconnect(false);
    // Short resume and handling intervals make the paused reading and the handler rounds retry
    // often.
    s->set_msg_resume_interval(5);
    s->set_msg_handling_interval(5);
    s->take_sync = false;
    std::atomic<bool> released{false};
    std::atomic<int> consumed{0};
    // Returning false until released leaves every message in the receive queue, which fills until
    // reading pauses.
    s->queue_handler = [&](typename TypeParam::session::in_queue_type& q) {
        if (!released.load()) {
            return false;
        }
        // A slow consumer: a few messages per round.
        std::list<kel::net::obj_with_begin_time<std::string>> items;
        // Takes at most 16 messages per round, and the sleep slows each round, so the consumer
        // lags behind the peer.
        q.move_items_out(items, 16);
        consumed += static_cast<int>(items.size());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return !items.empty();
    };
    TypeParam::aim(*s, *peer);
    ASSERT_TRUE(s->start());

    // Reading pauses once the queue holds 1024 or more, before all 3000 messages have arrived.
    ASSERT_TRUE(wait_until([&] { return s->is_recv_paused(); }, 5000));
    EXPECT_GE(s->recv_queue_size(), 1024u);
    const auto received_while_paused = s->get_statistic().recv_message_sum;
    // For 60 ms the received count must not move: a paused session reads nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(s->get_statistic().recv_message_sum, received_while_paused);
    EXPECT_LT(received_while_paused, static_cast<uint64_t>(total));

    released = true;
    ASSERT_TRUE(wait_until([&] { return consumed.load() == total; }, 10000)) << consumed.load();
    EXPECT_FALSE(s->is_recv_paused());
    // Time spent paused leaves a nonzero receive idle duration in the statistic.
    EXPECT_GT(s->get_statistic().recv_idle_duration, 0u);
    EXPECT_EQ(s->get_statistic().recv_message_sum, static_cast<uint64_t>(total));
}

TYPED_TEST(StreamSessionTest, SafeSendToAPeerThatNeverReadsForcesTheMessageIn) {
    log_capture log;
    // A peer with a 4096-byte receive buffer that never reads.
    auto peer = TypeParam::peer("sink", {"--rcvbuf", "4096"});
    auto s = this->connect_to(*peer);
    // One write that can never complete keeps the queue from draining.
    const std::string huge(32 << 20, 'h');
    // 32 MiB cannot fit into the socket and peer buffers, so this write stays in flight; the queue
    // empties into it and is_sending stays true.
    ASSERT_TRUE(s->send_msg(huge.data(), huge.size(), false));
    ASSERT_TRUE(wait_until([&] { return s->send_queue_size() == 0 && s->is_sending(); }, 5000));
    int queued = 0;
    // Every further send only queues, and send_msg refuses once 1024 are queued.
    while (s->send_msg("x", 1, false)) {
        ++queued;
    }
    EXPECT_EQ(queued, 1024);
    EXPECT_FALSE(s->send_msg("y", 1, false));

    auto begin = std::chrono::steady_clock::now();
    // The refused message is retried; after more than 100 tries, at least 198 ms here, it is
    // forced in anyway, giving 1025 queued.
    EXPECT_TRUE(s->safe_send_msg("z", 1, false, 2));
    auto spent = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(spent, std::chrono::milliseconds(99 * 2));
    EXPECT_EQ(s->send_queue_size(), 1025u);
    EXPECT_EQ(log->count("safe_send_msg error: more than (100) retries, msg_num:(1024)", 1), 1u);
    // The statistic dumped with that log shows that nothing has finished sending.
    EXPECT_EQ(log->count("session_statistic: send_message_sum:0", 1), 1u);
    EXPECT_TRUE(s->send_msg("w", 1, true));  // overflow allowed: queued past the limit
    EXPECT_EQ(s->send_queue_size(), 1026u);
}

TYPED_TEST(StreamSessionTest, SeventyThousandQueuedMessagesGoOutInTwoGatheredWrites) {
    auto peer = TypeParam::peer("drain");
    auto s = this->connect_to(*peer);
    // While a write is in flight every queued message waits for one batch.
    ASSERT_TRUE(s->hold_writer());
    // Each 8-byte payload becomes a 12-byte frame with its header, as the byte count below checks.
    for (int i = 0; i < 70000; ++i) {
        ASSERT_TRUE(s->send_msg("01234567", 8, true));
    }
    EXPECT_EQ(s->send_queue_size(), 70000u);
    // The first gathered write takes 65536 messages and the second the other 4464 (65536 + 4464 =
    // 70000); the queue then drains once.
    s->release_writer();
    ASSERT_TRUE(wait_until([&] { return s->get_statistic().send_message_sum == 70000; }, 20000));
    std::lock_guard<std::mutex> lock(s->batch_mutex);
    EXPECT_EQ(s->batches, (std::vector<std::size_t>{65536, 4464}));
    EXPECT_EQ(s->all_sent_after, (std::vector<std::size_t>{2}));
    EXPECT_EQ(s->get_statistic().send_size_in_bytes, 70000u * 12);
}

TYPED_TEST(StreamSessionTest, SyncReceiveTakesTheMessagesAndReportsBusyTimeoutAndClose) {
    auto peer = TypeParam::peer("echo");
    auto s = this->connect_to(*peer);
    using list_type = typename TypeParam::session::in_container_type;

    list_type got;
    // The first receiver waits up to 10 s on another thread.
    auto waiter = std::async(std::launch::async, [&] { return s->sync_recv_msg(got, 10000); });
    // The second receiver comes once the first one waits, not after a guess.
    ASSERT_TRUE(wait_until([&] { return s->sync_receiver_waiting(); }, 5000));
    list_type other;
    // While one receiver waits, a second is answered busy at once instead of waiting.
    EXPECT_EQ(s->sync_recv_msg(other, 1), kel::net::sync_recv_busy);
    EXPECT_TRUE(s->send_msg("sync", 4, false));
    EXPECT_EQ(waiter.get(), kel::net::sync_recv_ok);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.front(), frame_of("sync"));
    // Messages taken by the sync receiver never reach on_message, so the recorded list stays
    // empty.
    EXPECT_EQ(s->events.received_count(), 0u);

    auto begin = std::chrono::steady_clock::now();
    list_type none;
    // No message for 100 ms returns timeout, at least 95 ms later.
    EXPECT_EQ(s->sync_recv_msg(none, 100), kel::net::sync_recv_timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(95));

    // With 0 the receive is expected to still be waiting 30 ms later; the shutdown ends it with
    // not applicable.
    auto closing = std::async(std::launch::async, [&] { return s->sync_recv_msg(none, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    s->force_shutdown(false, 0);
    EXPECT_EQ(closing.get(), kel::net::sync_recv_not_applicable);
}

TYPED_TEST(StreamSessionTest, ForceShutdownWithABudgetClosesAtTheFirstIdleTick) {
    auto peer = TypeParam::peer("echo");
    auto s = this->connect_to(*peer);
    auto begin = std::chrono::steady_clock::now();
    // With a budget the shutdown polls on timer 12 and closes at the first tick with nothing in
    // flight; the idle echo link closes after at least 9 ms, well inside the 1000 ms.
    s->force_shutdown(false, 1000);
    EXPECT_TRUE(s->is_timer(12));
    s->force_shutdown(false, 1000);  // a second request during the poll changes nothing
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.closes == 1; }, 3000));
    auto spent = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(spent, std::chrono::milliseconds(9));
    EXPECT_LT(spent, std::chrono::milliseconds(900));
    EXPECT_EQ(s->get_link_state(), kel::net::broken);
    s->force_shutdown(false, 1000);  // broken: nothing
    // Timer 12 is gone after the close.
    EXPECT_FALSE(s->is_timer(12));
}

TYPED_TEST(StreamSessionTest, CloseCompletesAfterThePendingReadWithTheDelayedCloseTimer) {
    log_capture log;
    auto peer = TypeParam::peer("echo");
    auto s = this->connect_to(*peer);
    auto begin = std::chrono::steady_clock::now();
    // Only the first close is accepted, and start is refused while the close timer exists.
    EXPECT_TRUE(s->close(false));
    EXPECT_FALSE(s->close(false));
    EXPECT_FALSE(s->start());
    EXPECT_TRUE(log->contains("starting failed because of already started or closing timer exists", 3));
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.closes == 1; }, 3000));
    // The delayed close takes at least 49 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(49));
    EXPECT_TRUE(log->contains("link: (" + std::to_string(s->id()) + ") on_close.", 1));
    EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 2000));
}

TYPED_TEST(StreamSessionTest, GracefulShutdownEndsWhenThePeerCloses) {
    log_capture log;
    auto peer = TypeParam::peer("echo");
    auto s = this->connect_to(*peer);
    auto begin = std::chrono::steady_clock::now();
    // Returns within 4 s without logging a failed graceful shutdown, and the close is recorded
    // once.
    s->graceful_shutdown(true);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
    EXPECT_FALSE(log->contains("failed to graceful shutdown"));
    EXPECT_TRUE(s->events.wait([](session_events& e) { return e.closes == 1; }, 3000));
}

TYPED_TEST(StreamSessionTest, ASendWithNoWriteInFlightIsWrittenByTheSendingThread) {
    auto peer = TypeParam::peer("echo");
    auto s = this->connect_to(*peer);
    ASSERT_TRUE(s->send_msg("direct", 6, false));
    // Written before send_msg returned, on this thread, without the I/O strand.
    EXPECT_EQ(s->get_statistic().send_message_sum, 1u);
    // No write was left in flight: the whole message went out on the first try.
    EXPECT_FALSE(s->is_sending());
    {
        std::lock_guard<std::mutex> lock(s->batch_mutex);
        ASSERT_EQ(s->writers.size(), 1u);
        EXPECT_EQ(s->writers[0], std::this_thread::get_id());
        // One message in one write.
        EXPECT_EQ(s->batches, (std::vector<std::size_t>{1}));
    }
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.received.size() == 1; }, 5000));
    EXPECT_EQ(s->events.received[0], frame_of("direct"));
}

TYPED_TEST(StreamSessionTest, ConcurrentSendersKeepTheirOrderWhenTheSocketWouldBlock) {
    // Large messages fill the socket, so that the rest of a write goes to the
    // I/O strand while the other threads keep sending.
    auto peer = TypeParam::peer("echo");
    auto s = this->connect_to(*peer);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 400;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&s, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string text = std::to_string(t) + ":" + std::to_string(i) + ":";
                // Every hundredth message (i = 50, 150, 250, 350) is padded with 'p' to 1 MiB; the
                // rest keep their short text.
                text.resize(i % 100 == 50 ? (1 << 20) : text.size(), 'p');
                // Retries while the queue is full, so every message is expected to be queued in
                // the end.
                EXPECT_TRUE(s->safe_send_msg(text.data(), text.size(), false, 1));
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.received.size() == kThreads * kPerThread; },
                               20000))
        << s->events.received_count();
    std::vector<int> next(kThreads, 0);
    std::lock_guard<std::mutex> lock(s->events.mutex);
    // Within each sender the indices must arrive 0, 1, 2 and on; interleaving between senders is
    // allowed.
    for (const auto& frame : s->events.received) {
        // Reads the "t:i:" prefix after the 4-byte header; stoi stops at the second colon, before
        // any padding.
        const std::string body = frame.substr(4);
        const int t = std::stoi(body.substr(0, body.find(':')));
        const int i = std::stoi(body.substr(body.find(':') + 1));
        ASSERT_EQ(i, next[t]) << "sender " << t;
        ++next[t];
    }
    EXPECT_EQ(s->get_statistic().send_message_sum, static_cast<uint64_t>(kThreads * kPerThread));
}

// A message built after the packer's headroom goes out framed in place (the
// string is taken); one built for another headroom is packed by copying and
// stays with the caller. The peer receives the same frames either way.
TYPED_TEST(StreamSessionTest, FramesBuiltAfterTheHeadroomArriveAsPackedMessages) {
    auto peer = TypeParam::peer("echo");
    auto s = this->connect_to(*peer);
    // The headroom this packer reserves for the header.
    const std::size_t headroom = s->get_packer()->frame_headroom();
    ASSERT_EQ(headroom, 4u);
    const std::string small = "in place";
    const std::string large(1 << 20, 'L');
    std::string first = std::string(headroom, '\0') + small;
    EXPECT_TRUE(s->safe_send_frame(first, headroom, false, 1));
    // A prefix of exactly the headroom: the string is taken and left empty, for small and 1 MiB
    // payloads alike.
    EXPECT_TRUE(first.empty());
    std::string second = std::string(headroom, '\0') + large;
    EXPECT_TRUE(s->safe_send_frame(second, headroom, false, 1));
    EXPECT_TRUE(second.empty());
    std::string other = "ab" + small;
    EXPECT_TRUE(s->safe_send_frame(other, 2, false, 1));
    // A 2-byte prefix does not match, so the payload is copied and the caller's string stays as it
    // was.
    EXPECT_EQ(other, "ab" + small);
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.received.size() == 3; }, 10000));
    std::lock_guard<std::mutex> lock(s->events.mutex);
    EXPECT_EQ(s->events.received[0], frame_of(small));
    // EXPECT_TRUE on == keeps a failure from printing two 1 MiB strings.
    EXPECT_TRUE(s->events.received[1] == frame_of(large));
    EXPECT_EQ(s->events.received[2], frame_of(small));
}

TYPED_TEST(StreamSessionTest, RepliesSentWhileAReadIsHandedOnLeaveInOneWrite) {
    std::string frames;
    for (int i = 0; i < 64; ++i) {
        frames += frame_of("request-" + std::to_string(i));
    }
    auto peer = TypeParam::peer("merged", {"--frames", to_hex(frames)});
    auto s = std::make_shared<typename TypeParam::session>(this->m_pump->get_io_context());
    this->m_sessions.push_back(s);
    s->set_reconnect(false);
    // Each request is answered at once, on the I/O strand.
    std::atomic<int> answered{0};
    // Replies are sent from inside on_message, while the read that delivered the request is being
    // handed on.
    s->on_message = [&answered](auto& session, const std::string& frame) {
        // Compares the 8 characters after the header; anything not starting with request- is an
        // echoed reply.
        if (frame.compare(4, 8, "request-") != 0) {
            return;  // an echoed reply
        }
        // substr(12) keeps the request number.
        const std::string reply = "reply-" + frame.substr(4 + 8);
        EXPECT_TRUE(session.send_msg(reply.data(), reply.size(), false));
        ++answered;
    };
    TypeParam::aim(*s, *peer);
    ASSERT_TRUE(s->start());
    // The peer echoes the replies.
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.received.size() == 128; }, 5000));
    EXPECT_EQ(answered.load(), 64);
    std::lock_guard<std::mutex> lock(s->batch_mutex);
    // All 64 replies leave in one gathered write.
    EXPECT_EQ(s->batches, (std::vector<std::size_t>{64}));
}

TYPED_TEST(StreamSessionTest, APeerThatNeverReadsIsClosedByTheDrainTimeOutAndReleasesItsSenders) {
    log_capture log;
    auto peer = TypeParam::peer("sink", {"--rcvbuf", "4096"});
    auto s = this->connect_to(*peer);
    // The drain time-out defaults to 30000 ms; 100 lets the stuck write close the link quickly.
    EXPECT_EQ(s->get_drain_timeout(), 30000u);
    s->set_drain_timeout(100);
    const std::string huge(32 << 20, 'h');
    ASSERT_TRUE(s->send_msg(huge.data(), huge.size(), false));
    std::vector<std::future<bool>> senders;
    for (int t = 0; t < 3; ++t) {
        // Three senders block in safe_send_msg on other threads; each loop ends only when a send
        // returns false.
        senders.push_back(std::async(std::launch::async, [&s] {
            // Sends until the session refuses: the queue fills, every
            // further message waits its retries.
            while (s->safe_send_msg("x", 1, false, 1)) {
            }
            return true;
        }));
    }
    bool released = true;
    for (auto& sender : senders) {
        // Up to 30 s per sender; one that does not finish in that time fails the test.
        released = released && sender.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    if (!released) {
        s->force_shutdown(false, 0);  // lets the senders go before the test fails
    }
    ASSERT_TRUE(released);
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.closes == 1; }, 5000));
    // The drain time-out is reported once through the heartbeat error callback.
    EXPECT_EQ(s->events.heartbeat_errors, 1);
    EXPECT_TRUE(log->contains("queued output did not drain within 100 ms", 1));
    EXPECT_FALSE(s->is_ready());
}

TEST(StreamSession, UnixSocketThroughSocat) {
    auto pump = make_running_pump(2, true);
    framed_peer peer("echo");
    const std::string path = temp_socket_path("socat");
    // socat forks per connection and relays each Unix connection to the TCP echo peer.
    peer_process relay({"socat", "UNIX-LISTEN:" + path + ",fork", "TCP:127.0.0.1:" + peer.where()});
    // socat creates the socket file when it listens, so the file's existence shows it is ready.
    ASSERT_TRUE(wait_until([&] { return ::access(path.c_str(), F_OK) == 0; }, 5000)) << "socat did not listen";

    using session_type = recording_client<tcp::unix_client_session<packer, unpacker, i_matrix>>;
    auto s = std::make_shared<session_type>(pump->get_io_context());
    s->set_reconnect(false);
    s->set_server_addr(path);
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connects == 1; }, 5000));
    // A 10000-byte frame ahead of a small one checks that both cross the relay whole and in order.
    std::string big(10000, 'b');
    EXPECT_TRUE(s->send_msg(big.data(), big.size(), false));
    EXPECT_TRUE(s->send_msg("small", 5, false));
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.received.size() == 2; }, 5000));
    EXPECT_EQ(s->events.received[0], frame_of(big));
    EXPECT_EQ(s->events.received[1], frame_of("small"));
    s->force_shutdown(false, 0);
    EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 5000));
    pump->stop();
    ::unlink(path.c_str());
}

class StandaloneSession : public ::testing::Test {
protected:
    using session_type = batch_recording<tcp::client_session<packer, unpacker, i_matrix>>;
    // One I/O thread for these tests.
    void SetUp() override { m_pump = make_running_pump(1, true); }
    void TearDown() override { m_pump->stop(); }

    // A session of type S connected to `peer`, its connect seen; null when
    // it does not connect.
    template <class S>
    std::shared_ptr<S> connected_to(const framed_peer& peer) {
        auto s = std::make_shared<S>(m_pump->get_io_context());
        s->set_reconnect(false);
        s->set_addr(peer.port(), "127.0.0.1");
        // Returns null instead of asserting, so callers can ASSERT on the pointer in the test
        // body.
        if (!s->start() || !s->events.wait([](session_events& e) { return e.connects == 1; }, 5000)) {
            return nullptr;
        }
        return s;
    }

    std::shared_ptr<service_pump> m_pump;
};

TEST_F(StandaloneSession, NewSessionIsBrokenAndRefusesMessages) {
    log_capture log;
    auto s = std::make_shared<session_type>(m_pump->get_io_context());
    EXPECT_EQ(s->get_link_state(), kel::net::broken);
    EXPECT_FALSE(s->is_ready());
    EXPECT_FALSE(s->send_msg("x", 1, false));
    // An unconnected session's id is ~0, printed as 18446744073709551615 in the log.
    EXPECT_EQ(s->id(), ~0ULL);
    // An empty direct send returns true but queues nothing and only logs.
    EXPECT_TRUE(s->do_direct_send_msg(std::string()));
    EXPECT_TRUE(log->contains("direct_send_msg an empty message, please check your packer. session: 18446744073709551615", 2));
    EXPECT_EQ(s->send_queue_size(), 0u);
    // Never started, it is obsolete at once, and close is refused.
    EXPECT_TRUE(s->obsoleted());
    EXPECT_FALSE(s->close(true));
}

TEST_F(StandaloneSession, PayloadTooLargeToFrameIsRefusedNotDropped) {
    log_capture log;
    framed_peer peer("drain");
    auto s = connected_to<session_type>(peer);
    ASSERT_TRUE(s);
    const char byte = 'x';
    // (1 << 31) - 4 bytes, so with the 4 header bytes the frame would total 2^31; it is refused
    // and nothing is queued, even with overflow allowed.
    EXPECT_FALSE(s->send_msg(&byte, (std::size_t(1) << 31) - 4, true));
    EXPECT_TRUE(log->contains("cannot be packed", 2));
    EXPECT_EQ(s->send_queue_size(), 0u);
    // A one-byte send afterwards shows the link still works.
    EXPECT_TRUE(s->send_msg(&byte, 1, true));
    s->force_shutdown(false, 0);
    EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 5000));
}

// A payload the packer refuses ends safe_send_msg with false at once: no
// retry on the ready link could pack it.
TEST_F(StandaloneSession, SafeSendOfAPayloadTooLargeToFrameFailsInsteadOfRetrying) {
    log_capture log;
    framed_peer peer("drain");
    auto s = connected_to<session_type>(peer);
    ASSERT_TRUE(s);
    // static, so the async lambda can use it without capturing it.
    static const char byte = 'x';
    auto sent = std::async(std::launch::async,
                           [s] { return s->safe_send_msg(&byte, (std::size_t(1) << 31) - 4, false, 1); });
    // A call that kept retrying would hang the test, so the wait is bounded at 20 s.
    const bool ended = sent.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
        // Ends the retries (the link is no longer ready), so the test ends.
        s->force_shutdown(false, 0);
    }
    ASSERT_TRUE(ended) << "safe_send_msg kept retrying a payload that cannot be packed";
    EXPECT_FALSE(sent.get());
    EXPECT_TRUE(log->contains("cannot be packed", 2));
    EXPECT_EQ(s->send_queue_size(), 0u);
    // The refusal leaves the link ready, and later sends still work.
    EXPECT_TRUE(s->is_ready());
    EXPECT_TRUE(s->safe_send_msg(&byte, 1, false, 1));
    s->force_shutdown(false, 0);
    EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 5000));
}

TEST_F(StandaloneSession, ShowInfoFormsAndTheDisabledLog) {
    log_capture log;
    auto s = std::make_shared<session_type>(m_pump->get_io_context());
    s->show_info("link:", "not open");
    // An unopened socket reports error 9, Bad file descriptor, after the id.
    EXPECT_TRUE(log->wait_for("link: (18446744073709551615) not open (9 Bad file descriptor)", 5000));
    // After disable_log, show_info writes nothing.
    s->disable_log();
    s->show_info("link:", "silent");
    EXPECT_FALSE(log->contains("silent"));
    using plain = tcp::client_session<packer, unpacker, i_matrix>;
    // endpoint_to_string writes address:port, with IPv6 addresses not bracketed.
    EXPECT_EQ(plain::endpoint_to_string(asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.1"), 80)),
              "10.0.0.1:80");
    EXPECT_EQ(plain::endpoint_to_string(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 8080)), "::1:8080");
}

TEST_F(StandaloneSession, ShowInfoOnAConnectedLinkNamesBothEnds) {
    log_capture log;
    framed_peer peer("echo");
    auto s = std::make_shared<session_type>(m_pump->get_io_context());
    s->set_reconnect(false);
    s->set_addr(peer.port(), "127.0.0.1");
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connects == 1; }, 5000));
    s->show_info("client link:", "hello", std::make_error_code(std::errc::timed_out));
    // std::errc::timed_out prints as 110 here.
    EXPECT_TRUE(log->wait_for(") hello (110 ", 5000));
    std::string line = log->find("client link: (");
    // The peer's address and port come just before the closing parenthesis and the text.
    EXPECT_NE(line.find(" 127.0.0.1:" + peer.where() + ") hello (110 "), std::string::npos) << line;
    s->force_shutdown(false, 0);
    EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 5000));
}

}  // namespace

namespace {

class ConnectedSession : public StandaloneSession {
protected:
    // Each test starts with one TCP session connected to an echo peer.
    void SetUp() override {
        StandaloneSession::SetUp();
        m_peer = std::make_unique<framed_peer>("echo");
        m_session = std::make_shared<session_type>(m_pump->get_io_context());
        m_session->set_reconnect(false);
        m_session->set_addr(m_peer->port(), "127.0.0.1");
        ASSERT_TRUE(m_session->start());
        ASSERT_TRUE(m_session->events.wait([](session_events& e) { return e.connects == 1; }, 5000));
    }
    void TearDown() override {
        // Shut and waited on before the base stops the pump.
        m_session->force_shutdown(false, 0);
        EXPECT_TRUE(wait_until([&] { return m_session->obsoleted(); }, 5000));
        m_session.reset();
        StandaloneSession::TearDown();
    }
    // Runs f on the session's I/O strand while every other handler waits.
    template <typename F>
    void with_strand_held(F f) {
        std::promise<void> release;
        std::promise<void> holding;
        auto released = release.get_future().share();
        // The posted handler occupies the strand and blocks on the shared future, so no other
        // handler of this session runs until release is set.
        asio::post(m_session->get_io_strand(), [released, &holding] {
            holding.set_value();
            released.wait();
        });
        // f runs only once the strand is known to be held.
        holding.get_future().wait();
        f();
        // Frees the strand; handlers queued during f run after it.
        release.set_value();
    }
    std::unique_ptr<framed_peer> m_peer;
    std::shared_ptr<session_type> m_session;
};

TEST_F(ConnectedSession, TimerCallbacksRunOnTheIoStrand) {
    std::promise<bool> on_strand;
    m_session->set_timer(100, 1, [&](unsigned short) {
        // Records whether the callback runs inside the session's strand.
        on_strand.set_value(m_session->get_io_strand().running_in_this_thread());
        return false;
    });
    auto result = on_strand.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST_F(ConnectedSession, WriteErrorDropsTheBatchAndTheNextSendStartsAgain) {
    log_capture log;
    with_strand_held([&] {
        ::shutdown(m_session->lowest_layer().native_handle(), SHUT_WR);
        // The writer flag lets three messages gather into one batch before release_writer starts
        // the write.
        ASSERT_TRUE(m_session->hold_writer());
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(m_session->send_msg("abc", 3, false));
        }
        m_session->release_writer();
    });
    // All three messages of the failed batch are discarded together.
    ASSERT_TRUE(log->wait_for("(3 messages discarded) send msg error (32 Broken pipe)", 5000));
    EXPECT_TRUE(wait_until([&] { return !m_session->is_sending(); }, 2000));
    EXPECT_EQ(m_session->send_queue_size(), 0u);
    // The link may or may not be ready after the error; if it is, a new send must start a fresh
    // write, which fails the same way with its one message.
    if (m_session->is_ready()) {
        EXPECT_TRUE(m_session->send_msg("again", 5, false));
        EXPECT_TRUE(log->wait_for("(1 messages discarded) send msg error", 5000));
    }
}

TEST_F(ConnectedSession, ForceShutdownAtOnceMarksForceClosing) {
    with_strand_held([&] {
        // Shutdown without a budget shows at once in started() and the link state, while the close
        // itself waits for the strand.
        m_session->force_shutdown(false, 0);
        EXPECT_FALSE(m_session->started());
        EXPECT_EQ(m_session->get_link_state(), kel::net::force_closing);
        EXPECT_FALSE(m_session->obsoleted());  // still closing
    });
    ASSERT_TRUE(m_session->events.wait([](session_events& e) { return e.closes == 1; }, 5000));
    EXPECT_EQ(m_session->get_link_state(), kel::net::broken);
    EXPECT_TRUE(wait_until([&] { return m_session->obsoleted(); }, 2000));
}

TEST_F(ConnectedSession, ResetDuringTheDelayedCloseClearsEverything) {
    with_strand_held([&] {
        // The writer is held so the five messages stay queued.
        ASSERT_TRUE(m_session->hold_writer());
        for (int i = 0; i < 5; ++i) {
            m_session->send_msg("q", 1, false);
        }
        // close(false) with messages queued starts the delayed close on timer 2.
        EXPECT_TRUE(m_session->close(false));
        EXPECT_TRUE(m_session->is_timer(2));
        EXPECT_GT(m_session->send_queue_size(), 0u);
        // reset during that delay runs the close handler once and clears timers, queues, link
        // state and statistic.
        m_session->reset();
        EXPECT_EQ(m_session->events.closes, 1);
        EXPECT_FALSE(m_session->is_timer(2));
        EXPECT_EQ(m_session->send_queue_size(), 0u);
        EXPECT_EQ(m_session->recv_queue_size(), 0u);
        EXPECT_EQ(m_session->get_link_state(), kel::net::broken);
        EXPECT_EQ(m_session->get_statistic().to_string(), kel::net::statistic().to_string());
    });
    // After 100 ms no second close has come from the cleared timer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_session->events.closes, 1);
    EXPECT_TRUE(wait_until([&] { return m_session->obsoleted(); }, 2000));
}

TEST_F(StandaloneSession, EmptyHeartbeatOfAStreamPackerSendsNothing) {
    using stream_session = recording_client<
        tcp::client_session<kel::net::stream_packer, kel::net::stream_unpacker, i_matrix>>;
    framed_peer peer("drain");
    auto s = connected_to<stream_session>(peer);
    ASSERT_TRUE(s);
    // The stream packer's heartbeat is empty, so nothing is queued.
    s->send_heartbeat();
    EXPECT_EQ(s->send_queue_size(), 0u);
    // The 8 bytes sent are exactly the 8 counted, so the stream packer adds no header.
    EXPECT_TRUE(s->send_msg("EHLO x\r\n", 8, false));
    EXPECT_TRUE(wait_until([&] { return s->get_statistic().send_size_in_bytes == 8; }, 5000));
    s->force_shutdown(false, 0);
    EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 5000));
}

// The TLS instantiation builds on the same templates (socket arguments are
// forwarded to the TLS stream, socket operations go to its lowest layer).
TEST(TlsInstantiation, ClientSessionOverATlsStreamConstructs) {
    using tls_session = tcp::client_session<packer, unpacker, i_matrix, asio::ssl::stream<asio::ip::tcp::socket>>;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    auto context = std::make_shared<asio::io_context>();
    // The TLS context is passed on to the stream after the io_context.
    auto s = std::make_shared<tls_session>(context, tls);
    EXPECT_FALSE(s->lowest_layer().is_open());
    // Never connected: the default port is 5050 and sends are refused.
    EXPECT_EQ(s->get_server_addr().port(), 5050);
    EXPECT_FALSE(s->send_msg("x", 1, false));
    s->show_info("ssl link:", "not connected");
}

}  // namespace

namespace {

TEST_F(StandaloneSession, ForceShutdownBudgetEndsAWriteThatNeverCompletes) {
    log_capture log;
    framed_peer peer("sink", {"--rcvbuf", "4096"});
    auto s = std::make_shared<session_type>(m_pump->get_io_context());
    s->set_reconnect(false);
    s->set_addr(peer.port(), "127.0.0.1");
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.connects == 1; }, 5000));
    const std::string huge(32 << 20, 'h');
    // 32 MiB to a peer that never reads, with a 4096-byte receive buffer, keeps the write in
    // flight.
    ASSERT_TRUE(s->send_msg(huge.data(), huge.size(), false));
    ASSERT_TRUE(wait_until([&] { return s->is_sending(); }, 5000));
    auto begin = std::chrono::steady_clock::now();
    // The write never completes, so once the budget of 100 runs out the session is shut down by
    // force, at least 90 ms later.
    s->force_shutdown(false, 100);
    EXPECT_TRUE(log->wait_for("try been shut down.", 5000));
    ASSERT_TRUE(s->events.wait([](session_events& e) { return e.closes == 1; }, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(90));
    EXPECT_TRUE(wait_until([&] { return s->obsoleted(); }, 5000));
}

}  // namespace
