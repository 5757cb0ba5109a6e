#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/compress/compress.h"
#include "support/scratch.h"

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
