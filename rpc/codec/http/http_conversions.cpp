#include "rpc/codec/http/http_conversions.h"

#include <http_parser.h>

#include <cassert>
#include <cstring>
#include <string>

#include "core/buffer/block_cache.h"
#include "core/compress/compress.h"
#include "core/log/log.h"
#include "http/http_header.h"
#include "http/http_message.h"
#include "http/http_method.h"
#include "http/log_mask.h"
#include "http/status_code.h"
#include "http/uri.h"
#include "rpc/codec/http/http_verbose_log.h"
#include "rpc/protocol/http.pb.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {

namespace {

using FieldMap = google::protobuf::Map<std::string, std::string>;

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// tchar of RFC 9110: the bytes a field name or a method may hold.
bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!is_token_char(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// A field value as it may go on the wire: control bytes (tab excepted) as
// two hex digits, so that neither a line break nor a NUL reaches the peer.
std::string field_text(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_control(c)) {
            out.push_back(kHexDigits[c >> 4]);
            out.push_back(kHexDigits[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// A word of the start line (target piece, version): control bytes and
// blanks percent-encoded, everything else as it is.
std::string word_text(const std::string& word) {
    std::string out;
    out.reserve(word.size());
    for (char ch : word) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) {
            out.push_back('%');
            out.push_back(kUpperHexDigits[c >> 4]);
            out.push_back(kUpperHexDigits[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

bool is_framing_field(const std::string& name) {
    return kel::http::case_insensitive_equal(name, "Content-Length") ||
           kel::http::case_insensitive_equal(name, "Transfer-Encoding");
}

bool has_line_break(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// One "name: value" line per entry of the map, in the map's order. A field
// whose name is not a token is left out; one whose name or value holds CR or
// LF is refused: left out, with `refused` set.
void append_fields(std::string& out, const FieldMap& fields, bool& refused) {
    for (const auto& field : fields) {
        if (!is_token(field.first)) {
            // HTTP/2 pseudo fields (":authority", ...) have no HTTP/1.x form.
            if (field.first.empty() || field.first[0] != ':') {
                const std::string shown = kel::http::loggable_raw_bytes(field.first.data(), field.first.size());
                KEL_LOG_WARN << "http header field left out, its name is not a token: (" << shown << ")";
                refused = refused || has_line_break(field.first);
            }
            continue;
        }
        if (has_line_break(field.second)) {
            KEL_LOG_WARN << "http header field " << field.first << " refused, its value holds CR or LF";
            refused = true;
            continue;
        }
        if (is_framing_field(field.first)) {
            continue;
        }
        out.append(field.first).append(": ").append(field_text(field.second)).append("\r\n");
    }
}

bool disables_verbose(const FieldMap& fields) {
    auto it = fields.find("Disable-Verbose");
    return it != fields.end() && it->second == "true";
}

// The body rule of both encoders: a length field and the body, or the
// empty line alone. The framing is what ends the head; the body follows it.
void append_body_framing(std::string& out, const std::string& body) {
    if (body.empty()) {
        out.append("\r\n");
        return;
    }
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
}

void append_body(std::string& out, const std::string& body) {
    append_body_framing(out, body);
    out.append(body);
}

// A response's body rule: an empty body is announced with a zero length, so
// that a peer keeping the connection open does not wait for the connection
// to end it; statuses that carry no body (1xx, 204, 304) get no length.
void append_response_framing(std::string& out, const std::string& body, int status) {
    const int written = status >= 100 && status <= 999 ? status : 500;
    const bool bodiless = written < 200 || written == 204 || written == 304;
    if (body.empty() && !bodiless) {
        out.append("Content-Length: 0\r\n\r\n");
        return;
    }
    append_body_framing(out, body);
}

// The status line text after the version: the table's text, the bare
// number for a three-digit status the table lacks, and for any other number
// (no HTTP peer could read it) the one of 500.
std::string status_text(int status) {
    if (status < 100 || status > 999) {
        return kel::http::status_code(kel::http::HTTP_STATUS_INTERNAL_SERVER_ERROR);
    }
    const auto& table = kel::http::status_code_strings();
    auto it = table.find(status);
    return it != table.end() ? it->second : std::to_string(status) + " ";
}

// Feeds the bytes to a fresh parser: accepted when every byte was taken or
// the message completed, the head was read whole and the message is of the
// expected kind.
bool parse_whole(kel::http::HttpMessage& message, const char* data, std::size_t len, http_parser_type expected) {
    const ssize_t consumed = message.parse_from_array(data, len);
    if (consumed < 0) {
        return false;
    }
    if (static_cast<std::size_t>(consumed) != len && !message.completed()) {
        return false;
    }
    if (message.stage() < kel::http::HTTP_ON_HEADERS_COMPLETE) {
        return false;
    }
    return message.parser().type == expected;
}

std::string version_of(const kel::http::HttpHeader& header) {
    return std::to_string(header.major_version()) + "." + std::to_string(header.minor_version());
}

// Every field of the parsed head, names as received (the parser keeps the
// content type apart; it comes back as "Content-Type").
void copy_fields(const kel::http::HttpHeader& header, FieldMap& fields) {
    for (auto it = header.header_begin(); it != header.header_end(); ++it) {
        fields[it->first] = it->second;
    }
    if (!header.content_type().empty()) {
        fields["Content-Type"] = header.content_type();
    }
}

// The wire text of a response up to its body, which follows it unchanged;
// an empty version is set to "1.1" in the message. `verbose` is cleared
// when the response switches its lines off.
std::string response_head(http::HttpResponse& response, bool& verbose) {
    if (response.version().empty()) {
        response.set_version("1.1");
    }
    std::string text;
    text.reserve(256);
    text.append("HTTP/").append(word_text(response.version())).append(" ");
    text.append(status_text(response.status())).append("\r\n");
    bool refused = false;
    append_fields(text, response.headers(), refused);
    if (!response.id().empty()) {
        text.append("Kel-ID: ").append(field_text(response.id())).append("\r\n");
    }
    if (disables_verbose(response.headers())) {
        verbose = false;
    }
    append_response_framing(text, response.body(), response.status());
    return text;
}

}  // namespace

std::shared_ptr<google::protobuf::Message> http_b2f_request_codec(const char* data, std::size_t len, bool verbose,
                                                                  const RuntimeContext* runtime) {
    auto request = std::make_shared<http::HttpRequest>();
    kel::http::HttpMessage message(false);
    if (!parse_whole(message, data, len, HTTP_REQUEST)) {
        throw kel_exception(DecodeFail, "http_b2f_request_codec ParseFromArray failed");
    }
    const kel::http::HttpHeader& header = message.header();
    request->set_version(version_of(header));
    request->set_method(kel::http::http_method_to_str(header.method()));
    request->set_path(header.uri().path());
    request->set_body(message.body().to_string());
    FieldMap& params = *request->mutable_params();
    for (auto it = header.uri().query_begin(); it != header.uri().query_end(); ++it) {
        params[it->first] = it->second;
    }
    copy_fields(header, *request->mutable_headers());
    if (header.get_header("Disable-Verbose") == "true") {
        verbose = false;
    }
    const std::string& id = header.get_header("Kel-ID");
    if (!id.empty()) {
        request->set_id(id);
    }
    if (verbose) {
        log_http_text("rev:(", std::string(data, len), 0, runtime);
    }
    return request;
}

std::shared_ptr<google::protobuf::Message> http_b2f_response_codec(const char* data, std::size_t len, bool verbose,
                                                                   const RuntimeContext* runtime) {
    auto response = std::make_shared<http::HttpResponse>();
    kel::http::HttpMessage message(false);
    if (!parse_whole(message, data, len, HTTP_RESPONSE)) {
        throw kel_exception(DecodeFail, "http_b2f_response_codec parse_from_array failed");
    }
    const kel::http::HttpHeader& header = message.header();
    response->set_version(version_of(header));
    response->set_status(static_cast<int>(header.status_code()));
    copy_fields(header, *response->mutable_headers());
    std::string body = message.body().to_string();
    if (header.get_header("Content-Encoding").find("gzip") != std::string::npos && !body.empty()) {
        std::string plain;
        if (kel::util::Compress::uncompress(body, plain, kel::util::Compress::kCompressGzip)) {
            body.swap(plain);
        } else {
            KEL_LOG_WARN << "http response body does not gunzip, kept as received (" << body.size() << " bytes)";
        }
    }
    response->set_body(std::move(body));
    if (header.get_header("Disable-Verbose") == "true") {
        verbose = false;
    }
    const std::string& id = header.get_header("Kel-ID");
    if (!id.empty()) {
        response->set_id(id);
    }
    if (verbose) {
        log_http_text("rev:(", std::string(data, len), 0, runtime);
    }
    return response;
}

kel::util::Buffer http_f2b_response_codec(std::shared_ptr<google::protobuf::Message> message, bool verbose,
                                          const RuntimeContext* runtime) {
    auto* response = dynamic_cast<http::HttpResponse*>(message.get());
    assert(response);
    std::string text = response_head(*response, verbose);
    const std::string& body = response->body();
    kel::util::Buffer out;
    out.assure_space(text.size() + body.size());
    out.append(text);
    out.append(body);
    if (verbose) {
        text.append(body);
        log_http_text("send:(", std::move(text), 1, runtime);
    }
    return out;
}

void http_f2b_response_frame(std::shared_ptr<google::protobuf::Message> message, bool verbose,
                             const RuntimeContext* runtime, std::size_t headroom, std::string& frame) {
    auto* response = dynamic_cast<http::HttpResponse*>(message.get());
    assert(response);
    const std::string head = response_head(*response, verbose);
    const std::string& body = response->body();
    frame = kel::util::BlockCache::take(headroom + head.size() + body.size());
    std::memcpy(&frame[headroom], head.data(), head.size());
    if (!body.empty()) {
        std::memcpy(&frame[headroom + head.size()], body.data(), body.size());
    }
    if (verbose) {
        log_http_text("send:(", frame.substr(headroom), 1, runtime);
    }
}

kel::util::Buffer http_f2b_request_codec(std::shared_ptr<google::protobuf::Message> message, bool verbose,
                                         const RuntimeContext* runtime) {
    auto* req = dynamic_cast<http::HttpRequest*>(message.get());
    assert(req);
    if (has_line_break(req->path())) {
        KEL_LOG_ERROR << "http request not sent, its path holds CR or LF";
        return kel::util::Buffer();
    }
    if (!is_token(req->method())) {
        const std::string shown = kel::http::loggable_raw_bytes(req->method().data(), req->method().size());
        KEL_LOG_ERROR << "http request not sent, its method is not a token: (" << shown << ")";
        return kel::util::Buffer();
    }
    std::string target;
    if (req->path().empty()) {
        target = "/";
    } else {
        target = word_text(req->path());
        std::string query;
        for (const auto& param : req->params()) {
            if (!query.empty()) {
                query.push_back('&');
            }
            query.append(kel::http::encode_percent(param.first))
                .append("=")
                .append(kel::http::encode_percent(param.second));
        }
        if (!query.empty()) {
            target.append("?").append(query);
        }
    }

    std::string text;
    text.reserve(256 + target.size() + req->body().size());
    text.append(req->method()).append(" ").append(target).append(" HTTP/");
    text.append(req->version().empty() ? std::string("1.1") : word_text(req->version())).append("\r\n");
    if (disables_verbose(req->headers())) {
        verbose = false;
    }
    bool refused = false;
    append_fields(text, req->headers(), refused);
    if (refused) {
        KEL_LOG_ERROR << "http request not sent, a header field was refused";
        return kel::util::Buffer();
    }
    append_body(text, req->body());

    kel::util::Buffer out;
    out.append(text);
    if (verbose) {
        log_http_text("send:(", std::move(text), 0, runtime);
    }
    return out;
}

}  // namespace rpc
}  // namespace kel
