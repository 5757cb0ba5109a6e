#pragma once

// The byte work of the HTTP codecs, both directions and both sides: one
// whole HTTP/1.x message (as the HTTP unpacker cuts it) to an HttpRequest or
// HttpResponse, and those messages to wire text. The HTTP and inner HTTP
// codecs share them. Pure functions apart from the verbose lines; any thread.
//
// Text that would break the wire form never reaches it: a header field whose
// name is not an HTTP token or whose value holds CR or LF is refused (a
// request with one, or with CR or LF in its path, is not sent at all; a
// response leaves the field out), HTTP/2 pseudo fields such as ":authority"
// are left out, other control bytes in header values and in the version are
// written as two lower-case hex digits (a one-byte NUL becomes "00"), query
// names and values are percent-encoded alike, control bytes and blanks of the
// path are percent-encoded, and the framing fields (Content-Length,
// Transfer-Encoding) always come from the body that is written, never from
// the message's header map.

#include <cstddef>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "core/buffer/buffer.h"

namespace kel {
namespace rpc {

// Verbose lines of the conversions below go to the verbose pool of
// `runtime` when it has one, else they are written at once.
class RuntimeContext;

// A new http::HttpRequest read from the bytes; throws kel_exception 5
// "http_b2f_request_codec ParseFromArray failed" when they are not a
// request. Logs the bytes ("rev:(") when `verbose` and the message does not
// carry "Disable-Verbose: true".
std::shared_ptr<google::protobuf::Message> http_b2f_request_codec(const char* data, std::size_t len, bool verbose,
    const RuntimeContext* runtime = nullptr);

// A new http::HttpResponse read from the bytes, its body gunzipped when
// "Content-Encoding" names gzip (a body that does not gunzip is kept as it
// came, with its header); throws kel_exception 5
// "http_b2f_response_codec parse_from_array failed" when they are not a
// response.
std::shared_ptr<google::protobuf::Message> http_b2f_response_codec(const char* data, std::size_t len, bool verbose,
    const RuntimeContext* runtime = nullptr);

// The wire text of an http::HttpResponse (asserted); an empty version is
// set to "1.1" in the message. Logged at info level ("send:(").
kel::util::Buffer http_f2b_response_codec(std::shared_ptr<google::protobuf::Message> response, bool verbose,
    const RuntimeContext* runtime = nullptr);

// http_f2b_response_codec's bytes written into `frame` after `headroom`
// free bytes (storage from the block cache when large), for a session that
// queues the frame as it is; logged alike.
void http_f2b_response_frame(std::shared_ptr<google::protobuf::Message> response, bool verbose,
                             const RuntimeContext* runtime, std::size_t headroom, std::string& frame);

// The wire text of an http::HttpRequest (asserted); an empty buffer when its
// method is not an HTTP token. Logged at debug level ("send:("), at once.
kel::util::Buffer http_f2b_request_codec(std::shared_ptr<google::protobuf::Message> request, bool verbose,
    const RuntimeContext* runtime = nullptr);

}  // namespace rpc
}  // namespace kel
