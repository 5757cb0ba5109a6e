#pragma once

// The JSON call: a typed call whose request and reply are JSON values,
// carried as relay messages in JSON serialization.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc/call_helper.h"

namespace kel {
namespace rpc {

// Appends the compact text of `value` to `out` (no spaces, non-ASCII bytes
// as they are); invalid UTF-8 in a string throws the JSON library's error.
// The same text as value.dump(-1, ' ', false, strict), without a string of
// its own.
inline void write_compact_json(const nlohmann::json& value, std::string& out) {
    nlohmann::detail::serializer<nlohmann::json> writer(
        nlohmann::detail::output_adapter<char, std::string>(out), ' ',
        nlohmann::json::error_handler_t::strict);
    writer.dump(value, false, false, 0);
}

namespace detail {

// The JSON call against a server type (see call_via).
template <typename ServerT>
Future<Try<nlohmann::json>> json_call_via(const util::string_view& service,
                                          const util::string_view& method,
                                          const nlohmann::json& request, const Option& option,
                                          const Endpoint& endpoint) {
    Option relay_option(option);
    relay_option.set_serialize_type(kSerializeJson);
    relay_option.set_relay_mode(true);
    auto relay = std::make_shared<RpcRelayReq>();
    write_compact_json(request, *relay->mutable_serialized_data());
    return call_via<ServerT, RpcRelay, RpcRelayReq>(service, method, relay, relay_option, endpoint)
        // Runs on the thread that completes the relayed call, once for every
        // reply of a multi-part answer.
        .then_impl(nullptr, [](Try<RpcRelay>&& reply) -> Try<nlohmann::json> {
            if (!reply.has_value()) {
                return reply.has_exception() ? Try<nlohmann::json>(reply.exception())
                                             : Try<nlohmann::json>(std::make_exception_ptr(
                                                   UninitializedTry()));
            }
            return Try<nlohmann::json>(
                nlohmann::json::parse(reply.value().serialized_data(), nullptr, true, false));
        });
}

}  // namespace detail

// Sends `request` in its compact text (non-ASCII bytes as they are; invalid
// UTF-8 throws the JSON library's error before anything is sent) to `method`
// of `service` and gives back the reply parsed as JSON. Failures of the call
// arrive unchanged in the future; a reply that is no JSON fails it with the
// JSON library's parse error.
Future<Try<nlohmann::json>> call(const util::string_view& service, const util::string_view& method,
                                 const nlohmann::json& request, const Option& option,
                                 const Endpoint& endpoint);

}  // namespace rpc
}  // namespace kel
