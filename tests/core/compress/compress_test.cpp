#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "core/buffer/buffer.h"
#include "core/compress/compress.h"
#include "support/scratch.h"

using kel::util::Buffer;
using kel::util::Compress;
using kel::util::ZLibCompressor;
using kel::util::ZLibDecompressor;

namespace {

// A scratch folder for peer input and output, with the python zlib peer.
class Scratch : public kel_test::Scratch {
public:
    std::string python_zlib(const std::string& mode, int wbits, const std::string& input) const {
        return run(std::string(KEL_PEER_PYTHON) + " " + KEL_SOURCE_DIR +
                       "/tests/core/compress/peers/zlib_peer.py " + mode + " " +
                       std::to_string(wbits),
                   input);
    }
};

std::string sample(size_t length, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::string text;
    text.reserve(length);
    const char words[][8] = {"kel ", "rpc ", "frame ", "body ", "\x01\xff", "zz"};
    while (text.size() < length) {
        text += words[gen() % 6];
    }
    text.resize(length);
    return text;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The stream made the way it always was made: the whole input handed to
// zlib, the output taken in passes of 300 bytes, with a sync flush.
std::string deflate_in_small_passes(const std::string& data, int window_bits) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    do {
        unsigned char pass[300];
        stream.next_out = pass;
        stream.avail_out = sizeof(pass);
        EXPECT_GE(deflate(&stream, Z_SYNC_FLUSH), 0);
        out.append(reinterpret_cast<char*>(pass), sizeof(pass) - stream.avail_out);
    } while (stream.avail_out == 0 || stream.avail_in > 0);
    deflateEnd(&stream);
    return out;
}

std::string random_bytes(size_t length) {
    std::mt19937 gen(7);
    std::string text(length, '\0');
    for (char& c : text) {
        c = static_cast<char>(gen());
    }
    return text;
}

}  // namespace

TEST(Compress, UnsupportedTypesThrow) {
    for (int type : {0, 4, 5, -1}) {
        SCOPED_TRACE(type);
        const auto t = static_cast<Compress::CompressType>(type);
        try {
            Compress::compress("x", t);
            ADD_FAILURE() << "compress did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "compress failed, because compression type is not yet supported.");
        }
        try {
            Compress::uncompress("x", t);
            ADD_FAILURE() << "uncompress did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "uncompress failed, because compression type is not yet supported.");
        }
    }
}

TEST(Compress, EmptyInputGivesClosedStreams) {
    Scratch scratch;
    const std::string gzip = Compress::compress("", Compress::kCompressGzip);
    ASSERT_GE(gzip.size(), 18u);
    EXPECT_EQ(hex(gzip.substr(0, 2)), "1f8b");
    EXPECT_EQ(hex(gzip.substr(gzip.size() - 8)), "0000000000000000");  // CRC-32 and length
    EXPECT_EQ(scratch.python_zlib("whole", 31, gzip), "");
    EXPECT_EQ(scratch.run("gzip -dc", gzip), "");

    EXPECT_EQ(hex(Compress::compress("", Compress::kCompressZlib)), "0300");
}

TEST(Compress, OutputStopsAtSyncFlushAndPeersDecodeIt) {
    Scratch scratch;
    for (size_t length : {1u, 299u, 300u, 301u, 600u, 70000u}) {
        SCOPED_TRACE(length);
        const std::string data = sample(length, static_cast<unsigned>(length));

        const std::string gzip = Compress::compress(data, Compress::kCompressGzip);
        EXPECT_EQ(hex(gzip.substr(0, 2)), "1f8b");
        EXPECT_EQ(hex(gzip.substr(gzip.size() - 4)), "0000ffff");  // no trailer
        EXPECT_EQ(scratch.python_zlib("inflate", 31, gzip), data);
        EXPECT_EQ(Compress::uncompress(gzip, Compress::kCompressGzip), data);

        const std::string raw = Compress::compress(data, Compress::kCompressZlib);
        EXPECT_EQ(hex(raw.substr(raw.size() - 4)), "0000ffff");
        EXPECT_EQ(scratch.python_zlib("inflate", -15, raw), data);
        EXPECT_EQ(Compress::uncompress(raw, Compress::kCompressZlib), data);
    }
}

