#pragma once

// Tracing keys, the thread's current key, and the client and server tracers.

#include "rpc/tracing/consumer.h"
#include "rpc/tracing/local_storage.h"
#include "rpc/tracing/open_tracer.h"
#include "rpc/tracing/provider.h"
#include "rpc/tracing/span.h"
#include "rpc/tracing/span_id_generator.h"
#include "rpc/tracing/tracing_key.h"
