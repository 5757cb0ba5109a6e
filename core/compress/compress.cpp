/*
 * Compresses and decompresses with zlib (gzip, or raw deflate for kCompressZlib) and with snappy.
 * The string variants fill a ScratchBuffer lease of slot kSecond through the Buffer variants, then
 * copy the result out; the _to_block variants size a string from BlockCache::take and let snappy
 * write into it. ZLibCompressor and ZLibDecompressor each own one z_stream: init must succeed
 * before use, may be called again to start over, and the destructor ends only an initialized
 * stream. Decompression is bounded by an output limit, and snappy's claimed length is checked
 * before anything is allocated.
 */
#include "core/compress/compress.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <snappy-sinksource.h>
#include <snappy.h>

#include "core/buffer/block_cache.h"
#include "core/buffer/scratch_buffer.h"
#include "core/string/string_util.h"

namespace kel::util {

namespace {

// Output room for every deflate pass after the first, and the stack buffer size of compress2.
constexpr size_t kPassSize2 = 4096;
constexpr size_t kInflatePassSize = 16384;

// Window bits as zlib takes them for the format; false for an unknown name.
bool format_window_bits(const std::string& format, int window_bits, int& result) {
    // Example with window_bits 15: gzip gives 31, raw-deflate gives -15 and deflate gives 15,
    // following zlib's convention of adding 16 for a gzip wrapper and negating for no wrapper.
    if (string_util::is_equal(format, "gzip")) {
        result = window_bits + 16;
    } else if (string_util::is_equal(format, "raw-deflate")) {
        result = -window_bits;
    } else if (string_util::is_equal(format, "deflate")) {
        result = window_bits;
    } else {
        return false;
    }
    return true;
}

Bytef* input_bytes(const char* data) {
    // zlib's next_in is not const, but zlib only reads through it.
    return reinterpret_cast<Bytef*>(const_cast<char*>(data));
}

}  // namespace

// ---- Compress -----------------------------------------------------------------

namespace {

// Replaces (`replace`) or extends `out` by the unread bytes of `block`.
void copy_out(const Buffer& block, size_t n, std::string& out, bool replace) {
    // Snappy callers replace the contents; gzip and zlib callers append to what out already held.
    if (replace) {
        out.clear();
    }
    if (n > 0) {
        out.append(block.read_addr(), n);
    }
}

[[noreturn]] void unsupported_compress() {
    throw std::runtime_error("compress failed, because compression type is not yet supported.");
}

[[noreturn]] void unsupported_uncompress() {
    throw std::runtime_error("uncompress failed, because compression type is not yet supported.");
}

// A snappy element expands at most 64 bytes out of 3 (a copy with a 2-byte
// offset): a claimed length above this cannot be honest.
bool snappy_claim_possible(size_t claimed, size_t length) {
    // Example: for a 10-byte input a claim of 241 passes (241 / 22 = 10) and 242 fails, so the
    // claim must stay below 22 output bytes per input byte plus one.
    return claimed / 22 <= length;
}

}  // namespace

std::string Compress::compress(const std::string& data, CompressType type) {
    std::string out;
    // The success flag is dropped; the result is whatever bytes were produced.
    compress(data.data(), data.size(), out, type);
    return out;
}

std::string Compress::uncompress(const std::string& data, CompressType type) {
    std::string out;
    uncompress(data.data(), data.size(), out, type);
    return out;
}

bool Compress::compress(const std::string& data, std::string& out, CompressType type) {
    return compress(data.data(), data.size(), out, type);
}

bool Compress::uncompress(const std::string& data, std::string& out, CompressType type, size_t max_output) {
    return uncompress(data.data(), data.size(), out, type, max_output);
}

bool Compress::compress(const char* data, size_t length, std::string& out, CompressType type) {
    if (!is_known_type(type)) {
        unsupported_compress();
    }
    ScratchBuffer scratch(ScratchBuffer::kSecond);
    const bool ok = compress(data, length, scratch.buffer(), type);
    // Snappy output replaces out; gzip and zlib output is appended to it.
    copy_out(scratch.buffer(), scratch->size(), out, type == kCompressSnappy);
    return ok;
}

bool Compress::uncompress(const char* data, size_t length, std::string& out, CompressType type,
                          size_t max_output) {
    if (!is_known_type(type)) {
        unsupported_uncompress();
    }
    ScratchBuffer scratch(ScratchBuffer::kSecond);
    const bool ok = uncompress(data, length, scratch.buffer(), type, max_output);
    // Snappy replaces the output (a failure leaves it empty); inflating
    // appends, and what it produced before a failure stays.
    copy_out(scratch.buffer(), scratch->size(), out, type == kCompressSnappy);
    return ok;
}

bool Compress::compress_to_block(const char* data, size_t length, std::string& out, CompressType type) {
    // Only snappy writes into the block directly. Other types clear out and take the appending
    // path, so out ends up holding just the new bytes.
    if (type != kCompressSnappy) {
        out.clear();
        return compress(data, length, out, type);
    }
    // Sized to snappy's worst case so RawCompress stays in bounds; the string is cut to the real
    // length below.
    out = BlockCache::take(snappy::MaxCompressedLength(length));
    size_t produced = 0;
    snappy::RawCompress(data, length, &out[0], &produced);
    out.resize(produced);
    return produced != 0;
}

namespace {

// The pieces as one snappy input.
class PiecesSource : public snappy::Source {
public:
    // Sums all piece lengths up front so Available() answers without a loop, then steps past any
    // leading empty pieces.
    PiecesSource(const std::pair<const char*, size_t>* pieces, size_t count) : m_pieces(pieces), m_count(count) {
        for (size_t i = 0; i < count; ++i) {
            m_left += pieces[i].second;
        }
        skip_empty();
    }
    size_t Available() const override { return m_left; }
    // Returns the rest of the current piece; past the last piece it returns a null pointer with
    // length 0.
    const char* Peek(size_t* len) override {
        if (m_index == m_count) {
            *len = 0;
            return nullptr;
        }
        *len = m_pieces[m_index].second - m_offset;
        return m_pieces[m_index].first + m_offset;
    }
    // n must not exceed Available(). Example with pieces of 3, 0 and 5 bytes: Skip(4) from the
    // start uses up the first piece, passes the empty one and stops at offset 1 of the third.
    void Skip(size_t n) override {
        m_left -= n;
        while (n > 0) {
            const size_t here = m_pieces[m_index].second - m_offset;
            if (n < here) {
                m_offset += n;
                return;
            }
            n -= here;
            ++m_index;
            m_offset = 0;
        }
        // Reached when n ends exactly at a piece end (or is 0). Moving off the empty pieces that
        // follow means Peek never offers zero bytes while some remain.
        skip_empty();
    }

private:
    void skip_empty() {
        while (m_index < m_count && m_pieces[m_index].second == m_offset) {
            ++m_index;
            m_offset = 0;
        }
    }

