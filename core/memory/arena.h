#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::util {

// Block sizes of an Arena: the first regular block, and the limit that doubling
// stops at.
struct ArenaOptions {
    ArenaOptions() : first_block_size(64), block_size_limit(8192) {}

    size_t first_block_size;
    size_t block_size_limit;
};

// Raw memory for many small objects that die together: requests are carved out
// of a current block whose size doubles up to a limit, big requests get blocks of
// their own, and everything is freed at once by clear() or the destructor. No
// alignment is applied (callers pad their sizes) and no destructor of placed
// objects runs. Belongs to one thread at a time.
class Arena {
public:
    explicit Arena(const ArenaOptions& options = ArenaOptions());
    ~Arena();

    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // Memory for n bytes, or null when memory runs out.
    void* allocate(size_t n) {
        if (m_current != nullptr && m_current->capacity - m_current->used >= n) {
            void* p = m_current->data() + m_current->used;
            m_current->used += static_cast<uint32_t>(n);
            return p;
        }
        return allocate_in_other_blocks(n);
    }

    // The slow path of allocate: a new regular block or, for a request over a
    // quarter of the block size, a block of its own.
    void* allocate_in_other_blocks(size_t n);
    // A full block of exactly n bytes, put at the head of the full list.
    void* allocate_new_block(size_t n);

    // Exchanges all state, the options included.
    void swap(Arena& other) noexcept;
    // Frees every block and returns to the state of a default-made arena.
    void clear();

private:
    struct Block {
        Block* next;
        uint32_t used;
        uint32_t capacity;

        char* data() { return reinterpret_cast<char*>(this + 1); }
    };

    void free_blocks() noexcept;

    Block* m_current;
    Block* m_full;
    size_t m_block_size;
    ArenaOptions m_options;

    friend class ArenaInspector;  // tests read the block layout
};

}  // namespace kel::util
