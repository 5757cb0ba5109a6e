#include "rpc/codec/default/default_conversions.h"

#include <climits>
#include <stdexcept>
#include <utility>

#include "core/buffer/scratch_buffer.h"
#include "core/compress/compress.h"
#include "core/crypto/body_cipher.h"
#include "core/json/pbjson/pbjson.h"
#include "core/time/timestamp.h"
#include "rpc/codec/common/verbose_log.h"
#include "rpc/codec/default/default_verbose_log.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {

namespace {

bool is_enciphered(int encryption) {
    return encryption != kEncryptionUndefined && encryption != kEncryptionNormal;
}

bool is_auto_compressed(int compress) {
    return compress == kCompressUndefined || compress == kCompressNormal;
}

// The message in the envelope's serialize type; false when protobuf cannot
// serialize it. Other types give no text and `*encoded` false.
bool serialize_body(const google::protobuf::Message& msg, int serialize, std::string& text, bool* encoded) {
    *encoded = false;
    if (serialize == kSerializeProtobuf) {
        if (!msg.SerializeToString(&text)) {
            return false;
        }
        *encoded = true;
    } else if (serialize == kSerializeJson) {
        kel::util::pbjson::pb2json(&msg, text, true, true);
        *encoded = true;
    }
    return true;
}

// The compress type a protobuf body of `size` bytes leaves with, when it is
// compressed and not enciphered; 0 when it goes another way.
int direct_compress_type(const RpcMessage& envelope, std::size_t size) {
    if (envelope.serialize_type() != kSerializeProtobuf || is_enciphered(envelope.encryption_type())) {
        return 0;
    }
    const int compress = envelope.compress_type();
    if (is_auto_compressed(compress)) {
        return size >= kAutoCompressThreshold ? kCompressSnappy : 0;
    }
    return kel::util::Compress::is_known_type(compress) ? compress : 0;
}

// A message whose body is compressed without encipherment goes from the
// message through the thread's scratch blocks into its compressed text, with
// no whole-size string in between: true with `packed` made (and the
// envelope's type set as encode_body sets it); false when the body takes
// the general way.
bool serialize_compressed(const google::protobuf::Message& msg, RpcMessage& envelope, std::string& packed) {
    const std::size_t size = msg.ByteSizeLong();
    const int compress = direct_compress_type(envelope, size);
    if (compress == 0 || size > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    kel::util::ScratchBuffer text(kel::util::ScratchBuffer::kFirst);
    text->assure_space(size);
    if (!msg.SerializeToArray(text->write_addr(), static_cast<int>(size))) {
        return false;
    }
    text->produce(size);
    kel::util::ScratchBuffer out(kel::util::ScratchBuffer::kSecond);
    // A failing deflate leaves what it made, as the string form does.
    kel::util::Compress::compress(text->read_addr(), size, out.buffer(),
                                  static_cast<kel::util::Compress::CompressType>(compress));
    packed.assign(out->read_addr(), out->size());
    envelope.set_compress_type(static_cast<CompressType>(compress));
    return true;
}

template <typename Body, typename MutableBody, typename SetText>
bool write_body(const google::protobuf::Message* msg, const std::shared_ptr<google::protobuf::Message>& envelope,
                MutableBody mutable_body, SetText set_text) {
    auto* rpc = dynamic_cast<RpcMessage*>(envelope.get());
    if (msg == nullptr || rpc == nullptr) {
        return true;
    }
    Body* body = (rpc->*mutable_body)();
    body->set_type_name(msg->GetDescriptor()->full_name());
    std::string packed;
    if (serialize_compressed(*msg, *rpc, packed)) {
        set_text(body, std::move(packed));
        return true;
    }
    std::string text;
    bool encoded = false;
    if (!serialize_body(*msg, rpc->serialize_type(), text, &encoded)) {
        return false;
    }
    if (!encoded) {
        return true;
    }
    encode_body(text, *rpc);
    set_text(body, std::move(text));
    return true;
}

}  // namespace

uint64_t now_microseconds() {
    return kel::util::Timestamp::utc() / 1000;
}

std::shared_ptr<google::protobuf::Message> defined_b2f_codec(const char* data, std::size_t len, bool verbose,
                                                             bool reduced, const RuntimeContext* runtime) {
    auto envelope = std::make_shared<RpcMessage>();
    if (len > static_cast<std::size_t>(INT_MAX) || !envelope->ParseFromArray(data, static_cast<int>(len))) {
        throw kel_exception(DecodeFail, "ParseFromArray failed");
    }
    if (verbose && !envelope->disable_verbose_log()) {
        auto copy = std::make_shared<RpcMessage>(*envelope);
        const uint64_t received = now_microseconds();
        post_verbose_log(runtime, [copy = std::move(copy), reduced, received]() mutable {
            verbose_log(std::move(copy), false, reduced, received);
        });
    }
    return envelope;
}

kel::util::Buffer define_f2b_codec(const std::shared_ptr<google::protobuf::Message>& msg, bool reduced,
                                   const RuntimeContext* runtime) {
    kel::util::Buffer out;
    std::shared_ptr<RpcMessage> envelope = std::dynamic_pointer_cast<RpcMessage>(msg);
    if (!envelope) {
        return out;
    }
    const std::size_t size = envelope->ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw kel_exception(EncodeFail, "");
    }
    out.assure_space(size);
    if (!envelope->SerializeToArray(out.write_addr(), static_cast<int>(size))) {
        out.clear();
        throw kel_exception(EncodeFail, "");
    }
    out.produce(size);
    if (!envelope->disable_verbose_log()) {
        // The bytes are made: the line may work on the envelope itself.
        post_verbose_log(runtime, [envelope = std::move(envelope), reduced]() mutable {
            verbose_log(std::move(envelope), true, reduced, 0);
        });
    }
    return out;
}