    const std::pair<const char*, size_t>* m_pieces;
    size_t m_count;
    size_t m_index = 0;
    size_t m_offset = 0;
    size_t m_left = 0;
};

}  // namespace

size_t Compress::snappy_pieces_to(const std::pair<const char*, size_t>* pieces, size_t count, char* out) {
    PiecesSource source(pieces, count);
    // UncheckedByteArraySink writes without bounds, so out must hold snappy_max_compressed_length
    // of the total piece length.
    snappy::UncheckedByteArraySink sink(out);
    return snappy::Compress(&source, &sink);
}

size_t Compress::snappy_max_compressed_length(size_t length) {
    return snappy::MaxCompressedLength(length);
}

bool Compress::snappy_pieces_to_block(const std::pair<const char*, size_t>* pieces, size_t count,
                                      std::string& out) {
    PiecesSource source(pieces, count);
    // Sized to snappy's worst case for the total of all pieces, then cut to what was produced.
    out = BlockCache::take(snappy::MaxCompressedLength(source.Available()));
    snappy::UncheckedByteArraySink sink(&out[0]);
    const size_t produced = snappy::Compress(&source, &sink);
    out.resize(produced);
    return produced != 0;
}

bool Compress::uncompress_to_block(const char* data, size_t length, std::string& out, CompressType type,
                                   size_t max_output) {
    if (type != kCompressSnappy) {
        out.clear();
        return uncompress(data, length, out, type, max_output);
    }
    // The claimed length decides the allocation: checked first.
    size_t claimed = 0;
    // A malformed length header also fails here, leaving out empty.
    if (!snappy::GetUncompressedLength(data, length, &claimed) || claimed > max_output ||
        !snappy_claim_possible(claimed, length)) {
        out.clear();
        return false;
    }
    out = BlockCache::take(claimed);
    // A zero claim skips decompression; the result then depends on whether the input is a valid
    // snappy buffer at all.
    if (claimed > 0 && !snappy::RawUncompress(data, length, &out[0])) {
        out.clear();
        return false;
    }
    return claimed > 0 || snappy::IsValidCompressedBuffer(data, length);
}

bool Compress::compress(const char* data, size_t length, Buffer& out, CompressType type) {
    switch (type) {
    case kCompressGzip:
    case kCompressZlib: {
        ZLibCompressor compressor;
        // kCompressZlib is written as raw deflate, with no zlib header or checksum, using the
        // largest (15-bit) window.
        if (!compressor.init(type == kCompressGzip ? "gzip" : "raw-deflate", 15)) {
            return false;
        }
        return compressor.compress(data, length, out);
    }
    case kCompressSnappy: {
        // Written in place after the current contents: room is made for snappy's worst case, then
        // only the bytes produced are counted.
        out.assure_space(snappy::MaxCompressedLength(length));
        size_t produced = 0;
        snappy::RawCompress(data, length, out.write_addr(), &produced);
        out.produce(produced);
        return produced != 0;
    }
    }
    unsupported_compress();
}

bool Compress::uncompress(const char* data, size_t length, Buffer& out, CompressType type, size_t max_output) {
    switch (type) {
    case kCompressGzip:
    case kCompressZlib: {
        ZLibDecompressor decompressor;
        // Matches the compress side: gzip, or raw deflate for kCompressZlib.
        if (!decompressor.init(type == kCompressGzip ? "gzip" : "raw-deflate", 15)) {
            return false;
        }
        decompressor.set_output_limit(max_output);
        // Stopping at each block end lets a whole payload be judged: it must
        // end with its stream or at a block boundary (a sync flush); input
        // that stops inside or right after a header, or inside a block, is
        // cut, not short data.
        decompressor.set_flush_flag(Z_BLOCK);
        // Empty input succeeds with no output and skips the block-boundary check.
        return decompressor.decompress(data, length, out) && (length == 0 || decompressor.at_flush_point());
    }
    case kCompressSnappy: {
        // The claimed length decides the allocation: checked first.
        size_t claimed = 0;
        if (!snappy::GetUncompressedLength(data, length, &claimed) || claimed > max_output ||
            !snappy_claim_possible(claimed, length)) {
            return false;
        }
        // RawUncompress writes the claimed number of bytes, so that much room is made. On failure
        // the write position stays where it was, and nothing counts as produced.
        out.assure_space(claimed);
        if (!snappy::RawUncompress(data, length, out.write_addr())) {
            return false;
        }
        out.produce(claimed);
        return true;
    }
    }
    unsupported_uncompress();
}

// ---- ZLibCompressor -----------------------------------------------------------

ZLibCompressor::ZLibCompressor() { std::memset(&m_stream, 0, sizeof(m_stream)); }

ZLibCompressor::~ZLibCompressor() {
    if (m_initialized) {
        deflateEnd(&m_stream);
    }
}

bool ZLibCompressor::init(const std::string& format, int window_bits) {
    // A window outside 8..15 fails before the current stream is touched.
    if (window_bits < 8 || window_bits > 15) {
        return false;
    }
    // The old stream is ended first. m_initialized stays false until deflateInit2 succeeds, so the
    // destructor never ends a stream twice.
    if (m_initialized) {
        deflateEnd(&m_stream);
        m_initialized = false;
    }
    if (!format_window_bits(format, window_bits, m_window_bits)) {
        return false;
    }
    // zalloc, zfree and opaque are zeroed so zlib uses its default allocator.
    std::memset(&m_stream, 0, sizeof(m_stream));
    if (deflateInit2(&m_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, m_window_bits, m_mem_level,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    m_initialized = true;
    return true;
}

bool ZLibCompressor::compress(const char* data, size_t length, std::string& out) {
    ScratchBuffer scratch(ScratchBuffer::kSecond);
    const bool ok = compress(data, length, scratch.buffer());
    copy_out(scratch.buffer(), scratch->size(), out, false);
    return ok;
}

bool ZLibCompressor::compress(const char* data, size_t length, Buffer& out) {
    // Empty input finishes the stream. Otherwise each call deflates with m_flush_flag, and the
    // stream stays open for more calls.
    const int flush = length == 0 ? Z_FINISH : m_flush_flag;
    m_stream.next_in = input_bytes(data);
    m_stream.avail_in = static_cast<uInt>(length);
    // Room for the whole output in one pass: the bound of one finished
    // stream, plus a flush marker and a header. The output does not depend
    // on how it is cut into passes.
    size_t pass = deflateBound(&m_stream, static_cast<uLong>(length)) + 64;
    do {
        do {
            out.assure_space(pass);
            // avail_out is a uInt, so one pass offers at most UINT_MAX bytes.
            const size_t room = std::min<size_t>(out.writable_size(), UINT_MAX);
            m_stream.next_out = reinterpret_cast<Bytef*>(out.write_addr());
            m_stream.avail_out = static_cast<uInt>(room);
            const int result = deflate(&m_stream, flush);
            // Counts only what deflate wrote, and does so before the result is checked.
            out.produce(room - m_stream.avail_out);
            if (result < 0) {
                return false;
            }
            pass = kPassSize2;
        } while (m_stream.avail_out == 0);
    } while (m_stream.avail_in > 0);
    return true;
}

bool ZLibCompressor::compress2(const char* data, size_t length, std::string& out) {
    // The same loops, but into a fixed 4096-byte stack buffer appended to out; unlike compress,
    // empty input does not switch to Z_FINISH.
    m_stream.next_in = input_bytes(data);
    m_stream.avail_in = static_cast<uInt>(length);
    do {
        unsigned char buffer[kPassSize2];
        do {
            m_stream.next_out = buffer;
            m_stream.avail_out = kPassSize2;
            if (deflate(&m_stream, m_flush_flag) < 0) {
                return false;
            }
            out.append(reinterpret_cast<char*>(buffer), kPassSize2 - m_stream.avail_out);
        } while (m_stream.avail_out == 0);
    } while (m_stream.avail_in > 0);
    return true;
}

// ---- ZLibDecompressor ---------------------------------------------------------

ZLibDecompressor::ZLibDecompressor() { std::memset(&m_stream, 0, sizeof(m_stream)); }

ZLibDecompressor::~ZLibDecompressor() {
    if (m_initialized) {
        inflateEnd(&m_stream);
    }
}

bool ZLibDecompressor::init(const std::string& format, int window_bits) {
    if (window_bits < 8 || window_bits > 15) {
        return false;
    }
    if (m_initialized) {
        inflateEnd(&m_stream);
        m_initialized = false;
    }
    if (!format_window_bits(format, window_bits, m_window_bits)) {
        return false;
    }
    std::memset(&m_stream, 0, sizeof(m_stream));
    // Resets the state that at_flush_point reads, so a reused decompressor does not report the
    // previous stream's end.
    m_ended = false;
    m_header_done = false;
    m_header_end = 0;
    if (inflateInit2(&m_stream, m_window_bits) != Z_OK) {
        return false;
    }
    m_initialized = true;
    return true;
}

bool ZLibDecompressor::decompress(const char* data, size_t length, std::string& out) {
    ScratchBuffer scratch(ScratchBuffer::kSecond);
    const bool ok = decompress(data, length, scratch.buffer());
    copy_out(scratch.buffer(), scratch->size(), out, false);
    return ok;
}

bool ZLibDecompressor::decompress(const char* data, size_t length, Buffer& out) {
    m_stream.next_in = input_bytes(data);
    m_stream.avail_in = static_cast<uInt>(length);
    // gzip and deflate carry a header; raw deflate (negative window bits) does not.
    const bool has_header = m_window_bits > 0;
    size_t appended = 0;
    while (true) {
        // Passes of at least 16 KiB, large enough for zlib's fast inflate
        // loop (it needs at least 258 free bytes), written in place; one
        // byte past the limit is room enough to see the limit passed.
        out.assure_space(kInflatePassSize);
        size_t room = std::min<size_t>(out.writable_size(), UINT_MAX);
        // Example: limit 100 with 90 already appended gives room 11; if inflate fills all 11, then
        // 11 > 10 and the call fails.
        if (m_output_limit - appended < room) {
            room = m_output_limit - appended + 1;
        }
        m_stream.next_out = reinterpret_cast<Bytef*>(out.write_addr());
        m_stream.avail_out = static_cast<uInt>(room);
        // With Z_BLOCK, inflate returns Z_OK at each block boundary even with input left; the last
        // test of the loop then sends it round again.
        const int result = inflate(&m_stream, m_flush_flag);
        const size_t produced = room - m_stream.avail_out;
        if (produced > m_output_limit - appended) {
            return false;
        }
        appended += produced;
        out.produce(produced);
        // Bit 128 of data_type marks a stop at a block boundary or just after the header; the
        // first such stop records how much input the header took.
        if (has_header && !m_header_done && (m_stream.data_type & 128) != 0) {
            // With Z_BLOCK the first stop before a block is the header's end.
            m_header_done = true;
            m_header_end = m_stream.total_in;
        }
        if (result == Z_STREAM_END) {
            m_ended = true;
            return true;
        }
        if (result == Z_BUF_ERROR && m_stream.avail_in == 0) {
            // A stream without an end: all input consumed and all output
            // delivered, so there is nothing more to do.
            return true;
        }
        // Any other result, including data errors and a needed dictionary, fails.
        if (result != Z_OK) {
            return false;
        }
        // Room left in the output and no input left means inflate has nothing more to give; a full
        // output area or remaining input needs another pass.
        if (m_stream.avail_out != 0 && m_stream.avail_in == 0) {
            return true;
        }
    }
}

bool ZLibDecompressor::at_flush_point() const {
    if (m_ended) {
        return true;
    }
    if ((m_stream.data_type & 128) == 0) {
        return false;
    }
    // Formats with a header: a block must have followed the header.
    return m_window_bits < 0 || (m_header_done && m_stream.total_in > m_header_end);
}

}  // namespace kel::util
