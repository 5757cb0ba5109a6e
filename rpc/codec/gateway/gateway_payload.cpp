/*
 * Builds and parses a gateway data section. The protobuf layout is a 4-byte little-endian length
 * n, the type name with a terminating zero byte (n counts both), then the serialized message.
 * encode_data compresses with snappy when asked and then applies Base64, RSA, DES or AES followed
 * by Base64; decode_data undoes these steps in reverse order. Because the DES and AES zero padding
 * leaves no length behind, strip_zero_padding uses what it knows about the layout to find where
 * the plain data ends before it is uncompressed.
 */
#include "rpc/codec/gateway/gateway_payload.h"

#include <snappy.h>

#include <limits>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "core/buffer/block_cache.h"
#include "core/compress/compress.h"
#include "core/crypto/crypto.h"
#include "rpc/codec/gateway/gateway_types.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {
namespace gw {

namespace {

using kel::util::Crypto;

constexpr std::size_t kDesBlock = 8;
constexpr std::size_t kAesBlock = 16;

// Every compress type from kGwSnappy through kGwLz4 is handled by snappy in this file.
bool is_snappy(uint32_t compress_type) {
    return compress_type >= kGwSnappy && compress_type <= kGwLz4;
}

// The length field n of a protobuf layout (the data holds at least 4 bytes).
int32_t layout_length(const std::string& data) {
    // Read as signed, so a length with the top bit set becomes negative and fails the n < 1 checks
    // of the callers.
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

std::size_t trailing_zeros(const std::string& data, std::size_t limit) {
    std::size_t n = 0;
    // Counts zeros from the end, at most `limit` of them: "ab" followed by three zero bytes gives
    // 2 with a limit of 2.
    while (n < limit && n < data.size() && data[data.size() - 1 - n] == '\0') {
        ++n;
    }
    return n;
}

// Where the protobuf message in [p, p + len) ends when zero bytes follow it:
// the offset of a zero tag, or len when the message fills the range (or does
// not parse, in which case nothing is cut).
std::size_t protobuf_end(const char* p, std::size_t len) {
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(p), static_cast<int>(len));
    for (;;) {
        // Protobuf never writes field number 0, so a zero byte where a tag would start marks the
        // start of the padding.
        const int pos = in.CurrentPosition();
        if (static_cast<std::size_t>(pos) >= len) {
            return len;
        }
        const uint32_t tag = in.ReadTag();
        if (tag == 0) {
            return static_cast<std::size_t>(pos);
        }
        // A field that does not parse keeps the whole range: cutting is only done at a clean tag
        // boundary.
        if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag)) {
            return len;
        }
    }
}

// Drops up to `allowance` trailing zero bytes that the cipher appended.
void strip_zero_padding(std::string& data, std::size_t allowance, uint32_t compress_type,
                        uint32_t protocol_type) {
    // A padding cipher adds at most one block minus one byte, which is what `allowance` holds.
    const std::size_t zeros = trailing_zeros(data, allowance);
    if (zeros == 0) {
        return;
    }
    if (is_snappy(compress_type)) {
        // Extra bytes after a snappy block make it invalid: the longest
        // candidate that is valid is the block.
        for (std::size_t k = 0; k <= zeros; ++k) {
            if (snappy::IsValidCompressedBuffer(data.data(), data.size() - k)) {
                data.resize(data.size() - k);
                return;
            }
        }
        return;
    }
    if (protocol_type == kGwProtobuf) {
        if (data.size() < 4) {
            return;
        }
        const int32_t n = layout_length(data);
        // Without at least one payload byte after the name nothing is trimmed.
        if (n < 1 || data.size() - 4 <= static_cast<std::size_t>(n)) {
            return;
        }
        const std::size_t start = 4 + static_cast<std::size_t>(n);
        // end is the offset of the first zero tag in the payload, or the end of the data.
        const std::size_t end = start + protobuf_end(data.data() + start, data.size() - start);
        // Cut only when everything from `end` onward lies inside the run of trailing zeros, so no
        // real payload byte is lost.
        if (data.size() - end <= zeros) {
            data.resize(end);
        }
        return;
    }
    // JSON text never ends with a zero byte.
    data.resize(data.size() - zeros);
}

}  // namespace

