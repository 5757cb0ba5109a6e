#include "pykel/rpc/py_callback.h"

#include <atomic>

#include "core/log/log.h"

namespace pykel {
namespace rpc {
namespace {

std::atomic<bool> g_python_ending{false};

// Drops a stored callable: under the interpreter lock while Python lives;
// afterwards the reference is abandoned, since taking the lock of a
// finalised interpreter would hang or crash the framework thread.
struct FunctionDeleter {
    void operator()(pybind11::function* fn) const {
        if (python_alive()) {
            pybind11::gil_scoped_acquire gil;
            delete fn;
        } else {
            fn->release();
            delete fn;
        }
    }
};

}  // namespace

bool python_alive() {
    if (g_python_ending.load(std::memory_order_acquire) || !Py_IsInitialized()) {
        return false;
    }
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing();
#else
    return !_Py_IsFinalizing();
#endif
}

void mark_python_ending() { g_python_ending.store(true, std::memory_order_release); }

pybind11::str to_py_str(const std::string& text) {
    PyObject* obj = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                         "surrogateescape");
    if (obj == nullptr) {
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::str>(obj);
}

PyCallback::PyCallback(pybind11::function fn, std::string label)
    : m_fn(new pybind11::function(std::move(fn)), FunctionDeleter()), m_label(std::move(label)) {}

void PyCallback::report(const char* what) const {
    KEL_LOG_ERROR << "python callback " << m_label << " raised, ignored: " << what;
}

}  // namespace rpc
}  // namespace pykel
