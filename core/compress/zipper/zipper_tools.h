#pragma once

#include <istream>
#include <string>
#include <vector>

namespace kel {
namespace util {

// The file-system questions and the CRC that the zipper needs, over Path,
// File and Directory. None of them throws: a failure of the file-system
// classes gives the neutral result (false, empty text, a partial list). No
// state; any thread may call.

// Reads `in` to its end in pieces of the buffer's size into the CRC-32 of
// all bytes, then clears the stream's state and seeks it back to 0.
void get_file_crc(std::istream& in, std::vector<char>& buffer, unsigned long& crc);
// The stream holds 0xffffffff bytes or more (it is left at position 0).
bool is_large_file(std::istream& in);
bool check_file_xists(const std::string& path);
bool makedir(const std::string& path);
void remove_folder(const std::string& path);
bool is_directory(const std::string& path);
std::string parent_directory(const std::string& path);
std::string current_path();
// The absolute paths of the files directly in the folder, in listing order.
std::vector<std::string> files_from_directory(const std::string& path);
std::string file_name_from_path(const std::string& path);

}  // namespace util
}  // namespace kel
