#pragma once

// The gateway codecs in one include: the frame, its packer and both codecs.

#include "rpc/codec/gateway/gateway_client_codec.h"
#include "rpc/codec/gateway/gateway_conversions.h"
#include "rpc/codec/gateway/gateway_key.h"
#include "rpc/codec/gateway/gateway_packer.h"
#include "rpc/codec/gateway/gateway_service_codec.h"
#include "rpc/codec/gateway/gateway_transform.h"
