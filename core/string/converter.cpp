/*
 * Runs iconv over a whole string through an output chunk of fixed size. The constructor opens the
 * descriptor and the destructor closes it. convert appends each chunk's output to a local result
 * and swaps it into the caller's string only once the input is used up, so a throw leaves that
 * string unchanged.
 */
#include "core/string/converter.h"

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace kel::util {

converter::converter(const std::string& to, const std::string& from, bool ignore_error,
                     size_t buffer_size)
    : m_cd(reinterpret_cast<iconv_t>(-1)), m_ignore_error(ignore_error),
      m_buffer_size(buffer_size) {
    // Checked before iconv_open, so a throw never leaves a descriptor open.
    if (buffer_size == 0) {
        throw std::runtime_error("buffer size must be greater than zero");
    }
    m_cd = ::iconv_open(to.c_str(), from.c_str());
    if (m_cd == reinterpret_cast<iconv_t>(-1)) {
        if (errno == EINVAL) {
            throw std::runtime_error("not supported from " + from + " to " + to);
        }
        throw std::runtime_error("unknown error");
    }
}

converter::~converter() { ::iconv_close(m_cd); }

void converter::convert(const std::string& in, std::string& out) {
    std::string result;
    if (in.empty()) {
        out.swap(result);
        return;
    }
    // iconv takes a non-const char**, hence the writable copy.
    std::vector<char> work(in.begin(), in.end());
    std::vector<char> chunk(m_buffer_size, '\0');
    char* in_ptr = work.data();
    size_t in_left = work.size();
    while (in_left > 0) {
        char* out_ptr = chunk.data();
        size_t out_left = m_buffer_size;
        const size_t before = in_left;
        const size_t rc = ::iconv(m_cd, &in_ptr, &in_left, &out_ptr, &out_left);
        const size_t produced = m_buffer_size - out_left;
        if (rc == static_cast<size_t>(-1)) {
            // E2BIG after some progress only means the chunk is full: its bytes are appended and
            // the loop goes on, so 3000 output bytes with a 1024-byte chunk take three rounds.
            if (errno == E2BIG) {
                if (produced == 0 && in_left == before) {
                    // The chunk cannot hold even one character: no progress is possible.
                    throw std::runtime_error("buffer size too small");
                }
            } else if (m_ignore_error) {
                // Drops one input byte and retries, which also eats a truncated sequence at the
                // end one byte at a time.
                ++in_ptr;
                --in_left;
            } else {
                check_convert_error();
            }
        }
        result.append(chunk.data(), produced);
    }
    out.swap(result);
}

void converter::check_convert_error() const {
    const int error = errno;
    if (error == EILSEQ || error == EINVAL) {
        throw std::runtime_error("invalid multibyte chars");
    }
    throw std::runtime_error("unknown error");
}

}  // namespace kel::util
