/*
 * Builds zip archives with minizip, writing either straight to a named file or, for a caller's
 * vector or stream, into a heap block that grows and is served to minizip through a table of
 * memory callbacks. Zipper forwards each call to its Impl, which opens the archive (appending when
 * the target already holds one), adds entries plain or WinZip AES-encrypted, and on close copies
 * the memory block out to the vector or stream. Encrypted entries are compressed and enciphered
 * here and closed raw; after zipClose, an archive that got one is passed to mark_aes_entries
 * through read, write and size callbacks over the memory block or the file. The constructors open
 * the archive, add() needs it open, close() finishes it, and a later open() reopens the same
 * target.
 */
#include "core/compress/zipper/zipper.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/compress/zipper/winzip_aes.h"
#include "core/compress/zipper/zipper_tools.h"

namespace kel {
namespace util {

namespace {

// Size of each piece read from a source, and of the deflate output buffer used for encrypted
// entries.
constexpr size_t kCopyBuffer = 8192;
// Archive comment handed to zipClose for every archive.
const char kComment[] = "monitor";

// An archive held in one malloc'd block that grows as the zip library
// writes; `limit` is the written length.
struct MemoryArchive {
    // Block from malloc/realloc, freed only by Impl::release_memory.
    char* base = nullptr;
    // Allocated capacity in bytes; can exceed `limit`.
    uint64_t size = 0;
    // Highest offset written so far; reads, seek-from-end and the bytes copied out on close all
    // use this, not `size`.
    uint64_t limit = 0;
    // Current position; it may sit past `limit` after a seek.
    uint64_t offset = 0;
    // When 0, writes and seeks beyond `size` fail instead of enlarging the block.
    int grow = 1;
};

// Hands back the opaque pointer, which Impl sets to its MemoryArchive, so that struct becomes the
// stream that every other callback receives.
voidpf ZCALLBACK memory_open(voidpf opaque, const void*, int) { return opaque; }

// Reads stop at `limit`, so unwritten capacity is never returned; with limit 100, offset 90 and a
// request for 32, only 10 bytes are copied.
uLong ZCALLBACK memory_read(voidpf, voidpf stream, void* buf, uLong size) {
    auto* mem = static_cast<MemoryArchive*>(stream);
    const uint64_t available = mem->offset < mem->limit ? mem->limit - mem->offset : 0;
    const uLong count = static_cast<uLong>(std::min<uint64_t>(size, available));
    if (count > 0) std::memcpy(buf, mem->base + mem->offset, count);
    mem->offset += count;
    return count;
}

// A short return (0) makes minizip see a failed write; on a failed realloc the old block stays
// valid.
uLong ZCALLBACK memory_write(voidpf, voidpf stream, const void* buf, uLong size) {
    auto* mem = static_cast<MemoryArchive*>(stream);
    const uint64_t needed = mem->offset + size;
    if (needed > mem->size) {
        if (!mem->grow) return 0;
        // Grows to at least 1.5 times plus 64 KiB, so repeated small writes do not realloc each
        // time: from size 65536, needing 65600 gives 65536 + 32768 + 65536 = 163840.
        const uint64_t grown = std::max<uint64_t>(needed, mem->size + mem->size / 2 + 64 * 1024);
        char* base = static_cast<char*>(std::realloc(mem->base, grown));
        if (base == nullptr) return 0;
        mem->base = base;
        mem->size = grown;
    }
    std::memcpy(mem->base + mem->offset, buf, size);
    mem->offset += size;
    // Kept as a maximum because minizip seeks back to rewrite earlier headers, and those
    // overwrites must not shorten the archive.
    mem->limit = std::max(mem->limit, mem->offset);
    return size;
}

ZPOS64_T ZCALLBACK memory_tell(voidpf, voidpf stream) { return static_cast<MemoryArchive*>(stream)->offset; }

// Moving the position allocates nothing; a later write past `size` grows the block.
long ZCALLBACK memory_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* mem = static_cast<MemoryArchive*>(stream);
    uint64_t target = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: target = offset; break;
        case ZLIB_FILEFUNC_SEEK_CUR: target = mem->offset + offset; break;
        case ZLIB_FILEFUNC_SEEK_END: target = mem->limit + offset; break;
        default: return -1;
    }
    if (target > mem->size && !mem->grow) return -1;
    mem->offset = target;
    return 0;
}

// Nothing to release: the block has to outlive zipClose so Impl::close can copy it out.
int ZCALLBACK memory_close(voidpf, voidpf) { return 0; }

int ZCALLBACK memory_error(voidpf, voidpf) { return 0; }

// Better is tested first and so wins when both flags are set; level 0 makes Impl::add store the
// entry (method 0).
int level_of(Zipper::zipFlags flags) {
    if (flags & Zipper::Better) return 9;
    if (flags & Zipper::Faster) return 1;
    return 0;
}

// Every field zero, used as the entry time by the add overloads that take none.
std::tm zero_time() {
    std::tm time;
    std::memset(&time, 0, sizeof(time));
    return time;
}

}  // namespace

