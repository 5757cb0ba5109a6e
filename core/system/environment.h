#pragma once

#include <map>
#include <string>

// The process and machine facts travel together: including this header also
// brings CPU, Daemonize with the daemon start functions, and
// get_current_module_path (declared with Path).
#include "core/fs/path.h"
#include "core/system/cpu.h"
#include "core/system/daemonize.h"

namespace kel {
namespace util {

// Environment: build and platform facts, the operating-system release, line
// ends and the process environment variables. Static only. The environment
// functions use the process environment without a lock of their own:
// concurrent changes from several threads are not safe; the rest is
// reentrant.
class Environment {
public:
    Environment() = delete;

    static bool is_32bit_os() noexcept;
    static bool is_64bit_os() noexcept;
    static bool is_32bit_process() noexcept;
    static bool is_64bit_process() noexcept;

    // The debug configuration is the one with assertion checks active, which
    // every build of the system keeps.
    static bool is_debug() noexcept;
    static bool is_release() noexcept;

    static bool is_big_endian() noexcept;
    static bool is_little_endian() noexcept;

    // The kernel release; "<apple>" when it cannot be read.
    static std::string OSVersion();

    static std::string end_line() { return "\n"; }
    static std::string unix_end_line() { return "\n"; }
    static std::string windows_end_line() { return "\r\n"; }

    // Every variable by name; a name that occurs twice keeps the later value.
    static std::map<std::string, std::string> envars();
    // The empty string when the variable is not set.
    static std::string get_envar(const std::string& name);
    // Throws SystemException "Cannot set environment variable - " + name.
    static void set_envar(const std::string& name, const std::string& value);
    // Throws SystemException "Cannot clear environment variable - " + name.
    static void clear_envar(const std::string& name);
};

}  // namespace util
}  // namespace kel
