#pragma once

#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

namespace pykel {
namespace rpc {

// True while Python code may run: the interpreter is initialised, is not
// finalising, and the module's exit hook has not run. Callable from any
// thread without the interpreter lock.
bool python_alive();

// Called once by the module's Python exit hook (atexit): from then on
// callbacks are skipped and stored callables are left to the ending process.
void mark_python_ending();

// A Python str of `text` decoded as UTF-8; bytes that are not UTF-8 become
// surrogate escapes instead of raising. Needs the interpreter lock.
pybind11::str to_py_str(const std::string& text);

// A Python callable kept by the framework: made on a Python thread with the
// interpreter lock held, then called, copied and destroyed on framework
// threads (I/O threads, reply and bus workers) without it.
//
// Every call takes the interpreter lock. Copies share the one callable, so
// copying touches no Python reference count; the last owner drops the
// callable under the lock (or leaves it alone once the interpreter is
// ending). An exception the callable raises is logged with the callback's
// label and goes no further: it never unwinds a framework thread.
class PyCallback {
public:
    PyCallback(pybind11::function fn, std::string label);

    // Runs on the calling framework thread, holding the interpreter lock for
    // the call. Does nothing once the interpreter is ending.
    template <typename... Args>
    void operator()(Args&&... args) const {
        if (!python_alive()) {
            return;
        }
        pybind11::gil_scoped_acquire gil;
        try {
            (*m_fn)(std::forward<Args>(args)...);
        } catch (pybind11::error_already_set& e) {
            report(e.what());
        } catch (const std::exception& e) {
            report(e.what());
        }
    }

    const std::string& label() const { return m_label; }

private:
    void report(const char* what) const;

    std::shared_ptr<pybind11::function> m_fn;
    std::string m_label;
};

}  // namespace rpc
}  // namespace pykel
