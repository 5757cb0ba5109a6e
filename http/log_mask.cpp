/*
 * Turns header values, URLs and raw message bytes into text for log lines. Credential fields,
 * recognised by name, keep at most a scheme word before a marker, and URL authorities lose
 * everything before their last '@'. Raw bytes are cut to a limit, masked line by line, then
 * escaped, so no control character reaches the log.
 */
#include "http/log_mask.h"

#include <cstring>

#include "http/uri.h"

namespace kel {
namespace http {

namespace {

const char kMasked[] = "<masked>";

// Printable ASCII passes through unchanged; other bytes become \r, \n, \t or lower-case \xHH, so
// 0x1B gives \x1b. A backslash is doubled so the escapes stay readable.
void append_escaped(std::string* out, const char* p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        switch (c) {
        case '\r': out->append("\\r"); break;
        case '\n': out->append("\\n"); break;
        case '\t': out->append("\\t"); break;
        case '\\': out->append("\\\\"); break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                out->append("\\x");
                out->push_back(kHex[c >> 4]);
                out->push_back(kHex[c & 0xF]);
            } else {
                out->push_back(static_cast<char>(c));
            }
        }
    }
}

// Masks the user info of a "scheme://user@host" authority inside `text`.
std::string mask_user_info_in(const std::string& text) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t scheme_end = text.find("://", pos);
        if (scheme_end == std::string::npos) {
            out.append(text, pos, std::string::npos);
            return out;
        }
        const size_t auth_begin = scheme_end + 3;
        size_t auth_end = auth_begin;
        while (auth_end < text.size() && std::strchr("/?# \r\n", text[auth_end]) == nullptr) {
            ++auth_end;
        }
        const size_t at = text.rfind('@', auth_end == auth_begin ? auth_begin : auth_end - 1);
        out.append(text, pos, auth_begin - pos);
        if (at != std::string::npos && at >= auth_begin && at < auth_end) {
            out.append(kMasked);
            out.append(text, at, auth_end - at);
        } else {
            out.append(text, auth_begin, auth_end - auth_begin);
        }
        // pos always moves past the "://" just found, so the loop ends; text after the last match
        // is copied by the branch above.
        pos = auth_end;
    }
}

}  // namespace

bool is_secret_header(const std::string& name) {
    return case_insensitive_equal(name, "authorization") ||
           case_insensitive_equal(name, "proxy-authorization") || case_insensitive_equal(name, "cookie");
}

std::string loggable_header_value(const std::string& name, const std::string& value) {
    if (!is_secret_header(name)) {
        return value;
    }
    // Keep an authentication scheme word ("Basic", "Bearer") for diagnosis.
    const size_t blank = value.find(' ');
    // Cookie is always masked whole. For the other fields "Bearer abc" gives "Bearer <masked>",
    // while a value with no blank, or one starting with a blank, is masked whole.
    if (!case_insensitive_equal(name, "cookie") && blank != std::string::npos && blank > 0) {
        return value.substr(0, blank + 1) + kMasked;
    }
    return kMasked;
}

std::string mask_url_user_info(const std::string& url) {
    return mask_user_info_in(url);
}

std::string loggable_raw_bytes(const char* data, size_t len, size_t max_len) {
    const size_t shown = len < max_len ? len : max_len;
    // Mask line by line so that a credential field cut by the limit is
    // masked as well.
    std::string masked;
    masked.reserve(shown);
    size_t pos = 0;
    while (pos < shown) {
        const char* eol = static_cast<const char*>(std::memchr(data + pos, '\n', shown - pos));
        const size_t line_end = eol != nullptr ? static_cast<size_t>(eol - data) + 1 : shown;
        std::string line(data + pos, line_end - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && is_secret_header(line.substr(0, colon))) {
            std::string tail;
            // The line ending is set aside and added back, so "Cookie:  a=b\r\n" becomes "Cookie:
            // <masked>\r\n", with the leading blanks dropped and one blank after the colon.
            if (!line.empty() && line.back() == '\n') {
                tail = (line.size() >= 2 && line[line.size() - 2] == '\r') ? "\r\n" : "\n";
            }
            std::string value = line.substr(colon + 1, line.size() - colon - 1 - tail.size());
            size_t first = value.find_first_not_of(' ');
            value = first == std::string::npos ? std::string() : value.substr(first);
            line = line.substr(0, colon + 1) + " " + loggable_header_value(line.substr(0, colon), value) + tail;
        } else {
            line = mask_user_info_in(line);
        }
        masked.append(line);
        pos = line_end;
    }
    std::string out;
    out.reserve(masked.size() + 32);
    // Escaping after masking turns CR and LF into visible \r and \n, so the whole result fits on
    // one log line.
    append_escaped(&out, masked.data(), masked.size());
    if (len > shown) {
        // The count is of input bytes left out: len 300 with the default limit 256 adds "...<44
        // more bytes>".
        out.append("...<");
        out.append(std::to_string(len - shown));
        out.append(" more bytes>");
    }
    return out;
}

}  // namespace http
}  // namespace kel
