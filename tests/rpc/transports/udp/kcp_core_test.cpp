// The KCP control block alone: two blocks wired back to back through a
// datagram list the test controls.

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/transports/udp/kcp/ikcp.h"

namespace {

using namespace kel::rpc::kcp;

// These are the payload bytes one segment can carry at the default MTU. The defaults test shows
// 1400 - 1376, a 24-byte overhead that matches the header size segments_of parses.
constexpr int kMss = static_cast<int>(IKCP_MTU_DEF - IKCP_OVERHEAD);

// Each block writes into its own Wire, so the test decides when, and whether, a datagram reaches
// the other block.
struct Wire {
    std::deque<std::string> datagrams;
};

// This is the output callback. The user pointer is the Wire given to ikcp_create, and each
// datagram is copied in whole.
int to_wire(const char* buf, int len, ikcpcb*, void* user) {
    static_cast<Wire*>(user)->datagrams.emplace_back(buf, static_cast<std::size_t>(len));
    return 0;
}

struct Segment {
    uint32_t conv, cmd, frag, wnd, ts, sn, una, len;
};

// Splits one datagram into the segments packed in it. The header is little-endian: conv (4 bytes),
// cmd (1), frag (1), wnd (2), then ts, sn, una and len (4 each), followed by len payload bytes. A
// tail shorter than 24 bytes is ignored.
std::vector<Segment> segments_of(const std::string& datagram) {
    std::vector<Segment> out;
    std::size_t at = 0;
    auto u32 = [&](std::size_t p) {
        uint32_t v = 0;
        // The loop walks from the highest byte down, so byte p ends up least significant; the
        // bytes 01 00 00 00 give 1.
        for (int i = 3; i >= 0; --i) {
            v = (v << 8) | static_cast<unsigned char>(datagram[p + static_cast<std::size_t>(i)]);
        }
        return v;
    };
    while (at + 24 <= datagram.size()) {
        Segment s{u32(at), static_cast<unsigned char>(datagram[at + 4]), static_cast<unsigned char>(datagram[at + 5]),
                  static_cast<uint32_t>(static_cast<unsigned char>(datagram[at + 6]) |
                                        (static_cast<unsigned char>(datagram[at + 7]) << 8)),
                  u32(at + 8), u32(at + 12), u32(at + 16), u32(at + 20)};
        out.push_back(s);
        // This skips the header and the payload to land on the next packed segment.
        at += 24 + s.len;
    }
    return out;
}

// The inverse of segments_of: it builds one hand-made segment whose len field is the payload size,
// for feeding crafted input to a block.
std::string segment_bytes(uint32_t conv, uint8_t cmd, uint8_t frag, uint16_t wnd, uint32_t ts, uint32_t sn,
                          uint32_t una, const std::string& payload) {
    std::string out;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    };
    put32(conv);
    out.push_back(static_cast<char>(cmd));
    out.push_back(static_cast<char>(frag));
    out.push_back(static_cast<char>(wnd & 0xFF));
    out.push_back(static_cast<char>(wnd >> 8));
    put32(ts);
    put32(sn);
    put32(una);
    put32(static_cast<uint32_t>(payload.size()));
    return out + payload;
}

// Both blocks use conv 77. Datagrams from a reach b, and datagrams from b reach a, only through
// deliver().
class KcpPair : public ::testing::Test {
protected:
    void SetUp() override {
        a = ikcp_create(77, &a_out);
        b = ikcp_create(77, &b_out);
        ikcp_setoutput(a, &to_wire);
        ikcp_setoutput(b, &to_wire);
        // The settings of the program's sessions: no congestion window.
        ikcp_nodelay(a, 1, 10, 1, 1);
        ikcp_nodelay(b, 1, 10, 1, 1);
    }
    void TearDown() override {
        ikcp_release(a);
        ikcp_release(b);
    }
    // Runs both clocks for `span` ms (clocks may wrap), delivering every
    // datagram and taking every message b completes into `arrived`.
    void run_for(uint32_t span, uint32_t step = 10) {
        // `now` advances together with t and keeps its value between calls. It is unsigned, so it
        // may run past zero, as the wrap test needs.
        for (uint32_t t = 0; t <= span; t += step, now += step) {
            ikcp_update(a, now);
            ikcp_update(b, now);
            deliver();
            // A non-negative peek size means b holds a whole message, so the loop drains every
            // message completed in this step.
            while (ikcp_peeksize(b) >= 0) {
                arrived.push_back(take(b));
            }
        }
    }
    void deliver() {
        // The outer loop repeats until both Wires are empty at the same time, so every datagram
        // queued in either direction is handed over before returning.
        while (!a_out.datagrams.empty() || !b_out.datagrams.empty()) {
            while (!a_out.datagrams.empty()) {
                ikcp_input(b, a_out.datagrams.front().data(), static_cast<long>(a_out.datagrams.front().size()));
                a_out.datagrams.pop_front();
            }
            while (!b_out.datagrams.empty()) {
                ikcp_input(a, b_out.datagrams.front().data(), static_cast<long>(b_out.datagrams.front().size()));
                b_out.datagrams.pop_front();
            }
        }
    }
    std::string take(ikcpcb* kcp) {
        const int size = ikcp_peeksize(kcp);
        if (size < 0) {
            return "<none>";
        }
        // The buffer is one byte larger than the message, so &out[0] is valid even for an empty
        // message.
        std::string out(static_cast<std::size_t>(size) + 1, '\0');
        const int got = ikcp_recv(kcp, &out[0], size);
        // A negative result from ikcp_recv leaves an empty string.
        out.resize(static_cast<std::size_t>(got < 0 ? 0 : got));
        return out;
    }