// An empty type name gives an empty section, whatever `serialized` holds. The name "a.B" gives n =
// 4: bytes 04 00 00 00, 'a', '.', 'B', 0, then the payload.
std::string build_layout(const std::string& type_name, const std::string& serialized) {
    if (type_name.empty()) {
        return std::string();
    }
    const uint32_t n = static_cast<uint32_t>(type_name.size() + 1);
    std::string out;
    out.reserve(4 + n + serialized.size());
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.append(type_name);
    out.push_back('\0');
    out.append(serialized);
    return out;
}

bool write_layout(const std::string& type_name, const google::protobuf::MessageLite& msg, std::string& out) {
    if (type_name.empty()) {
        // The message is still serialized so that one which cannot be serialized reports false
        // even without a type name.
        std::string serialized;
        if (!msg.SerializeToString(&serialized)) {
            return false;
        }
        out.clear();
        return true;
    }
    const std::size_t head = layout_head_size(type_name);
    const std::size_t size = msg.ByteSizeLong();
    std::string layout;
    // A message too long to serialize fails below; no block is taken for it.
    if (head + size >= kel::util::BlockCache::kMinBlock &&
        size <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        layout = kel::util::BlockCache::take(head + size);
    }
    layout.resize(head);
    write_layout_head(type_name, &layout[0]);
    // The message is appended right after the head; on failure the partly written block goes back
    // to the cache.
    if (!msg.AppendToString(&layout)) {
        kel::util::BlockCache::give(std::move(layout));
        return false;
    }
    // After the swap the old content of `out` is what goes back to the cache.
    out.swap(layout);
    kel::util::BlockCache::give(std::move(layout));
    return true;
}

std::size_t layout_head_size(const std::string& type_name) {
    return 4 + type_name.size() + 1;
}

// `out` must hold layout_head_size(type_name) bytes; the bytes are the same as the head
// build_layout writes.
void write_layout_head(const std::string& type_name, char* out) {
    const uint32_t n = static_cast<uint32_t>(type_name.size() + 1);
    out[0] = static_cast<char>(n & 0xFF);
    out[1] = static_cast<char>((n >> 8) & 0xFF);
    out[2] = static_cast<char>((n >> 16) & 0xFF);
    out[3] = static_cast<char>((n >> 24) & 0xFF);
    type_name.copy(out + 4, type_name.size());
    out[4 + type_name.size()] = '\0';
}

bool split_layout(const std::string& data, std::string& type_name, std::string& payload) {
    type_name.clear();
    payload.clear();
    if (data.size() < 4) {
        return false;
    }
    const int32_t n = layout_length(data);
    // At least one byte must follow the name, so a layout with an empty payload returns false with
    // both outputs left empty.
    if (n < 1 || data.size() - 4 <= static_cast<std::size_t>(n)) {
        return false;
    }
    // n - 1 leaves out the byte that ends the name; that byte is not checked here.
    type_name.assign(data, 4, static_cast<std::size_t>(n) - 1);
    payload.assign(data, 4 + static_cast<std::size_t>(n), std::string::npos);
    return true;
}

bool is_layout(const std::string& data) {
    if (data.empty()) {
        return true;
    }
    if (data.size() < 4) {
        return false;
    }
    const int32_t n = layout_length(data);
    // Unlike split_layout this accepts n equal to size - 4 (an empty payload), and it requires the
    // last byte of the name section, at index 3 + n, to be zero.
    return n >= 1 && static_cast<std::size_t>(n) <= data.size() - 4 && data[3 + static_cast<std::size_t>(n)] == '\0';
}

