#pragma once

#include <cstdarg>
#include <string>

namespace kel {
namespace util {

// printf-style formatting into std::string.

// The formatted text; empty when formatting fails.
std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Replace *output with the formatted text: 0 on success, -1 on failure with
// *output left empty.
int string_printf(std::string* output, const char* format, ...) __attribute__((format(printf, 2, 3)));
int string_vprintf(std::string* output, const char* format, va_list args);
// Append the formatted text to *output: 0 on success, -1 on failure with
// *output cut back to its earlier length.
int string_appendf(std::string* output, const char* format, ...) __attribute__((format(printf, 2, 3)));
int string_vappendf(std::string* output, const char* format, va_list args);

}  // namespace util
}  // namespace kel
