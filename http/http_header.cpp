/*
 * Implements HttpHeader's copy-free swap and reset, field lookup and joining, two parsers for raw
 * header text, a shared default header, the table of constant strings and a Content-Type
 * classifier. Fields live in a case-insensitive map, and lookups of absent names hand back a
 * reference to an empty member string rather than creating an entry. HttpHeader::parse turns
 * CRLF-ended lines into a map, while the attribute parser is a small state machine over name, '='
 * and value. parse_content_type reduces a Content-Type to JSON, proto or other and reports gRPC
 * forms.
 */
#include "http/http_header.h"

#include <cstring>

namespace kel {
namespace http {

HttpHeader::HttpHeader()
    : m_status_code(HTTP_STATUS_OK), m_method(HTTP_METHOD_GET), m_major_version(1), m_minor_version(1) {}

// Swaps every field except m_empty_value, which is empty on both sides anyway.
void HttpHeader::swap(HttpHeader& other) {
    m_headers.swap(other.m_headers);
    m_uri.swap(other.m_uri);
    std::swap(m_status_code, other.m_status_code);
    std::swap(m_method, other.m_method);
    m_content_type.swap(other.m_content_type);
    m_unresolved_path.swap(other.m_unresolved_path);
    std::swap(m_major_version, other.m_major_version);
    std::swap(m_minor_version, other.m_minor_version);
}

// Restores the constructor's state: status OK, GET, HTTP/1.1, no fields, empty URI.
void HttpHeader::clear() {
    m_headers.clear();
    m_uri.clear();
    m_status_code = HTTP_STATUS_OK;
    m_method = HTTP_METHOD_GET;
    m_content_type.clear();
    m_unresolved_path.clear();
    m_major_version = 1;
    m_minor_version = 1;
}

// An absent name yields m_empty_value, so the returned reference points into this object and must
// not outlive it.
const std::string& HttpHeader::get_header(const std::string& name) const {
    auto it = m_headers.find(name);
    return it == m_headers.end() ? m_empty_value : it->second;
}

// Repeated values are joined with a comma: appending "b" to "a" leaves "a,b". A missing or empty
// field just takes the value, and get_or_add_header creates the entry when needed.
void HttpHeader::append_header(const std::string& name, const std::string& value) {
    std::string& stored = get_or_add_header(name);
    if (stored.empty()) {
        stored = value;
        return;
    }
    stored.reserve(stored.size() + 1 + value.size());
    stored.push_back(',');
    stored.append(value);
}

const std::string& HttpHeader::reason_phrase() const {
    return kel::http::status_code(m_status_code);
}

// Reads one line per CRLF and stops at the first empty line or when no CRLF is left, so a last
// line without CRLF is ignored. Lines with no colon, or nothing after it, are skipped; emplace
// keeps the first of duplicate names. "Host: a\r\n\r\n" gives {Host: "a"}.
CaseInsensitiveMap HttpHeader::parse(char* data, int len) {
    CaseInsensitiveMap map;
    const char* p = data;
    // A negative length is treated as an empty block.
    const char* end = data + (len > 0 ? len : 0);
    while (p < end) {
        const char* eol = nullptr;
        // Stopping at q + 1 < end keeps q[1] inside the buffer.
        for (const char* q = p; q + 1 < end; ++q) {
            if (q[0] == '\r' && q[1] == '\n') {
                eol = q;
                break;
            }
        }
        // A line that starts with CRLF is the blank line ending the block.
        if (eol == nullptr || eol == p) {
            break;
        }
        const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(eol - p)));
        if (colon != nullptr && colon + 1 < eol) {
            const char* value = colon + 1;
            // Leading spaces are skipped but the last character before the CRLF is kept, so "A:
            // \r\n" yields a single space; trailing spaces stay in the value.
            while (*value == ' ' && value + 1 < eol) {
                ++value;
            }
            const char* value_end = eol;
            // Drops a stray carriage return just before the CRLF, as in "v\r\r\n".
            if (value_end > value && value_end[-1] == '\r') {
                --value_end;
            }
            map.emplace(std::string(p, colon), std::string(value, value_end));
        }
        p = eol + 2;
    }
    return map;
}

