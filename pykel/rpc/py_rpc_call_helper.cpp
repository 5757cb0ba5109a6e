#include "pykel/rpc/py_rpc_call_helper.h"

#include <chrono>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/crypto/body_cipher.h"
#include "core/log/log.h"
#include "pykel/rpc/py_callback.h"
#include "rpc/json_call.h"

namespace pykel {
namespace rpc {
namespace {

constexpr std::chrono::milliseconds kJsonCallWait{86400000};
// Room for the compact text of a small reply, taken at once.
constexpr size_t kReplyTextGuess = 256;

}  // namespace

std::pair<int, pybind11::str> json_call_wait(std::string_view service, std::string_view method,
                                             std::string_view json_text,
                                             const kel::rpc::Option& option,
                                             const kel::rpc::Endpoint& endpoint) {
    // Private copies: other Python threads may change the originals while
    // this one runs without the lock.
    const kel::rpc::Option call_option(option);
    const kel::rpc::Endpoint call_endpoint(endpoint);

    int status = 0;
    std::string text;
    {
        // The reply may queue behind a callback that needs the interpreter
        // lock, and the call takes framework locks that callbacks run under:
        // waiting with the lock held could deadlock. Parsing and writing the
        // texts need no lock either (the arguments keep the Python strings
        // alive, and those never change), so other Python threads run meanwhile.
        pybind11::gil_scoped_release unlock;
        // Strict parse; a syntax error leaves here and reaches Python as
        // RuntimeError.
        const nlohmann::json request = nlohmann::json::parse(json_text);
        try {
            auto future = kel::rpc::call(kel::util::string_view(service.data(), service.size()),
                                         kel::util::string_view(method.data(), method.size()),
                                         request, call_option, call_endpoint);
            nlohmann::json reply = future.wait(kJsonCallWait).value();
            text.reserve(kReplyTextGuess);
            kel::rpc::write_compact_json(reply, text);
        } catch (const std::exception& e) {
            KEL_LOG_WARN << "json unknown exception: " << e.what();
            status = 1;
            text = e.what();
        }
    }
    if (status == 0) {
        return {0, pybind11::str(text)};
    }
    // Remote error texts are bytes on the wire and need not be UTF-8.
    PyObject* error = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                           "replace");
    if (error == nullptr) {
        throw pybind11::error_already_set();
    }
    return {1, pybind11::reinterpret_steal<pybind11::str>(error)};
}

std::string encrypt_special(const std::string& text) { return kel::util::encrypt_special(text); }

pybind11::str decrypt_special(const std::string& text) {
    return to_py_str(kel::util::decrypt_special(text));
}

}  // namespace rpc
}  // namespace pykel
