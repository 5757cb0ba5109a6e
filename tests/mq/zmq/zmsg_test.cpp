/*
 * Unit tests for the frame container zmsg, its bus-message subclass zmsg_bus, the MsgProperty
 * decoding of bus properties, and the Runnable thread helper. Messages travel over inproc PAIR
 * sockets in one context, so each test sees exactly the frames sent, with no network timing. The
 * decoding tests build raw zmsg frames by hand to check how zmsg_bus reads messages another sender
 * could produce.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mq/zmq/ext/runnable.h"
#include "mq/zmq/ext/zmsg_bus.h"
#include "mq/zmq/zmsg.h"

namespace {

using kel::mq::MsgProperty;
using kel::mq::zmsg;
using kel::mq::zmsg_bus;

// Copies by size, so frames with zero bytes compare in full.
std::string frame_text(const zmq::message_t& f) {
    return std::string(static_cast<const char*>(f.data()), f.size());
}

TEST(Zmsg, SendsFramesInOrderWithMoreMarkAndEndsEmpty) {
    zmq::context_t ctx;
    zmq::socket_t a(ctx, ZMQ_PAIR);
    zmq::socket_t b(ctx, ZMQ_PAIR);
    a.bind("inproc://zmsg_order");
    b.connect("inproc://zmsg_order");
    zmsg m;
    m.add(std::string("one"));
    m.add('2');
    m.add_empty();
    // Sending uses up the frames, which is why the message is empty afterwards.
    ASSERT_TRUE(m.send(a, 0));
    EXPECT_TRUE(m.empty());
    zmsg r(b);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(frame_text(r.frame(0)), "one");
    EXPECT_EQ(frame_text(r.frame(1)), "2");
    EXPECT_EQ(r.frame(2).size(), 0u);
    zmsg nothing;
    // A non-blocking receive with nothing queued returns false and leaves the message empty.
    EXPECT_FALSE(nothing.recv(b, ZMQ_DONTWAIT));
    EXPECT_TRUE(nothing.empty());
}

TEST(Zmsg, PrependAppendAndClone) {
    zmsg z;
    z.add(std::string("z"));
    zmsg xy;
    xy.add(std::string("x"));
    xy.add(std::string("y"));
    // prepend moves xy's frames ahead of z's, giving x, y, z, and leaves xy empty.
    z.prepend(std::move(xy));
    EXPECT_TRUE(xy.empty());
    ASSERT_EQ(z.size(), 3u);
    EXPECT_EQ(frame_text(z.frame(0)), "x");
    EXPECT_EQ(frame_text(z.frame(2)), "z");
    zmsg tail;
    tail.add(std::string("t"));
    z.append(std::move(tail));
    EXPECT_EQ(frame_text(z.frame(3)), "t");
    // The clone has its own frame list: popping from it leaves z at four frames.
    zmsg copy = z.clone();
    copy.pop();
    EXPECT_EQ(z.size(), 4u);
    EXPECT_EQ(copy.size(), 3u);
    // remove takes the last frame.
    EXPECT_EQ(frame_text(z.remove()), "t");
}

TEST(Zmsg, DumpShowsTextHexAndBigFrames) {
    struct Case {
        std::string bytes;
        std::string dump;
    };
    // Printable bytes are shown as text and other bytes as hex. The length is padded to three
    // digits, so 1000 shows as [1000] and is not printed.
    const Case cases[] = {
        {"hello", "\n[005] hello"},
        {std::string("\x00\xff", 2), "\n[002] 00ff"},
        {std::string(1000, 'a'), "\n[1000] ... (to big to print)"},
        {"", "\n[000] "},
    };
    for (const Case& c : cases) {
        zmsg m;
        m.add(c.bytes);
        EXPECT_EQ(m.str(), c.dump);
    }
    zmsg number;
    // A number is added as its eight raw bytes; the expected dump assumes a little-endian host, so
    // 1 shows as 01 followed by seven 00 bytes.
    number.add(1ULL);
    EXPECT_EQ(number.str(), "\n[008] 0100000000000000");
}

TEST(ZmsgBus, PropertyLinesInNameOrderWinOverKeywords) {
    zmsg_bus m;
    m.set_keywords("free text");
    EXPECT_EQ(m.keywords(), "free text");
    m.set_prop("to", "t");
    m.set_prop("from", "a");
    // encode_props replaces the free keywords with name=value lines sorted by name.
    m.encode_props();
    EXPECT_EQ(m.keywords(), "from=a\nto=t\n");
}

TEST(ZmsgBus, SequenceAndUuidFrames) {
    zmsg_bus m;
    m.set_sequence(1);
    // Frame 1 holds the sequence as eight big-endian bytes.
    EXPECT_EQ(frame_text(m.frame(1)), std::string("\0\0\0\0\0\0\0\x01", 8));
    EXPECT_EQ(m.sequence(), 1);
    m.set_key_suffix("1234567");
    // Setting this key suffix leaves the sequence reading 0.
    EXPECT_EQ(m.sequence(), 0);
    zmsg_bus other;
    m.set_uuid(nullptr);
    other.set_uuid(nullptr);
    unsigned char a[16];
    // With a buffer, uuid copies the 16 bytes into it and returns non-null; two generated uuids
    // are expected to differ.
    ASSERT_NE(m.uuid(&a), nullptr);
    EXPECT_NE(std::memcmp(a, other.uuid(nullptr), 16), 0);
    m.set_from("sender");
    // Setting the sender clears the uuid.
    EXPECT_EQ(m.uuid(nullptr), nullptr);
}

TEST(ZmsgBus, DecodingKeepsOnlyLinesWithOneEqualsSign) {
    zmq::context_t ctx;
    zmq::socket_t a(ctx, ZMQ_PAIR);
    zmq::socket_t b(ctx, ZMQ_PAIR);
    a.bind("inproc://bus_decode");
    b.connect("inproc://bus_decode");
    zmsg raw;
    raw.add(std::string("k"));
    raw.add_empty();
    raw.add_empty();
    // "a=1" and "=c" are kept, "d=e=f" has two equals signs and "x" none, so both are dropped;
    // "b=" reads as empty and is not written back.
    raw.add(std::string("a=1\nb=\n=c\nd=e=f\nx"));
    raw.add(std::string("body"));
    raw.send(a, 0);
    zmsg_bus m(0);
    ASSERT_TRUE(m.recv(b, 0));
    EXPECT_EQ(m.prop("a"), "1");
    EXPECT_EQ(m.prop(""), "c");
    EXPECT_EQ(m.prop("b"), "");
    EXPECT_EQ(m.prop("d"), "");
    m.encode_props();
    // The empty name sorts first, so "=c" comes before "a=1".
    EXPECT_EQ(m.keywords(), "=c\na=1\n");
}

TEST(ZmsgBus, IncompleteMessagesAreNotBusMessages) {
    zmq::context_t ctx;
    zmq::socket_t a(ctx, ZMQ_PAIR);
    zmq::socket_t b(ctx, ZMQ_PAIR);
    a.bind("inproc://bus_incomplete");
    b.connect("inproc://bus_incomplete");
    // Exactly five frames make a bus message; four and six are both rejected.
    for (int n : {4, 6}) {
        zmsg raw;
        for (int i = 0; i < n; ++i) {
            raw.add(std::string("f"));
        }
        raw.send(a, 0);
        zmsg_bus m(0);
        EXPECT_FALSE(m.recv(b, 0)) << n;
    }
}

TEST(ZmsgBus, FormattedPropertyIsCut) {
    zmsg_bus m;
    char fmt[] = "%d";
    m.set_prop("n", fmt, 5);
    EXPECT_EQ(m.prop("n"), "5");
    char fmt_s[] = "%s";
    m.set_prop("long", fmt_s, std::string(300, 'x').c_str());
    // A formatted value of 300 characters is cut to 254.
    EXPECT_EQ(m.prop("long"), std::string(254, 'x'));
}

TEST(MsgProperty, ModeLettersTypesAndVerbose) {
    EXPECT_EQ(MsgProperty::prop_to_int("PS"), 0x102);
    EXPECT_EQ(MsgProperty::prop_to_int("ps"), 0);
    // Lowercase letters count for nothing, and a repeated letter sets its bit only once, so "SSS"
    // is 0x2.
    EXPECT_EQ(MsgProperty::prop_to_int("SSS"), 0x2);
    EXPECT_EQ(MsgProperty::prop_to_int(nullptr), 0);
    EXPECT_EQ(MsgProperty::prop_to_int("ABDEHMNPS"), 0x4 | 0x8000 | 0x2000 | 0x400 | 0x10 | 0x200 | 0x8 | 0x100 | 0x2);
    struct Case {
        const char* msgtype;
        kel::mq::PacketType type;
    };
    // Only exactly "P" or "B" picks a packet type; anything else, including "PP", is other.
    for (const Case& c : {Case{"P", kel::mq::kPacketP}, Case{"B", kel::mq::kPacketB},
                          Case{"J", kel::mq::kPacketOther}, Case{"PP", kel::mq::kPacketOther}}) {
        zmsg_bus m;
        m.set_prop("msgtype", c.msgtype);
        EXPECT_EQ(MsgProperty::create(&m).type, c.type) << c.msgtype;
    }
    struct Verbose {
        const char* text;
        bool value;
    };
    // True for "1" and "12ab", false for "0", "-3", "" and "a", as reading a leading integer and
    // testing it for being positive would give.
    for (const Verbose& v : {Verbose{"1", true}, Verbose{"0", false}, Verbose{"", false},
                             Verbose{"-3", false}, Verbose{"a", false}, Verbose{"12ab", true}}) {
        zmsg_bus m;
        m.set_prop("verbose", v.text);
        EXPECT_EQ(MsgProperty::create(&m).verbose, v.value) << v.text;
    }
}

class CountingRunnable : public kel::util::Runnable {
public:
    // Stopping here ends the thread before the derived member calls is destroyed, so run cannot
    // touch it after that.
    ~CountingRunnable() override { stop(); }
    void run() override {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::atomic<int> calls{0};
};

TEST(Runnable, OnceLoopAndNoRestart) {
    {
        CountingRunnable r;
        // A count of 2 without looping runs run() exactly twice.
        r.start(2, false);
        for (int i = 0; i < 200 && r.calls.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(r.calls.load(), 2);
    }
    CountingRunnable looping;
    looping.start(1, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GT(looping.calls.load(), 2);
    looping.start(3, false);  // starts nothing
    CountingRunnable none;
    // Even a count of 0 with looping leaves the runnable reporting that it is running.
    none.start(0, true);
    EXPECT_TRUE(none.is_running());
}

}  // namespace
