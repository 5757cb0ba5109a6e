#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>

#include "core/string/string_view.h"

namespace kel {
namespace http {

// Hash of a text whose ASCII letters are folded to lower case first.
struct CaseInsensitiveHash {
    size_t operator()(const std::string& key) const noexcept;
};

bool case_insensitive_equal(const std::string& a, const std::string& b) noexcept;

struct CaseInsensitiveEqual {
    bool operator()(const std::string& a, const std::string& b) const noexcept {
        return case_insensitive_equal(a, b);
    }
};

// String map whose keys compare without regard to ASCII case: header fields,
// query parameters, attribute lists.
using CaseInsensitiveMap =
    std::unordered_map<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;

// Character classes of the authority scan, indexed by byte:
// 0 ordinary, 1 ends the authority (NUL '#' '/' '?'), 2 needs a closer look (' ' ':' '@').
extern const int8_t g_url_parsing_fast_action_map_raw[256];

// A parsed URL or request target. The query text and the query map are two
// views of one query, brought up to date lazily (so const operations may
// change the mutable query state). Owned by its HttpHeader or by the caller;
// not thread-safe, not even for reading.
class URI {
public:
    using QueryIterator = CaseInsensitiveMap::const_iterator;

    URI();
    URI(const URI& other);
    URI& operator=(const URI& other);
    ~URI();

    void swap(URI& other);
    void clear();

    // 0 on success; -1 with the reason in error_msg().
    int set_http_url(const char* url);
    int set_http_url(const std::string& url) { return set_http_url(url.c_str()); }
    int operator=(const char* url) { return set_http_url(url); }
    int operator=(const std::string& url) { return set_http_url(url); }

    const std::string& error_msg() const { return m_error; }
    const std::string& schema() const { return m_scheme; }
    const std::string& host() const { return m_host; }
    int port() const { return m_port; }
    const std::string& path() const { return m_path; }
    const std::string& user_info() const { return m_user_info; }
    const std::string& fragment() const { return m_fragment; }

    void set_schema(const std::string& scheme) { m_scheme = scheme; }
    void set_host(const std::string& host) { m_host = host; }
    void set_port(int port) { m_port = port; }
    void set_path(const std::string& path) { m_path = path; }
    void set_host_port(const std::string& text);

    void set_h2_path(const char* path);
    void set_h2_path(const std::string& path) { set_h2_path(path.c_str()); }
    void generate_h2_path(std::string* out) const;

    std::string generate_authority() const;

    void print(std::ostream& os) const;
    void print_without_host(std::ostream& os) const;
    std::string to_string() const;

    const CaseInsensitiveMap& get_query_map() const;
    QueryIterator query_begin() const;
    QueryIterator query_end() const;
    size_t query_count() const;
    // The value under `name`; an absent name is inserted with an empty value.
    const std::string& get_query(const char* name) const { return get_query(std::string(name)); }
    const std::string& get_query(const std::string& name) const;
    void set_query(const std::string& name, const std::string& value);
    bool remove_query(const char* name) { return remove_query(std::string(name)); }
    bool remove_query(const std::string& name);

    // The query text, written back from the map first when it was changed.
    const std::string& query() const;
    void initialize_query_map() const;
    // Appends the map's parameters as query text, values percent-encoded.
    void append_query_string(std::string* out, bool with_question_mark) const;

private:
    void ensure_query_map() const;

    std::string m_error;
    int m_port;
    mutable bool m_query_modified;
    mutable bool m_initialized_query_map;
    std::string m_host;
    std::string m_path;
    std::string m_user_info;
    std::string m_fragment;
    std::string m_scheme;
    mutable std::string m_query;
    mutable CaseInsensitiveMap m_query_map;
};

inline std::ostream& operator<<(std::ostream& os, const URI& uri) {
    uri.print(os);
    return os;
}

// Scheme, host and port of `url` (user info skipped); outputs may be null.
int parse_url(const char* url, std::string* schema, std::string* host, int* port);

// Appends key=value (unencoded) to a query text, with '&' when needed.
void append_query(std::string* query, const kel::util::string_view& key,
                  const kel::util::string_view& value);

std::string encode_percent(const std::string& text);
std::string decode_percent(const std::string& text);

// name=encoded value pairs joined by '&', in the map's iteration order.
std::string create_query_string(const CaseInsensitiveMap& map);
CaseInsensitiveMap parse_query_string(const std::string& text);

}  // namespace http
}  // namespace kel
