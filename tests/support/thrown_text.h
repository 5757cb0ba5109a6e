#pragma once

#include <exception>
#include <string>

namespace kel_test {

// The text of the exception a callable throws, or "" when it throws nothing.
template <typename F>
std::string thrown_text(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace kel_test
