#pragma once

#include <cassert>
#include <cstdlib>
#include <new>
#include <utility>

namespace kel {
namespace util {

// A ring of a fixed number of slots over one block obtained with malloc.
// Element 0 is the front (oldest). The block is freed on destruction unless
// it was borrowed. Owned by one object; no locking.
template <typename T>
class BoundedQueue {
public:
    BoundedQueue() : m_count(0), m_cap(0), m_start(0), m_borrowed(false), m_items(nullptr) {}

    // Takes a block of `memsize` bytes; `borrowed` blocks are not freed.
    BoundedQueue(void* block, size_t memsize, bool borrowed)
        : m_count(0),
          m_cap(memsize / sizeof(T)),
          m_start(0),
          m_borrowed(borrowed),
          m_items(static_cast<T*>(block)) {}

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    ~BoundedQueue() { release(); }

    void swap(BoundedQueue& other) {
        std::swap(m_count, other.m_count);
        std::swap(m_cap, other.m_cap);
        std::swap(m_start, other.m_start);
        std::swap(m_borrowed, other.m_borrowed);
        std::swap(m_items, other.m_items);
    }

    bool push_back(const T& item) {
        assert(m_count < m_cap && "push_back: no free slot");
        if (m_count >= m_cap) {
            return false;
        }
        new (m_items + slot(m_count)) T(item);
        ++m_count;
        return true;
    }

    bool pop_front() {
        if (m_count == 0) {
            return false;
        }
        m_items[m_start].~T();
        m_start = (m_start + 1 == m_cap) ? 0 : m_start + 1;
        --m_count;
        return true;
    }

    void clear() {
        while (pop_front()) {
        }
        m_start = 0;
    }

    T& front() { return m_items[m_start]; }
    const T& front() const { return m_items[m_start]; }
    T& back() { return m_items[slot(m_count - 1)]; }

    // Element i counted from the front; nullptr when out of range.
    T* top(size_t i) { return i < m_count ? m_items + slot(i) : nullptr; }
    const T* top(size_t i) const { return i < m_count ? m_items + slot(i) : nullptr; }

    size_t size() const { return m_count; }
    size_t capacity() const { return m_cap; }
    bool empty() const { return m_count == 0; }
    bool full() const { return m_count >= m_cap; }

private:
    size_t slot(size_t i) const {
        const size_t s = m_start + i;
        return s >= m_cap ? s - m_cap : s;
    }

    void release() {
        clear();
        if (!m_borrowed && m_items != nullptr) {
            std::free(m_items);
        }
        m_items = nullptr;
        m_cap = 0;
    }

    size_t m_count;
    size_t m_cap;
    size_t m_start;
    bool m_borrowed;
    T* m_items;
};

}  // namespace util
}  // namespace kel
