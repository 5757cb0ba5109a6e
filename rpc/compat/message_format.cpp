/*
 * Provides the member names of the JSON documents exchanged over the bus and the helpers that read
 * them: classifying a parsed document, reading a method name, working out whether a result reply
 * is the final one, and masking tokens in log text. reply_id repeats the result and error rules of
 * classify_document as a SAX scan over the raw text, so no document is built, and the scan stops
 * as soon as it meets a top-level "params". Every lookup goes through member(), so any non-object
 * value simply reads as having no members.
 */
#include "rpc/compat/message_format.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace kel {
namespace rpc {
namespace compat {

const char MESSAGE_METHOD[] = "method";
const char MESSAGE_PARAMS[] = "params";
const char MESSAGE_ACTION[] = "action";
const char MESSAGE_FUNID[] = "FunID";
const char MESSAGE_ID[] = "id";
const char MESSAGE_TRACING_ID[] = "traceId";
const char MESSAGE_SPAN_ID[] = "spanId";
const char MESSAGE_PARENT_ID[] = "parentId";
const char MESSAGE_RESULT[] = "result";
const char MESSAGE_ISLAST[] = "IsLast";
const char MESSAGE_GROUP[] = "group";
const char MESSAGE_ERROR[] = "error";
const char MESSAGE_CODE[] = "code";
const char MESSAGE_MESSAGE[] = "message";
const char MESSAGE_TOKEN[] = "token";

namespace {

// Returning null for a non-object lets callers pass any value, including a result that is a string
// or an array.
const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) {
        return nullptr;
    }
    auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

}  // namespace

std::string string_member(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* v = member(object, name);
    return (v != nullptr && v->IsString()) ? std::string(v->GetString(), v->GetStringLength())
                                           : std::string();
}

// The order of the tests matters. {"params":{},"id":"7","result":{}} is kRequest, and
// {"id":"","result":{},"error":{}} is kUnusable, because a result with an empty id returns at once
// and never reaches the error test.
DocumentKind classify_document(const rapidjson::Value& doc) {
    if (!doc.IsObject()) {
        return DocumentKind::kUnusable;
    }
    if (member(doc, MESSAGE_PARAMS) != nullptr) {
        return DocumentKind::kRequest;
    }
    const rapidjson::Value* id = member(doc, MESSAGE_ID);
    const bool string_id = id != nullptr && id->IsString();
    const rapidjson::Value* result = member(doc, MESSAGE_RESULT);
    if (result != nullptr && result->IsObject() && string_id) {
        return id->GetStringLength() > 0 ? DocumentKind::kResult : DocumentKind::kUnusable;
    }
    const rapidjson::Value* error = member(doc, MESSAGE_ERROR);
    if (error != nullptr && error->IsObject() && string_id && id->GetStringLength() > 0) {
        return DocumentKind::kError;
    }
    return DocumentKind::kUnusable;
}

namespace {

// Reads the top-level members that classify a document: the first "id",
// "result" and "error" (FindMember finds the first of equal names) and any
// "params", which ends the scan (a request or a push).
class ReplyScan : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ReplyScan> {
public:
    // The request id when the document is a result or an error reply.
    std::string id() const {
        // Mirrors classify_document. params always gives an empty id; otherwise the first "id"
        // must be a non-empty string and "result" or "error" must be an object. A numeric id
        // reaches Default, so m_id_string stays false.
        if (m_params || !m_id_string || m_id.empty()) {
            return std::string();
        }
        return (m_result_object || m_error_object) ? m_id : std::string();
    }

    bool Key(const char* name, rapidjson::SizeType length, bool) {
        // Only keys at depth 1, the members of the root object, are examined; nested keys leave
        // m_member untouched.
        if (m_depth != 1) {
            return true;
        }
        const std::string key(name, length);
        // m_member is reset at every key, so repeated names after the first are kOther and do not
        // overwrite the first value's flags.
        m_member = kOther;
        if (key == MESSAGE_PARAMS) {
            m_params = true;
            // Returning false stops the parse with an error; reply_id maps that error to an empty
            // id, which is the right answer for a request or a push.
            return false;
        }
        if (key == MESSAGE_ID && !m_seen_id) {
            m_seen_id = true;
            m_member = kId;
        } else if (key == MESSAGE_RESULT && !m_seen_result) {
            m_seen_result = true;
            m_member = kResult;
        } else if (key == MESSAGE_ERROR && !m_seen_error) {
            m_seen_error = true;
            m_member = kError;
        }
        return true;
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (m_depth == 1 && m_member == kId) {
            m_id.assign(text, length);
            m_id_string = true;
        }
        // Default returns false at depth 0, so a root that is a bare string aborts the parse.
        return Default();
    }
    bool StartObject() {
        // The check runs before open(), while the depth is still 1, so only an object that is the
        // value of the first top-level "result" or "error" counts.
        if (m_depth == 1) {
            m_result_object = m_result_object || m_member == kResult;
            m_error_object = m_error_object || m_member == kError;
        }
        return open();
    }
    // A root array is rejected at once, because the document cannot be an object.
    bool StartArray() { return m_depth == 0 ? false : open(); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }
    // Any other value; at the root it means the document is no object.
    bool Default() { return m_depth > 0; }

private:
    enum Member { kOther, kId, kResult, kError };