// The open archive of a Zipper: the zip library's handle and, for the memory
// targets, the growing block it writes into.
class Zipper::Impl {
public:
    // The callback table is built once; file targets open through zipOpen64 and never use it.
    explicit Impl(Zipper& outer) : m_outer(outer) {
        m_functions.zopen64_file = memory_open;
        m_functions.zread_file = memory_read;
        m_functions.zwrite_file = memory_write;
        m_functions.ztell64_file = memory_tell;
        m_functions.zseek64_file = memory_seek;
        m_functions.zclose_file = memory_close;
        m_functions.zerror_file = memory_error;
        m_functions.opaque = &m_memory;
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { release_memory(); }

    bool open_file(const std::string& name) {
        // An existing file is opened in add-to-archive mode, so its entries are kept and new ones
        // follow.
        const int mode = check_file_xists(name) ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE;
        m_zip = zipOpen64(name.c_str(), mode);
        return m_zip != nullptr;
    }

    // Any previous block is dropped first, which lets open() reuse this after a close. Empty
    // content creates a new archive; otherwise the bytes are copied into an owned block with size
    // = limit = length and offset 0, and the archive is extended.
    bool open_memory(const std::vector<unsigned char>& content) {
        release_memory();
        int mode = APPEND_STATUS_CREATE;
        if (!content.empty()) {
            m_memory.base = static_cast<char*>(std::malloc(content.size()));
            if (m_memory.base == nullptr) return false;
            std::memcpy(m_memory.base, content.data(), content.size());
            m_memory.size = m_memory.limit = content.size();
            mode = APPEND_STATUS_ADDINZIP;
        }
        m_zip = zipOpen2_64("memory", mode, nullptr, &m_functions);
        return m_zip != nullptr;
    }

    // The whole stream is read into memory from position 0; an unseekable stream (tellg < 0) fails
    // with its state cleared.
    bool open_stream(std::iostream& stream) {
        stream.seekg(0, std::ios_base::end);
        const std::streamoff size = stream.tellg();
        if (size < 0) {
            stream.clear();
            return false;
        }
        stream.seekg(0);
        std::vector<unsigned char> content(static_cast<size_t>(size));
        if (size > 0 && !stream.read(reinterpret_cast<char*>(content.data()), size)) {
            stream.clear();
            return false;
        }
        // An archive read from the stream is replaced by the extended one,
        // not followed by it.
        m_replace_stream = size > 0;
        return open_memory(content);
    }

    bool add(std::istream& source, const std::tm& timestamp, const std::string& name,
             const std::string& password, Zipper::zipFlags flags) {
        // Returns false rather than throwing when the archive is closed or the name is empty.
        if (m_zip == nullptr || name.empty()) return false;

        // The info is zeroed so attributes are 0, and the std::tm fields are copied unchanged.
        zip_fileinfo info;
        std::memset(&info, 0, sizeof(info));
        info.tmz_date.tm_sec = static_cast<uInt>(timestamp.tm_sec);
        info.tmz_date.tm_min = static_cast<uInt>(timestamp.tm_min);
        info.tmz_date.tm_hour = static_cast<uInt>(timestamp.tm_hour);
        info.tmz_date.tm_mday = static_cast<uInt>(timestamp.tm_mday);
        info.tmz_date.tm_mon = static_cast<uInt>(timestamp.tm_mon);
        info.tmz_date.tm_year = static_cast<uInt>(timestamp.tm_year);

        // is_large_file seeks the source to its end and back to 0, so the source must be seekable;
        // a large source gets a zip64 entry.
        const int zip64 = is_large_file(source) ? 1 : 0;
        const int level = level_of(flags);
        // Method 0 means the entry is stored without compression.
        const int method = level != 0 ? Z_DEFLATED : 0;

        // With a password, every entry takes the AES path.
        if (!password.empty()) return add_encrypted(source, info, name, password, level, method, zip64);

        // raw = 0 lets minizip deflate and compute the CRC itself; the negative window size
        // selects raw deflate, and no minizip password is passed. Failing to open the entry
        // throws; later failures return false.
        if (zipOpenNewFileInZip4_64(m_zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level, 0,
                                    -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0, 0,
                                    zip64) != ZIP_OK) {
            throw std::runtime_error("Error adding '" + name + "' to zip");
        }
        std::vector<char> buffer(kCopyBuffer);
        bool written = copy(source, buffer, [this](const char* data, size_t size) {
            return zipWriteInFileInZip(m_zip, data, static_cast<unsigned>(size)) == ZIP_OK;
        });
        if (!written) return false;
        return zipCloseFileInZip(m_zip) == ZIP_OK;
    }

    // Finishes the archive and hands a memory archive to its target.
    void close() {
        if (m_zip == nullptr) return;
        zipClose(m_zip, kComment);
        m_zip = nullptr;
        if (m_outer.m_using_vector || m_outer.m_using_stream) {
            // Marking happens before the copy so the vector or stream receives the changed
            // headers.
            if (m_encrypted) mark_aes_entries(memory_access());
            // When nothing was written (limit 0), the target is left untouched.
            if (m_memory.limit > 0) {
                if (m_outer.m_using_vector) {
                    m_outer.m_vector.assign(m_memory.base, m_memory.base + m_memory.limit);
                } else {
                    // The block already holds the stream's old archive extended, so it overwrites
                    // from position 0; a stream that started empty is written at its current put
                    // position.
                    if (m_replace_stream) m_outer.m_stream.seekp(0);
                    m_outer.m_stream.write(m_memory.base, static_cast<std::streamsize>(m_memory.limit));
                }
            }
        } else if (m_encrypted) {
            // The file is reopened by path, which works because zipClose has finished writing it.
            mark_file_entries(m_outer.m_zip_name);
        }
        m_encrypted = false;
        release_memory();
    }

private:
    // Copies the source in pieces through `buffer`; false on a read error
    // of the stream or a failed write.
    template <class Write>
    static bool copy(std::istream& source, std::vector<char>& buffer, Write&& write) {
        // Example: 20000 bytes give pieces of 8192, 8192 and 3616, then true; exactly 16384 bytes
        // end with a read of 0 at eof, which is skipped and returns true. A short read without eof
        // returns false.
        for (;;) {
            source.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const size_t got = static_cast<size_t>(source.gcount());
            if (got < buffer.size() && !source.eof()) return false;
            if (got > 0 && !write(buffer.data(), got)) return false;
            if (got < buffer.size()) return true;
        }
    }

    // The entry is written raw: compressed here, enciphered, and closed with
    // the uncompressed size and a CRC of 0 (AE-2).
    bool add_encrypted(std::istream& source, const zip_fileinfo& info, const std::string& name,
                       const std::string& password, int level, int method, int zip64) {
        // The entry data is the header from start(), then the enciphered payload, then the code
        // from finish(); an empty header means start() failed.
        WinZipAes aes;
        const std::string header = aes.start(password, WinZipAes::kStrength256);
        if (header.empty()) throw std::runtime_error("Error adding '" + name + "' to zip");
        // The real compression method travels in the AES extra field, while minizip is told method
        // 0 with raw = 1 and flag bit 1, so it writes the bytes as given.
        const std::string extra = WinZipAes::extra_field(WinZipAes::kStrength256, static_cast<uint16_t>(method));

        if (zipOpenNewFileInZip4_64(m_zip, name.c_str(), &info, extra.data(), static_cast<uInt>(extra.size()),
                                    extra.data(), static_cast<uInt>(extra.size()), nullptr, 0, level, 1,
                                    -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0, 1,
                                    zip64) != ZIP_OK) {
            throw std::runtime_error("Error adding '" + name + "' to zip");
        }
        // Set before any data is written, so close() marks the archive even when this entry fails
        // later.
        m_encrypted = true;

        // Encrypts in place, which is why stored data is first copied into the writable `out`
        // buffer.
        auto emit = [this, &aes](unsigned char* data, size_t size) {
            aes.encrypt(data, size);
            return zipWriteInFileInZip(m_zip, data, static_cast<unsigned>(size)) == ZIP_OK;
        };
        if (zipWriteInFileInZip(m_zip, header.data(), static_cast<unsigned>(header.size())) != ZIP_OK) return false;

        // Counts source bytes for the raw close, since minizip cannot see the uncompressed size of
        // raw data.
        uint64_t uncompressed = 0;
        std::vector<char> buffer(kCopyBuffer);
        std::vector<unsigned char> out(kCopyBuffer);
        bool written = false;
        if (method == 0) {
            written = copy(source, buffer, [&](const char* data, size_t size) {
                uncompressed += size;
                std::memcpy(out.data(), data, size);
                return emit(out.data(), size);
            });
        } else {
            // Zeroed so zalloc, zfree and opaque are null and zlib uses its default allocator; raw
            // deflate writes no zlib header.
            z_stream deflater;
            std::memset(&deflater, 0, sizeof(deflater));
            if (deflateInit2(&deflater, level, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
                return false;
            }
            // Loops while deflate filled the whole output buffer, because more output may still be
            // pending; Z_BUF_ERROR (no progress) is not treated as failure.
            auto pump = [&](const char* data, size_t size, int flush) {
                deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
                deflater.avail_in = static_cast<uInt>(size);
                do {
                    deflater.next_out = out.data();
                    deflater.avail_out = static_cast<uInt>(out.size());
                    if (deflate(&deflater, flush) == Z_STREAM_ERROR) return false;
                    const size_t produced = out.size() - deflater.avail_out;
                    if (produced > 0 && !emit(out.data(), produced)) return false;
                } while (deflater.avail_out == 0);
                return true;
            };
            written = copy(source, buffer, [&](const char* data, size_t size) {
                uncompressed += size;
                return pump(data, size, Z_NO_FLUSH);
            });
            // The Z_FINISH call with no input flushes the rest of the deflate stream.
            written = written && pump(nullptr, 0, Z_FINISH);
            // Runs whether or not copying succeeded, releasing zlib's state.
            deflateEnd(&deflater);
        }
        if (!written) return false;

        // The authentication code goes after the enciphered data; an empty code fails the entry.
        const std::string code = aes.finish();
        if (code.empty() || zipWriteInFileInZip(m_zip, code.data(), static_cast<unsigned>(code.size())) != ZIP_OK) {
            return false;
        }
        // Closed with the counted size and a CRC of 0, the value used with AE-2.
        return zipCloseFileInZipRaw64(m_zip, uncompressed, 0) == ZIP_OK;
    }

    // The lambdas capture `this` and bounds-check against `limit`, so they are only valid while
    // this Impl and its block live.
    ArchiveAccess memory_access() {
        ArchiveAccess access;
        access.size = [this] { return m_memory.limit; };
        access.read = [this](uint64_t offset, void* data, size_t size) {
            if (offset + size > m_memory.limit) return false;
            std::memcpy(data, m_memory.base + offset, size);
            return true;
        };
        access.write = [this](uint64_t offset, const void* data, size_t size) {
            if (offset + size > m_memory.limit) return false;
            std::memcpy(m_memory.base + offset, data, size);
            return true;
        };
        return access;
    }

    // If the file cannot be opened, it returns silently and the entries stay unmarked.
    static void mark_file_entries(const std::string& name) {
        const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        ArchiveAccess access;
        // A failed fstat reports size 0.
        access.size = [fd]() -> uint64_t {
            struct stat st;
            return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        };
        access.read = [fd](uint64_t offset, void* data, size_t size) {
            // Only a full-length transfer counts as success.
            return ::pread(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
        };
        access.write = [fd](uint64_t offset, const void* data, size_t size) {
            return ::pwrite(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
        };
        mark_aes_entries(access);
        ::close(fd);
    }

    // free(nullptr) is allowed, and resetting the struct restores grow = 1 and offset 0 for the
    // next open.
    void release_memory() {
        std::free(m_memory.base);
        m_memory = MemoryArchive();
    }

    Zipper& m_outer;
    zipFile m_zip = nullptr;
    MemoryArchive m_memory;
    zlib_filefunc64_def m_functions;
    // An AES entry was added since the archive was opened: its headers need
    // method 99 once the archive is closed.
    bool m_encrypted = false;
    // True when the stream held an archive at open, so close() overwrites from position 0.
    bool m_replace_stream = false;
};

// The references m_stream and m_vector must bind to something even for a file target, so the
// Zipper owns its own objects; they are declared before the references and are therefore built
// first.
Zipper::Zipper(const std::string& zip_name, const std::string& password)
    : m_own_stream(std::make_unique<std::stringstream>()),
      m_own_vector(std::make_unique<std::vector<unsigned char>>()),
      m_stream(*m_own_stream),
      m_vector(*m_own_vector),
      m_zip_name(zip_name),
      m_password(password),
      m_impl(std::make_unique<Impl>(*this)) {
    // m_open becomes true only after a successful open, so a throw leaves nothing for the
    // destructor to finish.
    if (!m_impl->open_file(m_zip_name)) throw std::runtime_error("Error creating zip in file!");
    m_open = true;
}

Zipper::Zipper(std::iostream& stream, const std::string& password)
    : m_own_vector(std::make_unique<std::vector<unsigned char>>()),
      m_stream(stream),
      m_vector(*m_own_vector),
      m_password(password),
      m_using_stream(true),
      m_impl(std::make_unique<Impl>(*this)) {
    // Reads the caller's stream from the start; it must be seekable.
    if (!m_impl->open_stream(m_stream)) throw std::runtime_error("Error creating zip in memory!");
    m_open = true;
}

Zipper::Zipper(std::vector<unsigned char>& buffer, const std::string& password)
    : m_own_stream(std::make_unique<std::stringstream>()),
      m_stream(*m_own_stream),
      m_vector(buffer),
      m_password(password),
      m_using_vector(true),
      m_impl(std::make_unique<Impl>(*this)) {
    if (!m_impl->open_memory(m_vector)) throw std::runtime_error("Error creating zip in memory!");
    m_open = true;
}

// close() is a no-op when already closed.
Zipper::~Zipper() {
    try {
        close();
    } catch (...) {
        // Writing a memory archive into the caller's stream may throw when
        // the stream asks for exceptions; a destructor must not.
    }
}

bool Zipper::add(std::istream& source, const std::tm& timestamp, const std::string& name_in_zip, zipFlags flags) {
    return m_impl->add(source, timestamp, name_in_zip, m_password, flags);
}

// The entry time is all zero fields.
bool Zipper::add(std::istream& source, const std::string& name_in_zip, zipFlags flags) {
    return add(source, zero_time(), name_in_zip, flags);
}

namespace {

// A regular file (following links) opened for binary reading. Anything else
// cannot be read as an entry: a directory fails on the first read, and a
// FIFO or a device could block the archive for good.
bool open_source(const std::string& path, std::ifstream& in) {
    // stat follows symlinks, so a link to a regular file is accepted.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    in.open(path, std::ios::in | std::ios::binary);
    return in.is_open();
}

}  // namespace

// Example: "/data/logs/" is trimmed to "/data/logs", giving folder name "logs"; file
// "/data/logs/a.txt" becomes "logs/a.txt". rfind takes the last "logs/" in the path; if the
// absolute path has none, the name falls back to "logs/" plus the file name. All entries get the
// zero time.
bool Zipper::add(const std::string& file_or_folder, zipFlags flags) {
    const std::tm time = zero_time();
    if (is_directory(file_or_folder)) {
        std::string folder = file_or_folder;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        const std::string folder_name = file_name_from_path(folder);
        bool result = true;
        for (const std::string& file : files_from_directory(file_or_folder)) {
            std::ifstream in;
            // A file that cannot be opened gets no entry, but the loop goes on with the rest.
            if (!open_source(file, in)) {
                result = false;
                continue;
            }
            const size_t pos = file.rfind(folder_name + "/");
            const std::string name =
                pos != std::string::npos ? file.substr(pos) : folder_name + "/" + file_name_from_path(file);
            if (!add(in, time, name, flags)) result = false;
        }
        return result;
    }
    std::ifstream in;
    if (!open_source(file_or_folder, in)) return false;
    // With SaveHierarchy the path is used exactly as given, including any leading "/" or "..".
    const std::string name = (flags & SaveHierarchy) ? file_or_folder : file_name_from_path(file_or_folder);
    return add(in, time, name, flags);
}

// Memory targets reopen from m_vector or m_stream, which received the archive on close, so new
// entries are added to it.
void Zipper::open() {
    if (m_open) return;
    bool opened = false;
    if (m_using_vector) {
        opened = m_impl->open_memory(m_vector);
    } else if (m_using_stream) {
        opened = m_impl->open_stream(m_stream);
    } else {
        opened = m_impl->open_file(m_zip_name);
    }
    if (!opened) {
        throw std::runtime_error(m_using_vector || m_using_stream ? "Error opening zip memory!"
                                                                  : "Error opening zip file!");
    }
    m_open = true;
}

void Zipper::close() {
    if (!m_open) return;
    // Cleared before Impl::close so the Zipper counts as closed even if writing to the caller's
    // stream throws.
    m_open = false;
    m_impl->close();
}

}  // namespace util
}  // namespace kel
