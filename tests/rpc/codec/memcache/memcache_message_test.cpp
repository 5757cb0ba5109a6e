// Memcache binary-protocol packets: the bytes each operation writes, how
// responses are cut from the received bytes, and what each pop reports.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/codec/memcache/memcache_client_codec.h"
#include "rpc/codec/memcache/memcache_request.h"
#include "rpc/codec/memcache/memcache_response.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {
namespace memcache {
namespace {

// Reads the request's own buffer, which holds the packets as the request built them, before any
// codec rewrites them.
std::string bytes_of(const MemcacheRequest& r) { return r.buffer().to_string(); }

// A response packet as a server writes it.
std::string packet(uint8_t opcode, uint16_t status, const std::string& extras, const std::string& key,
                   const std::string& value, uint64_t cas = 0, uint32_t opaque = 0) {
    // Builds the 24-byte header. Byte 0 is 0x81, the binary-protocol response magic. Bytes 2–3
    // hold the key length, byte 4 the extras length, bytes 6–7 the status, bytes 8–11 the body
    // length, bytes 12–15 the opaque and bytes 16–23 the cas, all big-endian. Byte 5 stays zero.
    std::string p(24, '\0');
    p[0] = static_cast<char>(0x81);
    p[1] = static_cast<char>(opcode);
    p[2] = static_cast<char>(key.size() >> 8);
    p[3] = static_cast<char>(key.size());
    p[4] = static_cast<char>(extras.size());
    p[6] = static_cast<char>(status >> 8);
    p[7] = static_cast<char>(status);
    // The body counts extras, key and value together. For example, a get hit with 4 bytes of flags
    // and the value "value" has a body of 4 + 0 + 5 = 9.
    const uint32_t body = static_cast<uint32_t>(extras.size() + key.size() + value.size());
    for (int i = 0; i < 4; ++i) {
        p[8 + i] = static_cast<char>(body >> (24 - 8 * i));
    }
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = static_cast<char>(opaque >> (24 - 8 * i));
    }
    // The cas is 64 bits wide, so its shifts start at 56 and give 8 bytes.
    for (int i = 0; i < 8; ++i) {
        p[16 + i] = static_cast<char>(cas >> (56 - 8 * i));
    }
    return p + extras + key + value;
}

// The opaque of the first packet of request bytes.
uint32_t opaque_of(const kel::util::Buffer& bytes) {
    // Takes bytes 12–15 at the buffer's read position, so it needs at least 16 readable bytes.
    // After the buffer is consumed, it reads the next packet's opaque instead.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.read_addr());
    return (uint32_t(p[12]) << 24) | (uint32_t(p[13]) << 16) | (uint32_t(p[14]) << 8) | uint32_t(p[15]);
}

// Most significant byte first. For example, be32(11) gives 00 00 00 0B.
std::string be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}
// The high 32 bits go first, so be64(42) is seven zero bytes followed by 0x2A.
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

// The pipelined count must be set before consume_data so the response knows how many packets
// complete it. EXPECT_TRUE then requires that all `count` packets were found in `bytes`.
MemcacheResponse parsed(const std::string& bytes, int count) {
    MemcacheResponse response;
    response.set_pipelined_count(count);
    kel::util::Buffer buf;
    buf.append(bytes);
    EXPECT_TRUE(response.consume_data(buf));
    return response;
}

TEST(MemcacheRequestTest, PacketsHaveTheirHeaderExtrasKeyAndValue) {
    MemcacheRequest get;
    get.get("abc");
    // A get of "abc" starts with request magic 0x80 and opcode 0. Key length is 3, there are no
    // extras, and the body length is 3. Opaque and cas are zero, and the key follows the header.
    std::string expected = {'\x80', 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 3};
    expected += std::string(12, '\0') + "abc";
    EXPECT_EQ(bytes_of(get), expected);

    MemcacheRequest set;
    // The extras are 8 bytes: flags 1, then expiry 60. The body is 8 + 1 + 2 = 11, and the whole
    // packet is 24 + 11 = 35 bytes.
    set.set("k", "vv", 1, 60, 0);
    const std::string s = bytes_of(set);
    ASSERT_EQ(s.size(), 24u + 8 + 1 + 2);
    EXPECT_EQ(s[4], 8);
    EXPECT_EQ(s.substr(8, 4), be32(11));
    EXPECT_EQ(s.substr(24, 8), be32(1) + be32(60));

    MemcacheRequest flush;
    // With no delay, flush carries no extras. A delay of 30 adds a 4-byte extra, so the packet
    // grows from 24 to 28 bytes.
    flush.flush(0);
    EXPECT_EQ(bytes_of(flush).size(), 24u);
    MemcacheRequest flush30;
    flush30.flush(30);
    EXPECT_EQ(bytes_of(flush30).size(), 28u);
    EXPECT_EQ(bytes_of(flush30)[4], 4);

    MemcacheRequest incr;
    // Increment carries 20 bytes of extras and the 1-byte key, so 24 + 20 + 1 = 45. Each operation
    // adds one packet to the pipelined count.
    incr.increment("k", 1, 0, 0);
    EXPECT_EQ(bytes_of(incr)[4], 20);
    EXPECT_EQ(bytes_of(incr).size(), 44u + 1);
    EXPECT_EQ(incr.pipelined_count(), 1);

    MemcacheRequest append;
    // Append sends no extras even though flags and expiry are passed, so only key and value follow
    // the header: 24 + 1 + 1.
    append.append("k", "v", 1, 2, 0);
    EXPECT_EQ(bytes_of(append)[4], 0);
    EXPECT_EQ(bytes_of(append).size(), 24u + 2);
}