bool defined_m2f_request_codec(const google::protobuf::Message* msg,
                               std::shared_ptr<google::protobuf::Message> envelope) {
    return write_body<Request>(msg, envelope, &RpcMessage::mutable_request,
                               [](Request* body, std::string&& text) { body->set_serialized_request(std::move(text)); });
}

bool defined_m2f_response_codec(const google::protobuf::Message* msg,
                                std::shared_ptr<google::protobuf::Message> envelope) {
    return write_body<Response>(msg, envelope, &RpcMessage::mutable_response, [](Response* body, std::string&& text) {
        body->set_serialized_response(std::move(text));
    });
}

void encode_body(std::string& text, RpcMessage& envelope) {
    if (is_enciphered(envelope.encryption_type())) {
        text = kel::util::encrypt_special(text);
    }
    const int compress = envelope.compress_type();
    if (is_auto_compressed(compress)) {
        if (text.size() >= kAutoCompressThreshold) {
            text = kel::util::Compress::compress(text, kel::util::Compress::kCompressSnappy);
            envelope.set_compress_type(kCompressSnappy);
        }
    } else if (kel::util::Compress::is_known_type(compress)) {
        text = kel::util::Compress::compress(text, static_cast<kel::util::Compress::CompressType>(compress));
    } else {
        throw std::runtime_error("compress failed, because compression type is not yet supported.");
    }
}

void encode_body(const std::string& text, std::string& out, RpcMessage& envelope) {
    const std::string* source = &text;
    std::string enciphered;
    if (is_enciphered(envelope.encryption_type())) {
        enciphered = kel::util::encrypt_special(text);
        source = &enciphered;
    }
    const int compress = envelope.compress_type();
    if (is_auto_compressed(compress)) {
        if (source->size() >= kAutoCompressThreshold) {
            out = kel::util::Compress::compress(*source, kel::util::Compress::kCompressSnappy);
            envelope.set_compress_type(kCompressSnappy);
        } else if (source == &enciphered) {
            out = std::move(enciphered);
        } else {
            out = text;
        }
    } else if (kel::util::Compress::is_known_type(compress)) {
        out = kel::util::Compress::compress(*source, static_cast<kel::util::Compress::CompressType>(compress));
    } else {
        throw std::runtime_error("compress failed, because compression type is not yet supported.");
    }
}

bool needs_decoding(int compress, int encryption) {
    return !is_auto_compressed(compress) || is_enciphered(encryption);
}

