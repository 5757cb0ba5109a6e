#pragma once

#include <cstddef>
#include <memory>

#include "core/common/reader.h"
#include "core/common/writer.h"

namespace kel {
namespace util {

// Pipe: one anonymous operating-system pipe as a byte source (its read end)
// and a byte sink (its write end). Each end closes on its own, which is how
// the parent and the child of a fork give up the ends they do not use
// (Process::execute). Owned by its creator; no locks: one thread may read
// while another writes, as with the pipe itself. Failures throw
// SystemException; misuse (an end used after it was closed) fails an
// assertion.
class Pipe : public Reader, public Writer {
public:
    // Both ends open; throws SystemException "Failed to create a new pipe!".
    Pipe();
    Pipe(const Pipe&) = delete;
    Pipe(Pipe&&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    Pipe& operator=(Pipe&&) = delete;
    // Closes the ends still open; a failure there is fatal, never thrown.
    ~Pipe() override;

    // The descriptors; -1 once closed.
    int reader() const noexcept;
    int writer() const noexcept;

    bool is_pipe_opened() const noexcept { return is_pipe_read_opened() || is_pipe_write_opened(); }
    bool is_pipe_read_opened() const noexcept { return reader() >= 0; }
    bool is_pipe_write_opened() const noexcept { return writer() >= 0; }

    // One read(2): up to `size` bytes, 0 when every write end is closed and
    // the pipe is drained; blocks while the pipe is empty. A null buffer or
    // a size of 0 returns 0 without looking at the pipe.
    size_t read(void* buffer, size_t size) override;
    // One write(2); a partial write is returned as such.
    size_t write(const void* buffer, size_t size) override;
    using Reader::read_all_bytes;
    using Reader::read_all_lines;
    using Reader::read_all_text;
    using Writer::write;

    void close_read();
    void close_write();
    // Closes whichever ends are still open.
    void close();

    void swap(Pipe& other) noexcept;

private:
    class Impl;
    std::unique_ptr<Impl> m_pimpl;
};

inline void swap(Pipe& a, Pipe& b) noexcept { a.swap(b); }

}  // namespace util
}  // namespace kel