// Decompressed lengths that are multiples of the 300-byte output pass end with
// zlib's "no progress possible" answer: that is the end of the data, not a failure.
TEST(Compress, UnterminatedStreamOfAnyLengthIsSuccess) {
    for (size_t length : {300u, 600u, 3000u, 301u, 1u}) {
        for (auto type : {Compress::kCompressGzip, Compress::kCompressZlib}) {
            SCOPED_TRACE(std::to_string(length) + " type " + std::to_string(type));
            const std::string data = sample(length, 7);
            const std::string packed = Compress::compress(data, type);
            std::string out = "prefix:";
            EXPECT_TRUE(Compress::uncompress(packed, out, type));
            EXPECT_EQ(out, "prefix:" + data);  // deflate and gzip append
        }
    }
}

TEST(Compress, ReadsCompleteStreamsOfOtherTools) {
    Scratch scratch;
    const std::string data = sample(5000, 3);

    // gzip(1) output with something after the end of the member.
    const std::string from_gzip = scratch.run("gzip -c", data);
    EXPECT_EQ(Compress::uncompress(from_gzip + "trailing bytes", Compress::kCompressGzip), data);
    std::string out;
    EXPECT_TRUE(Compress::uncompress(from_gzip, out, Compress::kCompressGzip));
    EXPECT_EQ(out, data);

    const std::string py_gzip = scratch.python_zlib("deflate", 31, data);
    EXPECT_EQ(Compress::uncompress(py_gzip, Compress::kCompressGzip), data);
    const std::string py_raw = scratch.python_zlib("deflate", -15, data);
    EXPECT_EQ(Compress::uncompress(py_raw, Compress::kCompressZlib), data);
}

TEST(Compress, CorruptInputFails) {
    std::string out;
    EXPECT_FALSE(Compress::uncompress(std::string("\xff\xff\xff\xff", 4), out,
                                      Compress::kCompressZlib));
    EXPECT_FALSE(Compress::uncompress("definitely not gzip", out, Compress::kCompressGzip));

    std::string gzip = Compress::compress(sample(1000), Compress::kCompressGzip);
    gzip[12] = static_cast<char>(gzip[12] ^ 0x5a);
    gzip[13] = static_cast<char>(gzip[13] ^ 0xa5);
    std::string partial;
    EXPECT_FALSE(Compress::uncompress(gzip, partial, Compress::kCompressGzip));
}

// A whole payload must end with its stream or at a flush point; input that
// stops inside the header or inside a block is refused, whatever it yielded.
TEST(Compress, StreamsCutShortFail) {
    const std::string data = sample(5000, 5);
    for (auto type : {Compress::kCompressGzip, Compress::kCompressZlib}) {
        const std::string flushed = Compress::compress(data, type);
        ASSERT_EQ(hex(flushed.substr(flushed.size() - 4)), "0000ffff");
        struct Cut {
            const char* what;
            std::string body;
            bool ok;
        };
        const Cut cuts[] = {
            {"whole, sync flushed", flushed, true},
            {"without the empty stored block", flushed.substr(0, flushed.size() - 4), true},
            {"inside the flush marker", flushed.substr(0, flushed.size() - 1), false},
            {"inside the data block", flushed.substr(0, flushed.size() / 2), false},
            {"after three bytes", flushed.substr(0, 3), false},
        };
        for (const auto& cut : cuts) {
            SCOPED_TRACE(std::string(cut.what) + " type " + std::to_string(type));
            std::string out;
            EXPECT_EQ(Compress::uncompress(cut.body, out, type), cut.ok);
        }
    }
    std::string out;
    EXPECT_FALSE(Compress::uncompress(std::string("\x1f\x8b\x08\x00", 4), out, Compress::kCompressGzip));
    EXPECT_TRUE(Compress::uncompress(std::string(), out, Compress::kCompressGzip));
    EXPECT_TRUE(out.empty());
}

