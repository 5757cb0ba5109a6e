#pragma once

// Verbose lines of the HTTP codecs: the tag, the message text, ") len:(",
// its length in bytes and ")". Credentials never reach a line: values of
// header fields with secret names (Authorization, Authentication, Cookie,
// tokens, passwords, ...), secret-named query and form parameters, URL user
// info and secret members of JSON bodies are masked.

#include <cstddef>
#include <string>

namespace kel {
namespace rpc {

class RuntimeContext;

// The HTTP message text with every credential masked.
std::string masked_http_text(const std::string& text);

// Writes the line at `level` (0 debug, 1 info): queued on the
// verbose pool of `runtime` when it has one (masking and formatting run
// there, on the moved text), else at once on the calling thread. A stopped
// pool throws its error to the caller.
void log_http_text(const char* tag, std::string text, int level, const RuntimeContext* runtime);

}  // namespace rpc
}  // namespace kel
