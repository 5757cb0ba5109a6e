/*
 * Builds the verbose log line for an envelope of the default protocol. trace_id_of takes the trace
 * id out of the tracing key. readable_body turns a request or response body back into readable
 * text. verbose_log empties the envelope's tracing key and replaces its body with the readable
 * form, masks secrets, and writes the whole envelope as JSON after a send or receive prefix.
 */
#include "rpc/codec/default/default_verbose_log.h"

#include <exception>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/compress/compress.h"
#include "core/crypto/body_cipher.h"
#include "core/json/pbjson/pbjson.h"
#include "core/log/log.h"
#include "rpc/codec/common/log_mask.h"

namespace kel {
namespace rpc {

namespace {

// The value of "x-b3-traceid" in a tracing key ("name:value" pairs joined by
// ","); empty when the key has none.
std::string trace_id_of(const std::string& tracing_key) {
    static const std::string kName = "x-b3-traceid:";
    std::size_t start = 0;
    // Walks the comma-separated pairs in order. For "a:1,x-b3-traceid:abc", the segment "a:1"
    // fails the prefix test, start moves to 4, and the next segment yields "abc". After the last
    // segment, start becomes size + 1 and the loop ends.
    while (start <= tracing_key.size()) {
        std::size_t end = tracing_key.find(',', start);
        if (end == std::string::npos) {
            end = tracing_key.size();
        }
        if (tracing_key.compare(start, kName.size(), kName) == 0 && end - start >= kName.size()) {
            return tracing_key.substr(start + kName.size(), end - start - kName.size());
        }
        start = end + 1;
    }
    return std::string();
}

// The body as the line shows it: snappy undone, deciphered, and protobuf
// bodies of a known type as their JSON; secrets masked.
std::string readable_body(const std::string& body, const RpcMessage& envelope, const std::string& type_name) {
    std::string text = body;
    try {
        // Decompression runs before deciphering. Encryption types undefined and normal leave the
        // text untouched.
        if (envelope.compress_type() == kCompressSnappy) {
            text = kel::util::Compress::uncompress(text, kel::util::Compress::kCompressSnappy);
        }
        if (envelope.encryption_type() != kEncryptionUndefined && envelope.encryption_type() != kEncryptionNormal) {
            text = kel::util::decrypt_special(text);
        }
        const int serialize = envelope.serialize_type();
        // Only a protobuf body whose type name the generated pool knows becomes JSON. Unknown
        // types, and bytes that fail to parse, keep their current text.
        if (serialize == kSerializeUndefined || serialize == kSerializeProtobuf) {
            const google::protobuf::Descriptor* descriptor =
                google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type_name);
            const google::protobuf::Message* prototype =
                descriptor == nullptr ? nullptr
                                      : google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
            if (prototype != nullptr) {
                std::unique_ptr<google::protobuf::Message> decoded(prototype->New());
                if (decoded->ParseFromString(text)) {
                    mask_secret_fields(decoded.get());
                    text.clear();
                    kel::util::pbjson::pb2json(decoded.get(), text, true, false);
                }
            }
        } else if (serialize == kSerializeJson) {
            // JSON bodies need no conversion and are only masked.
            text = mask_secret_json(text);
        }
    } catch (const std::exception&) {
        // A body that cannot be decoded is shown as it came.
    }
    // After an exception, text holds whatever stage it had reached; for example, it stays
    // uncompressed when deciphering throws after snappy succeeded.
    return text;
}

}  // namespace

void verbose_log(std::shared_ptr<RpcMessage> msg, bool is_send, bool reduced, uint64_t receive_us) {
    std::string tracing_key;
    bool error_line = false;
    // Each body is replaced inside the envelope itself, so the JSON written below shows it
    // decoded.
    if (msg->has_request()) {
        Request* request = msg->mutable_request();
        // The swap leaves the envelope's tracing key empty, so the key appears on the line only as
        // the trace id in the prefix.
        tracing_key.swap(*request->mutable_tracing_key());
        request->set_serialized_request(readable_body(request->serialized_request(), *msg, request->type_name()));
    } else if (msg->has_response()) {
        Response* response = msg->mutable_response();
        tracing_key.swap(*response->mutable_tracing_key());
        if (response->has_serialized_response()) {
            response->set_serialized_response(
                reduced ? std::string() : readable_body(response->serialized_response(), *msg, response->type_name()));
        } else if (response->has_error()) {
            // Only an error reply raises the line to warning level.
            error_line = true;
        }
    }
    // Masking runs again over the whole envelope after its body was replaced.
    mask_secret_fields(msg.get());

    std::string json;
    kel::util::pbjson::pb2json(msg.get(), json, true, false);
    const char* prefix = is_send ? "send[" : "rev[";
    const std::string id = trace_id_of(tracing_key);

    kel::util::log_saver line(error_line ? kel::util::logger::kWarning
                                         : (is_send ? kel::util::logger::kInfo : kel::util::logger::kDebug));
    line.fs() << prefix << id;
    if (!is_send) {
        // The delay is receive_us minus the pack time: 1500 and 1000 give "][500".
        line.fs() << "][" << static_cast<uint64_t>(receive_us - msg->pack_time());
    }
    line.fs() << "]:(" << json << ") len:(" << json.size() << ")";
}

}  // namespace rpc
}  // namespace kel