// A body that stops right after its header holds no block: it is cut, not
// an empty payload. The empty payload is a stream of its own (a closed one,
// or a header followed by the empty stored block of a flush).
TEST(Compress, StreamCutAfterItsHeaderFails) {
    const std::string gzip = Compress::compress(sample(5000, 3), Compress::kCompressGzip);
    std::string out = "kept";
    EXPECT_FALSE(Compress::uncompress(gzip.substr(0, 10), out, Compress::kCompressGzip));
    Buffer buffer;
    EXPECT_FALSE(Compress::uncompress(gzip.data(), 10, buffer, Compress::kCompressGzip));
    EXPECT_TRUE(Compress::uncompress(gzip.substr(0, 10) + std::string("\x00\x00\x00\xff\xff", 5), out,
                                     Compress::kCompressGzip));
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(Compress::uncompress(Compress::compress("", Compress::kCompressGzip), out, Compress::kCompressGzip));
    const std::string raw = Compress::compress(sample(5000, 3), Compress::kCompressZlib);
    for (size_t cut : {1, 2}) {
        EXPECT_FALSE(Compress::uncompress(raw.substr(0, cut), out, Compress::kCompressZlib)) << cut;
    }

    // The zlib wrapper: a stream cut after its 2-byte header is no flush
    // point; one more flushed block is.
    ZLibCompressor compressor;
    ASSERT_TRUE(compressor.init("deflate", 15));
    std::string wrapped;
    ASSERT_TRUE(compressor.compress(sample(3000, 4), wrapped));
    struct Cut {
        size_t length;
        bool flush_point;
    };
    for (const Cut& cut : {Cut{2, false}, Cut{wrapped.size(), true}}) {
        ZLibDecompressor decompressor;
        ASSERT_TRUE(decompressor.init("deflate", 15));
        decompressor.set_flush_flag(Z_BLOCK);
        std::string inflated;
        EXPECT_TRUE(decompressor.decompress(wrapped.data(), cut.length, inflated));
        EXPECT_EQ(decompressor.at_flush_point(), cut.flush_point) << cut.length;
    }
}

// Compressed bytes do not depend on how the output is taken: one pass in
// place gives the stream that 300-byte passes gave, for every size.
TEST(Compress, DeflateOutputIsTheStreamOfSmallPasses) {
    for (size_t length : {1, 299, 300, 5000, 70000, 300000}) {
        for (const std::string& data : {sample(length, 9), random_bytes(length)}) {
            EXPECT_EQ(Compress::compress(data, Compress::kCompressZlib), deflate_in_small_passes(data, -15))
                << length;
            EXPECT_EQ(Compress::compress(data, Compress::kCompressGzip), deflate_in_small_passes(data, 31))
                << length;
            EXPECT_EQ(Compress::uncompress(Compress::compress(data, Compress::kCompressGzip), Compress::kCompressGzip),
                      data);
        }
    }
}

// The Buffer forms append after what the buffer holds, for every type, and
// give the bytes of the string forms.
TEST(Compress, BufferFormsAppendInPlace) {
    const std::string plain = sample(200000, 11);
    for (auto type : {Compress::kCompressSnappy, Compress::kCompressZlib, Compress::kCompressGzip}) {
        SCOPED_TRACE(type);
        Buffer packed;
        packed.append("head", 4);
        ASSERT_TRUE(Compress::compress(plain.data(), plain.size(), packed, type));
        const std::string packed_text = packed.to_string();
        EXPECT_EQ(packed_text.substr(0, 4), "head");
        EXPECT_EQ(packed_text.substr(4), Compress::compress(plain, type));

        Buffer unpacked;
        unpacked.append("x", 1);
        ASSERT_TRUE(Compress::uncompress(packed_text.data() + 4, packed_text.size() - 4, unpacked, type));
        EXPECT_EQ(unpacked.to_string(), "x" + plain);
        // Past the limit: refused (snappy before it writes anything).
        Buffer limited;
        EXPECT_FALSE(
            Compress::uncompress(packed_text.data() + 4, packed_text.size() - 4, limited, type, plain.size() - 1));
        EXPECT_LE(limited.size(), plain.size());
    }
    Buffer out;
    EXPECT_THROW(Compress::compress("x", 1, out, static_cast<Compress::CompressType>(4)), std::runtime_error);
    EXPECT_THROW(Compress::uncompress("x", 1, out, static_cast<Compress::CompressType>(0)), std::runtime_error);
}

