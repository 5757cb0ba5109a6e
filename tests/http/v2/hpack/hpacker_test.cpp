/*
 * Checks the HPACK encoder and decoder in HPacker: published example blocks, the byte output of
 * each indexing mode, table eviction and ring capacity, malformed and incomplete input, and
 * exchange of blocks with a python peer in both directions. Blocks move as hex text: encode_block
 * feeds each header to HPacker::encode and hex-encodes the buffer, and decode_block un-hexes it
 * and calls HPacker::decode until the buffer is empty. Each HPacker keeps its dynamic table
 * between calls, so blocks must reach a packer in the order they were produced. Tests that share
 * one packer depend on what earlier blocks left in its table.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http/testing/log_capture.h"
#include "http/testing/peer.h"
#include "http/v2/hpack/hpacker.h"

namespace kel {
namespace http {
namespace {

using Headers = std::vector<HPackHeader>;

// Writes two lowercase hex digits per byte, high nibble first, so byte 0x82 becomes "82"; the
// unsigned char loop variable keeps the shift free of sign bits.
std::string to_hex(const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// Reads the hex two characters at a time; a trailing odd character is dropped because the loop
// needs both digits of a pair.
std::string from_hex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// All headers go into one buffer with the same options, and p's tables change with each one, so
// calling this twice with the same header can give different bytes.
std::string encode_block(HPacker& p, const Headers& hs, const HPackOptions& o) {
    kel::util::Buffer out;
    for (const auto& h : hs) {
        p.encode(&out, h, o);
    }
    return to_hex(out.to_string());
}

// Decodes a whole block; -1 on failure.
int decode_block(HPacker& p, const std::string& hex, Headers* out) {
    kel::util::Buffer buf;
    buf.append(from_hex(hex));
    while (!buf.empty()) {
        HPackHeader h;
        const int n = p.decode(&buf, &h);
        if (n <= 0) {
            return -1;
        }
        out->push_back(h);
    }
    return 0;
}

void expect_headers(const Headers& want, const Headers& got) {
    // An ASSERT in a void helper only returns from the helper; the caller's test goes on but is
    // already marked failed.
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].name, got[i].name) << i;
        EXPECT_EQ(want[i].value, got[i].value) << i;
    }
}

// One group of related blocks: both packers start with table_size, and the blocks must be encoded
// and decoded in this order because each one changes the dynamic table seen by the next.
struct VectorSet {
    const char* name;
    size_t table_size;
    bool huffman;
    std::vector<std::pair<Headers, std::string>> blocks;
};

// RFC 7541 Appendix C.3 to C.6.
std::vector<VectorSet> rfc_vectors() {
    const Headers req1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
    const Headers req2 = {{":method", "GET"},
                          {":scheme", "http"},
                          {":path", "/"},
                          {":authority", "www.example.com"},
                          {"cache-control", "no-cache"}};
    const Headers req3 = {{":method", "GET"},
                          {":scheme", "https"},
                          {":path", "/index.html"},
                          {":authority", "www.example.com"},
                          {"custom-key", "custom-value"}};
    const Headers rsp1 = {{":status", "302"},
                          {"cache-control", "private"},
                          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                          {"location", "https://www.example.com"}};
    const Headers rsp2 = {{":status", "307"},
                          {"cache-control", "private"},
                          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                          {"location", "https://www.example.com"}};
    const Headers rsp3 = {{":status", "200"},
                          {"cache-control", "private"},
                          {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                          {"location", "https://www.example.com"},
                          {"content-encoding", "gzip"},
                          {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};
    // Each set is ordered as C.3, C.4, C.5, C.6, so vectors[2] further down is the C.5 set.
    return {
        {"C.3", 4096, false,
         {{req1, "828684410f7777772e6578616d706c652e636f6d"},
          {req2, "828684be58086e6f2d6361636865"},
          {req3, "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565"}}},
        {"C.4", 4096, true,
         {{req1, "828684418cf1e3c2e5f23a6ba0ab90f4ff"},
          {req2, "828684be5886a8eb10649cbf"},
          {req3, "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"}}},
        {"C.5", 256, false,
         {{rsp1,
           "4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d546e17687474"
           "70733a2f2f7777772e6578616d706c652e636f6d"},
          {rsp2, "4803333037c1c0bf"},
          {rsp3,
           "88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d4153444a"
           "4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076657273696f6e3d31"}}},
        {"C.6", 256, true,
         {{rsp1,
           "488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97c8e9ae"
           "82ae43d3"},
          {rsp2, "4883640effc1c0bf"},
          {rsp3,
           "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd5b3960"
           "d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"}}},
    };
}

TEST(HPackerTest, Rfc7541AppendixCVectors) {
    for (const auto& set : rfc_vectors()) {
        SCOPED_TRACE(set.name);
        // A fresh encoder and decoder for each set, since the table state left by one set would
        // change the next set's bytes.
        HPacker encoder;
        ASSERT_EQ(0, encoder.init(set.table_size));
        HPacker decoder;
        ASSERT_EQ(0, decoder.init(set.table_size));
        HPackOptions o;
        // Indexing mode 0 is the incremental-indexing mode, the one the default-constructed
        // options use in the C.2 test below, where it leaves a 55-byte entry.
        o.indexing = 0;
        o.huffman_name = set.huffman;
        o.huffman_value = set.huffman;
        for (const auto& block : set.blocks) {
            EXPECT_EQ(block.second, encode_block(encoder, block.first, o));
            Headers got;
            ASSERT_EQ(0, decode_block(decoder, block.second, &got));
            expect_headers(block.first, got);
        }
    }
    // A separate decoder replays the C.5 blocks so its table can be inspected once the loop above
    // is over.
    HPacker c5;
    ASSERT_EQ(0, c5.init(256));
    const auto vectors = rfc_vectors();
    for (const auto& block : vectors[2].blocks) {
        Headers got;
        ASSERT_EQ(0, decode_block(c5, block.second, &got));
    }
    // After C.5.3 the table holds three entries of 215 bytes.
    EXPECT_EQ(215u, c5.decode_table()->size());
    EXPECT_EQ(3u, c5.decode_table()->entry_count());
}

TEST(HPackerTest, Rfc7541AppendixC2Literals) {
    HPacker p;
    ASSERT_EQ(0, p.init(4096));
    HPackOptions with_index;
    // Default options index the field: the entry costs 10 name bytes + 13 value bytes + 32 = 55,
    // the size checked next.
    EXPECT_EQ("400a637573746f6d2d6b65790d637573746f6d2d686561646572",
              encode_block(p, {{"custom-key", "custom-header"}}, with_index));
    EXPECT_EQ(55u, p.encode_table()->size());
    HPackOptions without;
    without.indexing = 1;
    EXPECT_EQ("040c2f73616d706c652f70617468", encode_block(p, {{":path", "/sample/path"}}, without));
    HPackOptions never;
    never.indexing = 2;
    EXPECT_EQ("100870617373776f726406736563726574", encode_block(p, {{"password", "secret"}}, never));
    // A full static-table match is written as a one-byte index even in mode 1, so the indexing
    // option only affects literals.
    EXPECT_EQ("82", encode_block(p, {{":method", "GET"}}, without));

    HPacker d;
    ASSERT_EQ(0, d.init(4096));
    Headers got;
    ASSERT_EQ(0, decode_block(d, "400a637573746f6d2d6b65790d637573746f6d2d686561646572", &got));
    ASSERT_EQ(0, decode_block(d, "040c2f73616d706c652f70617468", &got));
    ASSERT_EQ(0, decode_block(d, "100870617373776f726406736563726574", &got));
    expect_headers({{"custom-key", "custom-header"}, {":path", "/sample/path"}, {"password", "secret"}}, got);
    // Only the first of the three blocks was sent with incremental indexing, so exactly one entry
    // reached the decoder's table.
    EXPECT_EQ(1u, d.decode_table()->entry_count());
}

TEST(HPackerTest, EncoderChoices) {
    HPacker p;
    ASSERT_EQ(0, p.init(4096));
    HPackOptions idx;
    HPackOptions never;
    never.indexing = 2;
    EXPECT_EQ("82", encode_block(p, {{":method", "GET"}}, idx));
    // In mode 2 even a full static match is sent as a literal, so the value is never referenced by
    // index.
    EXPECT_EQ("120347455" "4", encode_block(p, {{":method", "GET"}}, never));
    HPackOptions without;
    without.indexing = 1;
    EXPECT_EQ("0100", encode_block(p, {{":authority", ""}}, without));
    EXPECT_EQ("4003782d61027641", encode_block(p, {{"x-a", "vA"}}, idx));
    // The second encode of the same pair finds the entry added one line above and shrinks to a
    // one-byte index.
    EXPECT_EQ("be", encode_block(p, {{"x-a", "vA"}}, idx));
    // Names are written in lower case and found whatever their case.
    HPacker q;
    ASSERT_EQ(0, q.init(4096));
    EXPECT_EQ("4003782d62017a", encode_block(q, {{"X-B", "z"}}, idx));
    // The lookup differs only in the case of the name, yet it still hits the entry added from
    // "X-B".
    EXPECT_EQ("be", encode_block(q, {{"x-B", "z"}}, idx));
}

TEST(HPackerTest, OversizedEntryEmptiesTable) {
    HPacker p;
    ASSERT_EQ(0, p.init(100));
    HPackOptions idx;
    // "a":"1" costs 1 + 1 + 32 = 34 bytes, which fits in 100.
    encode_block(p, {{"a", "1"}}, idx);
    EXPECT_EQ(1u, p.encode_table()->entry_count());
    // 3 + 100 + 32 = 135 bytes is more than the whole 100-byte table, so every entry is evicted
    // and the new one is not added, leaving count and size at zero.
    encode_block(p, {{"big", std::string(100, 'x')}}, idx);
    EXPECT_EQ(0u, p.encode_table()->entry_count());
    EXPECT_EQ(0u, p.encode_table()->size());
}

// Entries may be as small as 33 bytes: a full table of them never overflows
// the ring, for encoding and decoding alike, and after the peer raises the
// table size.
TEST(HPackerTest, ManySmallHeadersFitTheRing) {
    HPacker p;
    ASSERT_EQ(0, p.init(4096));
    HPacker d;
    ASSERT_EQ(0, d.init(4096));
    HPackOptions idx;
    std::string block;
    for (int i = 0; i < 300; ++i) {
        // Names cycle a to z and values alternate between "v" and "", so entries cost 34 or 33
        // bytes and eviction runs many times across the 300 headers.
        block += encode_block(p, {{std::string(1, static_cast<char>('a' + i % 26)), i % 2 ? "" : "v"}}, idx);
    }
    EXPECT_LE(p.encode_table()->size(), 4096u);
    // At 32 bytes each, 4096 bytes would hold 128 entries, so the ring must have at least 4096 /
    // 32 + 1 = 129 slots.
    EXPECT_GE(p.encode_table()->slot_count(), 4096u / 32 + 1);
    Headers got;
    ASSERT_EQ(0, decode_block(d, block, &got));
    EXPECT_EQ(300u, got.size());

    // Distinct one-byte names, empty values: 124 entries of 33 bytes fill 4092 bytes.
    HPacker e;
    ASSERT_EQ(0, e.init(4096));
    HPacker f;
    ASSERT_EQ(0, f.init(4096));
    std::string tiny;
    for (int i = 0; i < 124; ++i) {
        // Names start at 0x21 and end at 0x21 + 123, all distinct, so no two entries are the same
        // pair.
        tiny += encode_block(e, {{std::string(1, static_cast<char>(0x21 + i)), ""}}, idx);
    }
    EXPECT_EQ(124u, e.encode_table()->entry_count());
    Headers tiny_got;
    ASSERT_EQ(0, decode_block(f, tiny, &tiny_got));
    EXPECT_EQ(124u, f.decode_table()->entry_count());

    // A small table that the peer raises to 4096 with a size update.
    HPacker small;
    ASSERT_EQ(0, small.init(64));
    // The table starts at 64 bytes, so all 124 entries only fit once the leading size update has
    // raised it.
    std::string raised = "3fe11f";  // size update to 4096
    for (int i = 0; i < 124; ++i) {
        // Each piece is a fixed prefix, the name's one byte in hex, and a trailing byte; every
        // piece adds one decoder entry, as the count of 124 below checks.
        raised += "4001" + to_hex(std::string(1, static_cast<char>(0x21 + i))) + "00";
    }
    testing::LogCapture capture;
    Headers raised_got;
    ASSERT_EQ(0, decode_block(small, raised, &raised_got));
    EXPECT_EQ(124u, small.decode_table()->entry_count());
    // The log line shows the decoder's table size was still 0 when the size update to 4096 took
    // effect.
    EXPECT_TRUE(capture.contains("hpack.size=0 new_max_size=4096 max_size="));
}

// An integer's continuation bytes end after five (32 bits): a longer run,
// even of zero digits, is malformed instead of shifting past the width.
TEST(HPackerTest, LongIntegerContinuationsAreMalformed) {
    HPacker p;
    ASSERT_EQ(0, p.init(4096));
    testing::LogCapture capture;
    for (const std::string& hex : {"ff" + std::string(2 * 40, '8') + "00", std::string("ff808080808001"),
                                   "3f" + std::string(2 * 6, 'f') + "0f"}) {
        kel::util::Buffer b;
        b.append(from_hex(hex));
        HPackHeader h;
        // Each input must fail outright, not return 0 to wait for more bytes.
        EXPECT_EQ(-1, p.decode(&b, &h)) << hex;
    }
    EXPECT_TRUE(capture.contains("Source stream is likely malformed"));
    // Zero digits within the five bytes still decode: a size update to 4096
    // spelled with two of them, then an indexed field.
    kel::util::Buffer ok;
    ok.append(from_hex("3fe19f8000" "82"));
    HPackHeader h;
    // The guard only calls decode when from_hex produced all six bytes. A return of 6 means one
    // call consumed both the size update and the indexed field that follows it.
    EXPECT_EQ(6, ok.size() == 6 ? p.decode(&ok, &h) : 0);
    EXPECT_EQ(":method", h.name);
}

TEST(HPackerTest, DecodeFailuresAndIncompleteInput) {
    HPacker p;
    ASSERT_EQ(0, p.init(4096));
    testing::LogCapture capture;
    Headers got;
    // Index 0 is never a valid table index.
    EXPECT_EQ(-1, decode_block(p, "80", &got));
    EXPECT_TRUE(capture.contains("No header at index=0"));
    // This one-byte reference named the fresh dynamic entry in EncoderChoices; here nothing has
    // been indexed, so it fails.
    EXPECT_EQ(-1, decode_block(p, "be", &got));

    // Huffman padding: 8 one bits, or padding that is not all ones.
    EXPECT_EQ(-1, decode_block(p, "01" "82" "1fff", &got));
    EXPECT_EQ(-1, decode_block(p, "01" "81" "00", &got));

    // Size updates: 4096 accepted, 4097 refused.
    {
        kel::util::Buffer b;
        b.append(from_hex("3fe11f82"));
        HPackHeader h;
        // The size update and the one-byte field are consumed together, 4 bytes in all.
        EXPECT_EQ(4, p.decode(&b, &h));
        EXPECT_EQ(":method", h.name);
    }
    {
        kel::util::Buffer b;
        b.append(from_hex("3fe21f"));
        HPackHeader h;
        EXPECT_EQ(-1, p.decode(&b, &h));
        EXPECT_TRUE(capture.contains("Invalid max_size=4097"));
    }
    // A literal cut after its name fails; a cut multi-byte index waits.
    {
        kel::util::Buffer b;
        b.append(from_hex("4003782d61"));
        HPackHeader h;
        // Once the name is read the value is cut short, and decode answers -1 rather than 0.
        EXPECT_EQ(-1, p.decode(&b, &h));
        kel::util::Buffer c;
        c.append(from_hex("ff"));
        // A prefix of all ones announces continuation bytes; with none present yet, decode returns
        // 0 and waits for more.
        EXPECT_EQ(0, p.decode(&c, &h));
        kel::util::Buffer empty;
        EXPECT_EQ(0, p.decode(&empty, &h));
    }
    // Integers of 10485760 and more are refused.
    {
        kel::util::Buffer b;
        b.append(from_hex("ff8180808005"));
        HPackHeader h;
        EXPECT_EQ(-1, p.decode(&b, &h));
        EXPECT_TRUE(capture.contains("Source stream is likely malformed"));
    }
    // init succeeded at the top of this test, and a second call on the same packer is refused.
    EXPECT_EQ(-1, p.init(4096));
}

// Runs the python hpack peer in the given mode with the table size, feeding it one input line per
// block and returning its stdout lines. The input goes through a temp file that the shell
// redirects into the peer.
std::vector<std::string> run_peer(const std::string& mode, const std::vector<std::string>& lines, size_t table) {
    const std::string input = testing::temp_path("hpack_" + mode + ".txt");
    FILE* f = std::fopen(input.c_str(), "wb");
    for (const auto& l : lines) {
        std::fprintf(f, "%s\n", l.c_str());
    }
    std::fclose(f);
    const std::string cmd = std::string(KEL_PEER_PYTHON) + " " + testing::source_path("tests/http/peers/hpack_peer.py") +
                            " " + mode + " " + std::to_string(table) + " < " + input;
    std::vector<std::string> out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    std::string line;
    char buf[65536];
    // A line longer than the 64 KiB buffer arrives over several fgets calls and is only kept once
    // its newline arrives. Text after the last newline is dropped.
    while (std::fgets(buf, sizeof(buf), p) != nullptr) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            out.push_back(line);
            line.clear();
        }
    }
    // A nonzero exit status discards all output, so the caller's size assertion reports the
    // failure.
    if (::pclose(p) != 0) {
        out.clear();
    }
    return out;
}

std::vector<Headers> sample_blocks() {
    std::vector<Headers> blocks;
    for (int i = 0; i < 40; ++i) {
        Headers b = {{":method", i % 3 ? "POST" : "GET"},
                     {":path", "/svc.Echo/Method" + std::to_string(i % 5)},
                     {":authority", "127.0.0.1:50051"},
                     {"content-type", "application/grpc"},
                     {"x-request-id", "req-" + std::to_string(i)},
                     {"x-blob", std::string(static_cast<size_t>(50 + i * 7), static_cast<char>('a' + i % 26))},
                     {"x-bin", std::string("\x00\x01\xff\x80 bytes", 10)}};
        blocks.push_back(b);
    }
    return blocks;
}

// Builds the peer's line format: hex name and hex value joined by ':', fields separated by spaces,
// with ":n" appended to each field of a never-indexed block.
std::string fields_line(const Headers& hs, bool never) {
    std::string line;
    for (const auto& h : hs) {
        if (!line.empty()) {
            line += " ";
        }
        line += to_hex(h.name) + ":" + to_hex(h.value) + (never ? ":n" : "");
    }
    return line;
}

TEST(HPackerPeerTest, PythonDecodesOurBlocks) {
    ASSERT_TRUE(testing::peer_exists(KEL_PEER_PYTHON)) << "python3 is missing";
    HPacker p;
    ASSERT_EQ(0, p.init(4096));
    const auto blocks = sample_blocks();
    std::vector<std::string> hex_blocks;
    for (size_t i = 0; i < blocks.size(); ++i) {
        HPackOptions o;
        // i % 3 cycles through indexing modes 0, 1 and 2, and the two Huffman flags together pass
        // through all four on/off pairs every four blocks.
        o.indexing = static_cast<int>(i % 3);
        o.huffman_name = i % 2 == 0;
        o.huffman_value = i % 4 < 2;
        // One encoder encodes every block, so the peer's decoder, started with the same 4096-byte
        // table, must follow each table change in order.
        hex_blocks.push_back(encode_block(p, blocks[i], o));
    }
    const auto decoded = run_peer("decode", hex_blocks, 4096);
    ASSERT_EQ(blocks.size(), decoded.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        // The expected lines carry no ":n" marker, even for blocks encoded in mode 2.
        EXPECT_EQ(fields_line(blocks[i], false), decoded[i]) << i;
    }
}

TEST(HPackerPeerTest, WeDecodePythonBlocks) {
    ASSERT_TRUE(testing::peer_exists(KEL_PEER_PYTHON)) << "python3 is missing";
    const auto blocks = sample_blocks();
    std::vector<std::string> lines;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Every fifth block, i = 4, 9, and so on, asks the peer to encode its fields as never
        // indexed.
        lines.push_back(fields_line(blocks[i], i % 5 == 4));
    }
    const auto encoded = run_peer("encode", lines, 4096);
    ASSERT_EQ(blocks.size(), encoded.size());
    HPacker d;
    ASSERT_EQ(0, d.init(4096));
    for (size_t i = 0; i < blocks.size(); ++i) {
        Headers got;
        ASSERT_EQ(0, decode_block(d, encoded[i], &got)) << i;
        expect_headers(blocks[i], got);
    }
}

}  // namespace
}  // namespace http
}  // namespace kel
