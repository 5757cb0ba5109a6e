/*
 * Hides secret values in protobuf messages and JSON text before they are logged.
 * mask_secret_fields walks a message's set fields by reflection and hands each to mask_field. When
 * the field's name is secret, mask_field replaces its strings; otherwise it only descends into
 * nested messages. Once a field is secret, mask_all_strings replaces every string below it
 * whatever the names. Map fields are handled apart, so an entry can be judged by its key as well
 * as by the map's name. mask_secret_json parses with rapidjson, walks objects and arrays the same
 * way and writes the document back.
 */
#include "rpc/codec/common/log_mask.h"

#include <cctype>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace kel {
namespace rpc {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// These are matched as substrings of the folded name. For example, "X-Api-Key" folds to
// "x_api_key" and hits "api_key", and "user_password_hash" hits "password".
const char* const kSecretParts[] = {
    "password", "passwd",        "pwd",        "secret",      "token",       "credential",
    "authentication", "authorization", "cookie", "private_key", "secret_key", "encryption_key",
    "cipher_key", "session_key",  "api_key",   "access_key",
};

bool is_text(const FieldDescriptor* field) {
    return field->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
}

// Every string inside `msg` (all fields, nested messages included).
void mask_all_strings(Message* msg);

// With `secret` true, every string at and below this field is replaced. With false, nothing here
// is masked and only nested messages are searched for secret names. Scalar fields of other types
// are never changed.
void mask_field(Message* msg, const Reflection* reflection, const FieldDescriptor* field, bool secret) {
    if (field->is_repeated()) {
        const int n = reflection->FieldSize(*msg, field);
        for (int i = 0; i < n; ++i) {
            if (is_text(field)) {
                if (secret) {
                    // Every element is replaced, empty ones included, so the element count stays
                    // the same.
                    reflection->SetRepeatedString(msg, field, i, kMaskedValue);
                }
            } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
                Message* item = reflection->MutableRepeatedMessage(msg, field, i);
                if (secret) {
                    mask_all_strings(item);
                } else {
                    mask_secret_fields(item);
                }
            }
        }
        return;
    }
    if (is_text(field)) {
        // An empty singular value stays empty rather than turning into the masked text.
        if (secret && !reflection->GetString(*msg, field).empty()) {
            reflection->SetString(msg, field, kMaskedValue);
        }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // ListFields reports only fields that are present, so this returns the existing
        // submessage.
        Message* inner = reflection->MutableMessage(msg, field);
        if (secret) {
            mask_all_strings(inner);
        } else {
            mask_secret_fields(inner);
        }
    }
}

// Recurses through mask_field with secret true, so the strings of nested messages, repeated
// messages and map entries, keys included, are all replaced.
void mask_all_strings(Message* msg) {
    const Reflection* reflection = msg->GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(*msg, &fields);
    for (const FieldDescriptor* field : fields) {
        mask_field(msg, reflection, field, true);
    }
}

// A map entry (a message with "key" and "value") whose key is a secret name.
bool is_secret_entry(const Message& entry) {
    // A message without a text field named "key" never counts as a secret entry.
    const FieldDescriptor* key = entry.GetDescriptor()->FindFieldByName("key");
    return key != nullptr && is_text(key) && is_secret_name(entry.GetReflection()->GetString(entry, key));
}

void mask_json_value(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator);

void mask_json_object(rapidjson::Value& object, rapidjson::Document::AllocatorType& allocator) {
    auto key = object.FindMember("key");
    auto val = object.FindMember("value");
    // An object counts as a map entry only if it has both "key" and "value" and the key is a
    // string with a secret name, e.g. {"key":"session-key","value":"abc"}.
    const bool secret_entry = key != object.MemberEnd() && val != object.MemberEnd() &&
                              key->value.IsString() && is_secret_name(key->value.GetString());
    for (auto& member : object.GetObject()) {
        // Comparing the address of the value picks out exactly the "value" member of a secret
        // entry, while the "key" member itself stays readable.
        const bool secret = (member.name.IsString() && is_secret_name(member.name.GetString())) ||
                            (secret_entry && &member.value == &val->value);
        // A secret null stays null. A secret object or array is replaced whole by the string, so
        // nothing inside it is walked.
        if (secret && !member.value.IsNull()) {
            member.value.SetString(kMaskedValue, allocator);
        } else {
            mask_json_value(member.value, allocator);
        }
    }
}

// Strings, numbers, booleans and nulls are left as they are; only objects and arrays are descended
// into.
void mask_json_value(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator) {
    if (value.IsObject()) {
        mask_json_object(value, allocator);
    } else if (value.IsArray()) {
        for (auto& item : value.GetArray()) {
            mask_json_value(item, allocator);
        }
    }
}

}  // namespace

bool is_secret_name(const std::string& name) {
    std::string folded;
    folded.reserve(name.size());
    for (const char c : name) {
        // For example, "Auth-Token" becomes "auth_token", which contains "token". The cast to
        // unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
        folded.push_back(c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    for (const char* part : kSecretParts) {
        if (folded.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void mask_secret_fields(Message* msg) {
    if (msg == nullptr) {
        return;
    }
    const Reflection* reflection = msg->GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(*msg, &fields);
    for (const FieldDescriptor* field : fields) {
        if (field->is_map()) {
            // When the map's own name or an entry's key is secret, that entry's value is masked
            // whole. Otherwise a message value is searched further and a string value is kept. For
            // example, in a string map of headers, the value under "Authorization" is masked and
            // the value under "Accept" is left.
            const FieldDescriptor* value = field->message_type()->FindFieldByName("value");
            const int n = reflection->FieldSize(*msg, field);
            for (int i = 0; i < n; ++i) {
                Message* entry = reflection->MutableRepeatedMessage(msg, field, i);
                if (is_secret_name(field->name()) || is_secret_entry(*entry)) {
                    if (value != nullptr) {
                        mask_field(entry, entry->GetReflection(), value, true);
                    }
                } else if (value != nullptr && value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
                    mask_field(entry, entry->GetReflection(), value, false);
                }
            }
            continue;
        }
        mask_field(msg, reflection, field, is_secret_name(field->name()));
    }
}

std::string mask_secret_json(const std::string& json) {
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    // Unparsable text, or a top-level string, number, boolean or null, is returned unchanged.
    if (document.HasParseError() || !(document.IsObject() || document.IsArray())) {
        return json;
    }
    mask_json_value(document, document.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Writer emits compact JSON, so the result loses the input's whitespace even when nothing was
    // masked.
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace rpc
}  // namespace kel