// name_begin unset means looking for a name (skipping spaces and ';'), eq unset means inside the
// name, value_begin unset means just after '='. Spaces before '=' stay in the name. Trace of a=1;
// b="x y": a maps to "1" at the ';', then b's value starts after the quote and ends at the closing
// quote, giving "x y".
CaseInsensitiveMap HttpHeader::FieldValue::SemicolonSeparatedAttributes::parse(const std::string& text) {
    CaseInsensitiveMap map;
    const size_t npos = std::string::npos;
    size_t name_begin = npos;
    size_t eq = npos;
    size_t value_begin = npos;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (name_begin == npos) {
            if (c != ' ' && c != ';') {
                name_begin = i;
            }
            continue;
        }
        if (eq == npos) {
            if (c == ';') {
                map.emplace(text.substr(name_begin, i - name_begin), std::string());
                name_begin = npos;
            } else if (c == '=') {
                eq = i;
            }
            continue;
        }
        if (value_begin == npos) {
            // An opening quote is skipped unless it is the last character of the text.
            value_begin = (c == '"' && i + 1 < text.size()) ? i + 1 : i;
            continue;
        }
        // An unquoted value also ends at a '"'.
        if (c == ';' || c == '"') {
            map.emplace(text.substr(name_begin, eq - name_begin),
                        decode_percent(text.substr(value_begin, i - value_begin)));
            name_begin = eq = value_begin = npos;
        }
    }
    // Handles the tail: a bare name maps to an empty string, a trailing quote is dropped, and
    // "name=" with nothing after it adds no entry.
    if (name_begin != npos) {
        if (eq == npos) {
            map.emplace(text.substr(name_begin), std::string());
        } else if (value_begin != npos) {
            size_t end = text.size();
            if (end > value_begin && text[end - 1] == '"') {
                --end;
            }
            map.emplace(text.substr(name_begin, eq - name_begin),
                        decode_percent(text.substr(value_begin, end - value_begin)));
        }
    }
    return map;
}

// Function-local static, built once on first call.
const HttpHeader& DefaultHttpHeader() {
    static const HttpHeader s_default;
    return s_default;
}

CommonStrings::CommonStrings()
    : accept("accept"),
      default_accept("*/*"),
      user_agent("user-agent"),
      default_user_agent("kel/1.0 curl/7.0"),
      content_type("content-type"),
      content_type_text("text/plain"),
      content_type_json("application/json"),
      content_type_proto("application/proto"),
      error_code("x-kel-error-code"),
      authorization("authorization"),
      accept_encoding("accept-encoding"),
      content_encoding("content-encoding"),
      gzip("gzip"),
      connection("connection"),
      keep_alive("keep-alive"),
      close("close"),
      log_id("log-id"),
      default_method("default_method"),
      no_method("no_method"),
      h2_scheme(":scheme"),
      h2_scheme_http("http"),
      h2_scheme_https("https"),
      h2_authority(":authority"),
      h2_path(":path"),
      h2_status(":status"),
      h2_method(":method"),
      te("te"),
      trailers("trailers"),
      grpc_encoding("grpc-encoding"),
      grpc_accept_encoding("grpc-accept-encoding"),
      grpc_accept_encoding_value("identity,gzip"),
      grpc_status("grpc-status"),
      grpc_message("grpc-message"),
      grpc_timeout("grpc-timeout"),
      content_type_grpc("application/grpc") {}

namespace {

// The length check comes first, so memcmp never reads past n bytes.
inline bool starts_with(const char* p, size_t n, const char* prefix) {
    const size_t m = std::strlen(prefix);
    return n >= m && std::memcmp(p, prefix, m) == 0;
}

}  // namespace

// Matching is case-sensitive. Examples: "application/json; charset=utf-8" is JSON,
// "application/grpc" is proto with is_grpc set, "application/grpc+json" is JSON with is_grpc set,
// "application/jsonx" and "text/plain" are other. "application/grpc+xml" returns other yet still
// sets is_grpc.
ContentKind parse_content_type(kel::util::string_view text, bool* is_grpc) {
    const char* p = text.data();
    size_t n = text.size();
    if (!starts_with(p, n, "application/")) {
        return CONTENT_TYPE_OTHERS;
    }
    // 12 is the length of "application/".
    p += 12;
    n -= 12;
    if (starts_with(p, n, "grpc")) {
        // n == 4 is tested first so p[4] is only read when it exists.
        if (n == 4 || p[4] == ';') {
            if (is_grpc != nullptr) {
                *is_grpc = true;
            }
            return CONTENT_TYPE_PROTO;
        }
        if (p[4] == '+') {
            p += 5;
            n -= 5;
            if (is_grpc != nullptr) {
                *is_grpc = true;
            }
        }
    }
    ContentKind kind;
    if (starts_with(p, n, "json")) {
        p += 4;
        n -= 4;
        kind = CONTENT_TYPE_JSON;
    } else if (starts_with(p, n, "proto")) {
        p += 5;
        n -= 5;
        kind = CONTENT_TYPE_PROTO;
    } else {
        return CONTENT_TYPE_OTHERS;
    }
    // The subtype must end the text or be followed by parameters.
    if (n == 0 || p[0] == ';') {
        return kind;
    }
    return CONTENT_TYPE_OTHERS;
}

}  // namespace http
}  // namespace kel
