#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>

#include "http/v2/hpack/bounded_queue.h"
#include "http/v2/hpack/hpack_header.h"

namespace kel {
namespace http {

struct IndexTableOptions {
    size_t max_size = 0;                          // the table's byte limit
    int start_index = 0;                          // HPACK index of the newest entry
    const HPackHeader* static_table = nullptr;    // static entries, in index order
    int static_table_size = 0;
    bool need_indexes = false;                    // keep lookup maps
};

// One HPACK table: the static table, or a dynamic table for encoding or
// decoding. Owned by an HPacker (or, for the static table, the process);
// used by one thread at a time, no locking.
class IndexTable {
public:
    IndexTable();
    ~IndexTable();
    IndexTable(const IndexTable&) = delete;
    IndexTable& operator=(const IndexTable&) = delete;

    int init(const IndexTableOptions& options);

    void add_header(const HPackHeader& h);
    void pop_header();
    void remove_header_from_indexes(const HPackHeader& h, uint64_t id);

    // HPACK index of a full match / a name match; 0 when none.
    int get_index_by_header(const HPackHeader& h) const;
    int get_index_by_name(const std::string& name) const;

    // The entry at HPACK index `index`, or null.
    const HPackHeader* header_at(int index) const;

    // A size update: the new byte limit, evicting the oldest entries that no
    // longer fit.
    void reset_max_size(size_t new_max_size);

    int start_index() const { return m_start_index; }
    int end_index() const { return m_start_index + static_cast<int>(m_header_queue.size()); }
    size_t size() const { return m_size; }
    size_t max_size() const { return m_max_size; }
    size_t entry_count() const { return m_header_queue.size(); }
    size_t slot_count() const { return m_header_queue.capacity(); }

    void print(std::ostream& os) const;

    static size_t entry_size(const HPackHeader& h) { return h.name.size() + h.value.size() + 32; }

private:
    // Ring slots for a byte limit: every entry takes at least 32 bytes.
    static size_t slots_for(size_t max_size) { return max_size / 32 + 1; }
    bool grow_slots(size_t slots);
    int index_of_add_number(uint64_t id) const;

    int m_start_index;
    bool m_need_indexes;
    uint64_t m_add_times;
    size_t m_max_size;
    size_t m_size;
    kel::util::BoundedQueue<HPackHeader> m_header_queue;
    std::unordered_map<HPackHeader, uint64_t, HeaderHasher, HeaderEqualTo> m_header_index;
    std::unordered_map<std::string, uint64_t, CaseIgnoredHasher, CaseIgnoredEqual> m_name_index;
};

inline std::ostream& operator<<(std::ostream& os, const IndexTable& t) {
    t.print(os);
    return os;
}

}  // namespace http
}  // namespace kel
