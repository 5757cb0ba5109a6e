#pragma once

#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kel {
namespace util {

// Zipper: writes a zip archive into a file, into a caller's byte vector or
// into a caller's stream, optionally with a password (every entry then
// WinZip AES-256 encrypted, AE-2). Entries come from streams, single files or
// the files directly in a folder. Every archive carries the comment
// "monitor". A caller's vector or stream must outlive the Zipper; the archive
// reaches it on close() or destruction. Belongs to one thread at a time.
class Zipper {
public:
    // Flags of add(), combinable.
    enum zipFlags {
        Store = 0x00,
        Faster = 0x08,          // deflate at level 1
        Better = 0x10,          // deflate at level 9 (wins over Faster)
        SaveHierarchy = 0x40,   // a single file keeps its path as given as its name
    };

    // A new archive file, or an existing archive to add to. Throws
    // std::runtime_error "Error creating zip in file!".
    Zipper(const std::string& zip_name, const std::string& password);
    // An archive in memory: a new one for an empty stream or vector, else
    // the held archive to add to. Throw "Error creating zip in memory!".
    Zipper(std::iostream& stream, const std::string& password);
    Zipper(std::vector<unsigned char>& buffer, const std::string& password);
    Zipper(const Zipper&) = delete;
    Zipper& operator=(const Zipper&) = delete;
    // Closes when open.
    ~Zipper();

    // One entry with the given time; false when the archive is closed, the
    // name is empty, or the source cannot be read or written out. Throws
    // std::runtime_error "Error adding '<name>' to zip" when the entry
    // cannot be opened.
    bool add(std::istream& source, const std::tm& timestamp, const std::string& name_in_zip,
             zipFlags flags = Better);
    // The same with a time of all zero fields.
    bool add(std::istream& source, const std::string& name_in_zip, zipFlags flags = Better);
    // A file under its file name (its path as given with SaveHierarchy), or
    // each file directly in a folder as "folder/file". False when a file
    // cannot be opened (it gets no entry; the others are still added) or an
    // entry cannot be written.
    bool add(const std::string& file_or_folder, zipFlags flags = Better);

    // Reopens a closed archive on the same target; throws "Error opening zip
    // file!" or "Error opening zip memory!".
    void open();
    // Finishes the archive; nothing when already closed.
    void close();
    bool is_open() const noexcept { return m_open; }

private:
    class Impl;

    std::unique_ptr<std::stringstream> m_own_stream;
    std::unique_ptr<std::vector<unsigned char>> m_own_vector;
    std::iostream& m_stream;
    std::vector<unsigned char>& m_vector;
    std::string m_zip_name;
    std::string m_password;
    bool m_using_vector = false;
    bool m_using_stream = false;
    bool m_open = false;
    std::unique_ptr<Impl> m_impl;
};

inline Zipper::zipFlags operator|(Zipper::zipFlags a, Zipper::zipFlags b) {
    return static_cast<Zipper::zipFlags>(static_cast<int>(a) | static_cast<int>(b));
}

}  // namespace util
}  // namespace kel