// A snappy body claims its length up front; a claim that its bytes could
// never expand to is refused before anything is allocated.
TEST(Compress, SnappyClaimBeyondItsBytesFails) {
    // Varint 1 MiB, then one literal byte.
    const std::string claim("\x80\x80\x40\x00x", 5);
    Buffer out;
    EXPECT_FALSE(Compress::uncompress(claim.data(), claim.size(), out, Compress::kCompressSnappy));
    EXPECT_EQ(out.capacity(), 0u);
    // The densest honest body (a long run) is accepted.
    const std::string run(1 << 20, 'a');
    EXPECT_EQ(Compress::uncompress(Compress::compress(run, Compress::kCompressSnappy), Compress::kCompressSnappy), run);
}

// Decompressed output stops at the limit: a snappy body is judged by the
// length it claims before anything is allocated, inflating stops at the
// limit, and both are failures.
TEST(Compress, OutputAboveTheLimitFails) {
    // A 5-byte snappy body that claims 4 GiB.
    const std::string claim("\xff\xff\xff\xff\x0f", 5);
    std::string out = "x";
    EXPECT_FALSE(Compress::uncompress(claim, out, Compress::kCompressSnappy));
    EXPECT_TRUE(out.empty());

    const std::string plain(1 << 20, 'z');
    for (auto type : {Compress::kCompressSnappy, Compress::kCompressZlib, Compress::kCompressGzip}) {
        const std::string packed = Compress::compress(plain, type);
        std::string full;
        EXPECT_TRUE(Compress::uncompress(packed, full, type, plain.size())) << type;
        EXPECT_EQ(full, plain);
        std::string cut;
        EXPECT_FALSE(Compress::uncompress(packed, cut, type, plain.size() - 1)) << type;
        EXPECT_LE(cut.size(), plain.size() - 1) << type;
    }
    // A gzip bomb under the default limit of 64 MiB.
    const std::string bomb = Compress::compress(std::string(std::size_t(80) << 20, '\0'), Compress::kCompressGzip);
    std::string inflated;
    EXPECT_FALSE(Compress::uncompress(bomb, inflated, Compress::kCompressGzip));
    EXPECT_LE(inflated.size(), Compress::kDefaultMaxOutput);
    EXPECT_TRUE(Compress::is_known_type(1) && Compress::is_known_type(3));
    EXPECT_FALSE(Compress::is_known_type(0) || Compress::is_known_type(4) || Compress::is_known_type(-1));
}

TEST(Compress, SnappyMatchesLibraryFormat) {
    EXPECT_EQ(hex(Compress::compress("", Compress::kCompressSnappy)), "00");
    EXPECT_EQ(hex(Compress::compress("a", Compress::kCompressSnappy)), "010061");
    // Length varint 20, the literal "a", then a copy of 19 bytes at offset 1.
    EXPECT_EQ(hex(Compress::compress(std::string(20, 'a'), Compress::kCompressSnappy)),
              "14" "0061" "4a0100");

    const std::string data = sample(100000, 5);
    std::string packed = "replaced";
    ASSERT_TRUE(Compress::compress(data, packed, Compress::kCompressSnappy));
    std::string unpacked = "replaced too";
    ASSERT_TRUE(Compress::uncompress(packed, unpacked, Compress::kCompressSnappy));
    EXPECT_EQ(unpacked, data);

    std::string out;
    EXPECT_FALSE(Compress::uncompress(std::string("\x05\x00", 2), out, Compress::kCompressSnappy));
    EXPECT_EQ(Compress::uncompress(std::string("\x05\x00", 2), Compress::kCompressSnappy), "");
}

