// A Consul agent's catalog reply: the body is parsed as JSON and its rows
// turned into an endpoint list, as the catalog read does; a wrong type or an
// out-of-range port is a refused reply, never a crash.

#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "rpc/endpoint.h"
#include "rpc/naming/consul.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kel::fuzz::quiet_logs();
    const std::string body(reinterpret_cast<const char*>(data), size);
    const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (reply.is_discarded()) {
        return 0;
    }
    try {
        const auto list = kel::rpc::consul_catalog_to_list(reply, "kel.fuzz.Service");
        for (const auto& info : list.service_infos()) {
            kel::rpc::endpoint_to_string(info.endpoint());
        }
    } catch (const std::exception&) {
        // A refused reply.
    }
    return 0;
}
