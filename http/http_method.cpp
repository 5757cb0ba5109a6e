/*
 * Converts between request method numbers and their upper-case names through one shared table.
 * Number to name is a map lookup; name to number folds the text to upper case and scans the same
 * entries in order.
 */
#include "http/http_method.h"

#include <cctype>

namespace kel {
namespace http {

// Keys must equal the HttpMethod values, because both converters cast directly between the key and
// the enum.
const std::map<int, std::string> g_method2str_map = {
    {0, "DELETE"},      {1, "GET"},          {2, "HEAD"},       {3, "POST"},
    {4, "PUT"},         {5, "CONNECT"},      {6, "OPTIONS"},    {7, "TRACE"},
    {8, "COPY"},        {9, "LOCK"},         {10, "MKCOL"},     {11, "MOVE"},
    {12, "PROPFIND"},   {13, "PROPPATCH"},   {14, "SEARCH"},    {15, "UNLOCK"},
    {16, "BIND"},       {17, "REBIND"},      {18, "UNBIND"},    {19, "ACL"},
    {20, "REPORT"},     {21, "MKACTIVITY"},  {22, "CHECKOUT"},  {23, "MERGE"},
    {24, "M-SEARCH"},   {25, "NOTIFY"},      {26, "SUBSCRIBE"}, {27, "UNSUBSCRIBE"},
    {28, "PATCH"},      {29, "PURGE"},       {30, "MKCALENDAR"}, {31, "LINK"},
    {32, "UNLINK"},     {33, "SOURCE"},
};

std::string http_method_to_str(HttpMethod method) {
    auto it = g_method2str_map.find(static_cast<int>(method));
    if (it == g_method2str_map.end()) {
        return std::string();
    }
    return it->second;
}

bool str_to_http_method(const std::string& text, HttpMethod& method) {
    std::string upper(text);
    // Casting to unsigned char first keeps toupper defined for bytes above 0x7F. So "get" and
    // "Get" both become "GET" and yield 1.
    for (auto& c : upper) {
        c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
    }
    for (const auto& entry : g_method2str_map) {
        if (entry.second == upper) {
            method = static_cast<HttpMethod>(entry.first);
            return true;
        }
    }
    return false;
}

}  // namespace http
}  // namespace kel
