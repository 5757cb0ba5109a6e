// Secrets kept out of verbose lines: names, protobuf fields, map entries and
// JSON members.

#include <gtest/gtest.h>

#include <string>

#include "rpc/codec/common/log_mask.h"
#include "rpc/protocol/gateway.pb.h"
#include "rpc/protocol/http.pb.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {
namespace {

// Both lists together show that matching is not a plain search for "key": "X-Api-Key",
// "encryption_key" and "private_key" count as secret, while "tracing_key" and "channel_key" do
// not. Hyphenated header names and mixed case are covered, and the empty name is never secret.
TEST(LogMask, SecretNames) {
    for (const char* name : {"password", "content_pwd", "authentication_data", "Authorization", "Authentication",
                             "Proxy-Authorization", "X-Api-Key", "cookie", "access_token", "encryption_key",
                             "private_key", "client_secret", "credentials"}) {
        // Streaming the name into the failure message shows which entry of the list broke.
        EXPECT_TRUE(is_secret_name(name)) << name;
    }
    for (const char* name : {"tracing_key", "channel_key", "topic", "content", "push_topic_name", "method_name",
                             "serialized_request", "protocol_content", "Content-Type", ""}) {
        EXPECT_FALSE(is_secret_name(name)) << name;
    }
}

// mask_secret_fields rewrites the message in place. It looks at scalar fields, at map entries by
// their key, and at fields of nested messages.
TEST(LogMask, ProtobufFieldsMapEntriesAndNestedMessages) {
    http::HttpRequest request;
    request.set_path("/login");
    (*request.mutable_headers())["Authorization"] = "Bearer abc";
    (*request.mutable_headers())["authentication"] = "xyz";
    (*request.mutable_headers())["Content-Type"] = "application/json";
    (*request.mutable_params())["password"] = "pw";
    (*request.mutable_params())["user"] = "bob";
    // Only map entries whose key is a secret name change. "Content-Type" and "user" keep their
    // values, and the plain path field is left alone.
    mask_secret_fields(&request);
    EXPECT_EQ(request.headers().at("Authorization"), kMaskedValue);
    // The lowercase "authentication" is matched as well as "Authorization", so both spellings are
    // caught here.
    EXPECT_EQ(request.headers().at("authentication"), kMaskedValue);
    EXPECT_EQ(request.headers().at("Content-Type"), "application/json");
    EXPECT_EQ(request.params().at("password"), kMaskedValue);
    EXPECT_EQ(request.params().at("user"), "bob");
    EXPECT_EQ(request.path(), "/login");

    // The secret sits one level down, inside the request submessage of the envelope, so masking
    // must recurse into set submessages.
    RpcMessage envelope;
    envelope.mutable_request()->set_authentication_data("token");
    envelope.mutable_request()->set_tracing_key("x-b3-traceid:1");
    mask_secret_fields(&envelope);
    EXPECT_EQ(envelope.request().authentication_data(), kMaskedValue);
    EXPECT_EQ(envelope.request().tracing_key(), "x-b3-traceid:1");

    // An empty secret stays empty, so that the line does not invent one.
    RpcMessage empty;
    empty.mutable_request()->set_method_name("m");
    mask_secret_fields(&empty);
    EXPECT_TRUE(empty.request().authentication_data().empty());

    // A field of another protocol's message is matched by name alone, so "content_pwd" is masked
    // wherever it appears.
    gw::ProtocolAuthReq auth;
    auth.set_content_pwd("0123456789abcdef");
    mask_secret_fields(&auth);
    EXPECT_EQ(auth.content_pwd(), kMaskedValue);
    // The test only passes if a null message is accepted and the call returns without touching
    // anything.
    mask_secret_fields(nullptr);
}

TEST(LogMask, JsonMembersAndMapPairs) {
    // The nested "token" member is masked even though its value is the number 42. The result holds
    // the string "<masked>", so the member's JSON type changes.
    EXPECT_EQ(mask_secret_json("{\"user\":\"bob\",\"password\":\"pw\",\"inner\":{\"token\":42}}"),
              "{\"user\":\"bob\",\"password\":\"<masked>\",\"inner\":{\"token\":\"<masked>\"}}");
    EXPECT_EQ(mask_secret_json("{\"headers\":[{\"key\":\"Authorization\",\"value\":\"Basic x\"},"
                               "{\"key\":\"Accept\",\"value\":\"*/*\"}]}"),
              "{\"headers\":[{\"key\":\"Authorization\",\"value\":\"<masked>\"},"
              "{\"key\":\"Accept\",\"value\":\"*/*\"}]}");
    // A null under "pwd" comes back unchanged, so a missing value is not turned into a masked one.
    EXPECT_EQ(mask_secret_json("[{\"pwd\":null}]"), "[{\"pwd\":null}]");
    // Input that does not parse as JSON is returned as it was, even though it contains a secret
    // word.
    EXPECT_EQ(mask_secret_json("not json password"), "not json password");
    // A bare JSON string is not a member name, so its text is never treated as a secret key.
    EXPECT_EQ(mask_secret_json("\"password\""), "\"password\"");
}

}  // namespace
}  // namespace rpc
}  // namespace kel
