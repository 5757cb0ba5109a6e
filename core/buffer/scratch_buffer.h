#pragma once

#include <cstddef>

#include "core/buffer/buffer.h"

namespace kel {
namespace util {

// A lease on one of the calling thread's reusable blocks, for large,
// short-lived intermediate bytes: a message serialized before it is
// compressed, a body decompressed before it is parsed. Once a thread has
// used a block of some size, taking it again costs no allocation, no zero
// fill and no fresh page. The block comes empty (read and write positions
// at 0) and is written through the Buffer calls (assure_space, write_addr,
// produce).
//
// Each thread has one block per slot. A lease of a slot that the thread has
// already leased (a nested use) gets a block of its own, freed at its end.
// A block that grew past kKeepLimit is freed when its lease ends, so a
// thread keeps at most kKeepLimit bytes per slot between uses.
//
// Owner: the code that makes the lease, on one thread; the lease must end
// on the thread that made it (it is not movable).
class ScratchBuffer {
public:
    enum Slot { kFirst = 0, kSecond = 1 };
    static constexpr std::size_t kSlots = 2;
    static constexpr std::size_t kKeepLimit = std::size_t(4) << 20;

    explicit ScratchBuffer(Slot slot);
    ~ScratchBuffer();
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    Buffer& buffer() { return *m_buffer; }
    Buffer* operator->() { return m_buffer; }

private:
    Buffer* m_buffer;
    Buffer m_own;
    bool* m_taken = nullptr;
};

}  // namespace util
}  // namespace kel
