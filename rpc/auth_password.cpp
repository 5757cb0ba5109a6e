/*
 * Turns the YAML password file into one map from peer key to password, and looks up the password
 * for an endpoint in such a map. Reading walks the "protocol" section first and the "node" section
 * second, so a node entry replaces a protocol entry with the same key. Lookup tries the exact
 * scheme, ip and port key first, then the shared default entry. Address text is also brought to
 * one canonical form here.
 */
#include "rpc/auth_password.h"

#include <exception>

#include <asio.hpp>

#include "core/fs/yaml/yaml.h"
#include "core/log/log.h"
#include "rpc/endpoint.h"

namespace kel {
namespace rpc {

namespace {

// The fallback key, used only for the default, default JSON and dynamic-load protocols.
constexpr const char* kDefaultEntry = "kel";

void log_read_failure(const std::string& path, const std::string& reason) {
    // Only the path and the reason the caller built are logged, never the document text.
    util::unified_out::error_out("read_password_from_file filed, file:(%s), exception:(%s)!",
                                 path.c_str(), reason.c_str());
}

}  // namespace

bool read_password_from_file(const std::string& path,
                             std::map<std::string, std::string>& passwords) {
    // Any exception ends the read, but entries already written stay in the map, e.g. protocol
    // entries read before a malformed node section.
    try {
        util::Yaml::Node root;
        util::Yaml::Parse(root, path.c_str());
        util::Yaml::Node& protocol = root["protocol"];
        // A missing or non-map "protocol" section is skipped, and so is any value that is not a
        // scalar.
        if (protocol.IsMap()) {
            for (auto it = protocol.Begin(); it != protocol.End(); it++) {
                auto entry = *it;
                if (entry.second.IsScalar()) {
                    passwords[entry.first] = entry.second.AsString();
                }
            }
        }
        util::Yaml::Node& node = root["node"];
        if (node.IsSequence()) {
            for (auto it = node.Begin(); it != node.End(); it++) {
                // Iterating the sequence yields pairs, and the element itself is the second
                // member.
                util::Yaml::Node& element = (*it).second;
                if (!element.IsMap()) {
                    continue;
                }
                util::Yaml::Node& endpoint = element["endpoint"];
                util::Yaml::Node& password = element["password"];
                if (endpoint.IsScalar() && password.IsScalar()) {
                    passwords[endpoint.AsString()] = password.AsString();
                }
            }
        }
    } catch (const util::Yaml::Exception& e) {
        // The reader's full text may quote the failing line, which can be a
        // password: only the bare reason and the line number are logged.
        std::string reason;
        if (e.Type() == util::Yaml::Exception::Operation) {
            reason = e.what();
        } else {
            reason = e.Reason().empty() ? std::string("invalid document") : e.Reason();
        }
        if (e.Line() != 0) {
            reason += " (line " + std::to_string(e.Line()) + ")";
        }
        log_read_failure(path, reason);
        return false;
    } catch (const std::exception&) {
        log_read_failure(path, "unreadable document");
        return false;
    }
    // A file that parses but yields no usable entry still counts as a failure.
    return !passwords.empty();
}

std::string get_auth_password(const Endpoint& endpoint,
                              const std::map<std::string, std::string>& passwords) {
    const std::string key =
        communication_type_to_string(endpoint) + endpoint.ip() + ":" + std::to_string(endpoint.port());
    auto it = passwords.find(key);
    if (it != passwords.end()) {
        return it->second;
    }
    // Other protocols, such as Redis or MySQL, get an empty password when there is no exact key.
    const ProtocolType protocol = endpoint.protocol();
    if (protocol == kProtocolDefault || protocol == kProtocolDefaultJson ||
        protocol == kProtocolDynamicLoad) {
        it = passwords.find(kDefaultEntry);
        if (it != passwords.end()) {
            return it->second;
        }
    }
    return std::string();
}

std::string make_uniform_address(const std::string& text) {
    asio::error_code ec;
    const asio::ip::address_v6 v6 = asio::ip::make_address_v6(text, ec);
    if (!ec) {
        return v6.to_string();
    }
    const asio::ip::address_v4 v4 = asio::ip::make_address_v4(text, ec);
    if (!ec) {
        return v4.to_string();
    }
    return text;
}

}  // namespace rpc
}  // namespace kel