// A refused operation returns false and adds nothing. The key length field is two bytes, so a
// 70000-byte key cannot be written. The count stays 0 and the buffer stays empty.
TEST(MemcacheRequestTest, EmptyAppendsAndOverlongKeysAreRefused) {
    MemcacheRequest r;
    EXPECT_FALSE(r.append("k", "", 0, 0, 0));
    EXPECT_FALSE(r.prepend("k", "", 0, 0, 0));
    EXPECT_FALSE(r.get(std::string(70000, 'k')));
    EXPECT_EQ(r.pipelined_count(), 0);
    EXPECT_TRUE(r.buffer().empty());
}

TEST(MemcacheResponseTest, CompletesAfterItsPacketsAndLeavesTheRest) {
    // A set reply with opcode 1, an empty body and cas 7. That makes it 24 bytes.
    const std::string ok = packet(0x01, 0, "", "", "", 7);
    MemcacheResponse response;
    response.set_pipelined_count(3);
    kel::util::Buffer buf;
    buf.append(ok + ok);
    // Two packets out of three: consume_data reports that the response is not complete yet.
    EXPECT_FALSE(response.consume_data(buf));
    buf.append(packet(0x99, 0, "", "", "x"));  // unknown opcode: dropped, not counted
    // Ten header bytes are not a packet. They stay in the buffer until the rest arrives, which is
    // why the completed packet is read correctly afterwards.
    buf.append(ok.substr(0, 10));
    EXPECT_FALSE(response.consume_data(buf));
    buf.append(ok.substr(10) + ok);
    // The third counted packet completes the response. The fourth "ok" is not taken and is left
    // for whatever reads the buffer next.
    EXPECT_TRUE(response.consume_data(buf));
    EXPECT_EQ(response.received_count(), 3);
    EXPECT_EQ(buf.size(), ok.size());
    uint64_t cas = 0;
    // The pop returns the first packet, so the cas is the 7 written into it.
    EXPECT_TRUE(response.pop_set(&cas));
    EXPECT_EQ(cas, 7u);
}

TEST(MemcacheResponseTest, PopsReportValuesAndServerErrors) {
    // There are seven packets, popped in order. They are: a get hit with flags 5 and cas 9, a get
    // miss with status 1, a get hit with an empty value, an increment with an 8-byte 42, a
    // decrement with only 4 bytes, a version, and an add failing with status 2.
    MemcacheResponse r = parsed(packet(0x00, 0, be32(5), "", "value", 9) + packet(0x00, 1, "", "", "Not found") +
                                    packet(0x00, 0, be32(0), "", "") + packet(0x05, 0, "", "", be64(42)) +
                                    packet(0x06, 0, "", "", be32(4)) + packet(0x0B, 0, "", "", "1.6.18") +
                                    packet(0x02, 2, "", "", "Data exists for key."),
                                7);
    std::string value;
    uint32_t flags = 0;
    uint64_t cas = 0;
    ASSERT_TRUE(r.pop_get(&value, &flags, &cas));
    EXPECT_EQ(value, "value");
    EXPECT_EQ(flags, 5u);
    EXPECT_EQ(cas, 9u);
    // The miss is consumed. The pop returns false and error_text carries the server's body text.
    EXPECT_FALSE(r.pop_get(&value, &flags, &cas));
    EXPECT_EQ(r.error_text(), "Not found");
    // A hit with an empty value is a hit.
    ASSERT_TRUE(r.pop_get(&value, &flags, &cas)) << r.error_text();
    EXPECT_EQ(value, "");
    // A pop whose opcode does not match fails without consuming. The increment packet stays, which
    // is why the following pop_increment still reads 42.
    EXPECT_FALSE(r.pop_version(&value));
    EXPECT_EQ(r.error_text(), "not a VERSION response");
    uint64_t counter = 0;
    ASSERT_TRUE(r.pop_increment(&counter, nullptr));
    EXPECT_EQ(counter, 42u);
    // A matching opcode with a wrong value size fails but is consumed, so the next pop_version
    // reaches the version packet.
    EXPECT_FALSE(r.pop_decrement(&counter, nullptr));
    EXPECT_EQ(r.error_text(), "value_size=4 is not 8");
    ASSERT_TRUE(r.pop_version(&value)) << r.error_text();
    EXPECT_EQ(value, "1.6.18");
    EXPECT_FALSE(r.pop_add(nullptr));
    EXPECT_EQ(r.error_text(), "Data exists for key.");
    // All seven packets are gone, so any further pop fails with the short-buffer text.
    EXPECT_FALSE(r.pop_delete());
    EXPECT_EQ(r.error_text(), "buffer is too small to contain a header");
    EXPECT_STREQ(MemcacheResponse::status_str(MemcacheResponse::STATUS_KEY_EEXISTS), "The key exists");
    // A status outside the known set falls back to a fixed text instead of failing.
    EXPECT_STREQ(MemcacheResponse::status_str(static_cast<MemcacheResponse::Status>(0x77)), "Unknown status");
}

