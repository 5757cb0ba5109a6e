#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <rapidjson/document.h>

namespace kel {
namespace rpc {
namespace compat {

// Member names of the JSON documents that service stubs exchange over the
// bus (one compact JSON object per bus body, GBK on the wire).
extern const char MESSAGE_METHOD[];      // "method"
extern const char MESSAGE_PARAMS[];      // "params"
extern const char MESSAGE_ACTION[];      // "action"
extern const char MESSAGE_FUNID[];       // "FunID"
extern const char MESSAGE_ID[];          // "id"
extern const char MESSAGE_TRACING_ID[];  // "traceId"
extern const char MESSAGE_SPAN_ID[];     // "spanId"
extern const char MESSAGE_PARENT_ID[];   // "parentId"
extern const char MESSAGE_RESULT[];      // "result"
extern const char MESSAGE_ISLAST[];      // "IsLast"
extern const char MESSAGE_GROUP[];       // "group"
extern const char MESSAGE_ERROR[];       // "error"
extern const char MESSAGE_CODE[];        // "code"
extern const char MESSAGE_MESSAGE[];     // "message"
extern const char MESSAGE_TOKEN[];       // "token"

// What a received document is.
enum class DocumentKind { kRequest, kResult, kError, kUnusable };

// The kind of a parsed document by the first rule that applies: "params"
// (request or push), an object "result" with a string "id", an object
// "error" with a non-empty string "id"; anything else (a result with an
// empty id included) is unusable. A root that is not an object is unusable.
DocumentKind classify_document(const rapidjson::Value& doc);

// The request id of a result or error reply, the kinds that
// classify_document gives kResult or kError, read without building the
// document; empty for any other text. `utf8` is the text as the stub parses
// it (after the GBK conversion).
std::string reply_id(const char* utf8, size_t length);

// A string member, or empty when it is absent or not a string.
std::string string_member(const rapidjson::Value& object, const char* name);

// The method name of request params: a non-empty string "action", else an
// integer "FunID" in signed 32-bit range as decimal text, else empty.
std::string method_name(const rapidjson::Value& params);

// The final flag of a result reply: from the top-level "group" (an integer
// of 1 or more means more parts follow), overridden by a boolean "IsLast"
// inside the result object.
bool is_final_reply(const rapidjson::Value& doc);

// JSON text with every "token" string value replaced by "***", for log lines.
std::string mask_token(const std::string& json);

}  // namespace compat
}  // namespace rpc
}  // namespace kel
