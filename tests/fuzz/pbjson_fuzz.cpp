// JSON to protobuf and back: the text fills the envelope of the default
// protocol (nested messages, enums, bytes, repeated fields) and an endpoint,
// with both bytes conventions, and the result is written as JSON again.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/json/pbjson/pbjson.h"
#include "fuzz/fuzz_support.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"

namespace {

void convert(const std::string& json, google::protobuf::Message& msg, bool bytes_raw) {
    std::string error;
    try {
        if (kel::util::pbjson::json2pb(json, &msg, error, bytes_raw) == 0) {
            std::string back;
            kel::util::pbjson::pb2json(&msg, back, true, true);
        }
    } catch (const std::runtime_error&) {
        // Bad Base64 in a bytes field, as documented.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kel::fuzz::quiet_logs();
    const std::string json(reinterpret_cast<const char*>(data), size);
    kel::rpc::RpcMessage envelope;
    convert(json, envelope, true);
    kel::rpc::RpcMessage envelope_b64;
    convert(json, envelope_b64, false);
    kel::rpc::Endpoint endpoint;
    convert(json, endpoint, true);
    return 0;
}