std::string decode_body(const std::string& body, int compress, int encryption, std::size_t max_length) {
    std::string text;
    if (is_auto_compressed(compress)) {
        text = body;
    } else if (!kel::util::Compress::is_known_type(compress)) {
        throw kel_exception(DecodeFail, "unsupported compress type " + std::to_string(compress));
    } else if (!kel::util::Compress::uncompress(body, text, static_cast<kel::util::Compress::CompressType>(compress),
                                                max_length)) {
        throw kel_exception(DecodeFail, "uncompress failed, compress type " + std::to_string(compress));
    }
    if (is_enciphered(encryption)) {
        if (encryption < kEncryptionDes || encryption > kEncryptionAesBase64) {
            throw kel_exception(DecodeFail, "unsupported encryption type " + std::to_string(encryption));
        }
        std::string plain;
        if (!kel::util::decrypt_special(text, plain)) {
            throw kel_exception(DecodeFail, "decrypt failed, encryption type " + std::to_string(encryption));
        }
        text = std::move(plain);
    }
    return text;
}

void defined_f2m_codec(const std::shared_ptr<CommMessage>& frame, google::protobuf::Message& out,
                       SerializeType default_serialize, EncryptionType default_encryption) {
    const auto* rpc = frame ? dynamic_cast<const RpcMessage*>(frame->message.get()) : nullptr;
    if (rpc == nullptr) {
        throw kel_exception(DecodeFail, "defined_f2m_codec comm_msg is not RpcMessage.");
    }
    const int serialize = rpc->serialize_type() != kSerializeUndefined ? rpc->serialize_type() : default_serialize;
    const int encryption =
        rpc->encryption_type() != kEncryptionUndefined ? rpc->encryption_type() : default_encryption;
    const int compress = rpc->compress_type();

    const std::string* body = nullptr;
    bool is_request = false;
    if (rpc->has_response()) {
        const Response& response = rpc->response();
        if (!response.has_serialized_response()) {
            if (response.has_error()) {
                throw kel_exception(static_cast<ErrorCode>(response.error().code()), response.error().message(),
                                    false);
            }
            throw kel_exception(DecodeFail, "EmptyResponse");
        }
        body = &response.serialized_response();
    } else if (rpc->has_request()) {
        body = &rpc->request().serialized_request();
        is_request = true;
    } else {
        throw kel_exception(DecodeFail, "defined_f2m_codec failed.");
    }
    if (serialize != kSerializeProtobuf && serialize != kSerializeJson) {
        throw kel_exception(DecodeFail, "unsupported serialize type " + std::to_string(serialize));
    }

    if (serialize == kSerializeProtobuf && !is_auto_compressed(compress) && !is_enciphered(encryption) &&
        kel::util::Compress::is_known_type(compress)) {
        // Decompressed into the thread's scratch block and parsed from there.
        kel::util::ScratchBuffer text(kel::util::ScratchBuffer::kFirst);
        if (!kel::util::Compress::uncompress(body->data(), body->size(), text.buffer(),
                                             static_cast<kel::util::Compress::CompressType>(compress),
                                             kel::net::kDefaultPacketMaxLength)) {
            throw kel_exception(DecodeFail, "uncompress failed, compress type " + std::to_string(compress));
        }
        if (text->size() > static_cast<std::size_t>(INT_MAX) ||
            !out.ParseFromArray(text->read_addr(), static_cast<int>(text->size()))) {
            throw kel_exception(DecodeFail, is_request ? "serialized_request ParseFromString failed"
                                                       : "serialized_response ParseFromString failed");
        }
        return;
    }
    std::string decoded;
    if (needs_decoding(compress, encryption)) {
        decoded = decode_body(*body, compress, encryption);
        body = &decoded;
    }
    if (serialize == kSerializeProtobuf) {
        if (!out.ParseFromString(*body)) {
            throw kel_exception(DecodeFail, is_request ? "serialized_request ParseFromString failed"
                                                       : "serialized_response ParseFromString failed");
        }
        return;
    }
    std::string error;
    if (kel::util::pbjson::json2pb(*body, &out, error, true) != 0) {
        throw kel_exception(DecodeFail, (is_request ? "serialized_request json2pb failed "
                                                    : "serialized_response ParseFromString failed ") +
                                            error);
    }
}

}  // namespace rpc
}  // namespace kel
