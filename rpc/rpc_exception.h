#pragma once

// The RPC layer's error codes, their error category "kel.error" and the
// function that turns a code and a text into the std::system_error that
// every RPC failure travels as (thrown, or stored in a future).

#include <string>
#include <system_error>

namespace kel {
namespace rpc {

// Stable values: they cross the wire in `Error.code` and are compared by
// clients, servers and retry policies. Services may fail with codes of their
// own; those travel the same way and print as their decimal value.
enum ErrorCode : int {
    OK = 0,
    NoSuchService = 1,
    NoSuchMethod = 2,
    ConnectionLost = 3,
    ConnectionReset = 4,
    DecodeFail = 5,
    EncodeFail = 6,
    Timeout = 7,
    TooLongFrame = 8,
    EmptyRequest = 100,
    MethodUndetermined = 101,
    ThrowInMethod = 102,
    ServerNotStarted = 103,
    Eagain = 104,
    Overcrowded = 105,
    ThrowInMethodClosure = 106,
    NoAvailableEndpoint = 200,
    ConnectRefused = 201,
    InvalidParameter = 202,
    AuthFail = 203,
    Limit = 204,
    Unverified = 205,
    ConnectCreateFail = 206,
    HostDisallowed = 207,
};

// The framework's one error category. Stateless; one object per process
// (`kel_category()`), so codes of the framework are recognised by comparing
// their category with it. Callable from any thread.
class KelErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override;
    // "kel.error:" and the code's name; the decimal value for codes without
    // a name.
    std::string message(int code) const override;
};

// The process-wide category object, built on first use.
const KelErrorCategory& kel_category();

// The error of `code` in kel_category() with `text`. Its what() is `text`,
// ": " and message(code); message(code) alone when `text` is empty; `text`
// alone for code 0. With `keep` false every ": " + message(code) is first
// removed from the text (a text received from a peer already carries it).
// An empty text logs a warning. Returned, not thrown.
std::system_error kel_exception(ErrorCode code, const std::string& text, bool keep = true);

// `text` without every ": " + message(code), for codes that are above 1000
// as an unsigned number (negative codes too); other codes keep the text. A
// null text gives an empty string.
std::string remove_error_suffix(int code, const char* text);

}  // namespace rpc
}  // namespace kel
