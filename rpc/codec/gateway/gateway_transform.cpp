/*
 * Maps the framework's transfer enums to the gateway header numbers and back; values with no exact
 * match fall to a fixed default.
 */
#include "rpc/codec/gateway/gateway_transform.h"

namespace kel {
namespace rpc {

// The Base64 and non-Base64 variants of each cipher map to the same number, because every gateway
// cipher is followed by Base64. Undefined or unlisted values become DES, 3.
gw::EncryptionType transform_encryption_type(EncryptionType type) {
    switch (static_cast<int>(type)) {
        case kEncryptionDes:
        case kEncryptionDesBase64:
            return gw::kGwDesBase64;
        case kEncryptionRsa:
        case kEncryptionRsaBase64:
            return gw::kGwRsaBase64;
        case kEncryptionAes:
        case kEncryptionAesBase64:
            return gw::kGwAesBase64;
        case kEncryptionNormal:
            return gw::kGwPlain;
        case kEncryptionBase64:
            return gw::kGwBase64;
        default:
            return gw::kGwDesBase64;
    }
}

// Gzip and any unlisted value become snappy, 1, so gzip comes back from a round trip as snappy.
gw::CompressType transform_compress_type(CompressType type) {
    switch (static_cast<int>(type)) {
        case kCompressZlib:
            return gw::kGwZlib;
        case kCompressLz4:
            return gw::kGwLz4;
        case kCompressNormal:
            return gw::kGwNoCompress;
        default:
            return gw::kGwSnappy;
    }
}

gw::ProtocolType transform_serialize_type(SerializeType type) {
    return (type == kSerializeUndefined || type == kSerializeProtobuf) ? gw::kGwProtobuf : gw::kGwJson;
}

// The default branch covers 3 and every value above 4; for example, 5 reads as DesBase64.
EncryptionType transform_encryption_type(gw::EncryptionType type) {
    switch (type) {
        case gw::kGwPlain:
            return kEncryptionNormal;
        case gw::kGwBase64:
            return kEncryptionBase64;
        case gw::kGwRsaBase64:
            return kEncryptionRsaBase64;
        case gw::kGwAesBase64:
            return kEncryptionAesBase64;
        default:
            return kEncryptionDesBase64;
    }
}

// The default branch covers 1 and every value above 3.
CompressType transform_compress_type(gw::CompressType type) {
    switch (type) {
        case gw::kGwNoCompress:
            return kCompressNormal;
        case gw::kGwZlib:
            return kCompressZlib;
        case gw::kGwLz4:
            return kCompressLz4;
        default:
            return kCompressSnappy;
    }
}

SerializeType transform_serialize_type(gw::ProtocolType type) {
    return type == gw::kGwProtobuf ? kSerializeProtobuf : kSerializeJson;
}

}  // namespace rpc
}  // namespace kel
