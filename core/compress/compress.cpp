#include "core/compress/compress.h"

#include <cstring>
#include <stdexcept>

#include <snappy.h>

#include "core/string/string_util.h"

namespace kel::util {

namespace {

constexpr size_t kPassSize = 300;
constexpr size_t kPassSize2 = 4096;
constexpr size_t kInflatePassSize = 16384;

// Window bits as zlib takes them for the format; false for an unknown name.
bool format_window_bits(const std::string& format, int window_bits, int& result) {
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
    return reinterpret_cast<Bytef*>(const_cast<char*>(data));
}

}  // namespace

// ---- Compress -----------------------------------------------------------------

std::string Compress::compress(const std::string& data, CompressType type) {
    std::string out;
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
    switch (type) {
    case kCompressGzip:
    case kCompressZlib: {
        ZLibCompressor compressor;
        if (!compressor.init(type == kCompressGzip ? "gzip" : "raw-deflate", 15)) {
            return false;
        }
        return compressor.compress(data, length, out);
    }
    case kCompressSnappy:
        return snappy::Compress(data, length, &out) != 0;
    }
    throw std::runtime_error("compress failed, because compression type is not yet supported.");
}

bool Compress::uncompress(const char* data, size_t length, std::string& out, CompressType type,
                          size_t max_output) {
    switch (type) {
    case kCompressGzip:
    case kCompressZlib: {
        ZLibDecompressor decompressor;
        if (!decompressor.init(type == kCompressGzip ? "gzip" : "raw-deflate", 15)) {
            return false;
        }
        decompressor.set_output_limit(max_output);
        // Stopping at each block end lets a whole payload be judged: it must
        // end with its stream or at a block boundary (a sync flush); input
        // that stops inside a header or a block is cut, not short data.
        decompressor.set_flush_flag(Z_BLOCK);
        return decompressor.decompress(data, length, out) && (length == 0 || decompressor.at_flush_point());
    }
    case kCompressSnappy: {
        // The claimed length decides the allocation: checked first.
        size_t claimed = 0;
        if (!snappy::GetUncompressedLength(data, length, &claimed) || claimed > max_output) {
            out.clear();
            return false;
        }
        if (!snappy::Uncompress(data, length, &out)) {
            out.clear();  // snappy sizes the output before it finds the input bad
            return false;
        }
        return true;
    }
    }
    throw std::runtime_error("uncompress failed, because compression type is not yet supported.");
}

// ---- ZLibCompressor -----------------------------------------------------------

ZLibCompressor::ZLibCompressor() { std::memset(&m_stream, 0, sizeof(m_stream)); }

ZLibCompressor::~ZLibCompressor() {
    if (m_initialized) {
        deflateEnd(&m_stream);
    }
}

bool ZLibCompressor::init(const std::string& format, int window_bits) {
    if (window_bits < 8 || window_bits > 15) {
        return false;
    }
    if (m_initialized) {
        deflateEnd(&m_stream);
        m_initialized = false;
    }
    if (!format_window_bits(format, window_bits, m_window_bits)) {
        return false;
    }
    std::memset(&m_stream, 0, sizeof(m_stream));
    if (deflateInit2(&m_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, m_window_bits, m_mem_level,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    m_initialized = true;
    return true;
}

bool ZLibCompressor::compress(const char* data, size_t length, std::string& out) {
    const int flush = length == 0 ? Z_FINISH : m_flush_flag;
    m_stream.next_in = input_bytes(data);
    m_stream.avail_in = static_cast<uInt>(length);
    do {
        unsigned char buffer[kPassSize];
        do {
            m_stream.next_out = buffer;
            m_stream.avail_out = kPassSize;
            if (deflate(&m_stream, flush) < 0) {
                return false;
            }
            out.append(reinterpret_cast<char*>(buffer), kPassSize - m_stream.avail_out);
        } while (m_stream.avail_out == 0);
    } while (m_stream.avail_in > 0);
    return true;
}

bool ZLibCompressor::compress2(const char* data, size_t length, std::string& out) {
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
    m_ended = false;
    if (inflateInit2(&m_stream, m_window_bits) != Z_OK) {
        return false;
    }
    m_initialized = true;
    return true;
}

bool ZLibDecompressor::decompress(const char* data, size_t length, std::string& out) {
    m_stream.next_in = input_bytes(data);
    m_stream.avail_in = static_cast<uInt>(length);
    // Output passes large enough for zlib's fast inflate loop (it needs at
    // least 258 free bytes): a highly compressed body is inflated at full
    // speed up to the output limit.
    unsigned char buffer[kInflatePassSize];
    size_t appended = 0;
    while (true) {
        m_stream.next_out = buffer;
        m_stream.avail_out = kInflatePassSize;
        const int result = inflate(&m_stream, m_flush_flag);
        const size_t produced = kInflatePassSize - m_stream.avail_out;
        if (produced > m_output_limit - appended) {
            return false;
        }
        appended += produced;
        out.append(reinterpret_cast<char*>(buffer), produced);
        if (result == Z_STREAM_END) {
            m_ended = true;
            return true;
        }
        if (result == Z_BUF_ERROR && m_stream.avail_in == 0) {
            // A stream without an end: all input consumed and all output
            // delivered, so there is nothing more to do.
            return true;
        }
        if (result != Z_OK) {
            return false;
        }
        if (m_stream.avail_out != 0 && m_stream.avail_in == 0) {
            return true;
        }
    }
}

}  // namespace kel::util