    Wire a_out, b_out;
    ikcpcb* a = nullptr;
    ikcpcb* b = nullptr;
    uint32_t now = 1000;
    std::vector<std::string> arrived;
};

// The block is recreated so its defaults are read before SetUp's nodelay call changes them.
TEST_F(KcpPair, DefaultsOfANewBlock) {
    ikcp_release(a);
    a = ikcp_create(77, &a_out);
    EXPECT_EQ(a->mtu, 1400u);
    EXPECT_EQ(a->mss, 1376u);
    EXPECT_EQ(a->snd_wnd, 32u);
    EXPECT_EQ(a->rcv_wnd, 128u);
    EXPECT_EQ(a->rto, 200);
    EXPECT_EQ(a->min_rto, 100);
    EXPECT_EQ(a->interval, 100u);
    EXPECT_EQ(a->dead_limit, 20u);
    EXPECT_EQ(a->fast_limit, 5);
    // An interval of 2 comes out as 10, and nodelay mode lowers min_rto from 100 to 30.
    ikcp_nodelay(a, 1, 2, 1, 1);
    EXPECT_EQ(a->min_rto, 30);
    EXPECT_EQ(a->interval, 10u);
    EXPECT_EQ(a->fast_resend, 1);
    EXPECT_EQ(a->no_cwnd, 1);
}

// The cases show a negative length is refused with -1, and zero bytes still queue one empty
// segment. kMss + 1 bytes need two segments, and 127 fragments is the most allowed: one more byte
// gives -2 and queues nothing.
TEST_F(KcpPair, MessagesAreCutIntoFragmentsUpTo127) {
    struct Case {
        int length;
        int result;
        int segments;
    };
    const Case cases[] = {{-1, -1, 0}, {0, 0, 1}, {kMss, 0, 1}, {kMss + 1, 0, 2}, {127 * kMss, 0, 127},
                          {127 * kMss + 1, -2, 0}};
    for (const Case& c : cases) {
        // A null user pointer is acceptable here because nothing is updated, so no output is ever
        // called.
        ikcpcb* k = ikcp_create(1, nullptr);
        std::string data(static_cast<std::size_t>(c.length < 0 ? 0 : c.length), 'm');
        EXPECT_EQ(ikcp_send(k, data.data(), c.length), c.result) << c.length;
        EXPECT_EQ(static_cast<int>(k->send_queue_count), c.segments) << c.length;
        ikcp_release(k);
    }
    // The 1377 bytes become a 1376-byte fragment and a 1-byte fragment. With headers they take
    // 1400 and 25 bytes, more than one 1400-byte MTU, so two datagrams leave. frag counts the
    // fragments still to follow: 1, then 0.
    ikcp_send(a, std::string(kMss + 1, 'x').data(), kMss + 1);
    ikcp_update(a, now);
    ASSERT_EQ(a_out.datagrams.size(), 2u);
    EXPECT_EQ(segments_of(a_out.datagrams[0])[0].frag, 1u);
    EXPECT_EQ(segments_of(a_out.datagrams[1])[0].frag, 0u);
    EXPECT_EQ(segments_of(a_out.datagrams[1])[0].len, 1u);
}

