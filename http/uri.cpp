/*
 * Parses HTTP URLs and request targets into scheme, user info, host, port, path, query and
 * fragment, and writes them back out as text. set_http_url scans the authority with a byte-class
 * table (scan_authority), takes a trailing port off it (split_host_port), then cuts path, query
 * and fragment at '?', '#' and blanks. The query is held both as raw text and as a
 * case-insensitive map. The map is built from the text on first use, and edits through set_query
 * or remove_query mark it modified, so query(), generate_h2_path and print then render the map
 * instead of the older text. Free helpers parse an authority without a URI object and convert
 * between query text and maps.
 */
#include "http/uri.h"

#include <cstring>
#include <sstream>

#include "core/log/log.h"
#include "core/string/string_util.h"

namespace kel {
namespace http {

namespace {

// Folds only 'A'..'Z'; every other byte, including those above 0x7F, comes back unchanged, so
// comparisons do not depend on the locale.
inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// True when p points at zero or more spaces followed by the terminating NUL; tabs and other
// whitespace count as text. This lets a URL carry trailing blanks, as in a request line, while a
// blank with text after it is rejected.
inline bool only_blanks_follow(const char* p) {
    for (; *p == ' '; ++p) {
    }
    return *p == '\0';
}


// Port and host of [start, end): walks back over the digits before `end`
// without examining `start` itself; a ':' there gives the port.
void split_host_port(const char* start, const char* end, const char** host_end, int* port) {
    // The port is built from its last digit upward: for "host:8080", q visits '0','8','0','8' with
    // multipliers 1, 10, 100, 1000, giving 8080 before the ':' is reached.
    uint64_t value = 0;
    uint64_t multiplier = 1;
    // The loop stops before start, so a ':' in the first position is never taken as a separator,
    // and an empty range (start == end) gives port -1 at once.
    for (const char* q = end - 1; q > start; --q) {
        if (*q >= '0' && *q <= '9') {
            value += static_cast<uint64_t>(*q - '0') * multiplier;
            multiplier *= 10;
            continue;
        }
        // Only a ':' directly before the digit run yields a port; "host:" with no digits gives
        // port 0 and a host that ends at the colon.
        if (*q == ':') {
            *port = static_cast<int>(value);
            *host_end = q;
            return;
        }
        // Any other byte ends the search without a port: for "[::1]" the ']' stops it, and for
        // "a:b1" the 'b' does, so the host keeps the whole range and the port is -1.
        break;
    }
    *port = -1;
    *host_end = end;
}

// Scans the authority from `start`. Returns the position where it ends, or
// null after a blank followed by more text. Scheme and user info are
// reported through the outputs (user info only when asked for).
struct AuthorityScan {
    const char* start = nullptr;  // token start after scheme and user info
    const char* end = nullptr;    // where the authority ends
    // Set by the first "://" only; scheme_begin and scheme_end are meaningful only while this is
    // true.
    bool has_scheme = false;
    // Set by the first '@' only; user_info_begin and user_info_end are meaningful only while this
    // is true.
    bool has_user_info = false;
    const char* scheme_end = nullptr;
    const char* user_info_begin = nullptr;
    const char* user_info_end = nullptr;
    // Always the first scanned byte, so the scheme is everything before the first "://".
    const char* scheme_begin = nullptr;
};

bool scan_authority(const char* p, AuthorityScan* scan) {
    scan->start = p;
    scan->scheme_begin = p;
    const char* q = p;
    for (;; ++q) {
        const int8_t action = g_url_parsing_fast_action_map_raw[static_cast<unsigned char>(*q)];
        if (action == 0) {
            continue;
        }
        if (action == 1) {
            break;
        }
        // A ':' not followed by "//" is ordinary here; split_host_port reads it later as the port
        // separator.
        if (*q == ':') {
            if (q[1] == '/' && q[2] == '/') {
                if (!scan->has_scheme) {
                    scan->has_scheme = true;
                    scan->scheme_end = q;
                    scan->start = q + 3;
                    q += 2;  // the loop's ++ moves past the second '/'
                    continue;
                }
                // A second "://" ends the authority with end on its first '/', so the caller reads
                // the rest as a path.
                q += 1;  // ends at the first '/' of the later "//"
                break;
            }
            continue;
        }
        if (*q == '@') {
            // Only the first '@' splits off user info; any later '@' stays in the host text.
            if (!scan->has_user_info) {
                scan->has_user_info = true;
                scan->user_info_begin = scan->start;
                scan->user_info_end = q;
                scan->start = q + 1;
            }
            continue;
        }
        // a blank
        if (only_blanks_follow(q)) {
            break;
        }
        // A blank with more text after it fails the scan. end still marks the blank, and the
        // scheme and user info found so far stay recorded for the caller.
        scan->end = q;
        return false;
    }
    // Reached on a class-1 byte or at trailing blanks: end points at the '/', '?', '#', NUL or
    // first trailing blank that the caller inspects next.
    scan->end = q;
    return true;
}

}  // namespace

const int8_t g_url_parsing_fast_action_map_raw[256] = {
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // 0x20: ' ' '#' '/'
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1,  // 0x30: ':' '?'
    2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x40: '@'
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x50
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x60
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x70
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x90
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xA0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xB0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xC0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xD0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xE0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xF0
};

// Folds ASCII letters exactly as case_insensitive_equal does, so keys that compare equal also hash
// equally, as unordered_map requires. Each byte is mixed into a 64-bit state with a shift-and-xor
// step.
size_t CaseInsensitiveHash::operator()(const std::string& key) const noexcept {
    uint64_t h = 0;
    for (char ch : key) {
        // The byte as a signed 8-bit value through tolower: bytes above 0x7F
        // stay negative and are added sign-extended.
        const int c = static_cast<signed char>(ch);
        const int lower = (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
        h ^= (h << 6) + (h >> 2) + 0x9e3779b9ULL + static_cast<uint64_t>(static_cast<int64_t>(lower));
    }
    return static_cast<size_t>(h);
}

// Strings of different lengths are never equal; equal-length strings are then compared byte by
// byte after ascii_lower.
bool case_insensitive_equal(const std::string& a, const std::string& b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Port -1 means no port. The query map starts unbuilt, so the first query access parses m_query.
URI::URI() : m_port(-1), m_query_modified(false), m_initialized_query_map(false) {}

URI::URI(const URI& other) = default;

URI& URI::operator=(const URI& other) = default;

URI::~URI() = default;

// Every field is exchanged, including the lazy query flags, so each object's query text, map and
// flags stay consistent with one another.
void URI::swap(URI& other) {
    m_error.swap(other.m_error);
    std::swap(m_port, other.m_port);
    std::swap(m_query_modified, other.m_query_modified);
    std::swap(m_initialized_query_map, other.m_initialized_query_map);
    m_host.swap(other.m_host);
    m_path.swap(other.m_path);
    m_user_info.swap(other.m_user_info);
    m_fragment.swap(other.m_fragment);
    m_scheme.swap(other.m_scheme);
    m_query.swap(other.m_query);
    m_query_map.swap(other.m_query_map);
}

// Restores the default-constructed state; set_http_url calls this first, so no field survives from
// an earlier URL.
void URI::clear() {
    m_error.clear();
    m_port = -1;
    m_query_modified = false;
    m_initialized_query_map = false;
    m_host.clear();
    m_path.clear();
    m_user_info.clear();
    m_fragment.clear();
    m_scheme.clear();
    m_query.clear();
    m_query_map.clear();
}

// Leading spaces are skipped before the authority scan. A path starts only at '/', so "host?x"
// gives an empty path and query "x". On a blank inside the URL the method returns -1 with m_error
// set, and the fields parsed before the blank stay set.
int URI::set_http_url(const char* url) {
    clear();
    const char* p = url;
    while (*p == ' ') {
        ++p;
    }
    AuthorityScan scan;
    const bool ok = scan_authority(p, &scan);
    // Scheme and user info are stored before the error check, so they are kept even when the scan
    // failed.
    if (scan.has_scheme) {
        m_scheme.assign(scan.scheme_begin, scan.scheme_end);
    }
    if (scan.has_user_info) {
        m_user_info.assign(scan.user_info_begin, scan.user_info_end);
    }
    if (!ok) {
        m_error = "Invalid space in url";
        return -1;
    }
    const char* host_end = nullptr;
    // Without a "://" prefix the scan starts at the first byte, so a request target like "/a"
    // stops at once on '/' and gives an empty host and port -1.
    split_host_port(scan.start, scan.end, &host_end, &m_port);
    m_host.assign(scan.start, host_end);

    const char* q = scan.end;
    // Each part stops only at its own delimiters: the path at '?', '#' or a blank, the query at
    // '#' or a blank, the fragment only at a blank. A '?' inside the fragment therefore stays in
    // the fragment.
    if (*q == '/') {
        const char* begin = q;
        for (; *q != '\0' && *q != '?' && *q != '#' && *q != ' '; ++q) {
        }
        m_path.assign(begin, q);
        // Trailing blanks end the URL successfully with the later parts left empty; any other text
        // after a blank is an error.
        if (*q == ' ') {
            if (only_blanks_follow(q)) {
                return 0;
            }
            m_error = "Invalid space in path";
            return -1;
        }
    }
    if (*q == '?') {
        const char* begin = ++q;
        for (; *q != '\0' && *q != '#' && *q != ' '; ++q) {
        }
        m_query.assign(begin, q);
        if (*q == ' ') {
            if (only_blanks_follow(q)) {
                return 0;
            }
            m_error = "Invalid space in query";
            return -1;
        }
    }
    if (*q == '#') {
        const char* begin = ++q;
        for (; *q != '\0' && *q != ' '; ++q) {
        }
        m_fragment.assign(begin, q);
        if (*q == ' ') {
            if (only_blanks_follow(q)) {
                return 0;
            }
            m_error = "Invalid space in fragment";
            return -1;
        }
    }
    return 0;
}

// Uses the same port rule as set_http_url: "example:443" gives host "example" and port 443, and
// "example" gives port -1. Scheme, path and query are not changed.
void URI::set_host_port(const std::string& text) {
    const char* start = text.data();
    const char* end = start + text.size();
    const char* host_end = nullptr;
    split_host_port(start, end, &host_end, &m_port);
    m_host.assign(start, host_end);
}

// Splits an HTTP/2 :path value at the first '?' and the following '#'. Unlike set_http_url, blanks
// are ordinary bytes and no error is possible. The query state is reset, so the map is rebuilt
// from the new text.
void URI::set_h2_path(const char* p) {
    m_path.clear();
    m_query.clear();
    m_fragment.clear();
    m_query_modified = false;
    m_initialized_query_map = false;
    m_query_map.clear();
    const char* q = p;
    for (; *q != '\0' && *q != '?' && *q != '#'; ++q) {
    }
    m_path.assign(p, q);
    if (*q == '?') {
        const char* begin = ++q;
        for (; *q != '\0' && *q != '#'; ++q) {
        }
        m_query.assign(begin, q);
    }
    if (*q == '#') {
        m_fragment.assign(q + 1);
    }
}

// Writes the :path value back. An empty path becomes "/", and the query comes from the map when it
// was edited, otherwise from the stored text; the reserve's extra 3 bytes cover the added
// separator characters.
void URI::generate_h2_path(std::string* out) const {
    out->clear();
    out->reserve(m_path.size() + m_query.size() + m_fragment.size() + 3);
    if (m_path.empty()) {
        out->push_back('/');
    } else {
        out->append(m_path);
    }
    // The modified flag counts only once the map has been built; until then m_query holds the
    // current query.
    if (m_initialized_query_map && m_query_modified) {
        append_query_string(out, true);
    } else if (!m_query.empty()) {
        out->push_back('?');
        out->append(m_query);
    }
    if (!m_fragment.empty()) {
        out->push_back('#');
        out->append(m_fragment);
    }
}

// Returns an empty string when there is no host, even if user info or a port is set. The port is
// appended only when it is not negative.
std::string URI::generate_authority() const {
    std::string out;
    if (m_host.empty()) {
        return out;
    }
    if (!m_user_info.empty()) {
        out.append(m_user_info);
        out.push_back('@');
    }
    out.append(m_host);
    if (m_port >= 0) {
        out.push_back(':');
        out.append(std::to_string(m_port));
    }
    return out;
}

void URI::print(std::ostream& os) const {
    if (!m_host.empty()) {
        if (m_scheme.empty()) {
            os << "http://";
        } else {
            os << m_scheme << "://";
        }
        os << m_host;
        if (m_port >= 0) {
            os << ':' << m_port;
        }
    }
    print_without_host(os);
}

// Uses the same rules as generate_h2_path but writes to a stream; an edited map is rendered into a
// temporary string first.
void URI::print_without_host(std::ostream& os) const {
    if (m_path.empty()) {
        os << '/';
    } else {
        os << m_path;
    }
    if (m_initialized_query_map && m_query_modified) {
        std::string text;
        append_query_string(&text, true);
        os << text;
    } else if (!m_query.empty()) {
        os << '?' << m_query;
    }
    if (!m_fragment.empty()) {
        os << '#' << m_fragment;
    }
}

std::string URI::to_string() const {
    std::ostringstream os;
    print(os);
    return os.str();
}

// Every query accessor goes through here, so the map is parsed from m_query on first use and
// reused until clear, set_h2_path or initialize_query_map rebuilds it.
void URI::ensure_query_map() const {
    if (!m_initialized_query_map) {
        initialize_query_map();
    }
}

const CaseInsensitiveMap& URI::get_query_map() const {
    ensure_query_map();
    return m_query_map;
}

URI::QueryIterator URI::query_begin() const {
    ensure_query_map();
    return m_query_map.cbegin();
}

URI::QueryIterator URI::query_end() const {
    ensure_query_map();
    return m_query_map.cend();
}

size_t URI::query_count() const {
    ensure_query_map();
    return m_query_map.size();
}

// operator[] on the mutable map inserts an absent name with an empty value. The map grows, but
// m_query_modified is not set, so the query text is not regenerated.
const std::string& URI::get_query(const std::string& name) const {
    ensure_query_map();
    return m_query_map[name];
}

// Marks the map as the newer copy; query(), generate_h2_path and print render it from then on.
void URI::set_query(const std::string& name, const std::string& value) {
    ensure_query_map();
    m_query_map[name] = value;
    m_query_modified = true;
}

// Returns false, and leaves the modified flag as it is, when no key matched without regard to
// case.
bool URI::remove_query(const std::string& name) {
    ensure_query_map();
    if (m_query_map.erase(name) == 0) {
        return false;
    }
    m_query_modified = true;
    return true;
}

// Regenerates the text from the map once after an edit and clears the flag, so later calls return
// the stored text. The text is written without a leading '?'.
const std::string& URI::query() const {
    if (m_initialized_query_map && m_query_modified) {
        m_query_modified = false;
        m_query.clear();
        append_query_string(&m_query, false);
    }
    return m_query;
}

// Drops any map edits not yet written back to the text: the map is rebuilt from m_query and the
// modified flag is cleared.
void URI::initialize_query_map() const {
    m_query_map.clear();
    if (!m_query.empty()) {
        m_query_map = parse_query_string(m_query);
    }
    m_initialized_query_map = true;
    m_query_modified = false;
}

// An empty map emits nothing, not even '?', so removing the last parameter yields a URL without a
// query. Parameters appear in unordered_map iteration order rather than their original order, and
// a key with an empty value is written bare, without '='.
void URI::append_query_string(std::string* out, bool with_question_mark) const {
    if (m_query_map.empty()) {
        return;
    }
    if (with_question_mark) {
        out->push_back('?');
    }
    bool first = true;
    for (const auto& entry : m_query_map) {
        if (!first) {
            out->push_back('&');
        }
        first = false;
        // Keys are appended as stored, without percent-encoding.
        out->append(entry.first);
        if (!entry.second.empty()) {
            // The map holds decoded values: encode them again so that the
            // text parses back to the same map.
            out->push_back('=');
            out->append(encode_percent(entry.second));
        }
    }
}

// Runs the same scan as URI::set_http_url. On a blank inside the URL it logs the whole URL and
// returns -1, having already written the scheme. Host and port are written only on success, and
// the port is -1 when the authority has no trailing ':digits'.
int parse_url(const char* url, std::string* schema, std::string* host, int* port) {
    const char* p = url;
    while (*p == ' ') {
        ++p;
    }
    AuthorityScan scan;
    const bool ok = scan_authority(p, &scan);
    if (scan.has_scheme && schema != nullptr) {
        schema->assign(scan.scheme_begin, scan.scheme_end);
    }
    if (!ok) {
        kel::util::unified_out::error_out("Invalid space in url=%s", url);
        return -1;
    }
    const char* host_end = nullptr;
    int parsed_port = -1;
    split_host_port(scan.start, scan.end, &host_end, &parsed_port);
    if (host != nullptr) {
        host->assign(scan.start, host_end);
    }
    if (port != nullptr) {
        *port = parsed_port;
    }
    return 0;
}

void append_query(std::string* query, const kel::util::string_view& key,
                  const kel::util::string_view& value) {
    // No '&' is added to an empty text or right after a trailing '?': starting from "", adding
    // ("a","1") then ("b","2") gives "a=1&b=2".
    if (!query->empty() && query->back() != '?') {
        query->push_back('&');
    }
    query->append(key.data(), key.size());
    query->push_back('=');
    query->append(value.data(), value.size());
}

std::string encode_percent(const std::string& text) {
    return kel::util::string_util::encode(text);
}

std::string decode_percent(const std::string& text) {
    return kel::util::string_util::decode(text);
}

// Unlike append_query_string, '=' is written even for empty values; an empty map yields an empty
// string.
std::string create_query_string(const CaseInsensitiveMap& map) {
    std::string out;
    bool first = true;
    for (const auto& entry : map) {
        if (!first) {
            out.push_back('&');
        }
        first = false;
        out.append(entry.first);
        out.push_back('=');
        out.append(encode_percent(entry.second));
    }
    return out;
}

// Splits at each '&', then splits each piece at its last '='. "a=1&&b" gives a="1" and b="", with
// the empty piece dropped, and "x=y=z" gives key "x=y" with value "z". Only values are
// percent-decoded, and for duplicate keys emplace keeps the first.
CaseInsensitiveMap parse_query_string(const std::string& text) {
    CaseInsensitiveMap map;
    if (text.empty()) {
        return map;
    }
    size_t begin = 0;
    // The <= lets the empty piece after a final '&' be visited: for "a&", begin becomes 2, the
    // piece there is empty and skipped, begin becomes 3 and the loop ends.
    while (begin <= text.size()) {
        size_t end = text.find('&', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string piece = text.substr(begin, end - begin);
        const size_t eq = piece.rfind('=');
        std::string key;
        std::string value;
        if (eq == std::string::npos) {
            key = piece;
        } else {
            key = piece.substr(0, eq);
            value = decode_percent(piece.substr(eq + 1));
        }
        if (!key.empty()) {
            map.emplace(std::move(key), std::move(value));
        }
        begin = end + 1;
    }
    return map;
}

}  // namespace http
}  // namespace kel
