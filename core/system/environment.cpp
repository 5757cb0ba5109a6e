/*
 * Build facts come from the compiler's target macros and NDEBUG at compile time, the OS release
 * from uname, and the environment variables from environ and the C library's getenv, setenv and
 * unsetenv. Only the setters throw.
 */
#include "core/system/environment.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>

#include "core/exception/exception.h"

// POSIX requires the program to declare environ itself; it is the null-terminated array of
// "name=value" strings.
extern char** environ;

namespace kel {
namespace util {

bool Environment::is_32bit_os() noexcept { return !is_64bit_os(); }

// Decided by the build target, so a 32-bit build reports false even on a 64-bit kernel.
bool Environment::is_64bit_os() noexcept {
#if defined(__x86_64__) || defined(__aarch64__) || defined(__LP64__)
    return true;
#else
    return false;
#endif
}

bool Environment::is_32bit_process() noexcept { return sizeof(void*) == 4; }

bool Environment::is_64bit_process() noexcept { return sizeof(void*) == 8; }

bool Environment::is_debug() noexcept {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

bool Environment::is_release() noexcept { return !is_debug(); }

bool Environment::is_big_endian() noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return true;
#else
    return false;
#endif
}

bool Environment::is_little_endian() noexcept { return !is_big_endian(); }

std::string Environment::OSVersion() {
    struct utsname info;
    if (::uname(&info) != 0) return "<apple>";
    // The release field is copied up to its NUL, or whole if it fills the array.
    return std::string(info.release, ::strnlen(info.release, sizeof(info.release)));
}

std::map<std::string, std::string> Environment::envars() {
    std::map<std::string, std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        // Empty entries are skipped, and an entry without "=" maps its name to the empty string:
        // "X" gives X with an empty value.
        if (*text == '\0') continue;
        // A leading "=" belongs to the name.
        const char* equal = std::strchr(text + 1, '=');
        if (equal == nullptr) {
            result[text];
            continue;
        }
        // Only the first "=" after the first character splits the entry: "A=b=c" gives A with the
        // value "b=c".
        result[std::string(text, equal)] = equal + 1;
    }
    return result;
}

std::string Environment::get_envar(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

void Environment::set_envar(const std::string& name, const std::string& value) {
    // The third argument, 1, overwrites an existing value.
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
        KEL_THROW(SystemException("Cannot set environment variable - " + name));
    }
}

void Environment::clear_envar(const std::string& name) {
    if (::unsetenv(name.c_str()) != 0) {
        KEL_THROW(SystemException("Cannot clear environment variable - " + name));
    }
}

}  // namespace util
}  // namespace kel
