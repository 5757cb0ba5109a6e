/*
 * Masks credentials in the text of one HTTP message before it is logged. masked_http_text splits
 * the text at its first empty line: the start line goes through masked_start_line, each field line
 * with a secret name has its value replaced, and the body is masked as JSON, as form parameters or
 * not at all. log_http_text wraps the masking and the log line in one task handed to
 * post_verbose_log.
 */
#include "rpc/codec/http/http_verbose_log.h"

#include <utility>

#include "core/log/log.h"
#include "http/log_mask.h"
#include "http/uri.h"
#include "rpc/codec/common/log_mask.h"
#include "rpc/codec/common/verbose_log.h"

namespace kel {
namespace rpc {

namespace {

std::string trimmed(const std::string& text) {
    // Only blanks and tabs are trimmed; a name made only of them becomes empty.
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return std::string();
    }
    const std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// "name=value&..." with the values of secret-named parameters masked.
std::string masked_params(const std::string& params) {
    std::string out;
    out.reserve(params.size());
    std::size_t begin = 0;
    // The test is <= so an empty string yields one empty pair and a trailing '&' an empty last
    // pair, keeping every separator of the input.
    while (begin <= params.size()) {
        std::size_t end = params.find('&', begin);
        if (end == std::string::npos) {
            end = params.size();
        }
        const std::string pair = params.substr(begin, end - begin);
        const std::size_t eq = pair.find('=');
        // The name is percent-decoded before the secret test, so an encoded secret name is masked
        // too; a pair without '=' is copied as it is. For "a=1&b=2" with only b secret-named, the
        // result is "a=1&b=" followed by kMaskedValue.
        if (eq != std::string::npos && is_secret_name(kel::http::decode_percent(pair.substr(0, eq)))) {
            out.append(pair, 0, eq + 1).append(kMaskedValue);
        } else {
            out.append(pair);
        }
        if (end < params.size()) {
            out.push_back('&');
        }
        begin = end + 1;
    }
    return out;
}

// A request line with the user info and the secret query parameters of its
// target masked; a status line as it is.
std::string masked_start_line(const std::string& line) {
    if (line.compare(0, 5, "HTTP/") == 0) {
        return line;
    }
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    // A request line needs two distinct spaces around its target; with fewer it is logged
    // unchanged.
    if (first == std::string::npos || last <= first) {
        return line;
    }
    std::string target = kel::http::mask_url_user_info(line.substr(first + 1, last - first - 1));
    const std::size_t mark = target.find('?');
    if (mark != std::string::npos) {
        target = target.substr(0, mark + 1) + masked_params(target.substr(mark + 1));
    }
    return line.substr(0, first + 1) + target + line.substr(last);
}

}  // namespace

std::string masked_http_text(const std::string& text) {
    const std::size_t head_end = text.find("\r\n\r\n");
    // Without an empty line the whole text is treated as head and no body is written.
    const std::size_t head_len = head_end == std::string::npos ? text.size() : head_end;
    std::string out;
    out.reserve(text.size() + 16);

    std::size_t pos = text.find("\r\n");
    if (pos == std::string::npos || pos > head_len) {
        pos = head_len;
    }
    out.append(masked_start_line(text.substr(0, pos)));

    bool form_body = false;
    while (pos < head_len) {
        out.append("\r\n");
        pos += 2;
        std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos || end > head_len) {
            end = head_len;
        }
        const std::string line = text.substr(pos, end - pos);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            out.append(line);
        } else {
            const std::string name = trimmed(line.substr(0, colon));
            if (is_secret_name(name)) {
                // The value becomes one blank and the mask, whatever spacing the field had.
                out.append(line, 0, colon + 1).append(" ").append(kMaskedValue);
            } else {
                out.append(line);
                if (kel::http::case_insensitive_equal(name, "Content-Type") &&
                    line.find("x-www-form-urlencoded", colon) != std::string::npos) {
                    form_body = true;
                }
            }
        }
        pos = end;
    }

    if (head_end != std::string::npos) {
        out.append("\r\n\r\n");
        const std::string body = text.substr(head_end + 4);
        const std::size_t first = body.find_first_not_of(" \t\r\n");
        // A body starting with '{' or '[' after blanks is masked as JSON even when the
        // Content-Type says form data.
        if (first != std::string::npos && (body[first] == '{' || body[first] == '[')) {
            out.append(mask_secret_json(body));
        } else if (form_body) {
            out.append(masked_params(body));
        } else {
            out.append(body);
        }
    }
    return out;
}

void log_http_text(const char* tag, std::string text, int level, const RuntimeContext* runtime) {
    // The logged length is that of the unmasked text, moved into the task with it.
    auto write = [tag, text = std::move(text), level]() {
        const std::string shown = masked_http_text(text);
        KEL_PLAIN_LOG(level) << tag << shown << ") len:(" << text.size() << ")";
    };
    post_verbose_log(runtime, std::move(write));
}

}  // namespace rpc
}  // namespace kel
