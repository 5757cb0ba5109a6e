#pragma once

#include <cstdint>
#include <string>

#include "core/buffer/buffer.h"
#include "http/v2/hpack/hpack_header.h"
#include "http/v2/hpack/index_table.h"

namespace kel {
namespace http {

// The encoder's choice for one field.
struct HPackOptions {
    int indexing = 0;  // 0 incremental indexing, 1 without indexing, 2 never indexed
    bool huffman_name = false;
    bool huffman_value = false;
};

// HPACK header compression of one HTTP/2 connection: one dynamic table for
// encoding (used by the sending side) and one for decoding (used by the
// receiving side); each side is serialised by its caller, no lock here. The
// static table and the Huffman tree are shared, built once per process.
class HPacker {
public:
    using Header = HPackHeader;

    HPacker();
    ~HPacker();
    HPacker(const HPacker&) = delete;
    HPacker& operator=(const HPacker&) = delete;

    // Creates both dynamic tables with the byte limit; 0, or -1 when called twice.
    int init(size_t max_table_size);

    void encode(kel::util::Buffer* out, const Header& h, const HPackOptions& options);
    void encode(kel::util::Buffer* out, const Header& h) { encode(out, h, HPackOptions()); }

    // Bytes of one field representation; 0 when more bytes are needed; -1 on failure.
    int decode(kel::util::BufferIterator& it, Header* h);
    // Decodes from the readable bytes and drops them when the result is positive.
    int decode(kel::util::Buffer* buf, Header* h);

    int decode_with_known_prefix(kel::util::BufferIterator& it, Header* h, uint8_t prefix_size);

    int find_header_from_index_table(const Header& h) const;
    int find_name_from_index_table(const std::string& name) const;

    template <bool LOWERCASE>
    static void EncodeString(kel::util::Buffer* out, const std::string& s, bool huffman_encoded);
    static int DecodeString(kel::util::BufferIterator& it, std::string* s);

    const IndexTable* encode_table() const { return m_encode_table; }
    const IndexTable* decode_table() const { return m_decode_table; }

    // The largest dynamic-table size a peer may announce with a size update.
    static constexpr uint32_t kMaxDecodeTableSize = 4096;
    // Decoded integers reaching this value mark a malformed stream.
    static constexpr uint32_t kMaxDecodedInteger = 0xA00000;

private:
    const Header* header_at(int index) const;

    IndexTable* m_encode_table;
    IndexTable* m_decode_table;
};

// The process-wide static table of 61 entries (index 1 first).
extern const HPackHeader s_static_headers[61];

}  // namespace http
}  // namespace kel
