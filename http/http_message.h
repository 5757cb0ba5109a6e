#pragma once

#include <http_parser.h>

#include <cstdint>
#include <string>

#include "core/buffer/buffer.h"
#include "http/http_header.h"

namespace kel {
namespace http {

enum ParseStage {
    HTTP_ON_MESSAGE_BEGIN = 0,
    HTTP_ON_URL = 1,
    HTTP_ON_STATUS = 2,
    HTTP_ON_HEADER_FIELD = 3,
    HTTP_ON_HEADER_VALUE = 4,
    HTTP_ON_HEADERS_COMPLETE = 5,
    HTTP_ON_BODY = 6,
    HTTP_ON_MESSAGE_COMPLETE = 7,
};

// One HTTP/1.x request or response read from bytes through the HTTP parser:
// collects the target, the header fields and the (de-chunked) body, and can
// write a readable dump of the message to the log (credentials masked).
// Belongs to the thread that feeds it. The HTTP/2 stream context derives
// from it to reuse its header, body, completion and dump.
class HttpMessage {
public:
    explicit HttpMessage(bool verbose = false);
    virtual ~HttpMessage();
    HttpMessage(const HttpMessage&) = delete;
    HttpMessage& operator=(const HttpMessage&) = delete;

    // Bytes consumed, or -1 on failure.
    ssize_t parse_from_array(const char* data, size_t len);
    ssize_t parse_from_buf(const kel::util::Buffer& buf) { return parse_from_array(buf.read_addr(), buf.size()); }

    bool completed() const { return m_stage == HTTP_ON_MESSAGE_COMPLETE; }
    ParseStage stage() const { return m_stage; }
    uint64_t parsed_length() const { return m_parsed_length; }
    const http_parser& parser() const { return m_parser; }

    HttpHeader& header() { return m_header; }
    const HttpHeader& header() const { return m_header; }
    kel::util::Buffer& body() { return m_body; }
    const kel::util::Buffer& body() const { return m_body; }

    int on_body(const char* data, size_t len);
    int on_message_complete();

    // Callbacks of the parser settings table; the message is the parser's `data`.
    static int on_message_begin(http_parser* parser);
    static int on_url(http_parser* parser, const char* at, size_t len);
    static int on_status(http_parser* parser, const char* at, size_t len);
    static int on_header_field(http_parser* parser, const char* at, size_t len);
    static int on_header_value(http_parser* parser, const char* at, size_t len);
    static int on_headers_complete(http_parser* parser);
    static int on_body_cb(http_parser* parser, const char* at, size_t len);
    static int on_message_complete_cb(http_parser* parser);
    static int on_chunk_header_cb(http_parser* parser);
    static int on_chunk_complete_cb(http_parser* parser);

    // Body bytes a dump keeps at most.
    static constexpr uint64_t kMaxDumpedBodySize = 512;

protected:
    // Starts the dump text when none is open yet; returns it.
    kel::util::Buffer* open_dump(const std::string& opening);

    uint64_t m_parsed_length;
    ParseStage m_stage;
    std::string m_url;
    HttpHeader m_header;
    kel::util::Buffer m_body;
    http_parser m_parser;
    std::string m_cur_header;
    std::string* m_cur_value;
    kel::util::Buffer* m_vmsg;
    uint64_t m_dumped_body_size;
    bool m_verbose;

private:
    int headers_complete();
    int header_value(const char* at, size_t len);
};

extern const http_parser_settings g_parser_settings;

// The first address local address discovery reports for "*", else "127.0.0.1".
std::string get_local_ip();

}  // namespace http
}  // namespace kel
