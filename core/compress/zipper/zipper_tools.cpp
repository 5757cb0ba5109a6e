/*
 * Wraps the project's Path, File and Directory classes and zlib's crc32 into the plain helpers the
 * zipper calls; each one catches std::exception and returns a neutral value instead.
 */
#include "core/compress/zipper/zipper_tools.h"

#include <zlib.h>

#include <exception>

#include "core/fs/directory.h"
#include "core/fs/file.h"
#include "core/fs/path.h"

namespace kel {
namespace util {

void get_file_crc(std::istream& in, std::vector<char>& buffer, unsigned long& crc) {
    // crc32 with a null buffer gives the initial value, so an empty buffer or stream yields that
    // value.
    uLong value = ::crc32(0L, Z_NULL, 0);
    if (!buffer.empty()) {
        do {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const std::streamsize got = in.gcount();
            if (got > 0) value = ::crc32(value, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got));
            // A zero-length read ends the loop, which stops it from spinning when the stream
            // returns nothing.
            if (got <= 0) break;
        } while (in.good());
    }
    crc = value;
    // Cleared before seeking because the read to eof set failbit, and seekg fails on a stream in
    // that state.
    in.clear();
    in.seekg(0);
}

bool is_large_file(std::istream& in) {
    in.seekg(0, std::ios_base::end);
    const std::streamoff size = in.tellg();
    // A failed tellg gives -1, so a stream that cannot seek counts as not large.
    in.clear();
    in.seekg(0);
    return size >= static_cast<std::streamoff>(0xffffffffLL);
}

bool check_file_xists(const std::string& path) {
    try {
        // Any exception from File counts as the file not existing.
        return File(path).is_file_exists();
    } catch (const std::exception&) {
        return false;
    }
}

bool makedir(const std::string& path) {
    try {
        Directory::create(path, Directory::DEFAULT_ATTRIBUTES, Directory::DEFAULT_PERMISSIONS);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void remove_folder(const std::string& path) {
    try {
        Path::remove_all(path);
    } catch (const std::exception&) {
    }
}

bool is_directory(const std::string& path) {
    try {
        return Path(path).type() == PathKind::DIRECTORY;
    } catch (const std::exception&) {
        return false;
    }
}

std::string parent_directory(const std::string& path) {
    try {
        return Path(path).parent().string();
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string current_path() {
    try {
        return Path::current().string();
    } catch (const std::exception&) {
        return std::string();
    }
}

std::vector<std::string> files_from_directory(const std::string& path) {
    std::vector<std::string> files;
    try {
        for (const File& file : Directory(path).get_files(false, "")) {
            // Absolute paths let Zipper::add find the folder name inside each path.
            files.push_back(file.absolute().string());
        }
    } catch (const std::exception&) {
    }
    return files;
}

std::string file_name_from_path(const std::string& path) {
    try {
        return File(path).filename().string();
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace util
}  // namespace kel
