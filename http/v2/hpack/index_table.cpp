/*
 * Keeps one HPACK table as a ring of headers in insertion order with a byte budget, where each
 * entry counts its name and value lengths plus 32. add_header evicts from the front until the new
 * entry fits. When lookup maps are kept, each entry gets a serial number from m_add_times, stored
 * for the full header and the case-folded name, and index_of_add_number turns a serial back into
 * an HPACK index.
 */
#include "http/v2/hpack/index_table.h"

#include <cassert>

#include "core/log/log.h"

namespace kel {
namespace http {

namespace {

// Lowercases ASCII letters only; every other byte is left as it is.
inline unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline size_t mix(size_t h, unsigned char c) {
    return h * 131 + c;
}

}  // namespace

size_t CaseIgnoredHasher::operator()(const std::string& name) const noexcept {
    size_t h = 0;
    for (char c : name) {
        h = mix(h, fold(static_cast<unsigned char>(c)));
    }
    return h;
}

bool CaseIgnoredEqual::operator()(const std::string& a, const std::string& b) const noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The name is hashed ignoring case and the value byte for byte.
size_t HeaderHasher::operator()(const HPackHeader& h) const noexcept {
    size_t v = CaseIgnoredHasher()(h.name);
    for (char c : h.value) {
        v = mix(v, static_cast<unsigned char>(c));
    }
    return v;
}

IndexTable::IndexTable()
    : m_start_index(0), m_need_indexes(false), m_add_times(0), m_max_size(0), m_size(0) {}

IndexTable::~IndexTable() = default;

int IndexTable::init(const IndexTableOptions& options) {
    size_t slots = 0;
    size_t max_size = options.max_size;
    // A static table gets one slot per entry and a byte limit no static entry can exceed; a
    // dynamic table gets slots_for(max_size), e.g. 129 slots for 4096 bytes.
    if (options.static_table != nullptr && options.static_table_size > 0) {
        slots = static_cast<size_t>(options.static_table_size);
        max_size = 0xFFFFFFFFu;
    } else {
        slots = slots_for(options.max_size);
    }
    void* block = std::malloc(slots * sizeof(HPackHeader));
    if (block == nullptr) {
        kel::util::unified_out::error_out("Fail to malloc space for %ld headers", static_cast<long>(slots));
        return -1;
    }
    kel::util::BoundedQueue<HPackHeader> fresh(block, slots * sizeof(HPackHeader), false);
    m_header_queue.swap(fresh);
    m_max_size = max_size;
    m_start_index = options.start_index;
    m_need_indexes = options.need_indexes;
    // Added last to first, so static_table[0] gets the newest serial and maps to start_index.
    for (int i = options.static_table_size - 1; options.static_table != nullptr && i >= 0; --i) {
        add_header(options.static_table[i]);
    }
    return 0;
}

// Only grows; on allocation failure the table is left untouched.
bool IndexTable::grow_slots(size_t slots) {
    if (slots <= m_header_queue.capacity()) {
        return true;
    }
    void* block = std::malloc(slots * sizeof(HPackHeader));
    if (block == nullptr) {
        kel::util::unified_out::error_out("Fail to malloc space for %ld headers", static_cast<long>(slots));
        return false;
    }
    kel::util::BoundedQueue<HPackHeader> fresh(block, slots * sizeof(HPackHeader), false);
    for (size_t i = 0; i < m_header_queue.size(); ++i) {
        fresh.push_back(*m_header_queue.top(i));
    }
    m_header_queue.swap(fresh);
    return true;
}

void IndexTable::add_header(const HPackHeader& h) {
    if (h.name.empty()) {
        KEL_LOG_ERROR << "h.name is empty.";
        return;
    }
    const size_t es = entry_size(h);
    while (m_size + es > m_max_size && !m_header_queue.empty()) {
        pop_header();
    }
    // An entry larger than the whole limit leaves the table emptied by the loop and is not stored.
    if (m_size + es > m_max_size) {
        return;
    }
    // Sized for the smallest possible entries, so the byte limit always
    // binds before the slots run out.
    assert(!m_header_queue.full() && "m_header_queue is full.");
    m_header_queue.push_back(h);
    m_size += es;
    const uint64_t id = m_add_times++;
    // Both maps are overwritten with the newest serial, so a lookup finds the latest copy of a
    // duplicate; empty values stay out of the full-match map.
    if (m_need_indexes) {
        if (!h.value.empty()) {
            m_header_index[h] = id;
        }
        m_name_index[h.name] = id;
    }
}

void IndexTable::pop_header() {
    if (m_header_queue.empty()) {
        KEL_LOG_WARN << "indextable is empty";
        return;
    }
    const HPackHeader& oldest = m_header_queue.front();
    const size_t es = entry_size(oldest);
    if (es > m_size) {
        KEL_LOG_DEBUG << "index table entry_size > m_size.";
        return;
    }
    if (m_need_indexes) {
        // Serials are consecutive, so the oldest is m_add_times minus the count: with m_add_times
        // 10 and 4 entries it is 6.
        remove_header_from_indexes(oldest, m_add_times - m_header_queue.size());
    }
    m_size -= es;
    m_header_queue.pop_front();
}

void IndexTable::remove_header_from_indexes(const HPackHeader& h, uint64_t id) {
    if (!h.value.empty()) {
        auto it = m_header_index.find(h);
        // A matching serial is required so a mapping already taken over by a newer duplicate
        // survives.
        if (it != m_header_index.end() && it->second == id) {
            m_header_index.erase(it);
        }
    }
    auto it = m_name_index.find(h.name);
    if (it != m_name_index.end() && it->second == id) {
        m_name_index.erase(it);
    }
}

int IndexTable::index_of_add_number(uint64_t id) const {
    // The newest serial gives d = 1 and so start_index; with start_index 62 and serials 0 to 2
    // stored, serial 0 maps to 64.
    const uint64_t d = m_add_times - id;
    if (d > m_header_queue.size()) {
        KEL_LOG_DEBUG << "IndexTable m_add_times - *v > m_header_queue.size()";
        return 0;
    }
    return m_start_index + static_cast<int>(d) - 1;
}

int IndexTable::get_index_by_header(const HPackHeader& h) const {
    if (!m_need_indexes) {
        KEL_LOG_WARN << "m_need_indexes is false";
        return 0;
    }
    auto it = m_header_index.find(h);
    if (it == m_header_index.end()) {
        return 0;
    }
    return index_of_add_number(it->second);
}

int IndexTable::get_index_by_name(const std::string& name) const {
    if (!m_need_indexes) {
        KEL_LOG_WARN << "m_need_indexes is false";
        return 0;
    }
    auto it = m_name_index.find(name);
    if (it == m_name_index.end()) {
        return 0;
    }
    return index_of_add_number(it->second);
}

const HPackHeader* IndexTable::header_at(int index) const {
    if (index < m_start_index) {
        return nullptr;
    }
    // d counts back from the newest as in index_of_add_number; indexes below start_index or at or
    // past end_index() give null.
    const size_t d = static_cast<size_t>(index - m_start_index) + 1;
    if (d > m_header_queue.size()) {
        return nullptr;
    }
    return m_header_queue.top(m_header_queue.size() - d);
}

void IndexTable::reset_max_size(size_t new_max_size) {
    // Slots grow before the limit changes so the new limit's entries fit, and a failed allocation
    // keeps the old limit.
    if (!grow_slots(slots_for(new_max_size))) {
        return;
    }
    m_max_size = new_max_size;
    while (m_size > m_max_size && !m_header_queue.empty()) {
        pop_header();
    }
}

void IndexTable::print(std::ostream& os) const {
    os << "{start_index=" << m_start_index << " need_indexes=" << (m_need_indexes ? 1 : 0)
       << " add_times=" << m_add_times << " max_size=" << m_max_size << " size=" << m_size
       << " header_queue.size=" << m_header_queue.size() << " header_index.size=" << m_header_index.size()
       << " name_index.size=" << m_name_index.size() << "}";
}

}  // namespace http
}  // namespace kel
