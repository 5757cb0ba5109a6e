#pragma once

// Keeps credentials and keys out of the codecs' verbose lines: values of
// fields, map entries, headers and JSON members whose names say they hold a
// password, a token, authentication data or a key are shown as "<masked>".

#include <string>

#include <google/protobuf/message.h>

namespace kel {
namespace rpc {

constexpr const char* kMaskedValue = "<masked>";

// True for names of credentials and keys, compared without regard to case
// and with "-" taken as "_": names holding "password", "passwd", "pwd",
// "secret", "token", "credential", "authentication", "authorization",
// "cookie", or one of the key names "private_key", "secret_key",
// "encryption_key", "cipher_key", "session_key", "api_key", "access_key".
bool is_secret_name(const std::string& name);

// Replaces in `msg`, and in every message inside it, each set string or bytes
// value of a secret-named field, every string inside a secret-named message
// field, and the value of each map entry whose key is a secret name.
void mask_secret_fields(google::protobuf::Message* msg);

// The JSON text with the value of every secret-named member replaced (and of
// every {"key": <secret name>, "value": ...} pair, the form maps take); text
// that is not a JSON object or array comes back unchanged.
std::string mask_secret_json(const std::string& json);

}  // namespace rpc
}  // namespace kel
