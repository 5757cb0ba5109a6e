#pragma once

#include <string>

#include "core/buffer/buffer.h"
#include "http/http_header.h"

namespace kel {
namespace http {

// Writes a complete HTTP/1.x request into `out` (emptied first); `body` may
// be null. For every method but GET the header's Content-Length field is
// replaced by the body's size. Returns false, leaving `out` empty, when the
// method, the target, the host or any header name or value holds CR or LF.
bool make_raw_http_request(kel::util::Buffer* out, HttpHeader* header, const kel::util::Buffer* body);

// Writes a complete HTTP/1.x response into `out` (emptied first); `body` may
// be null. Returns false, leaving `out` empty, when a header name or value
// holds CR or LF.
bool make_raw_http_response(kel::util::Buffer* out, HttpHeader* header, kel::util::Buffer* body);

// Cut the head of a raw request or response into its parts without the full
// parser (used to find where a message ends). False when the start line is
// malformed; outputs set before the failing step keep their values.
bool parse_request(char* data, int len, std::string& method, std::string& path, std::string& query,
                   std::string& version, CaseInsensitiveMap& headers);
bool parse_response(char* data, int len, std::string& version, std::string& status, CaseInsensitiveMap& headers);

}  // namespace http
}  // namespace kel