std::string encode_data(const std::string& plain, uint32_t compress_type, uint32_t encryption_type,
                        const std::string& symmetric_key, const std::string& rsa_public_key) {
    // Empty data stays empty whatever the cipher, matching the shortcut for empty input in
    // decode_data.
    if (plain.empty()) {
        return std::string();
    }
    // The ciphers read the plain data where it is; only compression makes
    // another string.
    std::string compressed;
    if (is_snappy(compress_type)) {
        kel::util::Compress::compress(plain.data(), plain.size(), compressed, kel::util::Compress::kCompressSnappy);
    }
    const std::string& data = is_snappy(compress_type) ? compressed : plain;
    switch (encryption_type) {
        case kGwBase64:
            return Crypto::Base64::encode(data);
        case kGwRsaBase64: {
            std::string cipher =
                Crypto::rsa_encrypt(data, rsa_public_key, false, true, Crypto::kPkcs1Padding);
            if (cipher.empty()) {
                throw kel_exception(EncodeFail, "gateway RSA encryption failed");
            }
            return Crypto::Base64::encode(cipher);
        }
        case kGwDesBase64: {
            std::string cipher = Crypto::des_encrypt(data, symmetric_key, Crypto::kZeroPadding);
            if (cipher.empty()) {
                throw kel_exception(EncodeFail, "gateway DES encryption failed");
            }
            return Crypto::Base64::encode(cipher);
        }
        case kGwAesBase64: {
            const std::size_t k = symmetric_key.size();
            if (k != 16 && k != 24 && k != 32) {
                throw kel_exception(EncodeFail, "gateway AES needs a key of 16, 24 or 32 bytes, not " +
                                                    std::to_string(k));
            }
            std::string cipher = Crypto::aes_encrypt(symmetric_key, data);
            if (cipher.empty()) {
                throw kel_exception(EncodeFail, "gateway AES encryption failed");
            }
            return Crypto::Base64::encode(cipher);
        }
        default:
            // An unknown encryption type sends the data unenciphered, compressed when asked;
            // encodes_unchanged recognises the case where the result is `plain` itself.
            return is_snappy(compress_type) ? std::move(compressed) : plain;
    }
}

bool encodes_unchanged(uint32_t compress_type, uint32_t encryption_type) {
    return !is_snappy(compress_type) && (encryption_type < kGwBase64 || encryption_type > kGwAesBase64);
}

bool decode_data(const std::string& wire, uint32_t compress_type, uint32_t encryption_type,
                 uint32_t protocol_type, const std::string& symmetric_key, const std::string& rsa_private_key,
                 std::string& plain, std::string& error) {
    plain.clear();
    if (wire.empty()) {
        return true;
    }
    // Stays zero for Base64, RSA and unenciphered data, which carry no zero padding.
    std::size_t allowance = 0;
    switch (encryption_type) {
        case kGwBase64:
            plain = Crypto::Base64::decode(wire);
            break;
        case kGwRsaBase64:
            plain = Crypto::rsa_decrypt(Crypto::Base64::decode(wire), rsa_private_key, false, false,
                                        Crypto::kPkcs1Padding);
            if (plain.empty()) {
                error = "gateway RSA decryption failed";
                return false;
            }
            break;
        case kGwDesBase64: {
            const std::string cipher = Crypto::Base64::decode(wire);
            // DES works on whole 8-byte blocks, so any other length cannot be deciphered.
            if (cipher.empty() || cipher.size() % kDesBlock != 0) {
                error = "gateway DES data is not whole blocks";
                return false;
            }
            plain = Crypto::des_decrypt(cipher, symmetric_key, Crypto::kZeroPadding, false);
            // A last block of eight 0x08 bytes is taken as one whole block of padding added to
            // input that already filled its blocks: 16 plain bytes encipher to 24 and decipher
            // with eight 0x08 at the end. Otherwise up to 7 trailing zeros may be padding.
            if (plain.size() >= kDesBlock && plain.compare(plain.size() - kDesBlock, kDesBlock,
                                                           std::string(kDesBlock, '\x08')) == 0) {
                // Whole blocks were enciphered with one block of padding.
                plain.resize(plain.size() - kDesBlock);
            } else {
                allowance = kDesBlock - 1;
            }
            break;
        }
        case kGwAesBase64: {
            const std::string cipher = Crypto::Base64::decode(wire);
            plain = Crypto::aes_decrypt(symmetric_key, cipher);
            if (plain.empty()) {
                error = "gateway AES decryption failed";
                return false;
            }
            // AES padding adds up to 15 zero bytes.
            allowance = kAesBlock - 1;
            break;
        }
        default:
            plain = wire;
            break;
    }
    if (allowance != 0) {
        strip_zero_padding(plain, allowance, compress_type, protocol_type);
    }
    // Runs after the padding is stripped, since extra bytes after a snappy block make it fail to
    // uncompress.
    if (is_snappy(compress_type)) {
        // The length the block claims is checked against the output limit
        // before anything is allocated.
        std::string out;
        if (!kel::util::Compress::uncompress(plain, out, kel::util::Compress::kCompressSnappy)) {
            error = "gateway snappy data does not uncompress";
            return false;
        }
        plain.swap(out);
    }
    return true;
}

}  // namespace gw
}  // namespace rpc
}  // namespace kel
