#pragma once

// HTTP calls through the on-demand client "rpc.http", each over a short
// connection of its own.

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "rpc/call_helper.h"
#include "rpc/http_request.h"
#include "rpc/protocol/http.pb.h"

namespace kel {
namespace rpc {

constexpr const char* kHttpServiceName = "rpc.http";
// The method name of a request without path.
constexpr const char* kHttpDefaultMethod = "default_method";
// How long http_call_wait waits for the response.
constexpr std::chrono::milliseconds kHttpCallWaitLimit{86400000};

namespace detail {

// http_call against a server type (see call_via).
template <typename ServerT>
Future<Try<http::HttpResponse>> http_call_via(const std::string& method, const std::string& url,
                                              const std::string& body, bool blocked,
                                              const std::map<std::string, std::string>* headers,
                                              const std::map<std::string, std::string>* params) {
    auto request = std::make_shared<http::HttpRequest>();
    Endpoint endpoint;
    generate_http_request(request, endpoint, method, url, body);
    if (headers != nullptr) {
        for (const auto& entry : *headers) {
            (*request->mutable_headers())[entry.first] = entry.second;
        }
    }
    if (params != nullptr) {
        for (const auto& entry : *params) {
            (*request->mutable_params())[entry.first] = entry.second;
        }
    }
    Option option;
    option.set_compress(kCompressGzip);
    option.set_always_service_available(true);
    option.set_no_name_service(true);
    option.set_is_blocked(blocked);
    option.set_is_short_connection(true);
    const std::string method_name =
        request->path().empty() ? std::string(kHttpDefaultMethod) : request->path();
    return call_via<ServerT, http::HttpResponse, http::HttpRequest>(kHttpServiceName, method_name,
                                                                    request, option, endpoint);
}

// http_call_wait against a server type; `limit` bounds the wait.
template <typename ServerT>
http::HttpResponse http_call_wait_via(const std::string& method, const std::string& url,
                                      const std::string& body,
                                      const std::map<std::string, std::string>* headers,
                                      const std::map<std::string, std::string>* params,
                                      std::chrono::milliseconds limit = kHttpCallWaitLimit) {
    try {
        Future<Try<http::HttpResponse>> reply =
            http_call_via<ServerT>(method, url, body, true, headers, params);
        Try<http::HttpResponse> result = reply.wait(limit);
        result.check();
        return std::move(result.value());
    } catch (const std::exception& e) {
        http::HttpResponse failure;
        failure.set_version("1.1");
        failure.set_status(404);
        failure.set_body(e.what());
        return failure;
    }
}

}  // namespace detail

// Builds the request from the method, URL and body (generate_http_request),
// lays the given headers and query parameters over it (null: none) and
// calls "rpc.http" with the request's path as method name ("default_method"
// when empty), gzip, a short connection, no name service, and the blocked
// flag. Failures come back in the future.
Future<Try<http::HttpResponse>> http_call(const std::string& method, const std::string& url,
                                          const std::string& body, bool blocked,
                                          const std::map<std::string, std::string>* headers,
                                          const std::map<std::string, std::string>* params);

// A blocked http_call waited for up to one day. Every failure (of the call,
// of the wait) becomes a response with version "1.1", status 404 and the
// error's text as body; it never throws a standard exception.
http::HttpResponse http_call_wait(const std::string& method, const std::string& url,
                                  const std::string& body,
                                  const std::map<std::string, std::string>* headers,
                                  const std::map<std::string, std::string>* params);

}  // namespace rpc
}  // namespace kel
