/*
 * Feeds raw bytes to http_parser and builds the message's header, URL and body from its callbacks.
 * The settings table routes each parser event to a static function that recovers the HttpMessage
 * through parser->data, which the constructor sets. m_stage records the last event so that names
 * and values split over several callbacks are joined and a new field is told from a continuation.
 * In verbose mode a readable dump is gathered in m_vmsg and logged once the message completes,
 * with the body cut at kMaxDumpedBodySize. Once complete, the message rejects further non-empty
 * input.
 */
#include "http/http_message.h"

#include <sstream>

#include "core/log/log.h"
#include "http/log_mask.h"
#include "http/parser/http_parser_ext.h"

namespace kel {
namespace http {

// Entries are positional and must follow the field order of http_parser_settings.
const http_parser_settings g_parser_settings = {
    &HttpMessage::on_message_begin,
    &HttpMessage::on_url,
    &HttpMessage::on_status,
    &HttpMessage::on_header_field,
    &HttpMessage::on_header_value,
    &HttpMessage::on_headers_complete,
    &HttpMessage::on_body_cb,
    &HttpMessage::on_message_complete_cb,
    &HttpMessage::on_chunk_header_cb,
    &HttpMessage::on_chunk_complete_cb,
};

std::string get_local_ip() {
    // Interface discovery reports no address on this system (the network
    // core's interface list stays empty), so the dumps name the loopback.
    return "127.0.0.1";
}

// HTTP_BOTH lets the parser tell a request from a response by its first line; data = this is what
// every callback relies on.
HttpMessage::HttpMessage(bool verbose)
    : m_parsed_length(0),
      m_stage(HTTP_ON_MESSAGE_BEGIN),
      m_cur_value(nullptr),
      m_vmsg(nullptr),
      m_dumped_body_size(0),
      m_verbose(verbose) {
    http_parser_init(&m_parser, HTTP_BOTH);
    m_parser.data = this;
}

// Frees a dump left behind when the message never completed.
HttpMessage::~HttpMessage() {
    delete m_vmsg;
    m_vmsg = nullptr;
}

// Only the first call creates the buffer; later calls return it and ignore `opening`.
kel::util::Buffer* HttpMessage::open_dump(const std::string& opening) {
    if (m_vmsg == nullptr) {
        m_vmsg = new kel::util::Buffer;
        m_vmsg->append(opening);
    }
    return m_vmsg;
}

// May be called repeatedly with successive pieces; returns the bytes consumed or -1. An empty call
// after completion returns 0. m_parsed_length only grows on successful runs; on error the parser
// state and the offending bytes are logged.
ssize_t HttpMessage::parse_from_array(const char* data, size_t len) {
    if (m_stage == HTTP_ON_MESSAGE_COMPLETE) {
        if (len == 0) {
            return 0;
        }
        kel::util::unified_out::error_out("Append data(len=%d) to already-completed message",
                                          static_cast<int>(len));
        return -1;
    }
    const size_t nprocessed = http_parser_execute(&m_parser, &g_parser_settings, data, len);
    if (m_parser.http_errno == HPE_OK) {
        m_parsed_length += nprocessed;
        return static_cast<ssize_t>(nprocessed);
    }
    std::ostringstream description;
    description << m_parser;
    KEL_PLAIN_LOG(2) << "Fail to parse http message, parser=" << description.str() << ", buf=("
                     << loggable_raw_bytes(data, len) << ") len=" << static_cast<unsigned long>(len);
    return -1;
}

int HttpMessage::on_message_begin(http_parser* parser) {
    static_cast<HttpMessage*>(parser->data)->m_stage = HTTP_ON_MESSAGE_BEGIN;
    return 0;
}

// The URL can arrive in several pieces, so each is appended.
int HttpMessage::on_url(http_parser* parser, const char* at, size_t len) {
    auto* m = static_cast<HttpMessage*>(parser->data);
    m->m_stage = HTTP_ON_URL;
    m->m_url.append(at, len);
    return 0;
}

int HttpMessage::on_status(http_parser* parser, const char*, size_t) {
    static_cast<HttpMessage*>(parser->data)->m_stage = HTTP_ON_STATUS;
    return 0;
}

// A change of stage means a new field name begins; otherwise this piece continues the current
// name.
int HttpMessage::on_header_field(http_parser* parser, const char* at, size_t len) {
    auto* m = static_cast<HttpMessage*>(parser->data);
    if (m->m_stage != HTTP_ON_HEADER_FIELD) {
        m->m_stage = HTTP_ON_HEADER_FIELD;
        m->m_cur_header.clear();
    }
    m->m_cur_header.append(at, len);
    return 0;
}

int HttpMessage::on_header_value(http_parser* parser, const char* at, size_t len) {
    return static_cast<HttpMessage*>(parser->data)->header_value(at, len);
}

// On a value's first piece the field is looked up or created; if it already holds a value, a comma
// is added, so repeated fields end up joined as "a,b".
int HttpMessage::header_value(const char* at, size_t len) {
    bool first_fragment = false;
    if (m_stage != HTTP_ON_HEADER_VALUE) {
        m_stage = HTTP_ON_HEADER_VALUE;
        // A nonzero return makes the parser stop with a callback error, so parse_from_array
        // returns -1.
        if (m_cur_header.empty()) {
            KEL_LOG_ERROR << "Header name is empty";
            return -1;
        }
        m_cur_value = &m_header.get_or_add_header(m_cur_header);
        if (!m_cur_value->empty()) {
            m_cur_value->push_back(',');
        }
        first_fragment = true;
    }
    m_cur_value->append(at, len);
    // The dump's opening line is built at the first header value, when method, URL or status are
    // known; user info in the URL is masked.
    if (m_verbose) {
        if (m_vmsg == nullptr) {
            std::ostringstream os;
            if (m_parser.type != HTTP_REQUEST) {
                os << "[ HTTP RESPONSE @" << get_local_ip() << " ]\n< HTTP/" << m_parser.http_major << "."
                   << m_parser.http_minor << " " << m_parser.status_code << " "
                   << status_code(static_cast<StatusCode>(m_parser.status_code));
            } else {
                os << "[ HTTP REQUEST @" << get_local_ip() << " ]\n< "
                   << http_method_to_str(static_cast<HttpMethod>(m_parser.method)) << " "
                   << mask_url_user_info(m_url) << " HTTP/" << m_parser.http_major << "."
                   << m_parser.http_minor;
            }
            open_dump(os.str());
        }
        if (first_fragment) {
            std::string line;
            line.reserve(m_cur_header.size() + m_cur_value->size() + 6);
            line.append("\n< ").append(m_cur_header).append(": ");
            line.append(loggable_header_value(m_cur_header, *m_cur_value));
            m_vmsg->append(line);
        }
    }
    return 0;
}

int HttpMessage::on_headers_complete(http_parser* parser) {
    return static_cast<HttpMessage*>(parser->data)->headers_complete();
}

// Moves Content-Type out of the field map into the header's own member, so
// get_header("content-type") is empty afterwards. A major version above 1 is forced to 1. A status
// of 0, as on requests, becomes 200, and responses get method 0.
int HttpMessage::headers_complete() {
    m_stage = HTTP_ON_HEADERS_COMPLETE;
    const std::string& content_type = m_header.get_header("content-type");
    if (!content_type.empty()) {
        m_header.set_content_type(content_type);
        m_header.remove_header("content-type");
    }
    if (m_parser.http_major > 1) {
        kel::util::unified_out::warning_out("Invalid major_version=%u",
                                            static_cast<unsigned>(m_parser.http_major));
        m_parser.http_major = 1;
    }
    m_header.set_version(m_parser.http_major, m_parser.http_minor);
    m_header.set_status_code(
        static_cast<StatusCode>(m_parser.status_code == 0 ? 200 : m_parser.status_code));
    m_header.set_method(static_cast<HttpMethod>(m_parser.type == HTTP_REQUEST ? m_parser.method : 0));
    if (m_parser.type == HTTP_REQUEST) {
        // Request URLs are parsed into the URI; a failure ends parsing with an error.
        if (m_header.uri().set_http_url(m_url) != 0) {
            const std::string masked = mask_url_user_info(m_url);
            const std::string shown = loggable_raw_bytes(masked.data(), masked.size());
            kel::util::unified_out::error_out("Fail to parse url=(%s)", shown.c_str());
            return -1;
        }
    }
    // When the URL carries no host, as with "/path", the Host field supplies it.
    if (m_header.uri().host().empty()) {
        const std::string& host = m_header.get_header("host");
        if (!host.empty()) {
            m_header.uri().set_host_port(host);
        }
    }
    return 0;
}

int HttpMessage::on_body_cb(http_parser* parser, const char* at, size_t len) {
    return static_cast<HttpMessage*>(parser->data)->on_body(at, len);
}

// The dump is only active if a header value opened it. A separator precedes the first body piece,
// only the first kMaxDumpedBodySize bytes are copied, but every byte is counted: with a 1024-byte
// cap and a 1500-byte body, 1024 bytes are dumped and completion reports 476 skipped.
int HttpMessage::on_body(const char* data, size_t len) {
    if (m_vmsg != nullptr) {
        if (m_stage != HTTP_ON_BODY) {
            m_vmsg->append("\n<\n");
        }
        if (m_dumped_body_size < kMaxDumpedBodySize) {
            const uint64_t room = kMaxDumpedBodySize - m_dumped_body_size;
            m_vmsg->append(data, static_cast<size_t>(room < len ? room : len));
        }
        m_dumped_body_size += len;
    }
    m_stage = HTTP_ON_BODY;
    m_body.append(data, len);
    return 0;
}

int HttpMessage::on_message_complete_cb(http_parser* parser) {
    return static_cast<HttpMessage*>(parser->data)->on_message_complete();
}

// Logs and frees the dump and clears the per-field state; the stage it sets makes parse_from_array
// refuse further data. The header and body are kept.
int HttpMessage::on_message_complete() {
    if (m_vmsg != nullptr) {
        if (m_dumped_body_size > kMaxDumpedBodySize) {
            m_vmsg->append("\n<skipped ");
            m_vmsg->append(std::to_string(m_dumped_body_size - kMaxDumpedBodySize));
            m_vmsg->append(" bytes>");
        }
        const std::string text = m_vmsg->to_string();
        kel::util::unified_out::info_out("\n%s", text.c_str());
        delete m_vmsg;
        m_vmsg = nullptr;
    }
    m_cur_header.clear();
    m_cur_value = nullptr;
    m_stage = HTTP_ON_MESSAGE_COMPLETE;
    return 0;
}

// At a chunk header http_parser holds the chunk size in content_length; both chunk callbacks only
// log, and only in verbose mode.
int HttpMessage::on_chunk_header_cb(http_parser* parser) {
    auto* m = static_cast<HttpMessage*>(parser->data);
    if (m->m_verbose) {
        kel::util::unified_out::debug_out("http message stage: chunk_header,len: %d",
                                          static_cast<int>(parser->content_length));
    }
    return 0;
}

int HttpMessage::on_chunk_complete_cb(http_parser* parser) {
    if (static_cast<HttpMessage*>(parser->data)->m_verbose) {
        kel::util::unified_out::debug_out("http message stage: chunk_complete");
    }
    return 0;
}

}  // namespace http
}  // namespace kel
