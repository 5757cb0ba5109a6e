/*
 * Gives readable names to the HTTP parser's internal numbers and prints a parser's whole state as
 * one line for parse-failure logs. Two tables map state and header-state numbers to names, with
 * "s_unknown"/"h_unknown" filling unused slots and answering any out-of-range number. The stream
 * operator combines these names with the flags, the error text, the counters and the method or
 * status.
 */
#include "http/parser/http_parser_ext.h"

#include "http/http_method.h"

namespace {

// Indexed directly by state number, with slot 64 as "s_message_done". Slots 4–17 name
// response-only states, 18–43 request-only ones, and 44 onward states shared by both kinds of
// message.
const char* const kStateNames[] = {
    "s_unknown",  // 0
    "s_dead",
    "s_start_req_or_res",
    "s_res_or_resp_H",
    "s_start_res",
    "s_res_H",
    "s_res_HT",
    "s_res_HTT",
    "s_res_HTTP",
    "s_res_http_major",
    "s_unknown",
    "s_res_http_minor",
    "s_unknown",
    "s_res_first_status_code",
    "s_res_status_code",
    "s_res_status_start",
    "s_res_status",
    "s_res_line_almost_done",
    "s_start_req",
    "s_req_method",
    "s_req_spaces_before_url",
    "s_unknown",
    "s_unknown",
    "s_unknown",
    "s_req_server_start",
    "s_req_server",
    "s_req_server_with_at",
    "s_req_path",
    "s_req_query_string_start",
    "s_req_query_string",
    "s_req_fragment_start",
    "s_req_fragment",
    "s_req_http_start",
    "s_req_http_H",
    "s_req_http_HT",
    "s_req_http_HTT",
    "s_req_http_HTTP",
    "s_unknown",
    "s_unknown",
    "s_req_http_major",
    "s_unknown",
    "s_req_http_minor",
    "s_unknown",
    "s_req_line_almost_done",
    "s_header_field_start",
    "s_header_field",
    "s_header_value_discard_ws",
    "s_header_value_discard_ws_almost_done",
    "s_header_value_discard_lws",
    "s_header_value_start",
    "s_header_value",
    "s_header_value_lws",
    "s_header_almost_done",
    "s_chunk_size_start",
    "s_chunk_size",
    "s_chunk_parameters",
    "s_chunk_size_almost_done",
    "s_headers_almost_done",
    "s_headers_done",
    "s_chunk_data",
    "s_chunk_data_almost_done",
    "s_chunk_data_done",
    "s_body_identity",
    "s_body_identity_eof",
    "s_message_done",  // 64
};

// Indexed by header state 0–25; the "h_unknown" slots keep each later name at its own number.
const char* const kHeaderStateNames[] = {
    "h_general",
    "h_C",
    "h_CO",
    "h_CON",
    "h_matching_connection",
    "h_matching_proxy_connection",
    "h_matching_content_length",
    "h_matching_transfer_encoding",
    "h_matching_upgrade",
    "h_connection",
    "h_content_length",
    "h_unknown",
    "h_unknown",
    "h_transfer_encoding",
    "h_upgrade",
    "h_unknown",
    "h_matching_transfer_encoding_chunked",
    "h_unknown",
    "h_unknown",
    "h_matching_connection_keep_alive",
    "h_matching_connection_close",
    "h_unknown",
    "h_unknown",
    "h_transfer_encoding_chunked",
    "h_connection_keep_alive",
    "h_connection_close",
};

}  // namespace

const char* http_parser_state_name(int state) {
    // Slot 0 is never read: 0, negative numbers and anything above 64 all give "s_unknown".
    if (state < 1 || state > 64) {
        return "s_unknown";
    }
    return kStateNames[state];
}

const char* http_parser_header_state_name(int header_state) {
    if (header_state < 0 || header_state > 25) {
        return "h_unknown";
    }
    return kHeaderStateNames[header_state];
}

const char* http_parser_type_name(int type) {
    switch (type) {
    case HTTP_REQUEST: return "HTTP_REQUEST";
    case HTTP_RESPONSE: return "HTTP_RESPONSE";
    case HTTP_BOTH: return "HTTP_BOTH";
    default: return "UNKNOWN_TYPE";
    }
}

// True once the state lies beyond the table's s_req_path (27), that is from the query-string start
// on. Because the shared header and body states (44 on) are also above 27, it holds there for
// responses as well.
bool is_failed_after_queries(const http_parser* parser) {
    return parser->state > 27;
}

// True from the slot after s_req_http_major (39) on, which covers the minor version and all header
// and body states.
bool is_failed_after_http_version(const http_parser* parser) {
    return parser->state > 39;
}

namespace kel {
namespace http {

std::ostream& operator<<(std::ostream& os, const http_parser& parser) {
    // Each set flag is printed with a trailing '|' between a backtick and an apostrophe, e.g.
    // "`F_CHUNKED|F_UPGRADE|'". With no flags set it prints "`'".
    os << "{type=" << http_parser_type_name(parser.type) << " flags=`";
    if (parser.flags & F_CHUNKED) {
        os << "F_CHUNKED|";
    }
    if (parser.flags & F_CONNECTION_KEEP_ALIVE) {
        os << "F_CONNECTION_KEEP_ALIVE|";
    }
    if (parser.flags & F_CONNECTION_CLOSE) {
        os << "F_CONNECTION_CLOSE|";
    }
    if (parser.flags & F_TRAILING) {
        os << "F_TRAILING|";
    }
    if (parser.flags & F_UPGRADE) {
        os << "F_UPGRADE|";
    }
    if (parser.flags & F_SKIPBODY) {
        os << "F_SKIPBODY|";
    }
    os << "' state=" << http_parser_state_name(parser.state)
       << " header_state=" << http_parser_header_state_name(parser.header_state) << " http_errno=`"
       << http_errno_description(static_cast<http_errno>(parser.http_errno)) << "' index=" << parser.index
       << " nread=" << parser.nread << " content_length=" << parser.content_length
       << " http_major=" << parser.http_major << " http_minor=" << parser.http_minor;
    // The status code is printed only for parsers that read responses and the method only for
    // those that read requests; HTTP_BOTH prints both. An unknown method number prints as empty
    // text.
    if (parser.type == HTTP_RESPONSE || parser.type == HTTP_BOTH) {
        os << " status_code=" << parser.status_code;
    }
    if (parser.type == HTTP_REQUEST || parser.type == HTTP_BOTH) {
        os << " method=" << http_method_to_str(static_cast<HttpMethod>(parser.method));
    }
    // data is a void pointer, so its address is printed and it is not dereferenced.
    os << " data=" << parser.data << "}";
    return os;
}

}  // namespace http
}  // namespace kel
