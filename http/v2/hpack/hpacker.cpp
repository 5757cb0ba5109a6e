/*
 * Encodes and decodes HTTP/2 header fields in HPACK form. A shared static table of the 61
 * predefined fields and a shared Huffman tree are built once under a mutex by the first HPacker
 * constructed; each HPacker then owns a dynamic encode table searchable by field and name and a
 * dynamic decode table read by index, both created by init, which must be called before either is
 * used. Indices below the static table's end resolve to the static table, the rest to the dynamic
 * one. Decoders return the bytes used, 0 when the input ends where a field could start and -1 on
 * malformed input.
 */
#include "http/v2/hpack/hpacker.h"

#include <cstdlib>
#include <mutex>

#include "core/log/log.h"
#include "http/v2/hpack/huffman.h"

namespace kel {
namespace http {

const HPackHeader s_static_headers[61] = {
    HPackHeader(":authority", ""),
    HPackHeader(":method", "GET"),
    HPackHeader(":method", "POST"),
    HPackHeader(":path", "/"),
    HPackHeader(":path", "/index.html"),
    HPackHeader(":scheme", "http"),
    HPackHeader(":scheme", "https"),
    HPackHeader(":status", "200"),
    HPackHeader(":status", "204"),
    HPackHeader(":status", "206"),
    HPackHeader(":status", "304"),
    HPackHeader(":status", "400"),
    HPackHeader(":status", "404"),
    HPackHeader(":status", "500"),
    HPackHeader("accept-charset", ""),
    HPackHeader("accept-encoding", "gzip, deflate"),
    HPackHeader("accept-language", ""),
    HPackHeader("accept-ranges", ""),
    HPackHeader("accept", ""),
    HPackHeader("access-control-allow-origin", ""),
    HPackHeader("age", ""),
    HPackHeader("allow", ""),
    HPackHeader("authorization", ""),
    HPackHeader("cache-control", ""),
    HPackHeader("content-disposition", ""),
    HPackHeader("content-encoding", ""),
    HPackHeader("content-language", ""),
    HPackHeader("content-length", ""),
    HPackHeader("content-location", ""),
    HPackHeader("content-range", ""),
    HPackHeader("content-type", ""),
    HPackHeader("cookie", ""),
    HPackHeader("date", ""),
    HPackHeader("etag", ""),
    HPackHeader("expect", ""),
    HPackHeader("expires", ""),
    HPackHeader("from", ""),
    HPackHeader("host", ""),
    HPackHeader("if-match", ""),
    HPackHeader("if-modified-since", ""),
    HPackHeader("if-none-match", ""),
    HPackHeader("if-range", ""),
    HPackHeader("if-unmodified-since", ""),
    HPackHeader("last-modified", ""),
    HPackHeader("link", ""),
    HPackHeader("location", ""),
    HPackHeader("max-forwards", ""),
    HPackHeader("proxy-authenticate", ""),
    HPackHeader("proxy-authorization", ""),
    HPackHeader("range", ""),
    HPackHeader("referer", ""),
    HPackHeader("refresh", ""),
    HPackHeader("retry-after", ""),
    HPackHeader("server", ""),
    HPackHeader("set-cookie", ""),
    HPackHeader("strict-transport-security", ""),
    HPackHeader("transfer-encoding", ""),
    HPackHeader("user-agent", ""),
    HPackHeader("vary", ""),
    HPackHeader("via", ""),
    HPackHeader("www-authenticate", ""),
};

namespace {

// A function-local static, so the mutex is constructed on first call whatever the order of static
// initialisation across files.
std::recursive_mutex& create_mutex() {
    static std::recursive_mutex s_create_mtx;
    return s_create_mtx;
}
// Built during static initialisation so that it exists before any
// HPacker is constructed from another thread.
std::recursive_mutex& s_create_mtx = create_mutex();

IndexTable* s_static_table = nullptr;
HuffmanTree* s_huffman_tree = nullptr;

void create_statics() {
    std::lock_guard<std::recursive_mutex> guard(s_create_mtx);
    // s_static_table is assigned last, so a non-null value also means the Huffman tree is ready;
    // the lock makes two first constructors build the tables once.
    if (s_static_table != nullptr) {
        return;
    }
    auto* tree = new HuffmanTree;
    for (int i = 0; i < 257; ++i) {
        // One leaf for each of the 257 codes in s_huffman_table, used by DecodeString.
        tree->AddLeafNode(i, s_huffman_table[i]);
    }
    s_huffman_tree = tree;
    auto* table = new IndexTable;
    IndexTableOptions options;
    // The static table is given an unbounded size so it never evicts an entry.
    options.max_size = 0xFFFFFFFFu;
    options.start_index = 1;
    options.static_table = s_static_headers;
    options.static_table_size = 61;
    // Lookups by field and by name are needed, since the encoder searches the static table before
    // the dynamic one.
    options.need_indexes = true;
    if (table->init(options) != 0) {
        KEL_LOG_ERROR << "Fail to init static table";
        // Without the static table no header can be coded, so the process stops.
        std::exit(1);
    }
    s_static_table = table;
}

void encode_integer(kel::util::Buffer* out, uint8_t pattern, uint8_t prefix_bits, uint32_t value) {
    const uint32_t max_prefix = (1u << prefix_bits) - 1;
    // A value equal to the all-ones prefix still takes the multi-byte form, since that prefix
    // marks a continuation.
    if (value < max_prefix) {
        out->append(static_cast<char>(pattern | value));
        return;
    }
    // E.g. prefix 7 and value 200: byte pattern|127, then 200-127 = 73 fits in seven bits and is
    // written as one final byte without the 0x80 flag.
    out->append(static_cast<char>(pattern | max_prefix));
    value -= max_prefix;
    while (value >= 128) {
        out->append(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out->append(static_cast<char>(value));
}

// Reads an integer whose first byte carries a `prefix_bits` prefix.
// Bytes used; 0 when the bytes end inside it; -1 when it is malformed.
int decode_integer(kel::util::BufferIterator& it, uint8_t prefix_bits, uint32_t* value) {
    if (it.empty()) {
        return 0;
    }
    const uint32_t max_prefix = (1u << prefix_bits) - 1;
    uint32_t v = static_cast<uint8_t>(*it) & max_prefix;
    ++it;
    // E.g. prefix 7: a first byte of 0xFF gives 127, the marker for more bytes; a next byte of 73
    // adds 73 to make 200 with its high bit clear, so two bytes were used.
    if (v < max_prefix) {
        *value = v;
        return 1;
    }
    int used = 1;
    uint32_t shift = 0;
    uint64_t total = v;
    for (;;) {
        if (it.empty()) {
            return 0;
        }
        // Five continuation bytes hold every 32-bit value; a longer run (even
        // of zero digits) is malformed.
        if (shift > 28) {
            KEL_LOG_ERROR << "Source stream is likely malformed";
            return -1;
        }
        const uint8_t b = static_cast<uint8_t>(*it);
        ++it;
        ++used;
        total += static_cast<uint64_t>(b & 0x7F) << shift;
        if (total >= HPacker::kMaxDecodedInteger) {
            KEL_LOG_ERROR << "Source stream is likely malformed";
            return -1;
        }
        if ((b & 0x80) == 0) {
            break;
        }
        shift += 7;
    }
    *value = static_cast<uint32_t>(total);
    return used;
}

}  // namespace

HPacker::HPacker() : m_encode_table(nullptr), m_decode_table(nullptr) {
    create_statics();
}

HPacker::~HPacker() {
    delete m_encode_table;
    delete m_decode_table;
}

int HPacker::init(size_t max_table_size) {
    if (m_encode_table != nullptr || m_decode_table != nullptr) {
        KEL_LOG_ERROR << "hpack do not repeat initialization.";
        return -1;
    }
    IndexTableOptions options;
    options.max_size = max_table_size;
    // Dynamic indices begin right after the 61 static ones.
    options.start_index = s_static_table->start_index() + 61;
    options.need_indexes = true;
    m_encode_table = new IndexTable;
    if (m_encode_table->init(options) != 0) {
        KEL_LOG_ERROR << "Fail to init encode table";
        return -1;
    }
    // The decode table is read only by index, so it builds no lookup maps.
    options.need_indexes = false;
    m_decode_table = new IndexTable;
    if (m_decode_table->init(options) != 0) {
        KEL_LOG_ERROR << "Fail to init decode table";
        return -1;
    }
    return 0;
}

int HPacker::find_header_from_index_table(const Header& h) const {
    // The static table is searched first; 0 means no table holds the field.
    const int index = s_static_table->get_index_by_header(h);
    if (index > 0) {
        return index;
    }
    return m_encode_table != nullptr ? m_encode_table->get_index_by_header(h) : 0;
}

int HPacker::find_name_from_index_table(const std::string& name) const {
    const int index = s_static_table->get_index_by_name(name);
    if (index > 0) {
        return index;
    }
    return m_encode_table != nullptr ? m_encode_table->get_index_by_name(name) : 0;
}

void HPacker::encode(kel::util::Buffer* out, const Header& h, const HPackOptions& options) {
    // Never-indexed fields (indexing 2) skip the full-field lookup so their values are never sent
    // as a table reference.
    if (options.indexing != 2) {
        const int index = find_header_from_index_table(h);
        if (index > 0) {
            encode_integer(out, 0x80, 7, static_cast<uint32_t>(index));
            return;
        }
    }
    const int name_index = find_name_from_index_table(h.name);
    // The entry is added here because a peer decoding the 0x40 form adds the same field, keeping
    // both dynamic tables in step.
    if (options.indexing == 0 && m_encode_table != nullptr) {
        m_encode_table->add_header(h);
    }
    // 0 emits a literal with incremental indexing (0x40, 6-bit prefix), 1 one without indexing
    // (0x00, 4-bit), any other value a never-indexed literal (0x10, 4-bit).
    switch (options.indexing) {
    case 0:
        encode_integer(out, 0x40, 6, static_cast<uint32_t>(name_index));
        break;
    case 1:
        encode_integer(out, 0x00, 4, static_cast<uint32_t>(name_index));
        break;
    default:
        encode_integer(out, 0x10, 4, static_cast<uint32_t>(name_index));
        break;
    }
    // Name index 0 means no table holds the name, so it is written as a lowercased literal.
    if (name_index == 0) {
        EncodeString<true>(out, h.name, options.huffman_name);
    }
    EncodeString<false>(out, h.value, options.huffman_value);
}

template <bool LOWERCASE>
void HPacker::EncodeString(kel::util::Buffer* out, const std::string& s, bool huffman_encoded) {
    auto byte_at = [&s](size_t i) -> uint8_t {
        uint8_t c = static_cast<uint8_t>(s[i]);
        if (LOWERCASE && c >= 'A' && c <= 'Z') {
            c = static_cast<uint8_t>(c + ('a' - 'A'));
        }
        return c;
    };
    if (!huffman_encoded) {
        encode_integer(out, 0x00, 7, static_cast<uint32_t>(s.size()));
        if (!LOWERCASE) {
            out->append(s.data(), s.size());
            return;
        }
        std::string lowered(s.size(), '\0');
        for (size_t i = 0; i < s.size(); ++i) {
            lowered[i] = static_cast<char>(byte_at(i));
        }
        out->append(lowered);
        return;
    }
    uint64_t bits = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        bits += s_huffman_table[byte_at(i)].bit_len;
    }
    // The length is in whole bytes: e.g. codes totalling 13 bits give (13+7)/8 = 2.
    encode_integer(out, 0x80, 7, static_cast<uint32_t>((bits + 7) / 8));
    std::string packed;
    packed.reserve((bits + 7) / 8);
    uint64_t acc = 0;
    uint32_t acc_bits = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const HuffmanCode& code = s_huffman_table[byte_at(i)];
        acc = (acc << code.bit_len) | code.code;
        acc_bits += code.bit_len;
        while (acc_bits >= 8) {
            acc_bits -= 8;
            // Full bytes are taken from the top of the accumulator; bits shifted out above 64 were
            // already written.
            packed.push_back(static_cast<char>((acc >> acc_bits) & 0xFF));
        }
    }
    if (acc_bits > 0) {
        const uint32_t pad = 8 - acc_bits;
        // The last partial byte is filled with 1 bits: with 5 bits left, pad is 3 and the low
        // three bits become 111.
        packed.push_back(static_cast<char>(((acc << pad) | ((1u << pad) - 1)) & 0xFF));
    }
    out->append(packed);
}

template void HPacker::EncodeString<true>(kel::util::Buffer*, const std::string&, bool);
template void HPacker::EncodeString<false>(kel::util::Buffer*, const std::string&, bool);

int HPacker::DecodeString(kel::util::BufferIterator& it, std::string* s) {
    if (it.empty()) {
        return 0;
    }
    // The high bit of the length byte tells a Huffman-coded string from a raw one.
    const bool huffman = (static_cast<uint8_t>(*it) & 0x80) != 0;
    uint32_t length = 0;
    const int nlen = decode_integer(it, 7, &length);
    if (nlen <= 0) {
        return -1;
    }
    // The string body is not all here yet, so 0 is returned with nothing written to `s`.
    if (it.bytes_left() < length) {
        return 0;
    }
    s->clear();
    if (!huffman) {
        it.copy_and_forward(s, length);
        return nlen + static_cast<int>(length);
    }
    HuffmanDecoder decoder(s, s_huffman_tree);
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t b = static_cast<uint8_t>(*it);
        ++it;
        if (decoder.decode(b) != 0) {
            return -1;
        }
    }
    // Rejects input whose final bits do not form a valid Huffman ending.
    if (!decoder.end_is_valid()) {
        return -1;
    }
    return nlen + static_cast<int>(length);
}

const HPacker::Header* HPacker::header_at(int index) const {
    // The static table holds all indices below its end; larger ones go to the dynamic decode
    // table, nullptr when no entry is there.
    if (index < s_static_table->end_index()) {
        return s_static_table->header_at(index);
    }
    return m_decode_table != nullptr ? m_decode_table->header_at(index) : nullptr;
}

int HPacker::decode_with_known_prefix(kel::util::BufferIterator& it, Header* h, uint8_t prefix_size) {
    if (it.empty()) {
        KEL_LOG_ERROR << "Fail to decode index";
        return -1;
    }
    uint32_t index = 0;
    const int nindex = decode_integer(it, prefix_size, &index);
    if (nindex <= 0) {
        if (nindex == 0) {
            KEL_LOG_ERROR << "Fail to decode index";
        }
        return -1;
    }
    int nname = 0;
    // A non-zero index names the field from a table; zero means a literal name follows.
    if (index != 0) {
        const Header* entry = header_at(static_cast<int>(index));
        if (entry == nullptr) {
            kel::util::unified_out::error_out("No header at index=%d", static_cast<int>(index));
            return -1;
        }
        h->name = entry->name;
    } else {
        nname = DecodeString(it, &h->name);
        if (nname <= 0) {
            KEL_LOG_ERROR << "Fail to decode name";
            return -1;
        }
        // Literal names are lowercased, as HTTP/2 field names compare in lowercase.
        for (auto& c : h->name) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c + ('a' - 'A'));
            }
        }
    }
    const int nvalue = DecodeString(it, &h->value);
    if (nvalue <= 0) {
        KEL_LOG_ERROR << "Fail to decode value";
        return -1;
    }
    // The total covers index, name and value bytes so the caller can move its cursor past the
    // field.
    return nindex + nname + nvalue;
}

