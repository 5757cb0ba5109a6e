#include "rpc/rpc_exception.h"

#include "core/log/log.h"

namespace kel {
namespace rpc {

namespace {

const char* code_name(int code) {
    switch (code) {
        case OK: return "kel.error:OK";
        case NoSuchService: return "kel.error:NoSuchService";
        case NoSuchMethod: return "kel.error:NoSuchMethod";
        case ConnectionLost: return "kel.error:ConnectionLost";
        case ConnectionReset: return "kel.error:ConnectionReset";
        case DecodeFail: return "kel.error:DecodeFail";
        case EncodeFail: return "kel.error:EncodeFail";
        case Timeout: return "kel.error:Timeout";
        case TooLongFrame: return "kel.error:TooLongFrame";
        case EmptyRequest: return "kel.error:EmptyRequest";
        case MethodUndetermined: return "kel.error:MethodUndetermined";
        case ThrowInMethod: return "kel.error:ThrowInMethod";
        case ServerNotStarted: return "kel.error:ServerNotStarted";
        case Eagain: return "kel.error:Eagain";
        case Overcrowded: return "kel.error:Overcrowded";
        case ThrowInMethodClosure: return "kel.error:ThrowInMethodClosure";
        case NoAvailableEndpoint: return "kel.error:NoAvailableEndpoint";
        case ConnectRefused: return "kel.error:ConnectRefused";
        case InvalidParameter: return "kel.error:InvalidParameter";
        case AuthFail: return "kel.error:AuthFail";
        case Limit: return "kel.error:Limit";
        case Unverified: return "kel.error:Unverified";
        case ConnectCreateFail: return "kel.error:ConnectCreateFail";
        case HostDisallowed: return "kel.error:HostDisallowed";
        default: return nullptr;
    }
}

// Removes every occurrence of `part`, left to right; after each removal the
// search goes on at the place of the removal.
void erase_all(std::string& text, const std::string& part) {
    if (part.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = text.find(part, pos)) != std::string::npos) {
        text.erase(pos, part.size());
    }
}

}  // namespace

const char* KelErrorCategory::name() const noexcept { return "kel.error"; }

std::string KelErrorCategory::message(int code) const {
    const char* text = code_name(code);
    return text != nullptr ? std::string(text) : std::to_string(code);
}

// Never destroyed: calls that end while the process exits (a client torn
// down by the server's at-exit clean-up fails its waiters) still make errors.
const KelErrorCategory& kel_category() {
    static const auto* category = new KelErrorCategory;
    return *category;
}

std::system_error kel_exception(ErrorCode code, const std::string& text, bool keep) {
    if (text.empty()) {
        KEL_PLAIN_LOG(2) << "kel_exception: " << static_cast<int>(code)
                         << ", the error content is empty";
    }
    const std::error_code ec(static_cast<int>(code), kel_category());
    std::string cleaned;
    if (!keep) {
        cleaned = text;
        erase_all(cleaned, ": " + ec.message());
    }
    const std::string& body = keep ? text : cleaned;
    // The standard library composes what() differently from platform to
    // platform (libstdc++ always appends ": " and the message, even for an
    // empty text or code 0), so the text is composed here and set on the
    // error's runtime_error part.
    std::string what;
    if (!ec) {
        what = body;
    } else if (body.empty()) {
        what = ec.message();
    } else {
        what = body + ": " + ec.message();
    }
    std::system_error error(ec);
    static_cast<std::runtime_error&>(error) = std::runtime_error(what);
    return error;
}

std::string remove_error_suffix(int code, const char* text) {
    if (text == nullptr) {
        return std::string();
    }
    std::string result(text);
    if (static_cast<uint32_t>(code) > 1000u) {
        erase_all(result, ": " + kel_category().message(code));
    }
    return result;
}

}  // namespace rpc
}  // namespace kel
