/*
 * Sends outgoing bytes unchanged and cuts whole HTTP/1.x messages out of one connection's received
 * stream. Each read lands in m_recv_area, parse_msg appends it to m_buffer, and parse_decode calls
 * next_message until it waits or fails. next_message finds the end of the head, read_head decides
 * from its fields how the body ends (m_body, m_total_length, m_chunk_pos), and the length check or
 * walk_chunks then says where the message ends. That per-message state survives between reads so a
 * partial message is not rescanned, and it is cleared after each cut; any refusal sets m_refused,
 * which fails every later parse.
 */
#include "rpc/codec/http/http_packer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <http_parser.h>

#include "core/log/log.h"
#include "http/raw_http.h"
#include "http/uri.h"
#include "rpc/protocol/rpc_options.pb.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/tcp/rpc_client_session.h"
#include "rpc/transports/tcp/rpc_server_session.h"

namespace kel {
namespace rpc {

namespace {

constexpr char kHeadEnd[] = "\r\n\r\n";

// Offset of the first "\r\n\r\n" at or after `from`, or npos.
std::size_t find_head_end(const char* data, std::size_t size, std::size_t from) {
    // Fewer than four bytes from `from` cannot hold the terminator; size - 4 is only computed once
    // size >= 4 is known, so it cannot wrap.
    if (size < 4 || from > size - 4) {
        return std::string::npos;
    }
    const char* begin = data + from;
    const char* end = data + size;
    const char* found = std::search(begin, end, kHeadEnd, kHeadEnd + 4);
    return found == end ? std::string::npos : static_cast<std::size_t>(found - data);
}

// Offset of the first "\r\n" at or after `from`, or npos.
std::size_t find_line_end(const char* data, std::size_t size, std::size_t from) {
    // Stops one short of the end so data[i + 1] stays in range; a lone trailing CR is not a line
    // end yet.
    for (std::size_t i = from; i + 1 < size; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n') {
            return i;
        }
    }
    return std::string::npos;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size of a chunk size line ("1a", "1a;name=value", "1a  "); false for a
// line that is not one or a size above `max`.
bool chunk_size(const char* line, std::size_t len, std::size_t max, std::size_t& size) {
    size = 0;
    std::size_t i = 0;
    for (; i < len; ++i) {
        const int digit = hex_value(line[i]);
        if (digit < 0) {
            break;
        }
        // Checked before multiplying so size * 16 + digit never exceeds `max`: with max 255, "ff"
        // passes (15 > 15 is false) and gives 255, while "100" fails at its last digit since 16 >
        // 255 / 16 = 15.
        if (size > (max - static_cast<std::size_t>(digit)) / 16) {
            return false;
        }
        size = size * 16 + static_cast<std::size_t>(digit);
    }
    // At least one hex digit is required; an empty line or one starting with a blank is refused.
    if (i == 0) {
        return false;
    }
    // After the digits only blanks may follow; a ';' ends the check, so extension text is not
    // looked at.
    for (; i < len; ++i) {
        if (line[i] == ';') {
            return true;
        }
        if (line[i] != ' ' && line[i] != '\t') {
            return false;
        }
    }
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Every Content-Length field of the head `data[0, head_end)` (its start line
// skipped) must be one decimal number not above `max`, and all of them the
// same. `count` gets how many there are. False for a value that is not such a
// number or for differing values.
bool content_length_fields(const char* data, std::size_t head_end, std::size_t max, std::size_t& count,
                           std::size_t& value) {
    static const char kName[] = "content-length";
    constexpr std::size_t kNameLength = sizeof(kName) - 1;
    count = 0;
    value = 0;
    // Searching up to head_end + 2 lets the last field line end at the CRLF that begins the
    // terminator; the first line end found is that of the start line, which is skipped.
    std::size_t line = find_line_end(data, head_end + 2, 0);
    while (line != std::string::npos && line < head_end) {
        const std::size_t begin = line + 2;
        const std::size_t end = find_line_end(data, head_end + 2, begin);
        if (end == std::string::npos) {
            break;
        }
        line = end;
        const std::size_t colon = static_cast<std::size_t>(
            std::find(data + begin, data + end, ':') - data);
        // The name must be exactly 14 bytes before the colon, so a name with a blank before its
        // colon is not taken as Content-Length.
        if (colon == end || colon - begin != kNameLength) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < kNameLength && same; ++i) {
            char c = data[begin + i];
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            same = c == kName[i];
        }
        if (!same) {
            continue;
        }
        std::size_t from = colon + 1;
        std::size_t to = end;
        while (from < to && is_space(data[from])) ++from;
        while (to > from && is_space(data[to - 1])) --to;
        // An empty or blank-only value is refused rather than read as zero.
        if (from == to) {
            return false;
        }
        std::size_t number = 0;
        for (std::size_t i = from; i < to; ++i) {
            const char c = data[i];
            if (c < '0' || c > '9') {
                return false;
            }
            const std::size_t digit = static_cast<std::size_t>(c - '0');
            // Same overflow rule as chunk_size, in base 10, so the number never exceeds `max`.
            if (number > (max - digit) / 10) {
                return false;
            }
            number = number * 10 + digit;
        }
        // Repeated fields pass only with the same number; "5" and "05" agree because the numbers,
        // not the texts, are compared.
        if (count > 0 && number != value) {
            return false;
        }
        value = number;
        ++count;
    }
    return true;
}

// Whether the message parser the codecs decode with takes the request head
// `data[0, len)` (it ends with its empty line). The cut reads heads more
// loosely: control bytes in the request line or a field line without a colon
// get through it, and would otherwise close the connection without a reply
// once the codec parses the message.
bool request_head_parses(const char* data, std::size_t len) {
    // Settings without callbacks only run the parser's checks; the head is passed with its empty
    // line so the parser reaches the end of the fields.
    static const http_parser_settings kNoCallbacks{};
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    http_parser_execute(&parser, &kNoCallbacks, data, len);
    return HTTP_PARSER_ERRNO(&parser) == HPE_OK;
}

std::string refusal(const char* status_line) {
    std::string text("HTTP/1.1 ");
    // The reply has no body and announces the close, since the session shuts the connection after
    // sending it.
    text.append(status_line).append("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return text;
}

const std::string& header_value(const kel::http::CaseInsensitiveMap& headers, const char* name) {
    // Absent fields read as a static empty string, so the callers' comparisons simply fail.
    static const std::string kEmpty;
    auto it = headers.find(name);
    return it == headers.end() ? kEmpty : it->second;
}

}  // namespace

std::string http_packer::pack_msg(const char* data, std::size_t len) {
    if (data == nullptr || len == 0) {
        return std::string();
    }
    return std::string(data, len);
}

void http_unpacker::reset() {
    m_buffer.clear();
    m_refused = false;
    m_refusal.clear();
    m_head_scan_from = 0;
    m_body = Body::kUnknown;
    m_total_length = 0;
    m_chunk_pos = 0;
}

void http_unpacker::push_raw_buffer(const char* data, std::size_t len) {
    if (data == nullptr) {
        return;
    }
    // Data longer than the receive area is cut to kRecvAreaSize bytes; parse_msg reads from the
    // same area.
    std::memcpy(m_recv_area, data, std::min(len, sizeof(m_recv_area)));
}

bool http_unpacker::parse_msg(std::size_t bytes_transferred, container_type& msgs) {
    m_buffer.push_data(m_recv_area, std::min(bytes_transferred, sizeof(m_recv_area)));
    return parse_decode(msgs);
}

bool http_unpacker::get_remaining_content(std::string& out) {
    // Only a read-to-close response is handed over, and never after a refusal, since
    // refuse_unended also clears the buffer.
    if (m_refused || m_buffer.readable_size() == 0 || !m_read_to_close) {
        return false;
    }
    out.assign(m_buffer.read_addr(), m_buffer.readable_size());
    return true;
}

std::size_t http_unpacker::limit() const {
    // Capped so every offset fits below 2^31 whatever packet limit the session sets.
    return std::min<std::size_t>(m_packet_max_length, kMaxMessageLength);
}

std::size_t http_unpacker::head_limit() const {
    return std::min(m_head_max_length, limit());
}

std::string http_unpacker::take_refusal() {
    std::string out;
    out.swap(m_refusal);
    return out;
}

http_unpacker::Cut http_unpacker::refuse(const char* status_line) {
    m_refused = true;
    // Only a server answers; a client just closes.
    if (m_parse_requests) {
        m_refusal = refusal(status_line);
    }
    return Cut::kError;
}

bool http_unpacker::refuse_unended() {
    KEL_LOG_ERROR << "http response without length is longer than " << limit()
                  << " bytes, refused; closing the connection";
    refuse("413 Payload Too Large");
    // With the bytes dropped, get_remaining_content has nothing to return when the connection
    // later ends.
    m_buffer.clear();
    return false;
}

bool http_unpacker::parse_decode(container_type& msgs) {
    if (m_refused) {
        return false;
    }
    for (;;) {
        if (m_read_to_close) {
            // The rest of the stream is one response, handed over when the
            // connection ends; past the limit it is refused, never handed
            // over cut short.
            return m_buffer.readable_size() <= limit() || refuse_unended();
        }
        std::size_t length = 0;
        switch (next_message(length)) {
            case Cut::kWait:
                // read_head may have just set the read-to-close mark while returning kWait, so the
                // bytes already buffered are checked against the limit now rather than on the next
                // read.
                return !m_read_to_close || m_buffer.readable_size() <= limit() || refuse_unended();
            case Cut::kError:
                return false;
            case Cut::kMessage:
                break;
        }
        // Each message is copied out as one string and consumed before the per-message state is
        // cleared for the next one in the buffer.
        msgs.emplace_back(m_buffer.read_addr(), length);
        m_buffer.consume(length);
        m_head_scan_from = 0;
        m_body = Body::kUnknown;
        m_total_length = 0;
        m_chunk_pos = 0;
    }
}

http_unpacker::Cut http_unpacker::next_message(std::size_t& length) {
    if (m_body == Body::kUnknown) {
        // Empty lines before a start line are skipped.
        while (m_head_scan_from == 0 && m_buffer.readable_size() >= 2 && m_buffer.read_addr()[0] == '\r' &&
               m_buffer.read_addr()[1] == '\n') {
            // Only while no head scan has started, so bytes of a head already being searched are
            // never dropped.
            m_buffer.consume(2);
        }
        const char* data = m_buffer.read_addr();
        const std::size_t size = m_buffer.readable_size();
        const std::size_t head_end = find_head_end(data, size, m_head_scan_from);
        if (head_end == std::string::npos) {
            if (size > head_limit()) {
                return refuse("431 Request Header Fields Too Large");
            }
            // The next search resumes three bytes back so a terminator split across reads is still
            // found: with 100 bytes and no terminator it starts at 97, covering a buffered
            // "\r\n\r" that the next read completes.
            m_head_scan_from = size >= 3 ? size - 3 : 0;
            return Cut::kWait;
        }
        // The terminator counts toward the head limit: a head ending at offset 65533 makes 65537
        // bytes and is refused at the 64 KiB default.
        if (head_end + 4 > head_limit()) {
            return refuse("431 Request Header Fields Too Large");
        }
        // kWait or kError from read_head is returned as is; kMessage means the body mode is set
        // and the switch below decides.
        const Cut decided = read_head(head_end);
        if (decided != Cut::kMessage) {
            return decided;
        }
    }
    const std::size_t size = m_buffer.readable_size();
    switch (m_body) {
        case Body::kLength:
            if (size < m_total_length) {
                return Cut::kWait;
            }
            length = m_total_length;
            return Cut::kMessage;
        case Body::kChunked:
            return walk_chunks(length);
        case Body::kNever:
        case Body::kUnknown:
            break;
    }
    // An event stream (kNever) is never cut; it waits until the buffer exceeds the limit and is
    // then refused.
    return size > limit() ? refuse("413 Payload Too Large") : Cut::kWait;
}

http_unpacker::Cut http_unpacker::read_head(std::size_t head_end) {
    char* data = m_buffer.read_addr();
    // The parsers get the head up to and including the last field's CRLF, without the empty line.
    const int head_len = static_cast<int>(head_end + 2);
    std::string version;
    kel::http::CaseInsensitiveMap headers;
    bool parsed = false;
    if (m_parse_requests) {
        std::string method;
        std::string path;
        std::string query;
        parsed = kel::http::parse_request(data, head_len, method, path, query, version, headers);
    } else {
        std::string status;
        parsed = kel::http::parse_response(data, head_len, version, status, headers);
    }
    // A request must pass both the head parser and the stricter message parser the codec uses
    // later.
    if (!parsed || (m_parse_requests && !request_head_parses(data, head_end + 4))) {
        return refuse("400 Bad Request");
    }
    const std::size_t body_begin = head_end + 4;
    std::size_t lengths = 0;
    std::size_t body_length = 0;
    // Lengths are read against kMaxMessageLength so a well-formed size that only exceeds the
    // current limit gets 413 below rather than 400.
    if (!content_length_fields(data, head_end, kMaxMessageLength, lengths, body_length)) {
        return refuse("400 Bad Request");
    }
    const bool chunked = headers.find("Transfer-Encoding") != headers.end();
    if (chunked && lengths > 0) {
        // A message that names both could be cut two ways; it is refused.
        return refuse("400 Bad Request");
    }
    if (lengths > 0) {
        // Written as a subtraction so the sum cannot overflow; body_begin is at most the head
        // limit, itself not above limit(). With limit 1000 and a 200-byte head, a Content-Length
        // of 900 exceeds 800 and is refused.
        if (body_length > limit() - body_begin) {
            return refuse("413 Payload Too Large");
        }
        m_body = Body::kLength;
        m_total_length = body_begin + body_length;
        return Cut::kMessage;
    }
    if (chunked) {
        // Coding names compare in any case, as the full parser compares them.
        if (kel::http::case_insensitive_equal(header_value(headers, "Transfer-Encoding"), "chunked")) {
            m_body = Body::kChunked;
            m_chunk_pos = body_begin;
            return Cut::kMessage;
        }
        if (m_parse_requests) {
            // A request body of another coding has no length to cut by.
            return refuse("400 Bad Request");
        }
    }
    // Versions compare as strings, so "1.0" is below "1.1"; a request of any version without
    // length falls through and is cut after its head. A response whose Transfer-Encoding is not
    // chunked also arrives here.
    if (version < "1.1") {
        if (!m_parse_requests) {
            m_read_to_close = true;
            return Cut::kWait;
        }
    } else if (!m_parse_requests && header_value(headers, "Connection") == "close") {
        m_read_to_close = true;
        return Cut::kWait;
    }
    if (!m_parse_requests && header_value(headers, "Content-Type") == "text/event-stream") {
        // An event stream without length is never cut.
        m_body = Body::kNever;
        return Cut::kWait;
    }
    // A message with no length and no chunking has no body: it ends right after its head.
    m_body = Body::kLength;
    m_total_length = body_begin;
    return Cut::kMessage;
}

http_unpacker::Cut http_unpacker::walk_chunks(std::size_t& length) {
    const char* data = m_buffer.read_addr();
    const std::size_t size = m_buffer.readable_size();
    for (;;) {
        // Checked on each pass so a long run of small chunks is refused once the walked position
        // passes the limit.
        if (m_chunk_pos > limit()) {
            return refuse("413 Payload Too Large");
        }
        const std::size_t line_end = find_line_end(data, size, m_chunk_pos);
        if (line_end == std::string::npos) {
            // A size line still incomplete fails only when the bytes after the walked position
            // already exceed the limit.
            return size - m_chunk_pos > limit() ? refuse("413 Payload Too Large") : Cut::kWait;
        }
        std::size_t chunk = 0;
        if (!chunk_size(data + m_chunk_pos, line_end - m_chunk_pos, limit(), chunk)) {
            // The size is read again against the absolute maximum: a valid line whose size exceeds
            // only the current limit gets 413, an unreadable one 400.
            return refuse(chunk_size(data + m_chunk_pos, line_end - m_chunk_pos, kMaxMessageLength, chunk)
                              ? "413 Payload Too Large"
                              : "400 Bad Request");
        }
        const std::size_t data_begin = line_end + 2;
        if (chunk == 0) {
            // The last chunk, then trailer fields up to an empty line.
            if (size >= data_begin + 2 && data[data_begin] == '\r' && data[data_begin + 1] == '\n') {
                length = data_begin + 2;
                return Cut::kMessage;
            }
            // Otherwise trailer fields follow; the message ends at the first empty line after the
            // last chunk's size line.
            const std::size_t end = find_head_end(data, size, data_begin);
            if (end == std::string::npos) {
                return size > limit() ? refuse("413 Payload Too Large") : Cut::kWait;
            }
            length = end + 4;
            return length > limit() ? refuse("413 Payload Too Large") : Cut::kMessage;
        }
        if (chunk > limit() - data_begin) {
            return refuse("413 Payload Too Large");
        }
        // Each chunk is its data plus CRLF: for "5\r\nhello\r\n0\r\n\r\n" starting at body offset
        // B, data begins at B + 3 and next is B + 10; the zero chunk's line then ends at B + 11,
        // so the message length is B + 15.
        const std::size_t next = data_begin + chunk + 2;
        if (size < next) {
            return Cut::kWait;
        }
        if (data[next - 2] != '\r' || data[next - 1] != '\n') {
            // Data not followed by CRLF means the size line was wrong; more bytes could never
            // complete the message.
            return refuse("400 Bad Request");
        }
        // The walked position is kept, so a later call resumes here instead of rewalking checked
        // chunks; `data` stays valid because nothing is consumed during the walk.
        m_chunk_pos = next;
    }
}

bool install_http_packers(rpc_server_session* session) {
    if (session == nullptr) {
        return false;
    }
    // A session of a dynamic endpoint whose sniffing unpacker recognised
    // HTTP already cuts HTTP messages.
    const tcp::server::string_unpacker_ptr current = tcp::server::get_unpacker(session);
    const int type = current ? current->get_packer_type() : 0;
    bool installed = false;
    // Otherwise a new request-reading pair replaces the session's; a kept pair makes the call
    // return false although the heartbeat is still stopped below.
    if (type != kProtocolHttp && type != kProtocolHttpInner) {
        auto unpacker = std::make_shared<http_unpacker>();
        unpacker->set_flag(true);
        installed = tcp::server::set_packer_pair(session, std::make_shared<http_packer>(), std::move(unpacker));
    }
    // Stopped in both cases, since HTTP connections carry no heartbeat.
    session->wrap_stop_heartbeat();
    return installed;
}

bool install_http_packers(rpc_client_session* session) {
    if (session == nullptr) {
        return false;
    }
    auto unpacker = std::make_shared<http_unpacker>();
    // Client sessions read responses.
    unpacker->set_flag(false);
    const bool installed =
        tcp::client::set_packer_pair(session, std::make_shared<http_packer>(), std::move(unpacker));
    session->wrap_stop_heartbeat();
    return installed;
}

}  // namespace rpc
}  // namespace kel
