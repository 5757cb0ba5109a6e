#pragma once

#include <map>
#include <string>

namespace kel {
namespace http {

// Numeric HTTP status codes. The underlying type is fixed so that any code
// a peer sends (600, 518, ...) is a valid value, named here or not.
enum StatusCode : int {
    HTTP_STATUS_UNKNOWN = 0,
    HTTP_STATUS_CONTINUE = 100,
    HTTP_STATUS_SWITCHING_PROTOCOLS = 101,
    HTTP_STATUS_OK = 200,
    HTTP_STATUS_CREATED = 201,
    HTTP_STATUS_NO_CONTENT = 204,
    HTTP_STATUS_BAD_REQUEST = 400,
    HTTP_STATUS_UNAUTHORIZED = 401,
    HTTP_STATUS_FORBIDDEN = 403,
    HTTP_STATUS_NOT_FOUND = 404,
    HTTP_STATUS_INTERNAL_SERVER_ERROR = 500,
    HTTP_STATUS_SERVICE_UNAVAILABLE = 503,
    HTTP_STATUS_GATEWAY_TIMEOUT = 504,
    HTTP_STATUS_VERSION_NOT_SUPPORTED = 505,
};

// Code-to-text table ("200 OK", ...), built on first use, never changed.
const std::map<int, std::string>& status_code_strings();

// The text of `code`, or a reference to an empty string when the table has none.
const std::string& status_code(StatusCode code) noexcept;

}  // namespace http
}  // namespace kel
