#pragma once

#include <cstddef>
#include <string>

namespace kel {
namespace http {

// Keeps secrets and raw bytes out of log lines: credentials in header
// values and URL user info are masked, raw bytes escaped and cut short.

// True for the fields whose values are credentials: Authorization,
// Proxy-Authorization and Cookie (any case).
bool is_secret_header(const std::string& name);

// The value to log for a field: the value itself, or for a credential
// field its scheme word (if any) followed by "<masked>".
std::string loggable_header_value(const std::string& name, const std::string& value);

// A URL or request target with the user info of its authority masked.
std::string mask_url_user_info(const std::string& url);

constexpr size_t kMaxLoggedRawBytes = 256;

// Raw bytes for an error line: credential field values and URL user info
// masked, non-printable bytes escaped as \r, \n, \t or \xHH, cut after
// `max_len` input bytes with a note of how many were left out.
std::string loggable_raw_bytes(const char* data, size_t len, size_t max_len = kMaxLoggedRawBytes);

}  // namespace http
}  // namespace kel