TEST(MemcacheClientCodecTest, ResponsesFollowTheirRequestsInOrder) {
    MemcacheClientCodec codec{ClientCodecContext{}};
    auto first = std::make_shared<MemcacheRequest>();
    first->set("a", "1", 0, 0, 0);
    first->get("a");
    auto second = std::make_shared<MemcacheRequest>();
    second->version();
    // The last argument becomes the response's stream id. Each generate_request stamps its own
    // opaque, so the two requests differ.
    const uint32_t o1 = opaque_of(codec.generate_request(first, "s", "m", "", Option(), Endpoint(), 10));
    const uint32_t o2 = opaque_of(codec.generate_request(second, "s", "m", "", Option(), Endpoint(), 20));
    EXPECT_NE(o1, o2);
    // Both packets of the first request, the set and the get, carry o1. Only when both have
    // arrived is the first response complete. The version packet carries o2.
    const std::string bytes = packet(0x01, 0, "", "", "", 0, o1) + packet(0x00, 0, be32(0), "", "1", 0, o1) +
                              packet(0x0B, 0, "", "", "v", 0, o2);
    // One b2f call hands back only the first completed response. The second is kept, and b2f with
    // no new bytes returns it. A third call finds nothing and returns null.
    auto r1 = std::dynamic_pointer_cast<MemcacheResponse>(codec.b2f(bytes.data(), bytes.size()));
    ASSERT_NE(r1, nullptr);
    EXPECT_EQ(r1->stream_id(), 10u);
    auto r2 = std::dynamic_pointer_cast<MemcacheResponse>(codec.b2f(nullptr, 0));
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(r2->stream_id(), 20u);
    MetaData meta;
    // The metadata id is the stream id of the call being answered, and the frame is a reply rather
    // than a push.
    ASSERT_TRUE(codec.get_meta_data(r2, meta));
    EXPECT_EQ(meta.id(), 20u);
    EXPECT_FALSE(meta.is_push());
    EXPECT_EQ(codec.b2f(nullptr, 0), nullptr);
}

