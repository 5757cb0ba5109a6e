#pragma once

// The framework's enums and the gateway header bytes, both ways. Plain
// functions: any thread.

#include "rpc/codec/gateway/gateway_types.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace kel {
namespace rpc {

// Framework to gateway: Des/DesBase64 3, Rsa/RsaBase64 2, Aes/AesBase64 4,
// Normal 0, Base64 1; anything else (undefined included) 3.
gw::EncryptionType transform_encryption_type(EncryptionType type);
// Snappy 1, Zlib 2, Gzip 1, Lz4 3, Normal 0; anything else (undefined
// included) 1.
gw::CompressType transform_compress_type(CompressType type);
// Undefined and protobuf: protobuf layout; anything else JSON.
gw::ProtocolType transform_serialize_type(SerializeType type);

// Gateway to framework: 0 Normal, 1 Base64, 2 RsaBase64, 3 DesBase64,
// 4 AesBase64; above 4 DesBase64.
EncryptionType transform_encryption_type(gw::EncryptionType type);
// 0 Normal, 1 Snappy, 2 Zlib, 3 Lz4; above 3 Snappy.
CompressType transform_compress_type(gw::CompressType type);
// 1 protobuf, anything else JSON.
SerializeType transform_serialize_type(gw::ProtocolType type);

}  // namespace rpc
}  // namespace kel
