#pragma once

#include <string>

#include "core/string/string_view.h"
#include "http/http_method.h"
#include "http/status_code.h"
#include "http/uri.h"

namespace kel {
namespace http {

// Everything of one HTTP message except its body: request URI, method,
// status code, version, content type and the other fields (names compare
// without regard to case and keep the form first inserted). A plain value,
// used by one thread at a time.
class HttpHeader {
public:
    using HeaderIterator = CaseInsensitiveMap::const_iterator;

    HttpHeader();
    HttpHeader(const HttpHeader& other) = default;
    HttpHeader& operator=(const HttpHeader& other) = default;
    ~HttpHeader() = default;

    void swap(HttpHeader& other);
    void clear();

    int major_version() const { return m_major_version; }
    int minor_version() const { return m_minor_version; }
    void set_version(int major, int minor) {
        m_major_version = major;
        m_minor_version = minor;
    }
    bool before_http_1_1() const { return m_major_version * 10000 + m_minor_version < 10001; }
    bool is_http2() const { return m_major_version == 2; }

    const std::string& content_type() const { return m_content_type; }
    void set_content_type(const std::string& type) { m_content_type = type; }
    void set_content_type(const char* type) { m_content_type = type; }
    std::string* mutable_content_type() { return &m_content_type; }

    const std::string& get_header(const char* name) const { return get_header(std::string(name)); }
    const std::string& get_header(const std::string& name) const;
    std::string& get_or_add_header(const std::string& name) { return m_headers[name]; }
    void set_header(const std::string& name, const std::string& value) { get_or_add_header(name) = value; }
    void append_header(const std::string& name, const std::string& value);
    void remove_header(const char* name) { m_headers.erase(std::string(name)); }
    void remove_header(const std::string& name) { m_headers.erase(name); }

    HeaderIterator header_begin() const { return m_headers.cbegin(); }
    HeaderIterator header_end() const { return m_headers.cend(); }
    size_t count() const { return m_headers.size(); }

    const URI& uri() const { return m_uri; }
    URI& uri() { return m_uri; }

    HttpMethod method() const { return m_method; }
    void set_method(HttpMethod method) { m_method = method; }
    StatusCode status_code() const { return m_status_code; }
    void set_status_code(StatusCode code) { m_status_code = code; }
    const std::string& reason_phrase() const;

    const std::string& unresolved_path() const { return m_unresolved_path; }

    // The header fields of a raw HTTP/1.x header block; the first
    // occurrence of a name wins.
    static CaseInsensitiveMap parse(char* data, int len);

    struct FieldValue {
        struct SemicolonSeparatedAttributes {
            // name=value; name="value"; ... with values percent-decoded.
            static CaseInsensitiveMap parse(const std::string& text);
        };
    };

private:
    CaseInsensitiveMap m_headers;
    URI m_uri;
    StatusCode m_status_code;
    HttpMethod m_method;
    std::string m_content_type;
    std::string m_unresolved_path;
    int m_major_version;
    int m_minor_version;
    std::string m_empty_value;
};

// One process-wide default-constructed header.
const HttpHeader& DefaultHttpHeader();

// Constant strings of the HTTP and gRPC codecs.
struct CommonStrings {
    CommonStrings();

    std::string accept;
    std::string default_accept;
    std::string user_agent;
    std::string default_user_agent;
    std::string content_type;
    std::string content_type_text;
    std::string content_type_json;
    std::string content_type_proto;
    std::string error_code;
    std::string authorization;
    std::string accept_encoding;
    std::string content_encoding;
    std::string gzip;
    std::string connection;
    std::string keep_alive;
    std::string close;
    std::string log_id;
    std::string default_method;
    std::string no_method;
    std::string h2_scheme;
    std::string h2_scheme_http;
    std::string h2_scheme_https;
    std::string h2_authority;
    std::string h2_path;
    std::string h2_status;
    std::string h2_method;
    std::string te;
    std::string trailers;
    std::string grpc_encoding;
    std::string grpc_accept_encoding;
    std::string grpc_accept_encoding_value;
    std::string grpc_status;
    std::string grpc_message;
    std::string grpc_timeout;
    std::string content_type_grpc;
};

enum ContentKind {
    CONTENT_TYPE_OTHERS = 0,
    CONTENT_TYPE_JSON = 1,
    CONTENT_TYPE_PROTO = 2,
};

// Classifies a Content-Type value; `is_grpc` (may be null) is only ever set to true.
ContentKind parse_content_type(kel::util::string_view text, bool* is_grpc);

}  // namespace http
}  // namespace kel
