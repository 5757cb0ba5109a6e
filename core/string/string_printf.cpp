/*
 * Formats printf-style text into std::string. Every public entry point leads to append_formatted,
 * which writes after the string's current content. The string_printf forms start from an empty or
 * cleared string, while the appendf forms keep what is already there. On failure the content is
 * cut back, and the caller gets -1 or an empty string.
 */
#include "core/string/string_printf.h"

#include <cstdio>
#include <cstring>

namespace kel {
namespace util {

namespace {

// Formats after the current content, first into the string's spare capacity
// and, when the text does not fit, once more into exactly enough room.
int append_formatted(std::string* output, const char* format, va_list args) {
    const size_t n = output->size();
    // Exposing all spare capacity as size lets the first pass use that room. The +1 in the limit
    // lets the terminator land in the slot just past size.
    output->resize(output->capacity());
    va_list copy;
    // Each vsnprintf pass consumes its va_list, so each pass works on its own copy and args stays
    // usable for the second pass.
    va_copy(copy, args);
    int length = std::vsnprintf(&(*output)[0] + n, output->size() - n + 1, format, copy);
    va_end(copy);
    if (length < 0) {
        output->resize(n);
        return -1;
    }
    // A length beyond the room means the text was cut. The string then grows to fit the text plus
    // its terminator, and the text is formatted again.
    if (static_cast<size_t>(length) > output->size() - n) {
        output->resize(n + static_cast<size_t>(length) + 1);
        va_copy(copy, args);
        int again = std::vsnprintf(&(*output)[0] + n, static_cast<size_t>(length) + 1, format, copy);
        va_end(copy);
        if (again != length) {
            output->resize(n);
            return -1;
        }
    }
    output->resize(n + static_cast<size_t>(length));
    return 0;
}

}  // namespace

std::string string_printf(const char* format, ...) {
    std::string result;
    size_t format_length = std::strlen(format);
    // For example, a 40-byte format reserves 80 bytes, and any format of 33 bytes or fewer
    // reserves 32.
    result.reserve(format_length >= 34 ? format_length * 2 : 32);
    va_list args;
    va_start(args, format);
    int rc = append_formatted(&result, format, args);
    va_end(args);
    if (rc != 0) result.clear();
    return result;
}

int string_vprintf(std::string* output, const char* format, va_list args) {
    output->clear();
    int rc = append_formatted(output, format, args);
    if (rc != 0) output->clear();
    return rc;
}

int string_printf(std::string* output, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = string_vprintf(output, format, args);
    va_end(args);
    return rc;
}

int string_vappendf(std::string* output, const char* format, va_list args) {
    return append_formatted(output, format, args);
}

int string_appendf(std::string* output, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = string_vappendf(output, format, args);
    va_end(args);
    return rc;
}

}  // namespace util
}  // namespace kel
