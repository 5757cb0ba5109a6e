#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace pykel {
namespace rpc {

// Calls `method` of `service` with the JSON request text through the client
// the server holds under that name, and waits for the reply (at most 24 h).
// Returns the pair (0, reply as compact JSON text) or (1, error text), a
// Python Tuple[int, str]; a request text that is not JSON throws the
// parser's error before any call.
// Runs on the calling Python thread, which holds the interpreter lock on
// entry and exit; the lock is released from the request's parse to the
// reply's text, so that callbacks and other Python threads run meanwhile.
// The texts are read in place from the caller's Python str objects (which
// the call's arguments keep alive), not copied.
std::pair<int, pybind11::str> json_call_wait(std::string_view service, std::string_view method,
                                             std::string_view json_text,
                                             const kel::rpc::Option& option,
                                             const kel::rpc::Endpoint& endpoint);

// The framework's fixed-key text cipher (DES-ECB, padding mode 1, Base64).
std::string encrypt_special(const std::string& text);
// Reverses encrypt_special; bytes of the result that are not UTF-8 reach
// Python as surrogate escapes.
pybind11::str decrypt_special(const std::string& text);

}  // namespace rpc
}  // namespace pykel
