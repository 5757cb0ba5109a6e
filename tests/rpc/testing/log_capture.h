#pragma once

#include "support/log_capture.h"

namespace kel_test {

// The rpc tests' name for the shared process-wide log recorder.
using RpcLogCapture = LogCapture;

}  // namespace kel_test
