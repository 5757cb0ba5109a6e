/*
 * Writes a list of lines through the virtual write, each line followed by one newline.
 */
#include "core/common/writer.h"

namespace kel {
namespace util {

namespace {

const std::string& line_end() {
    static const std::string end_line("\n");
    return end_line;
}

}  // namespace

size_t Writer::write(const std::vector<std::string>& lines) {
    const std::string& end = line_end();
    size_t count = 0;
    for (const auto& line : lines) {
        // A line whose text or newline is written short is not counted.
        if (write(line.data(), line.size()) != line.size()) break;
        if (write(end.data(), end.size()) != end.size()) break;
        ++count;
    }
    return count;
}

}  // namespace util
}  // namespace kel