TEST(ZLibStreams, InitChecksWindowBitsAndFormat) {
    ZLibCompressor compressor;
    ZLibDecompressor decompressor;
    for (int bits : {7, 16, 0, -15}) {
        EXPECT_FALSE(compressor.init("gzip", bits)) << bits;
        EXPECT_FALSE(decompressor.init("gzip", bits)) << bits;
    }
    for (const char* name : {"GZIP", "Raw-Deflate", "DeFlate", "gzip"}) {
        EXPECT_TRUE(compressor.init(name, 15)) << name;
        EXPECT_TRUE(decompressor.init(name, 15)) << name;
    }
    EXPECT_FALSE(compressor.init("lz4", 15));
    EXPECT_FALSE(decompressor.init("zip", 15));
}

TEST(ZLibStreams, PiecesFormOneStreamClosedByEmptyCall) {
    Scratch scratch;
    ZLibCompressor compressor;
    ASSERT_TRUE(compressor.init("gzip", 15));

    std::string stream;
    ASSERT_TRUE(compressor.compress("hello ", stream));
    // Every piece ends at a flush point: what came so far decodes at once.
    EXPECT_EQ(scratch.python_zlib("inflate", 31, stream), "hello ");
    ASSERT_TRUE(compressor.compress(sample(2000), stream));
    ASSERT_TRUE(compressor.compress("", stream));  // closes with the trailer
    EXPECT_EQ(scratch.python_zlib("whole", 31, stream), "hello " + sample(2000));

    ZLibDecompressor decompressor;
    ASSERT_TRUE(decompressor.init("gzip", 15));
    std::string out;
    ASSERT_TRUE(decompressor.decompress(stream.substr(0, 10), out));
    ASSERT_TRUE(decompressor.decompress(stream.substr(10), out));
    EXPECT_EQ(out, "hello " + sample(2000));
}

TEST(ZLibStreams, ZlibWrapperFormat) {
    Scratch scratch;
    ZLibCompressor compressor;
    ASSERT_TRUE(compressor.init("deflate", 15));
    std::string stream;
    ASSERT_TRUE(compressor.compress2(sample(9000).data(), 9000, stream));
    EXPECT_EQ(scratch.python_zlib("inflate", 15, stream), sample(9000));

    ZLibDecompressor decompressor;
    ASSERT_TRUE(decompressor.init("deflate", 15));
    std::string out;
    ASSERT_TRUE(decompressor.decompress(scratch.python_zlib("deflate", 15, "abc"), out));
    EXPECT_EQ(out, "abc");
}

// Snappy of pieces is the snappy library's output for the joined bytes,
// wherever the pieces are cut (also across its 64 KiB blocks, and with
// empty pieces), and it decompresses to them.
TEST(Compress, SnappyOfPiecesIsTheSnappyOfTheJoinedBytes) {
    std::mt19937 random(7);
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = i % 3 == 0 ? static_cast<char>(random()) : static_cast<char>('a' + i % 7);
    }
    const std::string expected = Compress::compress(data, Compress::kCompressSnappy);
    const std::vector<std::vector<std::size_t>> cuts = {
        {}, {0}, {1}, {65535, 65536}, {10, 10, 70000, 200000}, {299999}, {300000}};
    for (const auto& at : cuts) {
        std::vector<std::pair<const char*, std::size_t>> pieces;
        std::size_t from = 0;
        for (std::size_t cut : at) {
            pieces.emplace_back(data.data() + from, cut - from);
            from = cut;
        }
        pieces.emplace_back(data.data() + from, data.size() - from);
        std::string out;
        ASSERT_TRUE(Compress::snappy_pieces_to_block(pieces.data(), pieces.size(), out));
        EXPECT_TRUE(out == expected) << at.size();
    }
    std::string restored;
    ASSERT_TRUE(Compress::uncompress_to_block(expected.data(), expected.size(), restored, Compress::kCompressSnappy));
    EXPECT_TRUE(restored == data);
    // A claim beyond the limit is refused before anything is taken.
    EXPECT_FALSE(Compress::uncompress_to_block(expected.data(), expected.size(), restored, Compress::kCompressSnappy,
                                               data.size() - 1));
    EXPECT_TRUE(restored.empty());
}
