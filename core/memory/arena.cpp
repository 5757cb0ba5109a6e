/*
 * Bump allocator over malloc'd blocks. m_current is the block being filled, m_full a linked list
 * of retired and oversized blocks, and all are freed together on clear or destruction.
 */
#include "core/memory/arena.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace kel::util {

Arena::Arena(const ArenaOptions& options)
    : m_current(nullptr), m_full(nullptr), m_block_size(options.first_block_size),
      m_options(options) {}

Arena::~Arena() { free_blocks(); }

void* Arena::allocate_in_other_blocks(size_t n) {
    // A request above a quarter of the block size gets an exactly sized block of its own, so the
    // current block keeps its space: with 4096, a 1500-byte request goes here.
    if (n > m_block_size / 4) {
        return allocate_new_block(n);
    }
    if (m_current != nullptr) {
        // Doubling up to the limit happens only once a block exists, so the first block is
        // first_block_size; 4096 then becomes 8192.
        m_block_size = std::min(m_block_size * 2, m_options.block_size_limit);
    }
    const size_t capacity = std::max(m_block_size, n);
    Block* block = static_cast<Block*>(std::malloc(sizeof(Block) + capacity));
    if (block == nullptr) {
        return nullptr;
    }
    block->next = nullptr;
    block->used = static_cast<uint32_t>(n);
    block->capacity = static_cast<uint32_t>(capacity);
    if (m_current != nullptr) {
        m_current->next = m_full;
        m_full = m_current;
    }
    m_current = block;
    return block->data();
}

void* Arena::allocate_new_block(size_t n) {
    Block* block = static_cast<Block*>(std::malloc(sizeof(Block) + n));
    if (block == nullptr) {
        return nullptr;
    }
    block->used = static_cast<uint32_t>(n);
    block->capacity = static_cast<uint32_t>(n);
    block->next = m_full;
    m_full = block;
    return block->data();
}

void Arena::swap(Arena& other) noexcept {
    std::swap(m_current, other.m_current);
    std::swap(m_full, other.m_full);
    std::swap(m_block_size, other.m_block_size);
    std::swap(m_options, other.m_options);
}

void Arena::clear() {
    free_blocks();
    m_current = nullptr;
    m_full = nullptr;
    // The construction options are dropped; after clear the arena runs on defaults.
    m_options = ArenaOptions();
    m_block_size = m_options.first_block_size;
}

void Arena::free_blocks() noexcept {
    std::free(m_current);
    while (m_full != nullptr) {
        Block* next = m_full->next;
        std::free(m_full);
        m_full = next;
    }
}

}  // namespace kel::util
