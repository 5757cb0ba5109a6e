/*
 * Serialises HTTP/1.x requests and responses from a header object and an optional body, and splits
 * raw start lines and header blocks without the full parser. Each writer checks everything bound
 * for the head before touching the caller's header, builds the head as one string, then appends
 * the body. Each splitter cuts the start line at the first CRLF and at blanks, then passes the
 * rest to HttpHeader::parse.
 */
#include "http/raw_http.h"

#include <cstring>
#include <sstream>

#include "core/crypto/base64.h"
#include "core/log/log.h"
#include "http/log_mask.h"

namespace kel {
namespace http {

namespace {

inline bool has_line_break(const std::string& s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

// Content-Type is kept apart from the other fields, so it is checked separately; a CR or LF in any
// of them would start a new line in the head. Only the field name is logged, so a credential value
// stays out of the log.
bool header_fields_are_clean(const HttpHeader& header) {
    if (has_line_break(header.content_type())) {
        KEL_LOG_ERROR << "refuse to write Content-Type holding CR or LF";
        return false;
    }
    for (auto it = header.header_begin(); it != header.header_end(); ++it) {
        if (has_line_break(it->first) || has_line_break(it->second)) {
            KEL_LOG_ERROR << "refuse to write header field holding CR or LF: "
                          << loggable_raw_bytes(it->first.data(), it->first.size());
            return false;
        }
    }
    return true;
}

inline bool has_value(const HttpHeader& header, const char* name) {
    return !header.get_header(name).empty();
}

inline size_t find_crlf(const char* data, size_t len) {
    // Returns len when there is no CRLF, so callers take the whole input as the start line.
    for (size_t i = 0; i + 1 < len; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n') {
            return i;
        }
    }
    return len;
}

}  // namespace

bool make_raw_http_request(kel::util::Buffer* out, HttpHeader* header, const kel::util::Buffer* body) {
    out->clear();
    const std::string method = http_method_to_str(header->method());
    std::ostringstream target;
    header->uri().print_without_host(target);
    const std::string target_text = target.str();
    const URI& uri = header->uri();
    // All checks run before remove_header below, so a refusal leaves the caller's header
    // unchanged.
    if (has_line_break(method) || has_line_break(target_text) || has_line_break(uri.host())) {
        KEL_LOG_ERROR << "refuse to write request line holding CR or LF";
        return false;
    }
    if (!header_fields_are_clean(*header)) {
        return false;
    }
    std::string head;
    head.reserve(256);
    head.append(method).append(" ").append(target_text).append(" HTTP/");
    head.append(std::to_string(header->major_version())).append(".");
    head.append(std::to_string(header->minor_version())).append("\r\n");
    const bool is_get = header->method() == HTTP_METHOD_GET;
    // Every method but GET gets exactly one Content-Length, and a null body gives 0. The header's
    // own Content-Length is removed first so the loop below cannot repeat it. For GET the header's
    // fields pass through as they are and the body is never written.
    if (!is_get) {
        header->remove_header("Content-Length");
        head.append("Content-Length: ").append(std::to_string(body != nullptr ? body->size() : 0)).append("\r\n");
    }
    for (auto it = header->header_begin(); it != header->header_end(); ++it) {
        head.append(it->first).append(": ").append(it->second).append("\r\n");
    }
    // A Host field with an empty value counts as missing. The default is the URI host plus ":port"
    // for a non-negative port, e.g. "Host: example.com:8080"; an empty host writes an empty Host
    // line.
    if (!has_value(*header, "Host")) {
        head.append("Host: ");
        if (!uri.host().empty()) {
            head.append(uri.host());
            if (uri.port() >= 0) {
                head.append(":").append(std::to_string(uri.port()));
            }
        }
        head.append("\r\n");
    }
    if (!header->content_type().empty()) {
        head.append("Content-Type: ").append(header->content_type()).append("\r\n");
    }
    if (!has_value(*header, "Accept")) {
        head.append("Accept: */*\r\n");
    }
    if (!has_value(*header, "User-Agent")) {
        head.append("User-Agent: http/1.0\r\n");
    }
    // Unless the caller set Authorization, URI user info "u:p" becomes "Authorization: Basic
    // dTpw".
    if (!uri.user_info().empty() && !has_value(*header, "Authorization")) {
        head.append("Authorization: Basic ");
        head.append(kel::util::Base64::encode(uri.user_info(), kel::util::Base64::kStandard, false));
        head.append("\r\n");
    }
    head.append("\r\n");
    out->append(head);
    if (body != nullptr && !is_get) {
        out->append(*body);
    }
    return true;
}

bool make_raw_http_response(kel::util::Buffer* out, HttpHeader* header, kel::util::Buffer* body) {
    out->clear();
    if (!header_fields_are_clean(*header)) {
        return false;
    }
    std::string head;
    head.reserve(256);
    head.append("HTTP/").append(std::to_string(header->major_version())).append(".");
    head.append(std::to_string(header->minor_version())).append(" ");
    head.append(header->reason_phrase()).append("\r\n");
    // Only a non-null body sets Content-Length; with a null body the header's own fields are sent
    // unchanged. Here Content-Type comes before the other fields.
    if (body != nullptr) {
        header->remove_header("Content-Length");
        head.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
    }
    if (!header->content_type().empty()) {
        head.append("Content-Type: ").append(header->content_type()).append("\r\n");
    }
    for (auto it = header->header_begin(); it != header->header_end(); ++it) {
        head.append(it->first).append(": ").append(it->second).append("\r\n");
    }
    head.append("\r\n");
    out->append(head);
    if (body != nullptr) {
        out->append(*body);
    }
    return true;
}

bool parse_request(char* data, int len, std::string& method, std::string& path, std::string& query,
                   std::string& version, CaseInsensitiveMap& headers) {
    // A negative len counts as 0, which fails at once because find_crlf then returns 0.
    const size_t total = len > 0 ? static_cast<size_t>(len) : 0;
    const size_t line_len = find_crlf(data, total);
    if (line_len == 0) {
        return false;
    }
    const char* line = data;
    const char* line_end = data + line_len;
    const char* blank = static_cast<const char*>(std::memchr(line, ' ', line_len));
    if (blank == nullptr) {
        return false;
    }
    method.assign(line, blank);
    const char* target = blank + 1;
    const char* query_mark = nullptr;
    const char* target_end = nullptr;
    // Every '?' that is not the line's last byte moves query_mark, so the last '?' before the
    // blank splits path from query: "/a?b?c" gives path "/a?b" and query "c". Without a '?', query
    // is not touched.
    for (const char* p = target; p < line_end; ++p) {
        if (*p == '?' && p + 1 < line_end) {
            query_mark = p + 1;
        } else if (*p == ' ') {
            target_end = p;
            break;
        }
    }
    if (target_end == nullptr) {
        return false;
    }
    if (query_mark == nullptr) {
        path.assign(target, target_end);
    } else {
        path.assign(target, query_mark - 1);
        query.assign(query_mark, target_end);
    }
    const char* slash = static_cast<const char*>(
        std::memchr(target_end + 1, '/', static_cast<size_t>(line_end - (target_end + 1))));
    if (slash == nullptr) {
        return false;
    }
    // Exactly "HTTP" must lie between the target and the slash. "GET /a?x=1 HTTP/1.1" yields
    // method "GET", path "/a", query "x=1" and version "1.1".
    if (static_cast<size_t>(slash - (target_end + 1)) != 4 || std::memcmp(target_end + 1, "HTTP", 4) != 0) {
        return false;
    }
    version.assign(slash + 1, line_end);
    // Skips the CRLF. When none was found, rest equals total and the map is built from zero bytes.
    const size_t rest = line_len + 2 <= total ? line_len + 2 : total;
    headers = HttpHeader::parse(data + rest, static_cast<int>(total - rest));
    return true;
}

bool parse_response(char* data, int len, std::string& version, std::string& status, CaseInsensitiveMap& headers) {
    const size_t total = len > 0 ? static_cast<size_t>(len) : 0;
    const size_t line_len = find_crlf(data, total);
    if (line_len == 0) {
        return false;
    }
    const char* blank = static_cast<const char*>(std::memchr(data, ' ', line_len));
    if (blank == nullptr || line_len <= 5) {
        return false;
    }
    // The first five bytes are taken as "HTTP/" without a check. "HTTP/1.1 200 OK" gives version
    // "1.1" and status "200 OK", which is everything after the first blank.
    const char* vbegin = data + 5;
    version.assign(vbegin, blank > vbegin ? blank : vbegin);
    // A blank as the line's last byte leaves no status, so the line is rejected.
    if (static_cast<size_t>(blank - data) == line_len - 1) {
        return false;
    }
    status.assign(blank + 1, static_cast<const char*>(data + line_len));
    const size_t rest = line_len + 2 <= total ? line_len + 2 : total;
    headers = HttpHeader::parse(data + rest, static_cast<int>(total - rest));
    return true;
}

}  // namespace http
}  // namespace kel
