#pragma once

#include <memory>
#include <string>

#include "rpc/protocol/http.pb.h"
#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {

// Prepares an outgoing HTTP call: fills `request` (version "1.1", the
// upper-cased method, the URL's path and query parameters, the body, and the
// headers "Host", "User-Agent" and "Connection", plus the HTTP/2 pseudo
// headers for "https") and `endpoint` (tcp, or ssl with `host` for "https";
// the URL's port or 80 / 443; protocol http). A host name is resolved
// through the system resolver, blocking the calling thread. True when the
// endpoint received an address; on a failed resolution the endpoint keeps
// only its type (and host) and the request is filled all the same.
bool generate_http_request(std::shared_ptr<http::HttpRequest>& request, Endpoint& endpoint,
                           const std::string& method, const std::string& url,
                           const std::string& body);

}  // namespace rpc
}  // namespace kel
