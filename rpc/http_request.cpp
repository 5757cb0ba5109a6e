/*
 * Turns a URL into a protobuf HTTP request and a transport endpoint. The URI parser supplies the
 * path, host, scheme, port and query. The request gets fixed headers, plus HTTP/2 pseudo headers
 * for https. A host name is resolved with a throwaway asio context before the endpoint takes its
 * address.
 */
#include "rpc/http_request.h"

#include <exception>

#include <asio.hpp>

#include "core/log/log.h"
#include "core/string/string_util.h"
#include "http/uri.h"
#include "rpc/endpoint.h"

namespace kel {
namespace rpc {

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/78.0.3904.108 Safari/537.36";

}  // namespace

bool generate_http_request(std::shared_ptr<http::HttpRequest>& request, Endpoint& endpoint,
                           const std::string& method, const std::string& url,
                           const std::string& body) {
    // Set first, so the endpoint carries tcp even when the function later returns false.
    endpoint.set_communication_type(kCommunicationTcp);
    ::kel::http::URI uri;
    uri.set_http_url(url);

    std::string upper_method(method);
    // "get" becomes "GET"; the same upper-cased text also fills the :method pseudo header below.
    util::string_util::toupper(upper_method);
    request->set_version("1.1");
    request->set_method(upper_method);
    request->set_path(uri.path());
    request->set_body(body);

    auto& headers = *request->mutable_headers();
    const std::string& host_name = uri.host();
    if (!host_name.empty()) {
        headers["Host"] = host_name;
    }
    headers["User-Agent"] = kUserAgent;
    // http_call_via lays the caller's headers over these afterwards, so a caller can replace any
    // of them.
    headers["Connection"] = "keep-alive";

    int default_port = 80;
    if (uri.schema() == "https") {
        headers[":authority"] = host_name;
        headers[":method"] = upper_method;
        headers[":path"] = uri.path();
        headers[":scheme"] = uri.schema();
        endpoint.set_communication_type(kCommunicationSsl);
        endpoint.set_host(host_name);
        default_port = 443;
    }

    auto& params = *request->mutable_params();
    for (auto it = uri.query_begin(); it != uri.query_end(); ++it) {
        params[it->first] = it->second;
    }

    const int port = uri.port() >= 0 ? uri.port() : default_port;
    std::string address = host_name;
    if (host_name.empty()) {
        // The passive resolver would answer the wildcard address for an empty
        // host; a URL without host names no peer.
        KEL_LOG_WARN << "asio resolve (host:" << host_name << ", port:" << port << ") is empty.";
        return false;
    }
    // IP literals skip resolution and are used exactly as written.
    if (!is_ip_address(host_name.c_str())) {
        try {
            asio::io_context context;
            asio::ip::tcp::resolver resolver(context);
            auto results = resolver.resolve(
                host_name, std::to_string(port),
                asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::address_configured);
            if (results.empty()) {
                KEL_LOG_WARN << "asio resolve (host:" << host_name << ", port:" << port
                             << ") is empty.";
                return false;
            }
            // Only the first resolved result is kept.
            address = results.begin()->endpoint().address().to_string();
        } catch (const std::exception& e) {
            KEL_LOG_ERROR << "asio resolve (host:" << host_name << ", port:" << port
                          << ") failed: " << e.what();
            return false;
        }
    }
    // Reached only with a non-empty address, so ip, port and protocol are always set together.
    endpoint.set_ip(address);
    endpoint.set_port(port);
    endpoint.set_protocol(kProtocolHttp);
    return true;
}

}  // namespace rpc
}  // namespace kel
