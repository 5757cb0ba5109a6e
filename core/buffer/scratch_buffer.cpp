/*
 * Leases per-thread reusable buffers: each thread holds one Buffer and one taken flag per slot.
 * The constructor claims a free slot, and the destructor clears or frees that block and releases
 * the flag.
 */
#include "core/buffer/scratch_buffer.h"

namespace kel {
namespace util {

namespace {

struct ThreadBlocks {
    Buffer blocks[ScratchBuffer::kSlots];
    bool taken[ScratchBuffer::kSlots] = {};
};

ThreadBlocks& thread_blocks() {
    static thread_local ThreadBlocks blocks;
    return blocks;
}

}  // namespace

ScratchBuffer::ScratchBuffer(Slot slot) : m_buffer(&m_own) {
    ThreadBlocks& blocks = thread_blocks();
    if (!blocks.taken[slot]) {
        blocks.taken[slot] = true;
        m_taken = &blocks.taken[slot];
        m_buffer = &blocks.blocks[slot];
        m_buffer->clear();
    }
}

ScratchBuffer::~ScratchBuffer() {
    // A nested lease used m_own, which is freed together with this object.
    if (m_taken == nullptr) {
        return;
    }
    if (m_buffer->capacity() > kKeepLimit) {
        Buffer().swap(*m_buffer);
    } else {
        m_buffer->clear();
    }
    *m_taken = false;
}

}  // namespace util
}  // namespace kel
