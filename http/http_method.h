#pragma once

#include <map>
#include <string>

namespace kel {
namespace http {

// Request methods, numbered as the HTTP parser numbers them, so the parser's
// method field converts unchanged.
enum HttpMethod {
    HTTP_METHOD_DELETE = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_HEAD = 2,
    HTTP_METHOD_POST = 3,
    HTTP_METHOD_PUT = 4,
    HTTP_METHOD_CONNECT = 5,
    HTTP_METHOD_OPTIONS = 6,
    HTTP_METHOD_TRACE = 7,
    HTTP_METHOD_COPY = 8,
    HTTP_METHOD_LOCK = 9,
    HTTP_METHOD_MKCOL = 10,
    HTTP_METHOD_MOVE = 11,
    HTTP_METHOD_PROPFIND = 12,
    HTTP_METHOD_PROPPATCH = 13,
    HTTP_METHOD_SEARCH = 14,
    HTTP_METHOD_UNLOCK = 15,
    HTTP_METHOD_BIND = 16,
    HTTP_METHOD_REBIND = 17,
    HTTP_METHOD_UNBIND = 18,
    HTTP_METHOD_ACL = 19,
    HTTP_METHOD_REPORT = 20,
    HTTP_METHOD_MKACTIVITY = 21,
    HTTP_METHOD_CHECKOUT = 22,
    HTTP_METHOD_MERGE = 23,
    HTTP_METHOD_MSEARCH = 24,
    HTTP_METHOD_NOTIFY = 25,
    HTTP_METHOD_SUBSCRIBE = 26,
    HTTP_METHOD_UNSUBSCRIBE = 27,
    HTTP_METHOD_PATCH = 28,
    HTTP_METHOD_PURGE = 29,
    HTTP_METHOD_MKCALENDAR = 30,
    HTTP_METHOD_LINK = 31,
    HTTP_METHOD_UNLINK = 32,
    HTTP_METHOD_SOURCE = 33,
};

// Number-to-name table, built during static initialisation and never changed.
extern const std::map<int, std::string> g_method2str_map;

// The method's name, or "" for a number the table lacks.
std::string http_method_to_str(HttpMethod method);

// Upper-cases `text` and looks it up; on a match stores the number and
// returns true, otherwise leaves `method` unchanged and returns false.
bool str_to_http_method(const std::string& text, HttpMethod& method);

}  // namespace http
}  // namespace kel
