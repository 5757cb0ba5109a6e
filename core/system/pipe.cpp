/*
 * Pipe keeps the two descriptors from one pipe(2) call in its Impl and marks a closed end with -1;
 * every is_pipe_*_opened test reads that mark. Reads and writes go straight to read(2) and
 * write(2). Closing an end resets its mark only after close(2) has succeeded, and the destructor
 * closes whatever is left.
 */
#include "core/system/pipe.h"

#include <unistd.h>

#include <cassert>
#include <utility>

#include "core/exception/exception.h"
#include "core/exception/fatal.h"
#include "core/exception/stack_trace.h"
#include "core/exception/system_error.h"

namespace kel {
namespace util {

class Pipe::Impl {
public:
    int m_reader = -1;
    int m_writer = -1;
};

Pipe::Pipe() : m_pimpl(std::make_unique<Impl>()) {
    int fds[2];
    if (::pipe(fds) != 0) {
        KEL_THROW(SystemException("Failed to create a new pipe!"));
    }
    // pipe(2) puts the read end in fds[0] and the write end in fds[1].
    m_pimpl->m_reader = fds[0];
    m_pimpl->m_writer = fds[1];
}

Pipe::~Pipe() {
    if (!m_pimpl) return;
    try {
        close();
    } catch (const SystemException& e) {
        // The destructor may not throw, so the failure goes to fatal together with the last system
        // error.
        fatal(KEL_SOURCE_LOCATION, StackTrace(0), SystemException(e.string(), SystemError::get_last()));
    }
}

int Pipe::reader() const noexcept { return m_pimpl->m_reader; }

int Pipe::writer() const noexcept { return m_pimpl->m_writer; }

size_t Pipe::read(void* buffer, size_t size) {
    // This check comes before the assertion, so an empty request returns 0 even on a closed end.
    if (buffer == nullptr || size == 0) return 0;
    assert(is_pipe_read_opened() && "Pipe is not opened for reading!");
    const ssize_t result = ::read(m_pimpl->m_reader, buffer, size);
    if (result < 0) {
        KEL_THROW(SystemException("Cannot read from the pipe!"));
    }
    return static_cast<size_t>(result);
}

size_t Pipe::write(const void* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    assert(is_pipe_write_opened() && "Pipe is not opened for writing!");
    const ssize_t result = ::write(m_pimpl->m_writer, buffer, size);
    if (result < 0) {
        KEL_THROW(SystemException("Cannot write into the pipe!"));
    }
    return static_cast<size_t>(result);
}

void Pipe::close_read() {
    assert(is_pipe_read_opened() && "Pipe is not opened for reading!");
    if (::close(m_pimpl->m_reader) != 0) {
        KEL_THROW(SystemException("Cannot close the read pipe endpoint!"));
    }
    // Reset only after a successful close; on failure the descriptor stays recorded as open.
    m_pimpl->m_reader = -1;
}

void Pipe::close_write() {
    assert(is_pipe_write_opened() && "Pipe is not opened for writing!");
    if (::close(m_pimpl->m_writer) != 0) {
        KEL_THROW(SystemException("Cannot close the write pipe endpoint!"));
    }
    m_pimpl->m_writer = -1;
}

void Pipe::close() {
    // If closing the read end throws, the write end is left open.
    if (is_pipe_read_opened()) close_read();
    if (is_pipe_write_opened()) close_write();
}

void Pipe::swap(Pipe& other) noexcept { std::swap(m_pimpl, other.m_pimpl); }

}  // namespace util
}  // namespace kel
