#pragma once

// The codecs of the framework's own protocol: a 4-byte little-endian total
// length (added and removed by the session's packer) and a serialized
// RpcMessage envelope.

#include "rpc/codec/default/default_client_codec.h"
#include "rpc/codec/default/default_service_codec.h"