TEST_F(KcpPair, MessagesArriveWholeInOrderIncludingEmptyOnes) {
    // These messages cover an empty one, a multi-fragment one and the 127-fragment maximum, all of
    // which must arrive whole and in order.
    const std::vector<std::string> sent = {"one", "", std::string(5000, 'f'), std::string(127 * kMss, 'g'), "end"};
    for (const auto& m : sent) {
        ASSERT_EQ(ikcp_send(a, m.data(), static_cast<int>(m.size())), 0);
    }
    run_for(3000);
    ASSERT_EQ(arrived.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(arrived[i] == sent[i]) << arrived[i].size() << " bytes instead of " << sent[i].size();
    }
    EXPECT_EQ(ikcp_peeksize(b), -1);
    // With nothing queued, recv returns -1 even with a null buffer.
    EXPECT_EQ(ikcp_recv(b, nullptr, 10), -1);
}

TEST_F(KcpPair, RecvIntoAShortBufferFailsAndPeekingKeepsTheMessage) {
    ikcp_send(a, "hello", 5);
    // The messages are not drained here, so "hello" stays in b's receive queue for the calls
    // below.
    for (int i = 0; i < 20; ++i, now += 10) {
        ikcp_update(a, now);
        ikcp_update(b, now);
        deliver();
    }
    char buffer[8];
    // A buffer of 4 is too short for the 5-byte message, so -3 is returned and the message is
    // kept. A negative length only peeks: it returns 5 and still leaves the message in place.
    EXPECT_EQ(ikcp_recv(b, buffer, 4), -3);
    EXPECT_EQ(ikcp_recv(b, buffer, -5), 5);
    EXPECT_EQ(ikcp_recv(b, buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(ikcp_recv(b, buffer, 5), -1);
}

TEST_F(KcpPair, PushesOutsideTheWindowAreDroppedAndDuplicatesStoredOnce) {
    ikcp_update(b, now);
    // sn = rcv_nxt + rcv_wnd: neither acknowledged nor kept.
    const std::string far = segment_bytes(77, IKCP_CMD_PUSH, 0, 128, 5, 128, 0, "far");
    EXPECT_EQ(ikcp_input(b, far.data(), static_cast<long>(far.size())), 0);
    EXPECT_EQ(b->ack_count, 0u);
    EXPECT_EQ(b->recv_buf_count, 0u);
    // A duplicate inside the window: acknowledged twice, stored once.
    const std::string later = segment_bytes(77, IKCP_CMD_PUSH, 0, 128, 5, 3, 0, "later");
    ikcp_input(b, later.data(), static_cast<long>(later.size()));
    ikcp_input(b, later.data(), static_cast<long>(later.size()));
    EXPECT_EQ(b->ack_count, 2u);
    EXPECT_EQ(b->recv_buf_count, 1u);
}

TEST_F(KcpPair, InputChecksConversationLengthAndCommand) {
    const std::string first = segment_bytes(77, IKCP_CMD_PUSH, 0, 128, 1, 0, 0, "a");
    const std::string other = segment_bytes(78, IKCP_CMD_PUSH, 0, 128, 1, 1, 0, "b");
    const std::string both = first + other;
    // The first segment, with sn 0 = rcv_nxt, is accepted and queued before the conv-78 segment
    // makes the whole call return -1.
    EXPECT_EQ(ikcp_input(b, both.data(), static_cast<long>(both.size())), -1);
    EXPECT_EQ(b->recv_queue_count, 1u);  // the first segment was taken
    // 23 bytes are too few for a 24-byte header.
    EXPECT_EQ(ikcp_input(b, first.data(), 23), -1);
    std::string long_len = segment_bytes(77, IKCP_CMD_PUSH, 0, 128, 1, 1, 0, "abc");
    // The header claims 3 payload bytes but only 2 follow, so the result is -2.
    EXPECT_EQ(ikcp_input(b, long_len.data(), static_cast<long>(long_len.size() - 1)), -2);
    const std::string bad = segment_bytes(77, 90, 0, 128, 1, 1, 0, "");
    // Command 90 is not a known command, so the result is -3.
    EXPECT_EQ(ikcp_input(b, bad.data(), static_cast<long>(bad.size())), -3);
    // The conv is read from the first four bytes alone.
    EXPECT_EQ(ikcp_getconv(other.data()), 78u);
}

TEST_F(KcpPair, SequenceNumbersAndClocksWrap) {
    // The sequence numbers start 16 below the wrap, so the 40 messages cross zero.
    a->snd_nxt = a->snd_una = 0xFFFFFFF0u;
    b->rcv_nxt = 0xFFFFFFF0u;
    // The clock starts 256 ms below the wrap. run_for(2000) takes 201 steps of 10 ms, adding 2010,
    // so now ends at 1754.
    now = 0xFFFFFF00u;
    for (int i = 0; i < 40; ++i) {
        const std::string m = "m" + std::to_string(i);
        ikcp_send(a, m.data(), static_cast<int>(m.size()));
    }
    run_for(2000);
    ASSERT_EQ(arrived.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(arrived[static_cast<std::size_t>(i)], "m" + std::to_string(i));
    }
    EXPECT_LT(now, 0x10000u);  // the clock wrapped too
    // Every segment was acknowledged, including those sent after the numbers wrapped.
    EXPECT_EQ(a->send_buf_count, 0u);
}

// A fresh block with default settings, flushing every 100 ms. peer_wnd is forced to 0 before every
// update, so a keeps finding the peer window closed. The test expects the first probe about 7000
// ms in, then waits growing by half each time: 10500, then 15750.
TEST_F(KcpPair, AClosedPeerWindowIsProbedWithGrowingWaits) {
    ikcp_release(a);
    a = ikcp_create(77, &a_out);
    ikcp_setoutput(a, &to_wire);
    ikcp_update(a, now);
    a->peer_wnd = 0;
    std::vector<uint32_t> asks;
    // Each 10 ms step clears the Wire first, so only datagrams from this update are searched for
    // IKCP_CMD_WASK.
    for (uint32_t t = now; t < now + 60000; t += 10) {
        a->peer_wnd = 0;
        a_out.datagrams.clear();
        ikcp_update(a, t);
        for (const auto& d : a_out.datagrams) {
            for (const auto& s : segments_of(d)) {
                if (s.cmd == IKCP_CMD_WASK) {
                    asks.push_back(t - now);
                }
            }
        }
    }
    ASSERT_GE(asks.size(), 3u);
    EXPECT_NEAR(asks[0], 7000, 100);  // flushes come every 100 ms
    EXPECT_NEAR(asks[1] - asks[0], 10500, 100);
    EXPECT_NEAR(asks[2] - asks[1], 15750, 100);
}

TEST_F(KcpPair, AFullReceiveQueueThatIsReadAgainTellsItsWindow) {
    // 130 messages are sent while b's window is 128. a's window is raised to 256 so that only b
    // limits the transfer.
    for (int i = 0; i < 130; ++i) {
        ikcp_send(a, "x", 1);
    }
    a->snd_wnd = 256;
    b->rcv_wnd = 128;
    ikcp_nodelay(a, 1, 10, 0, 1);
    for (int i = 0; i < 20; ++i, now += 10) {
        ikcp_update(a, now);
        ikcp_update(b, now);
        deliver();
    }
    // b queues exactly its window of 128 messages.
    EXPECT_EQ(b->recv_queue_count, 128u);
    char c;
    // Reading one message frees space in the full queue, and b marks that it must tell its window
    // to a.
    ikcp_recv(b, &c, 1);
    EXPECT_NE(b->probe & IKCP_ASK_TELL, 0u);
}

TEST_F(KcpPair, OneLaterAckTriggersAFastRetransmission) {
    ikcp_nodelay(a, 1, 10, 1, 1);
    ikcp_send(a, "lost", 4);
    ikcp_send(a, "kept", 4);
    ikcp_update(a, now);
    // Both small segments fit into one datagram.
    ASSERT_EQ(a_out.datagrams.size(), 1u);
    const auto sent = segments_of(a_out.datagrams.front());
    ASSERT_EQ(sent.size(), 2u);
    a_out.datagrams.clear();
    // The peer acknowledges only the second segment.
    ikcp_update(b, now);
    // This hand-made ack names only the second segment's sn, and its una of 0 acknowledges nothing
    // cumulatively. The first segment therefore stays outstanding with one later ack.
    const std::string ack = segment_bytes(77, IKCP_CMD_ACK, 0, 128, now, sent[1].sn, 0, "");
    ikcp_input(a, ack.data(), static_cast<long>(ack.size()));
    ikcp_update(a, now + 10);
    ASSERT_EQ(a_out.datagrams.size(), 1u);
    const auto resent = segments_of(a_out.datagrams.front());
    ASSERT_EQ(resent.size(), 1u);
    // Only the skipped first segment is resent, 10 ms later, well before any retransmission
    // timeout.
    EXPECT_EQ(resent[0].sn, sent[0].sn);
}

}  // namespace