int HPacker::decode(kel::util::BufferIterator& it, Header* h) {
    if (it.empty()) {
        return 0;
    }
    const uint8_t first = static_cast<uint8_t>(*it);
    // Indexed field: a 7-bit index names both name and value, and nothing is added to a table.
    if (first & 0x80) {
        uint32_t index = 0;
        const int n = decode_integer(it, 7, &index);
        if (n <= 0) {
            return n;
        }
        const Header* entry = header_at(static_cast<int>(index));
        if (entry == nullptr) {
            kel::util::unified_out::error_out("No header at index=%d", static_cast<int>(index));
            return -1;
        }
        h->name = entry->name;
        h->value = entry->value;
        return n;
    }
    // A literal with incremental indexing enters the decode table, mirroring the encoder's
    // add_header.
    if ((first & 0xC0) == 0x40) {
        const int n = decode_with_known_prefix(it, h, 6);
        if (n < 0) {
            return -1;
        }
        if (m_decode_table != nullptr) {
            m_decode_table->add_header(*h);
        }
        return n;
    }
    // Dynamic table size update: bounded by kMaxDecodeTableSize, applied, then the following field
    // is decoded in the same call so the return covers both.
    if ((first & 0xE0) == 0x20) {
        uint32_t max_size = 0;
        const int n = decode_integer(it, 5, &max_size);
        if (n <= 0) {
            return n;
        }
        if (max_size > kMaxDecodeTableSize || m_decode_table == nullptr) {
            kel::util::unified_out::error_out("Invalid max_size=%u", max_size);
            return -1;
        }
        kel::util::unified_out::info_out("hpack.size=%lu new_max_size=%u max_size=",
                                         static_cast<unsigned long>(m_decode_table->size()), max_size);
        m_decode_table->reset_max_size(max_size);
        const int rest = decode(it, h);
        if (rest <= 0) {
            return rest;
        }
        return n + rest;
    }
    // What remains are the 4-bit-prefix literals, without indexing and never indexed, neither of
    // which touches the tables.
    return decode_with_known_prefix(it, h, 4);
}

int HPacker::decode(kel::util::Buffer* buf, Header* h) {
    kel::util::BufferIterator it(buf);
    const int n = decode(it, h);
    // The buffer is consumed only when a field decoded whole; 0 and -1 leave it untouched.
    if (n > 0) {
        buf->consume(static_cast<size_t>(n));
    }
    return n;
}

}  // namespace http
}  // namespace kel
