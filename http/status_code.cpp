/*
 * Maps numeric status codes to their "code reason" text through one table built on the first call.
 * Lookups return references into that table, or into one shared empty string for codes it lacks.
 * Neither is ever freed or changed, so a caller may keep the returned reference for as long as the
 * process runs.
 */
#include "http/status_code.h"

namespace kel {
namespace http {

// A function-local static is initialised exactly once, even when threads race on the first call,
// so no setup call has to come first. Code 0 maps to "unknown", so HTTP_STATUS_UNKNOWN never gets
// empty text.
const std::map<int, std::string>& status_code_strings() {
    // Never destroyed: I/O threads may still answer while the process exits.
    static const auto* s_status_code_strings = new std::map<int, std::string>{
        {0, "unknown"},
        {100, "100 Continue"},
        {101, "101 Switching Protocols"},
        {102, "102 Processing"},
        {200, "200 OK"},
        {201, "201 Created"},
        {202, "202 Accepted"},
        {203, "203 Non-Authoritative Information"},
        {204, "204 No Content"},
        {205, "205 Reset Content"},
        {206, "206 Partial Content"},
        {207, "207 Multi-Status"},
        {208, "208 Already Reported"},
        {226, "226 IM Used"},
        {300, "300 Multiple Choices"},
        {301, "301 Moved Permanently"},
        {302, "302 Found"},
        {303, "303 See Other"},
        {304, "304 Not Modified"},
        {305, "305 Use Proxy"},
        {306, "306 Switch Proxy"},
        {307, "307 Temporary Redirect"},
        {308, "308 Permanent Redirect"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {402, "402 Payment Required"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {405, "405 Method Not Allowed"},
        {406, "406 Not Acceptable"},
        {407, "407 Proxy Authentication Required"},
        {408, "408 Request Timeout"},
        {409, "409 Conflict"},
        {410, "410 Gone"},
        {411, "411 Length Required"},
        {412, "412 Precondition Failed"},
        {413, "413 Payload Too Large"},
        {414, "414 URI Too Long"},
        {415, "415 Unsupported Media Type"},
        {416, "416 Range Not Satisfiable"},
        {417, "417 Expectation Failed"},
        {418, "418 I'm a teapot"},
        {421, "421 Misdirected Request"},
        {422, "422 Unprocessable Entity"},
        {423, "423 Locked"},
        {424, "424 Failed Dependency"},
        {426, "426 Upgrade Required"},
        {428, "428 Precondition Required"},
        {429, "429 Too Many Requests"},
        {431, "431 Request Header Fields Too Large"},
        {451, "451 Unavailable For Legal Reasons"},
        {500, "500 Internal Server Error"},
        {501, "501 Not Implemented"},
        {502, "502 Bad Gateway"},
        {503, "503 Service Unavailable"},
        {504, "504 Gateway Timeout"},
        {505, "505 HTTP Version Not Supported"},
        {506, "506 Variant Also Negotiates"},
        {507, "507 Insufficient Storage"},
        {508, "508 Loop Detected"},
        {510, "510 Not Extended"},
        {511, "511 Network Authentication Required"},
    };
    return *s_status_code_strings;
}

const std::string& status_code(StatusCode code) noexcept {
    // Static, so the reference returned for a missing code never dangles.
    static const std::string s_empty;
    const auto& table = status_code_strings();
    auto it = table.find(static_cast<int>(code));
    if (it == table.end()) {
        return s_empty;
    }
    return it->second;
}

}  // namespace http
}  // namespace kel