    bool open() {
        ++m_depth;
        return true;
    }
    bool close() {
        --m_depth;
        return true;
    }

    int m_depth = 0;
    Member m_member = kOther;
    bool m_params = false;
    bool m_seen_id = false;
    bool m_seen_result = false;
    bool m_seen_error = false;
    bool m_id_string = false;
    bool m_result_object = false;
    bool m_error_object = false;
    std::string m_id;
};

}  // namespace

std::string reply_id(const char* utf8, size_t length) {
    ReplyScan scan;
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(utf8, length);
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(stream);
    // Any syntax error, including the deliberate stop at "params", gives an empty id; the text
    // must already be UTF-8.
    if (reader.Parse<rapidjson::kParseDefaultFlags>(input, scan).IsError()) {
        return std::string();
    }
    return scan.id();
}

std::string method_name(const rapidjson::Value& params) {
    const std::string action = string_member(params, MESSAGE_ACTION);
    // An empty "action" falls through to FunID.
    if (!action.empty()) {
        return action;
    }
    const rapidjson::Value* funid = member(params, MESSAGE_FUNID);
    // IsInt holds only for values in signed 32-bit range, so 3.5, "12" or 2^31 all give empty;
    // 1024 gives "1024", and 16 bytes hold even "-2147483648".
    if (funid != nullptr && funid->IsInt()) {
        char text[16];
        std::snprintf(text, sizeof(text), "%d", funid->GetInt());
        return text;
    }
    return std::string();
}

bool is_final_reply(const rapidjson::Value& doc) {
    bool final_part = true;
    const rapidjson::Value* group = member(doc, MESSAGE_GROUP);
    // Without a usable group the reply is final by default; for example
    // {"group":2,"result":{"IsLast":true}} is still final because IsLast overrides group.
    if (group != nullptr && group->IsInt() && group->GetInt() >= 1) {
        final_part = false;
    }
    const rapidjson::Value* result = member(doc, MESSAGE_RESULT);
    if (result != nullptr) {
        // member() returns null for a non-object result, so a string result keeps the decision
        // made from group.
        const rapidjson::Value* last = member(*result, MESSAGE_ISLAST);
        if (last != nullptr && last->IsBool()) {
            final_part = last->GetBool();
        }
    }
    return final_part;
}

// Works on the text itself, so a "token" key at any depth is masked, and only string values are
// replaced; {"token" : "a\"b","x":1} becomes {"token" : "***","x":1}, and a numeric token is left
// as it is.
std::string mask_token(const std::string& json) {
    static const std::string key = "\"token\"";
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t found = json.find(key, pos);
        if (found == std::string::npos) {
            out.append(json, pos, std::string::npos);
            return out;
        }
        size_t i = found + key.size();
        while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r')) {
            ++i;
        }
        // When no colon follows (for example "token" used as a value), the text up to here is
        // copied and the search resumes after the key.
        if (i >= json.size() || json[i] != ':') {
            out.append(json, pos, i - pos);
            pos = i;
            continue;
        }
        ++i;
        while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r')) {
            ++i;
        }
        if (i >= json.size() || json[i] != '"') {
            out.append(json, pos, i - pos);
            pos = i;
            continue;
        }
        // Skip the string value, escapes included.
        size_t end = i + 1;
        while (end < json.size() && json[end] != '"') {
            // A backslash skips the next character, so an escaped quote does not end the value
            // early.
            end += (json[end] == '\\') ? 2 : 1;
        }
        out.append(json, pos, i - pos);
        out += "\"***\"";
        // For an unterminated string the whole remainder is replaced by the mask.
        pos = end < json.size() ? end + 1 : json.size();
    }
}

}  // namespace compat
}  // namespace rpc
}  // namespace kel