TEST(MemcacheClientCodecTest, AFailedSendDropsItsOwnEntryNotTheOldest) {
    MemcacheClientCodec codec{ClientCodecContext{}};
    auto a = std::make_shared<MemcacheRequest>();
    a->version();
    auto b = std::make_shared<MemcacheRequest>();
    b->version();
    const uint32_t oa = opaque_of(codec.generate_request(a, "s", "m", "", Option(), Endpoint(), 10));
    codec.generate_request(b, "s", "m", "", Option(), Endpoint(), 20);
    // With a and b both pending, the removal takes b's entry, the newest. One entry stays, and a's
    // reply still maps to stream 10.
    codec.remove_front_orderly();
    EXPECT_EQ(codec.pending_size(), 1u);
    const std::string bytes = packet(0x0B, 0, "", "", "v", 0, oa);
    auto r = std::dynamic_pointer_cast<MemcacheResponse>(codec.b2f(bytes.data(), bytes.size()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->stream_id(), 10u);
}

TEST(MemcacheClientCodecTest, EachRequestCarriesItsOwnOpaqueInEveryPacket) {
    MemcacheClientCodec codec{ClientCodecContext{}};
    auto a = std::make_shared<MemcacheRequest>();
    a->get("k");
    a->version();
    kel::util::Buffer bytes = codec.generate_request(a, "s", "m", "", Option(), Endpoint(), 10);
    const uint32_t opaque = opaque_of(bytes);
    // The opaque is never zero here, so a reply stamped with opaque 0 cannot be taken for this
    // call.
    EXPECT_NE(opaque, 0u);
    // 24 header bytes plus the 1-byte key bring the read position to the version packet, which
    // carries the same opaque.
    bytes.consume(25);  // the get packet: header and key
    EXPECT_EQ(opaque_of(bytes), opaque);
    // The request itself keeps the plain packets.
    EXPECT_EQ(bytes_of(*a).substr(12, 4), std::string(4, '\0'));
}

// Packets of no waiting request are dropped, wherever they come: a stale
// reply before the real one no longer answers the call.
TEST(MemcacheClientCodecTest, PacketsOfOtherRequestsAreDroppedNotTaken) {
    MemcacheClientCodec codec{ClientCodecContext{}};
    const std::string stray = packet(0x00, 0, be32(0), "", "stale", 0, 0);
    // Nobody waits: dropped at once, nothing kept.
    EXPECT_EQ(codec.b2f(stray.data(), stray.size()), nullptr);
    auto get = std::make_shared<MemcacheRequest>();
    get->get("k");
    const uint32_t o = opaque_of(codec.generate_request(get, "s", "m", "", Option(), Endpoint(), 10));
    // Two replies of no waiting request come before the real one: opaque 0 and o + 1. Neither
    // counts toward completion. Only the packet stamped o answers.
    const std::string bytes = stray + packet(0x00, 0, be32(0), "", "stale", 0, o + 1) +
                              packet(0x00, 0, be32(0), "", "fresh", 0, o);
    auto r = std::dynamic_pointer_cast<MemcacheResponse>(codec.b2f(bytes.data(), bytes.size()));
    ASSERT_NE(r, nullptr);
    std::string value;
    ASSERT_TRUE(r->pop_get(&value, nullptr, nullptr)) << r->error_text();
    EXPECT_EQ(value, "fresh");
}

TEST(MemcacheClientCodecTest, APacketThatCannotBeTakenFailsItsCallAndNothingMoreIsKept) {
    struct Case {
        const char* name;
        std::string header;
    };
    // All four body-length bytes are set to 0xFF, giving a body of 0xFFFFFFFF bytes that can never
    // be buffered.
    std::string huge = packet(0x00, 0, "", "", "");
    huge[8] = huge[9] = huge[10] = huge[11] = static_cast<char>(0xFF);
    std::string over = packet(0x00, 0, "", "", "");
    over[10] = 0x04;  // 1024 bytes
    // Together with the byte above, the body is 0x0401 = 1025 bytes, one more than the 1024
    // allowed below.
    over[11] = 0x01;
    const std::vector<Case> cases = {
        {"body of 0xFFFFFFFF bytes", huge},
        {"body over the limit", over},
        {"not a response", std::string("\x80") + std::string(23, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemcacheClientCodec codec{ClientCodecContext{}};
        // The limit is 1024 bytes of packet, so the "over" case exceeds it by a single byte.
        codec.set_packet_max_length(1024);
        auto get = std::make_shared<MemcacheRequest>();
        get->get("k");
        const uint32_t o = opaque_of(codec.generate_request(get, "s", "m", "", Option(), Endpoint(), 10));
        std::string bytes = c.header;
        // Bytes 12–15 get the pending opaque, so each bad header is addressed to the waiting call
        // with stream 10.
        bytes[12] = static_cast<char>(o >> 24);
        bytes[13] = static_cast<char>(o >> 16);
        bytes[14] = static_cast<char>(o >> 8);
        bytes[15] = static_cast<char>(o);
        std::shared_ptr<CommMessage> frame = codec.b2f(bytes.data(), bytes.size());
        // The call is not left waiting. A frame comes back at once, the codec is marked refused,
        // and its pending list is emptied.
        ASSERT_NE(frame, nullptr);
        EXPECT_TRUE(codec.refused());
        EXPECT_EQ(codec.pending_size(), 0u);
        MetaData meta;
        ASSERT_TRUE(codec.get_meta_data(frame, meta));
        EXPECT_EQ(meta.id(), 10u);
        const auto* error = dynamic_cast<const Error*>(frame->message.get());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), DecodeFail);
        // The frame carries an Error with DecodeFail, not a MemcacheResponse, so the caller sees a
        // failure rather than an empty reply.
        EXPECT_EQ(std::dynamic_pointer_cast<MemcacheResponse>(frame), nullptr);
        const std::string later(4096, 'x');
        // Once refused, later bytes are neither buffered nor answered, so b2f gives nothing.
        EXPECT_EQ(codec.b2f(later.data(), later.size()), nullptr);
    }
    // Nobody waiting: refused all the same, without a frame.
    MemcacheClientCodec idle{ClientCodecContext{}};
    // With no call waiting, the codec has no one to send a frame to and returns null. It still
    // marks itself refused.
    EXPECT_EQ(idle.b2f(huge.data(), huge.size()), nullptr);
    EXPECT_TRUE(idle.refused());
}

}  // namespace
}  // namespace memcache
}  // namespace rpc
}  // namespace kel
