#include "rpc/endpoint.h"

#include <functional>
#include <map>
#include <vector>

#include <asio.hpp>

#include "core/fs/path.h"
#include "core/string/string_util.h"
#include "util/uuid.h"

namespace kel {
namespace rpc {

namespace {

// The name tables are made on first use and never destroyed: I/O threads
// that still run while the process exits may look names up.
const std::map<std::string, ProtocolType>& string_protocol() {
    // Keys are lower case because protocol_from_string lowers a name before lookup; a name added
    // here is also written back by protocol_to_string through the reverse table.
    static const auto* s_string_protocol = new std::map<std::string, ProtocolType>{
        {"http", kProtocolHttp},         {"inner_http", kProtocolHttpInner},
        {"redis", kProtocolRedis},       {"default_json", kProtocolDefaultJson},
        {"memcache", kProtocolMemcache}, {"dummy", kProtocolDummy},
        {"ws", kProtocolWs},             {"gw", kProtocolGateway},
        {"grpc", kProtocolGrpc},         {"mysql", kProtocolMysql},
        {"dynamic_load", kProtocolDynamicLoad}, {"dynamic", kProtocolDynamic},
    };
    return *s_string_protocol;
}

const std::map<int, std::string>& protocol_string() {
    // Built by inverting string_progtocol, so each enum value maps back to its name; were two
    // names to share a value, emplace would keep the alphabetically first one.
    static const auto* s_protocol_string = [] {
        auto* m = new std::map<int, std::string>;
        for (const auto& entry : string_protocol()) {
            m->emplace(static_cast<int>(entry.second), entry.first);
        }
        return m;
    }();
    return *s_protocol_string;
}

// `length` is the number of leading characters compared against `prefix` when reading.
struct Scheme {
    const char* prefix;
    size_t length;
    CommunicationType type;
};

// In the order reading tests them.
const Scheme kSchemes[] = {
    {"tcp", 3, kCommunicationTcp},       {"udp", 3, kCommunicationUdp},
    {"kcp", 3, kCommunicationKcp},       {"inproc", 6, kCommunicationInproc},
    {"ipc", 3, kCommunicationIpc},       {"uds", 3, kCommunicationUds},
    {"ssl", 3, kCommunicationSsl},
};

constexpr const char* kLoopback = "127.0.0.1";
// Used only as a routing target to learn the local source address; nothing is sent to it.
constexpr const char* kMulticastProbeGroup = "239.255.0.1";

// `out` is optional, so callers that only test the form pass null; null or unparsable text gives
// false.
bool parse_v6(const char* text, asio::ip::address_v6* out) {
    if (text == nullptr) {
        return false;
    }
    asio::error_code ec;
    asio::ip::address_v6 a = asio::ip::make_address_v6(text, ec);
    if (ec) {
        return false;
    }
    if (out != nullptr) {
        *out = a;
    }
    return true;
}

// The IPv4 twin of parse_v6, with the same null handling.
bool parse_v4(const char* text, asio::ip::address_v4* out) {
    if (text == nullptr) {
        return false;
    }
    asio::error_code ec;
    asio::ip::address_v4 a = asio::ip::make_address_v4(text, ec);
    if (ec) {
        return false;
    }
    if (out != nullptr) {
        *out = a;
    }
    return true;
}

// The local address the host routes toward `target`, or 127.0.0.1 when there
// is no route (a connected UDP socket sends nothing; the kernel only picks
// the source address).
std::string local_address_toward(const char* target) {
    try {
        asio::io_context context;
        asio::ip::udp::socket socket(context);
        asio::ip::udp::endpoint peer(asio::ip::make_address(target), 9);
        socket.open(peer.protocol());
        socket.connect(peer);
        std::string ip = socket.local_endpoint().address().to_string();
        return ip.empty() ? std::string(kLoopback) : ip;
    } catch (const std::exception&) {
        return kLoopback;
    }
}

// These schemes address by path or name rather than host:port, so they carry no port.
bool is_path_type(int type) {
    return type == kCommunicationIpc || type == kCommunicationInproc ||
           type == kCommunicationUds;
}

}  // namespace

// Lookup ignores case, so "HTTP" and "http" both give kProtocolHttp; an unknown or empty name
// gives kProtocolDefault.
ProtocolType protocol_from_string(const std::string& name) {
    std::string lower(name);
    util::string_util::tolower(lower);
    const auto& table = string_protocol();
    auto it = table.find(lower);
    return it == table.end() ? kProtocolDefault : it->second;
}

Endpoint endpoint_from_string(const std::string& text) {
    Endpoint endpoint;
    if (text.size() < 9) {
        return endpoint;
    }
    const size_t slashes = text.find("//");
    if (slashes == std::string::npos) {
        return endpoint;
    }
    const Scheme* scheme = nullptr;
    // The first matching prefix in kSchemes order wins.
    for (const Scheme& s : kSchemes) {
        if (text.compare(0, s.length, s.prefix) == 0) {
            scheme = &s;
            break;
        }
    }
    if (scheme == nullptr) {
        return endpoint;
    }
    endpoint.set_communication_type(scheme->type);

    const std::string rest = text.substr(slashes + 2);
    if (rest.empty()) {
        return endpoint;
    }
    const size_t bar = rest.find('|');
    const std::string address = rest.substr(0, bar);
    std::string protocol;
    if (bar != std::string::npos) {
        const size_t next = rest.find('|', bar + 1);
        protocol = rest.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
    }

    if (!address.empty()) {
        const int type = scheme->type;
        if (type == kCommunicationIpc || type == kCommunicationInproc) {
            endpoint.set_ip(address);
        } else if (type == kCommunicationUds) {
            // Reading never touches the file system: a stale socket file at
            // the path is removed by the listener when it binds.
            if (address == "*") {
                // "*" makes a fresh, unique socket path under the module's directory.
                endpoint.set_ip(util::get_current_module_path() + "uds_" +
                                util::generate_uuid_string());
            } else if (!util::Path(address).root().empty()) {
                endpoint.set_ip(address);
            } else {
                endpoint.set_ip(util::get_current_module_path() + address);
            }
        } else {
            // The last colon separates the port, so "::1:80" gives host "::1" and port 80; with no
            // colon, no ip is set.
            const size_t colon = address.rfind(':');
            if (colon == std::string::npos) {
                return endpoint;
            }
            const std::string host = address.substr(0, colon);
            // Prefix match, so "localhost6" also maps to the loopback address.
            if (host.compare(0, 8, "loopback") == 0 || host.compare(0, 9, "localhost") == 0) {
                endpoint.set_ip(kLoopback);
            } else if (is_ip_address(host.c_str())) {
                endpoint.set_ip(host);
            } else if (host == "*") {
                // The address the host routes toward a multicast group, marked for multi-bind.
                endpoint.set_ip(local_address_toward(kMulticastProbeGroup));
                endpoint.set_is_multi_bind(true);
            } else {
                // The host names a local interface; interface address lists
                // report no entries on this platform, so the loopback address
                // stands in.
                endpoint.set_ip(kLoopback);
            }
            endpoint.set_port(util::string_util::stoi(address.substr(colon + 1)));
        }
    }
    // An unknown name sets kProtocolDefault; an absent one leaves the Endpoint's protocol as it
    // was.
    if (!protocol.empty()) {
        endpoint.set_protocol(protocol_from_string(protocol));
    }
    return endpoint;
}

std::string communication_type_to_string(const Endpoint& endpoint) {
    switch (static_cast<int>(endpoint.communication_type())) {
        case kCommunicationTcp: return "tcp://";
        case kCommunicationUdp: return "udp://";
        case kCommunicationKcp: return "kcp://";
        case kCommunicationInproc: return "inproc://";
        case kCommunicationIpc: return "ipc://";
        case kCommunicationUds: return "uds://";
        default: return "ssl://";
    }
}

std::string protocol_to_string(const ProtocolType& protocol) {
    const auto& table = protocol_string();
    auto it = table.find(static_cast<int>(protocol));
    // Values missing from the table are written as "default".
    return it == table.end() ? std::string("default") : it->second;
}

std::string protocol_to_string(const Endpoint& endpoint) {
    return protocol_to_string(endpoint.protocol());
}

std::string endpoint_to_string(const Endpoint& endpoint) {
    std::string text = communication_type_to_string(endpoint);
    text += endpoint.ip();
    if (!is_path_type(endpoint.communication_type())) {
        text += ':';
        text += std::to_string(endpoint.port());
    }
    text += '|';
    text += protocol_to_string(endpoint.protocol());
    return text;
}

bool is_ip_address(const char* text) { return parse_v6(text, nullptr) || parse_v4(text, nullptr); }

bool is_ip_v6(const char* text) { return parse_v6(text, nullptr); }

// Text that parses as IPv6 is never reported as IPv4.
bool is_ip_v4(const char* text) { return !parse_v6(text, nullptr) && parse_v4(text, nullptr); }

bool is_ip_multicast(const char* text) {
    asio::ip::address_v6 v6;
    if (parse_v6(text, &v6)) {
        return v6.to_bytes()[0] == 0xFF;
    }
    asio::ip::address_v4 v4;
    if (parse_v4(text, &v4)) {
        return (v4.to_bytes()[0] & 0xF0) == 0xE0;
    }
    return false;
}

bool is_ip_loopback(const char* text) {
    asio::ip::address_v6 v6;
    if (parse_v6(text, &v6)) {
        const auto bytes = v6.to_bytes();
        for (size_t i = 0; i < 15; ++i) {
            if (bytes[i] != 0) {
                return false;
            }
        }
        return bytes[15] == 1;
    }
    asio::ip::address_v4 v4;
    if (parse_v4(text, &v4)) {
        return v4.to_bytes()[0] == 127;
    }
    return false;
}

// True for path schemes, whose port is not used.
bool is_invalid_port(const Endpoint& endpoint) { return is_path_type(endpoint.communication_type()); }

bool is_valid_endpoint(const Endpoint& endpoint) {
    if (endpoint.ip().empty()) {
        return false;
    }
    // A path endpoint needs only an ip; any other type also needs a positive port.
    return is_invalid_port(endpoint) || endpoint.port() > 0;
}

bool endpoint_equal(const Endpoint& a, const Endpoint& b) {
    return a.communication_type() == b.communication_type() && a.port() == b.port() &&
           a.protocol() == b.protocol() && a.ip() == b.ip();
}

// Orders by ip text, then port, type and protocol, a strict weak order usable as a std::map or
// std::set key; it looks at the same fields as endpoint_equal.
bool operator<(const Endpoint& a, const Endpoint& b) {
    const int by_ip = a.ip().compare(b.ip());
    if (by_ip != 0) {
        return by_ip < 0;
    }
    if (a.port() != b.port()) {
        return a.port() < b.port();
    }
    if (a.communication_type() != b.communication_type()) {
        return a.communication_type() < b.communication_type();
    }
    return a.protocol() < b.protocol();
}

size_t endpoint_hash(const Endpoint& endpoint) {
    // Uses the same fields as endpoint_equal, so equal endpoints hash equal; for example, port 80
    // contributes 320 before the shift.
    const size_t mixed = (static_cast<size_t>(endpoint.port()) * 4) ^
                         (static_cast<size_t>(endpoint.communication_type()) * 2) ^
                         static_cast<size_t>(endpoint.protocol());
    return std::hash<std::string>()(endpoint.ip()) ^ (mixed << 1);
}

}  // namespace rpc
}  // namespace kel
