#pragma once

#include <string>

namespace kel {
namespace util {

// File name and line of a throw site, as the compiler gives them there.
class SourceLocation {
public:
    SourceLocation() noexcept = default;
    SourceLocation(const char* filename, int line) noexcept : m_filename(filename), m_line(line) {}

    const char* filename() const noexcept { return m_filename; }
    int line() const noexcept { return m_line; }
    bool empty() const noexcept { return m_filename == nullptr || m_line == 0; }

    // "file:line"; empty when the file name is null or the line is 0.
    std::string string() const;

private:
    const char* m_filename = nullptr;
    int m_line = 0;
};

}  // namespace util
}  // namespace kel

// The location of the statement that uses it.
#define KEL_SOURCE_LOCATION ::kel::util::SourceLocation(__FILE__, __LINE__)
