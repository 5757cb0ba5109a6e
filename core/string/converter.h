#pragma once

#include <iconv.h>

#include <cstddef>
#include <string>

namespace kel::util {

// Wraps one iconv conversion descriptor from one encoding to another. Owned by its
// caller and not safe for concurrent use; each caller makes its own.
class converter {
public:
    // Raises std::runtime_error "buffer size must be greater than zero" for a zero
    // chunk, "not supported from <from> to <to>" for an unknown pair, and
    // "unknown error" when the descriptor cannot be opened otherwise.
    converter(const std::string& to, const std::string& from, bool ignore_error = false,
              size_t buffer_size = 1024);
    ~converter();

    converter(const converter&) = delete;
    converter& operator=(const converter&) = delete;

    // Converts the whole input into `out` (its previous content is discarded).
    // With errors ignored, bytes that cannot be converted are skipped one at a time;
    // otherwise the first one raises through check_convert_error and `out` stays.
    void convert(const std::string& in, std::string& out);

    // Raises the error of the last failed step: "invalid multibyte chars" for
    // EILSEQ or EINVAL, "unknown error" otherwise.
    void check_convert_error() const;

private:
    iconv_t m_cd;
    bool m_ignore_error;
    size_t m_buffer_size;
};

}  // namespace kel::util
