/*
 * Binds the HTTP call templates to the process's Server type; building the request, choosing the
 * options and turning failures into a 404 response all happen in the detail templates.
 */
#include "rpc/http_call.h"

namespace kel {
namespace rpc {

Future<Try<http::HttpResponse>> http_call(const std::string& method, const std::string& url,
                                          const std::string& body, bool blocked,
                                          const std::map<std::string, std::string>* headers,
                                          const std::map<std::string, std::string>* params) {
    return detail::http_call_via<Server>(method, url, body, blocked, headers, params);
}

http::HttpResponse http_call_wait(const std::string& method, const std::string& url,
                                  const std::string& body,
                                  const std::map<std::string, std::string>* headers,
                                  const std::map<std::string, std::string>* params) {
    // No limit is passed, so the wait uses the template's default, kHttpCallWaitLimit.
    return detail::http_call_wait_via<Server>(method, url, body, headers, params);
}

}  // namespace rpc
}  // namespace kel
