#pragma once

#include <memory>
#include <string>

#include "core/fs/file_system_exception.h"
#include "core/fs/path.h"

namespace kel {
namespace util {

// The failure to unload a shared library; carries the library path.
class DLLException : public FileSystemException {
public:
    using FileSystemException::FileSystemException;
};

// DLL: a handle on one shared library loaded at run time. A short name
// becomes the platform file name: relative paths are taken from the running
// executable's directory, the file name gets the "lib" prefix and the
// ".dylib" extension. Loading reports failure by a false result and
// last_error(); unloading throws DLLException; misuse (loading twice,
// resolving while unloaded, a new path while loaded) fails an assertion.
// Copies never share a loaded library; only a move hands one on. A handle
// belongs to one thread at a time; the symbols of a loaded library may be
// used from any thread while the handle keeps it loaded.
class DLL {
public:
    DLL();
    // Sets the (normalised) path; `load` loads at once with the default mode.
    DLL(const Path& path, bool load);
    // A new, unloaded handle on other's path.
    DLL(const DLL& other);
    // Takes over other's state; `other` may then only be destroyed or
    // move-assigned.
    DLL(DLL&& other) noexcept;
    // Unloads a loaded library; a failure there is fatal, never thrown.
    ~DLL();

    DLL& operator=(const Path& path);
    DLL& operator=(const DLL& other);
    DLL& operator=(DLL&& other) noexcept;

    Path path() const;
    // The loader's message of the last failed load; a later success keeps it.
    const std::string& last_error() const;
    bool is_loaded() const;

    // dlopen with `flags`; a mode without a binding flag (such as 0) binds
    // every symbol at once (RTLD_NOW), which the system loader requires.
    bool load(int flags = 0);
    bool load(const Path& path, int flags = 0);
    void unload();

    bool is_resolve(const std::string& name) const;
    // Null when the library has no such symbol.
    void* resolve_address(const std::string& name) const;

    static std::string prefix() { return "lib"; }
    static std::string extension() { return ".dylib"; }

    void swap(DLL& other) noexcept;

private:
    class Impl;
    std::unique_ptr<Impl> m_pimpl;
};

inline void swap(DLL& a, DLL& b) noexcept { a.swap(b); }

}  // namespace util
}  // namespace kel
