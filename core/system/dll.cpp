/*
 * Each DLL owns an Impl that holds the normalised path, the loader's last message and the dlopen
 * handle, and the public methods forward to it. A path passes through assign before load may open
 * it: assign anchors relative paths at the executable's directory and adds the prefix and
 * extension. Copies take the path through assign_normalised and start unloaded, while moves hand
 * over the Impl with any loaded library. Destroying an Impl unloads its library.
 */
#include "core/system/dll.h"

#include <dlfcn.h>

#include <cassert>
#include <utility>

#include "core/exception/fatal.h"
#include "core/exception/stack_trace.h"
#include "core/exception/system_error.h"

namespace kel {
namespace util {

class DLL::Impl {
public:
    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        try {
            unload();
        } catch (const DLLException& e) {
            DLLException report(e.string(), SystemError::get_last());
            report.attach(m_path);
            fatal(KEL_SOURCE_LOCATION, StackTrace(0), report);
        }
    }

    void assign(const Path& path) {
        assert(!is_loaded() && "DLL must not be loaded when assigning a new path!");
        m_path = path;
        // A path without a root is relative, so "plugins/foo" becomes <executable
        // directory>/plugins/foo before the name checks.
        if (m_path.root().empty()) {
            Path full = Path::executable().parent();
            full.append(m_path);
            m_path = std::move(full);
        }
        const std::string name = m_path.filename().string();
        // Only the first three characters are compared: "foo" becomes "libfoo", while "libfoo" is
        // kept as it is.
        if (name.compare(0, 3, DLL::prefix()) != 0) {
            m_path.replace_filename(Path(DLL::prefix() + name));
        }
        // The extension is appended, never replaced: "libfoo" becomes "libfoo.dylib", and
        // "libfoo.so" becomes "libfoo.so.dylib".
        if (m_path.extension().string() != DLL::extension()) {
            m_path.concat(Path(DLL::extension()));
        }
    }

    // The copy forms: the other handle's path is already normalised.
    void assign_normalised(const Path& path) {
        assert(!is_loaded() && "DLL must not be loaded when assigning a new path!");
        m_path = path;
    }

    bool is_loaded() const { return m_handle != nullptr; }

    bool load(int flags) {
        assert(!is_loaded() && "DLL is already loaded!");
        // For example, load(0) and load(RTLD_GLOBAL) both gain RTLD_NOW, while a caller's
        // RTLD_LAZY is kept.
        if ((flags & (RTLD_LAZY | RTLD_NOW)) == 0) flags |= RTLD_NOW;
        m_handle = ::dlopen(m_path.c_str(), flags);
        if (m_handle != nullptr) return true;
        const char* message = ::dlerror();
        // dlerror's text is copied at once, since the next dl call may replace it.
        m_error = message != nullptr ? message : "";
        return false;
    }

    void unload() {
        if (m_handle == nullptr) return;
        if (::dlclose(m_handle) != 0) {
            const char* message = ::dlerror();
            DLLException e(std::string("Cannot unload DLL file: ") + (message != nullptr ? message : ""));
            e.attach(m_path);
            // m_handle stays set when dlclose fails, so the handle still counts as loaded.
            KEL_THROW(e);
        }
        m_handle = nullptr;
    }

    Path m_path;
    std::string m_error;
    void* m_handle = nullptr;
};

DLL::DLL() : m_pimpl(std::make_unique<Impl>()) {}

DLL::DLL(const Path& path, bool load) : DLL() {
    // The result of load is dropped; callers learn the outcome from is_loaded() or last_error().
    m_pimpl->assign(path);
    if (load) m_pimpl->load(0);
}

DLL::DLL(const DLL& other) : DLL() { m_pimpl->assign_normalised(other.m_pimpl->m_path); }

DLL::DLL(DLL&& other) noexcept = default;

DLL::~DLL() = default;

DLL& DLL::operator=(const Path& path) {
    m_pimpl->assign(path);
    return *this;
}

DLL& DLL::operator=(const DLL& other) {
    if (this != &other) m_pimpl->assign_normalised(other.m_pimpl->m_path);
    return *this;
}

DLL& DLL::operator=(DLL&& other) noexcept {
    // The previous Impl is destroyed here, so a library this handle had loaded is unloaded, and
    // other is left without an Impl.
    m_pimpl = std::move(other.m_pimpl);
    return *this;
}

Path DLL::path() const { return m_pimpl->m_path; }

const std::string& DLL::last_error() const { return m_pimpl->m_error; }

bool DLL::is_loaded() const { return m_pimpl->is_loaded(); }

bool DLL::load(int flags) { return m_pimpl->load(flags); }

bool DLL::load(const Path& path, int flags) {
    // Asserts that the handle is unloaded before it takes the new path.
    m_pimpl->assign(path);
    return m_pimpl->load(flags);
}

void DLL::unload() { m_pimpl->unload(); }

bool DLL::is_resolve(const std::string& name) const {
    assert(is_loaded() && "DLL must be loaded!");
    return ::dlsym(m_pimpl->m_handle, name.c_str()) != nullptr;
}

void* DLL::resolve_address(const std::string& name) const {
    assert(is_loaded() && "DLL is not loaded!");
    return ::dlsym(m_pimpl->m_handle, name.c_str());
}

void DLL::swap(DLL& other) noexcept { std::swap(m_pimpl, other.m_pimpl); }

}  // namespace util
}  // namespace kel
