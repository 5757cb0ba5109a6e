#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <zlib.h>

#include "core/buffer/buffer.h"

namespace kel::util {

// Compression of whole payloads by the wire's compression type: 1 snappy
// (raw block format), 2 raw deflate (RFC 1951, no header), 3 gzip (RFC 1952).
// Deflate and gzip output ends at a sync-flush point, without a final block
// or gzip trailer (the form that goes on the wire); empty input gives a
// complete, closed stream. Decompression accepts both forms. Stateless: any
// thread may call it.
//
// Decompression output is bounded: at most `max_output` bytes (64 MiB unless
// the caller gives another limit); a snappy body that claims more (or more
// than its length could ever expand to) is refused before anything is
// allocated, and inflating stops at the limit. Going past it is a failure
// like corrupt input.
//
// No form zero-fills its output first: the Buffer forms write in place after
// the buffer's write position; the string forms work in the calling thread's
// scratch block (ScratchBuffer) and copy the result once into the string.
class Compress {
public:
    enum CompressType { kCompressSnappy = 1, kCompressZlib = 2, kCompressGzip = 3 };
    static constexpr size_t kDefaultMaxOutput = size_t(64) << 20;

    // Whether `type` is one of the types above (wire values are checked
    // before they are taken as a CompressType).
    static bool is_known_type(int type) { return type >= kCompressSnappy && type <= kCompressGzip; }

    // The output produced; a failure shows only as short or empty output.
    // Any other type throws std::runtime_error.
    static std::string compress(const std::string& data, CompressType type);
    static std::string uncompress(const std::string& data, CompressType type);

    // Snappy replaces `out`; deflate and gzip append to it. False on failure.
    static bool compress(const std::string& data, std::string& out, CompressType type);
    static bool compress(const char* data, size_t length, std::string& out, CompressType type);
    static bool uncompress(const std::string& data, std::string& out, CompressType type,
                           size_t max_output = kDefaultMaxOutput);
    static bool uncompress(const char* data, size_t length, std::string& out, CompressType type,
                           size_t max_output = kDefaultMaxOutput);

    // Replaces `out` with the output, in storage from the block cache
    // (BlockCache): snappy writes straight into it; deflate and gzip are
    // made as the string forms make them. False on failure. For callers that
    // give the string back to the cache once it is spent.
    static bool compress_to_block(const char* data, size_t length, std::string& out, CompressType type);
    // Snappy of the bytes of `pieces` (data, size) taken in order as one
    // input, into `out` as compress_to_block does: the same output as for the
    // joined bytes, without joining them first.
    static bool snappy_pieces_to_block(const std::pair<const char*, size_t>* pieces, size_t count,
                                       std::string& out);
    // The same written to `out`, which has room for
    // snappy_max_compressed_length of the pieces' total; returns the length
    // written (0 on failure).
    static size_t snappy_pieces_to(const std::pair<const char*, size_t>* pieces, size_t count, char* out);
    static size_t snappy_max_compressed_length(size_t length);
    // The same for decompression, within `max_output` bytes.
    static bool uncompress_to_block(const char* data, size_t length, std::string& out, CompressType type,
                                    size_t max_output = kDefaultMaxOutput);

    // The same appending to a Buffer, for every type. On failure what was
    // produced before it stays appended (nothing for snappy).
    static bool compress(const char* data, size_t length, Buffer& out, CompressType type);
    static bool uncompress(const char* data, size_t length, Buffer& out, CompressType type,
                           size_t max_output = kDefaultMaxOutput);
};

// A deflate stream over zlib that compresses piece by piece: each call's output
// ends at a flush point (sync flush by default) that a decompressor can decode
// at once, and a call with empty input closes the stream. Format names,
// compared without regard to case: "gzip", "deflate" (RFC 1950 zlib wrapper),
// "raw-deflate". One thread at a time.
class ZLibCompressor {
public:
    ZLibCompressor();
    virtual ~ZLibCompressor();
    ZLibCompressor(const ZLibCompressor&) = delete;
    ZLibCompressor& operator=(const ZLibCompressor&) = delete;

    // Opens a new stream (ending an open one). False for window bits outside
    // 8..15 (nothing changed), an unknown format, or a zlib error.
    bool init(const std::string& format, int window_bits);
    void set_flush_flag(int flush) { m_flush_flag = flush; }

    // Compresses one piece and appends the output; false on a zlib error, with
    // what was already appended left in `out`.
    bool compress(const char* data, size_t length, std::string& out);
    bool compress(const std::string& data, std::string& out) {
        return compress(data.data(), data.size(), out);
    }
    // The same bytes appended to a Buffer, written in place.
    bool compress(const char* data, size_t length, Buffer& out);
    // The same in 4096-byte output passes; empty input is not special.
    bool compress2(const char* data, size_t length, std::string& out);

private:
    bool m_initialized = false;
    z_stream m_stream;
    int m_flush_flag = Z_SYNC_FLUSH;
    int m_window_bits = 15;
    int m_mem_level = 8;
};

// The inflate counterpart of `ZLibCompressor`; reads complete streams and
// streams that stop at a flush point. One thread at a time.
class ZLibDecompressor {
public:
    ZLibDecompressor();
    virtual ~ZLibDecompressor();
    ZLibDecompressor(const ZLibDecompressor&) = delete;
    ZLibDecompressor& operator=(const ZLibDecompressor&) = delete;

    bool init(const std::string& format, int window_bits);
    void set_flush_flag(int flush) { m_flush_flag = flush; }
    // The most bytes one decompress call may append (unbounded by default).
    void set_output_limit(size_t max_output) { m_output_limit = max_output; }

    // Inflates the input and appends the output. True when the input was
    // consumed without error (also for a stream without an end); input after
    // the end of a complete stream is ignored. False on corrupt input and
    // when the output would pass the output limit (what was appended stays).
    bool decompress(const char* data, size_t length, std::string& out);
    bool decompress(const std::string& data, std::string& out) {
        return decompress(data.data(), data.size(), out);
    }
    // The same appended to a Buffer, written in place.
    bool decompress(const char* data, size_t length, Buffer& out);

    // Whether the input so far ended the stream or stopped at the end of a
    // block; meaningful after decompress calls with the Z_BLOCK flag. The
    // end of a gzip or zlib header is no such point: a body that stops
    // there is cut, not empty.
    bool at_flush_point() const;

private:
    bool m_initialized = false;
    bool m_ended = false;
    // For the formats with a header (gzip, zlib): whether inflate has
    // stopped at the header's end yet, and the input count there.
    bool m_header_done = false;
    uLong m_header_end = 0;
    z_stream m_stream;
    int m_flush_flag = Z_SYNC_FLUSH;
    int m_window_bits = 15;
    size_t m_output_limit = static_cast<size_t>(-1);
};

}  // namespace kel::util
