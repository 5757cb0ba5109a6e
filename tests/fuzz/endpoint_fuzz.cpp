// Endpoint text ("tcp://127.0.0.1:8080|http" and the rest): parsed, checked,
// printed and parsed again.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "rpc/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kel::fuzz::quiet_logs();
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        // Text the parser refuses throws a system_error, which the catch below takes, so only
        // crashes or other exception types end a run.
        const kel::rpc::Endpoint endpoint = kel::rpc::endpoint_from_string(text);
        kel::rpc::is_valid_endpoint(endpoint);
        kel::rpc::is_invalid_port(endpoint);
        // The printed form goes back through the parser, so that text the printer produces is
        // parsed too and any refusal of it is exercised.
        const std::string printed = kel::rpc::endpoint_to_string(endpoint);
        kel::rpc::endpoint_from_string(printed);
        kel::rpc::protocol_to_string(endpoint);
        kel::rpc::is_ip_address(endpoint.ip().c_str());
        kel::rpc::is_ip_multicast(endpoint.ip().c_str());
    } catch (const std::system_error&) {
    }
    return 0;
}
