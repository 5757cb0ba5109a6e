/*
 * Frames MySQL messages for both sides of a connection. Each message owns a packet stream and a
 * response parser on the heap; serialize_to cuts m_buf into packets with 4-byte headers and
 * consecutive sequence ids starting at m_seqid, and consume_until_complete feeds received bytes
 * through the stream, hands each finished logical packet to decode_packet and stops once that
 * reports the message complete. Requests build m_buf from their fields (COM_QUERY text, SSL
 * request, login with a SHA-1 scramble computed through OpenSSL), while the server greeting and
 * responses are decoded; MysqlResponse reads OK, ERR and result-set records through the parser and
 * a result cursor and can print them as text tables.
 */
#include "rpc/codec/mysql/internal/mysql_message.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include "rpc/codec/mysql/base/mysql_byteorder.h"
#include "rpc/codec/mysql/internal/mysql_result.h"

namespace kel {
namespace rpc {
namespace mysql {

namespace {

constexpr const char* kTypeName = "MysqlMessage";
// Sequence ids are one byte, so a message is limited to 256 packets; each header is written into
// m_heads at its sequence id.
constexpr std::size_t kMaxPackets = 256;
// The longest payload 256 packets carry (the last one shorter than full).
constexpr std::size_t kMaxPayload = kMaxPackets * static_cast<std::size_t>(kMysqlMaxPacketPayload) - 1;

mysql_packet_stream* make_stream() {
    auto* stream = new mysql_packet_stream;
    mysql_stream_init(stream);
    return stream;
}

mysql_response_parser* make_parser() {
    auto* parser = new mysql_response_parser;
    mysql_parser_init(parser);
    return parser;
}

void free_stream(mysql_packet_stream* stream) {
    if (stream != nullptr) {
        mysql_stream_deinit(stream);
        delete stream;
    }
}

void free_parser(mysql_response_parser* parser) {
    if (parser != nullptr) {
        mysql_parser_deinit(parser);
        delete parser;
    }
}

// One-shot SHA-1 through OpenSSL; false if the call fails or the digest length is not 20 bytes.
bool sha1(const void* data, std::size_t len, unsigned char out[20]) {
    unsigned int n = 0;
    return EVP_Digest(data, len, out, &n, EVP_sha1(), nullptr) == 1 && n == 20;
}

// int4store and int2store write little-endian, the byte order of the protocol's fixed-size
// integers.
void append_u32(std::string& s, uint32_t v) {
    unsigned char b[4];
    int4store(b, v);
    s.append(reinterpret_cast<const char*>(b), 4);
}

void append_u16(std::string& s, uint16_t v) {
    unsigned char b[2];
    int2store(b, v);
    s.append(reinterpret_cast<const char*>(b), 2);
}

}  // namespace

// ---- MysqlMessage --------------------------------------------------------------

MysqlMessage::MysqlMessage() : m_stream(make_stream()), m_parser(make_parser()) { type_name = kTypeName; }

MysqlMessage::~MysqlMessage() {
    free_parser(m_parser);
    free_stream(m_stream);
}

// Takes over the other message's stream and parser and gives it fresh ones, so the moved-from
// message stays usable with no size limit, nothing consumed and not complete.
MysqlMessage::MysqlMessage(MysqlMessage&& other) noexcept
    : CommMessage(other.message),
      m_stream(other.m_stream),
      m_parser(other.m_parser),
      m_seqid(other.m_seqid),
      m_buf(std::move(other.m_buf)),
      m_cur_size(other.m_cur_size),
      m_size_limit(other.m_size_limit),
      m_stream_id(other.m_stream_id),
      m_tracing_key(std::move(other.m_tracing_key)),
      m_disable_verbose_log(other.m_disable_verbose_log),
      m_complete(other.m_complete),
      m_local_infile_answered(other.m_local_infile_answered) {
    type_name = kTypeName;
    other.m_stream = make_stream();
    other.m_parser = make_parser();
    other.m_size_limit = static_cast<std::size_t>(-1);
    other.m_cur_size = 0;
    other.m_complete = false;
}

MysqlMessage& MysqlMessage::operator=(MysqlMessage&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    message = other.message;
    type_name = kTypeName;
    // After the swap, other holds this message's old stream and parser; they are freed and
    // replaced by fresh ones.
    std::swap(m_stream, other.m_stream);
    std::swap(m_parser, other.m_parser);
    free_stream(other.m_stream);
    free_parser(other.m_parser);
    other.m_stream = make_stream();
    other.m_parser = make_parser();
    m_seqid = other.m_seqid;
    m_buf = std::move(other.m_buf);
    m_cur_size = other.m_cur_size;
    m_size_limit = other.m_size_limit;
    m_stream_id = other.m_stream_id;
    m_tracing_key = std::move(other.m_tracing_key);
    m_disable_verbose_log = other.m_disable_verbose_log;
    m_complete = other.m_complete;
    m_local_infile_answered = other.m_local_infile_answered;
    other.m_size_limit = static_cast<std::size_t>(-1);
    other.m_cur_size = 0;
    other.m_complete = false;
    return *this;
}

int MysqlMessage::serialize_to(kel::util::Buffer* out) {
    std::size_t n = m_buf.size();
    // The largest accepted payload, kMaxPayload, becomes 255 full packets plus a last one of
    // 0xFFFFFE bytes.
    if (n > kMaxPayload) {
        errno = EOVERFLOW;
        return -1;
    }
    const uint8_t first = m_seqid;
    uint8_t seq = first;
    const char* p = m_buf.data();
    int packets = 0;
    for (;;) {
        // Each pass writes one header (3-byte length, sequence id) and at most 0xFFFFFF payload
        // bytes; a payload that is an exact multiple of 0xFFFFFF ends with an empty packet, e.g. n
        // = 0xFFFFFF gives two packets and returns 4.
        const std::size_t k = std::min<std::size_t>(n, kMysqlMaxPacketPayload);
        unsigned char* head = m_heads[seq];
        int3store(head, static_cast<uint32_t>(k));
        head[3] = seq;
        seq = static_cast<uint8_t>(seq + 1);
        out->append(head, 4);
        if (k > 0) {
            out->append(p, k);
        }
        p += k;
        ++packets;
        if (n < kMysqlMaxPacketPayload) {
            // The result is twice the number of packets written.
            return 2 * packets;
        }
        n -= kMysqlMaxPacketPayload;
    }
}

int MysqlMessage::consume_partial_data(const void* data, std::size_t* size) {
    std::size_t taken = *size;
    const int result = consume_until_complete(data, &taken);
    // consume_until_complete stops after the packet that completes the message, so any byte left
    // over lies beyond this message.
    if (result == 1 && taken < *size) {
        // Bytes after the end of the response.
        errno = EBADMSG;
        return -1;
    }
    return result;
}

int MysqlMessage::consume_until_complete(const void* data, std::size_t* size) {
    const std::size_t total = *size;
    *size = 0;
    // A message already complete accepts only an empty feed.
    if (m_complete) {
        if (total == 0) {
            return 1;
        }
        errno = EBADMSG;
        return -1;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t left = total;
    while (left > 0 && !m_complete) {
        std::size_t n = left;
        const int written = mysql_stream_write(p, &n, m_stream);
        // Written as two comparisons so that m_cur_size + n cannot overflow; the bytes of this
        // pass are counted before the stream's result is looked at.
        if (n > m_size_limit || m_cur_size > m_size_limit - n) {
            errno = EMSGSIZE;
            return -1;
        }
        m_cur_size += n;
        p += n;
        left -= n;
        *size += n;
        if (written < 0) {
            errno = ENOMEM;
            return -1;
        }
        // mysql_stream_write returns 0 only after taking every byte offered, so nothing is left to
        // feed.
        if (written == 0) {
            break;
        }
        // Kept so a reply to this packet can use the following sequence id.
        m_seqid = m_stream->sequence_id;
        // The whole joined buffer goes to the decoder, which finds the current logical packet from
        // packet_begin or the parser's offset.
        const int decoded = decode_packet(m_stream->buf, m_stream->length);
        if (decoded == -2) {
            errno = EBADMSG;
            return -1;
        }
        // Other negative results, such as the parser's out-of-memory -1, return without errno
        // being set here.
        if (decoded < 0) {
            return -1;
        }
        // 0 means further logical packets are needed; the loop keeps feeding the remaining bytes.
        m_complete = decoded == 1;
    }
    return m_complete ? 1 : 0;
}

// The base message decodes nothing, so its first logical packet completes it.
int MysqlMessage::decode_packet(const uint8_t*, std::size_t) { return 1; }

// Answers the server's LOCAL INFILE request at most once, with an empty packet: payload length 0
// and the sequence id after the last one received, so no file data is sent.
bool MysqlMessage::take_local_infile_reply(std::string& packet) {
    if (!m_parser->local_infile || m_local_infile_answered) {
        return false;
    }
    m_local_infile_answered = true;
    packet.assign(3, '\0');
    packet.push_back(static_cast<char>(static_cast<uint8_t>(m_seqid + 1)));
    return true;
}

// ---- MysqlRequest --------------------------------------------------------------

void MysqlRequest::set_command(const char* text, std::size_t len) {
    // The payload is the COM_QUERY byte followed by the statement text with no terminator; the
    // parser is told which command its response belongs to.
    m_buf.clear();
    m_buf.reserve(len + 1);
    m_buf.push_back(static_cast<char>(kMysqlComQuery));
    if (len > 0) {
        m_buf.append(text, len);
    }
    m_parser->cmd = kMysqlComQuery;
}

// A null text gives an empty statement.
void MysqlRequest::set_command(const char* text) { set_command(text, text == nullptr ? 0 : std::strlen(text)); }

std::string MysqlRequest::get_command() const {
    // Only a COM_QUERY payload with at least one text byte yields text, which ends at the first
    // NUL if there is one.
    if (m_buf.size() < 2 || static_cast<unsigned char>(m_buf[0]) != kMysqlComQuery) {
        return std::string();
    }
    const std::size_t end = m_buf.find('\0', 1);
    return m_buf.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

// ---- MysqlSslRequest -----------------------------------------------------------

int MysqlSslRequest::serialize_to(kel::util::Buffer* out) {
    // A 32-byte payload: capability flags, a maximum packet size of 0, the character set and 23
    // filler bytes.
    m_buf.clear();
    append_u32(m_buf, kMysqlSslRequestCapabilities);
    append_u32(m_buf, 0);
    m_buf.push_back(static_cast<char>(character_set));
    m_buf.append(23, '\0');
    return MysqlMessage::serialize_to(out);
}

// ---- MysqlAuthRequest ----------------------------------------------------------

std::string mysql_native_scramble(const std::string& password, const std::string& challenge) {
    // mysql_native_password: SHA1(password) XOR SHA1(challenge + SHA1(SHA1(password))). An empty
    // password or a failed digest gives an empty string, which the login packet sends as length 0.
    if (password.empty()) {
        return std::string();
    }
    unsigned char stage1[20];
    unsigned char stage2[20];
    unsigned char stage3[20];
    std::string mixed = challenge;
    if (!sha1(password.data(), password.size(), stage1) || !sha1(stage1, 20, stage2)) {
        return std::string();
    }
    mixed.append(reinterpret_cast<const char*>(stage2), 20);
    if (!sha1(mixed.data(), mixed.size(), stage3)) {
        return std::string();
    }
    std::string scramble(20, '\0');
    for (int i = 0; i < 20; ++i) {
        scramble[i] = static_cast<char>(stage1[i] ^ stage3[i]);
    }
    return scramble;
}

// The same 32-byte prefix as the SSL request, then the NUL-terminated user name, the scramble
// behind a one-byte length (20, or 0 when empty) and the NUL-terminated database name.
int MysqlAuthRequest::serialize_to(kel::util::Buffer* out) {
    m_buf.clear();
    append_u32(m_buf, kMysqlHandshakeCapabilities);
    append_u32(m_buf, 0);
    m_buf.push_back(static_cast<char>(character_set & 0xFF));
    m_buf.append(23, '\0');
    m_buf.append(username);
    m_buf.push_back('\0');
    const std::string scramble = mysql_native_scramble(password, auth_plugin_data);
    if (scramble.empty()) {
        m_buf.push_back('\0');
    } else {
        m_buf.push_back(static_cast<char>(scramble.size()));
        m_buf.append(scramble);
    }
    m_buf.append(db);
    m_buf.push_back('\0');
    return MysqlMessage::serialize_to(out);
}

int MysqlAuthRequest::decode_packet(const uint8_t* buf, std::size_t len) {
    const std::size_t begin = m_stream->packet_begin;
    const uint8_t* p = buf + begin;
    const std::size_t n = len - begin;
    if (n < 32 || (uint4korr(p) & kMysqlClientProtocol41) == 0) {
        return -2;
    }
    character_set = p[8];
    const void* nul = n > 32 ? std::memchr(p + 32, '\0', n - 32) : nullptr;
    if (nul == nullptr) {
        return -2;
    }
    username.assign(reinterpret_cast<const char*>(p + 32), static_cast<const uint8_t*>(nul) - (p + 32));
    return 1;
}

// ---- MysqlResponse -------------------------------------------------------------

int MysqlResponse::decode_packet(const uint8_t* buf, std::size_t len) {
    // When a LOCAL INFILE request was refused and the server's final answer is not itself an ERR
    // packet, the response is reported as a refusal error.
    const int result = mysql_parser_parse(buf, len, m_parser);
    if (result == 1 && m_parser->local_infile && m_parser->packet_type != kMysqlPacketError) {
        m_local_infile_refused = true;
    }
    return result;
}

// A refused LOCAL INFILE reads as an ERR packet with a fixed code and text and SQL state HY000,
// whatever the server answered.
int MysqlResponse::get_packet_type() const {
    return m_local_infile_refused ? static_cast<int>(kMysqlPacketError) : m_parser->packet_type;
}

uint32_t MysqlResponse::get_error_code() const {
    if (m_local_infile_refused) {
        return kMysqlLocalInfileRefused;
    }
    return m_parser->packet_type == kMysqlPacketError ? m_parser->error_code : 0;
}

std::string MysqlResponse::get_error_msg() const {
    if (m_local_infile_refused) {
        return kMysqlLocalInfileRefusedText;
    }
    // Error text and SQL state exist only for ERR packets; otherwise both are empty.
    if (m_parser->packet_type != kMysqlPacketError) {
        return std::string();
    }
    const char* text = nullptr;
    std::size_t length = 0;
    mysql_parser_get_err_msg(&text, &length, m_parser);
    return std::string(text, length);
}

std::string MysqlResponse::get_sql_state() const {
    if (m_local_infile_refused) {
        return "HY000";
    }
    if (m_parser->packet_type != kMysqlPacketError) {
        return std::string();
    }
    const char* text = nullptr;
    std::size_t length = 0;
    mysql_parser_get_net_state(&text, &length, m_parser);
    return std::string(text, length);
}

// 7 zero bytes: OK header 0x00, affected rows 0 and insert id 0 as one-byte length-encoded
// integers, then status flags and warnings of 2 bytes each.
void MysqlResponse::set_ok_packet() { m_buf.assign(7, '\0'); }

uint64_t MysqlResponse::get_affected_rows() const {
    uint64_t sum = 0;
    MysqlResultCursor cursor(this);
    // Every record of a multi-result response is visited, but only OK records add to the sum, so
    // result sets count nothing.
    for (bool more = cursor.get_cursor_status() != 0; more; more = cursor.next_result_set()) {
        if (cursor.get_cursor_status() == kMysqlCursorOk) {
            sum += cursor.get_affected_rows();
        }
    }
    return sum;
}

uint64_t MysqlResponse::get_last_insert_id() const {
    uint64_t id = 0;
    MysqlResultCursor cursor(this);
    for (bool more = cursor.get_cursor_status() != 0; more; more = cursor.next_result_set()) {
        // The last non-zero insert id among the OK records wins; 0 if there is none.
        if (cursor.get_cursor_status() == kMysqlCursorOk && cursor.get_insert_id() != 0) {
            id = cursor.get_insert_id();
        }
    }
    return id;
}

uint32_t MysqlResponse::get_warnings() const {
    uint32_t sum = 0;
    MysqlResultCursor cursor(this);
    for (bool more = cursor.get_cursor_status() != 0; more; more = cursor.next_result_set()) {
        if (cursor.get_cursor_status() == kMysqlCursorOk) {
            sum += cursor.get_warnings();
        }
    }
    return sum;
}

std::string MysqlResponse::get_info() const {
    std::string info;
    MysqlResultCursor cursor(this);
    // The info of every record, OK or not, is joined with single spaces; an empty part after a
    // non-empty one still adds its space.
    for (bool more = cursor.get_cursor_status() != 0; more; more = cursor.next_result_set()) {
        const std::string part = cursor.get_info();
        if (!info.empty()) {
            info.push_back(' ');
        }
        info.append(part);
    }
    return info;
}

namespace {

const char* const kRule = "+--------------------------------+";

// A FLOAT or DOUBLE cell with as many decimals as its text shows.
std::string format_real(const MysqlCell& cell) {
    const std::string text = cell.as_binary_string();
    const std::size_t dot = text.find('.');
    // Decimals follow the digits after the dot in the cell's text; e.g. "3.25" prints as "| 3.25"
    // with precision 2, and text without a dot prints no decimals.
    std::size_t decimals = dot == std::string::npos ? 0 : text.size() - dot - 1;
    // More decimals than a double holds print nothing new.
    decimals = std::min<std::size_t>(decimals, 340);
    const double value = cell.is_float() ? static_cast<double>(cell.as_float()) : cell.as_double();
    const int precision = static_cast<int>(decimals);
    // The first call measures the output; the second writes into a string one byte longer for the
    // terminator, which the resize then drops.
    const int needed = std::snprintf(nullptr, 0, "| %.*lf", precision, value);
    if (needed <= 0) {
        return "| ";
    }
    std::string out(static_cast<std::size_t>(needed) + 1, '\0');
    std::snprintf(&out[0], out.size(), "| %.*lf", precision, value);
    out.resize(static_cast<std::size_t>(needed));
    return out;
}

void render_cell(std::ostream& os, const MysqlCell& cell) {
    if (cell.is_string()) {
        os << "| " << cell.as_string();
    } else if (cell.is_int()) {
        os << "| " << cell.as_int();
    } else if (cell.is_ulonglong()) {
        os << "| " << cell.as_ulonglong();
    } else if (cell.is_float() || cell.is_double()) {
        os << format_real(cell);
    } else if (cell.is_date() || cell.is_time() || cell.is_datetime()) {
        os << "| " << cell.as_binary_string();
    } else if (cell.is_null()) {
        os << "| NULL";
    } else {
        // Other types print their raw bytes; an empty value shows as two quotes so it differs from
        // NULL.
        const std::string raw = cell.as_binary_string();
        if (raw.empty()) {
            os << "| \"\"";
        } else {
            os << "| " << raw;
        }
    }
}

void render_record(std::ostream& os, MysqlResultCursor& cursor) {
    os << "\n" << kRule << "\n";
    os << "| " << cursor.get_cursor_status() << " status, " << cursor.get_field_count() << " fields, "
       << cursor.get_rows_count() << " rows\n";
    // Field definitions are listed for row and end records; cells only for row records, and only
    // when fetch_all succeeds.
    if (cursor.get_cursor_status() == kMysqlCursorRows || cursor.get_cursor_status() == kMysqlCursorEnd) {
        const MysqlField* const* fields = cursor.fetch_fields();
        for (int i = 0; fields != nullptr && i < cursor.get_field_count(); ++i) {
            os << "| db=" << fields[i]->get_db() << ", table=" << fields[i]->get_table()
               << ", name=" << fields[i]->get_name() << ", type=" << datatype2str(fields[i]->get_data_type())
               << "\n";
        }
    }
    os << kRule << "\n";
    std::vector<std::vector<MysqlCell>> rows;
    if (cursor.get_cursor_status() == kMysqlCursorRows && cursor.fetch_all(rows)) {
        for (const auto& row : rows) {
            for (const auto& cell : row) {
                render_cell(os, cell);
            }
            os << "\n";
        }
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const MysqlResponse& response) {
    MysqlResultCursor cursor(&response);
    // A response whose first record is a result set prints every record as a table; otherwise one
    // line is chosen by packet type, using sums over all OK records.
    if (cursor.get_cursor_status() == kMysqlCursorRows) {
        do {
            render_record(os, cursor);
        } while (cursor.next_result_set());
        os << kRule;
        return os;
    }
    switch (response.get_packet_type()) {
        case kMysqlPacketOk: {
            const uint64_t affected = response.get_affected_rows();
            os << "ok. " << affected << (affected == 1 ? " row " : " rows ") << "affected. "
               << response.get_warnings() << " warnings. insert_id=" << response.get_last_insert_id() << "."
               << response.get_info();
            break;
        }
        case kMysqlPacketEof:
            os << "EOF packet without any ResultSets\n";
            break;
        case kMysqlPacketError:
            os << "error. " << response.get_error_code() << ", " << response.get_error_msg();
            break;
        default:
            os << "abnormal packet_type: " << response.get_packet_type();
            break;
    }
    return os;
}

// Formats through std::ostream first and passes the text on in one piece.
kel::util::stream& operator<<(kel::util::stream& os, const MysqlResponse& response) {
    std::ostringstream text;
    text << response;
    os << text.str();
    return os;
}

// ---- MysqlHandshakeResponse ----------------------------------------------------

int MysqlHandshakeResponse::decode_packet(const uint8_t* buf, std::size_t len) {
    // Decodes the server's greeting from the current logical packet only.
    const std::size_t begin = m_stream->packet_begin;
    const uint8_t* p = buf + begin;
    const std::size_t n = len - begin;
    if (n == 0) {
        return -2;
    }
    protocol_version = p[0];
    // A first byte of 0xFF is an ERR packet refusing the connection; the parser reads it from
    // packet_begin, and at least 4 bytes are required.
    if (p[0] == 0xFF) {
        // A refusal; its text is kept whole (a greeting-time ERR packet
        // carries no SQL state).
        if (n < 4) {
            return -2;
        }
        m_parser->offset = begin;
        m_parser->parse = parse_error_packet;
        if (mysql_parser_parse(buf, len, m_parser) != 1) {
            return -2;
        }
        disallowed = true;
        return 1;
    }
    if (n < 2) {
        return -2;
    }
    const void* nul = std::memchr(p + 1, '\0', n - 1);
    if (nul == nullptr) {
        return -2;
    }
    const auto at = static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - p);
    // From the NUL that ends the version, 44 bytes must be present: the NUL, 4-byte connection id,
    // 8 auth bytes, a filler, 2 capability bytes, character set, 2 status bytes, 2 more capability
    // bytes, 11 unread bytes and 12 auth bytes at q+32.
    if (n - at < 44) {
        return -2;
    }
    server_version.assign(reinterpret_cast<const char*>(p + 1), at - 1);
    const uint8_t* q = p + at;
    connection_id = uint4korr(q + 1);
    std::memcpy(auth_plugin_data_part_1, q + 5, 8);
    const uint16_t low = uint2korr(q + 14);
    character_set = q[16];
    status_flags = uint2korr(q + 17);
    const uint16_t high = uint2korr(q + 19);
    // The low half comes from q+14 and the high half from q+19; e.g. low 0xF7FF and high 0x0081
    // give 0x0081F7FF.
    capability_flags = static_cast<uint32_t>(low) | (static_cast<uint32_t>(high) << 16);
    std::memcpy(auth_plugin_data_part_2, q + 32, 12);
    return 1;
}

// Writes the greeting back in the layout decode_packet reads, with the 11 bytes from q+21 as zeros
// and no auth plugin name after the second auth part.
int MysqlHandshakeResponse::serialize_to(kel::util::Buffer* out) {
    m_buf.clear();
    m_buf.push_back(static_cast<char>(protocol_version));
    m_buf.append(server_version);
    m_buf.push_back('\0');
    append_u32(m_buf, connection_id);
    m_buf.append(reinterpret_cast<const char*>(auth_plugin_data_part_1), 8);
    m_buf.push_back('\0');
    append_u16(m_buf, static_cast<uint16_t>(capability_flags & 0xFFFF));
    m_buf.push_back(static_cast<char>(character_set));
    append_u16(m_buf, status_flags);
    append_u16(m_buf, static_cast<uint16_t>(capability_flags >> 16));
    m_buf.append(11, '\0');
    m_buf.append(reinterpret_cast<const char*>(auth_plugin_data_part_2), 12);
    return MysqlMessage::serialize_to(out);
}

void MysqlHandshakeResponse::print(std::ostream& os) const {
    os << "[protocol_version: " << static_cast<unsigned>(protocol_version) << ", server_version: " << server_version
       << ", connection_id: " << connection_id << ", capability_flags: " << capability_flags
       << ", character_set: " << static_cast<unsigned>(character_set) << ", status_flags: " << status_flags
       << ", disallowed: " << (disallowed ? 1 : 0) << "]";
}

std::ostream& operator<<(std::ostream& os, const MysqlHandshakeResponse& greeting) {
    greeting.print(os);
    return os;
}

kel::util::stream& operator<<(kel::util::stream& os, const MysqlHandshakeResponse& greeting) {
    std::ostringstream text;
    greeting.print(text);
    os << text.str();
    return os;
}

}  // namespace mysql
}  // namespace rpc
}  // namespace kel
