/*
 * Reads a completed MysqlResponse through its parser's circular list of records. The cursor loads
 * one record at a time with fetch_result_set, building MysqlField objects for a result set's
 * columns, and decodes rows on demand from the response buffer between the record's row offsets.
 * Fields and cells hold pointers into that buffer, and a cell's conversions copy its bytes only
 * when asked. The cursor's state (none, OK, rows, end, error) gates every accessor, and the field
 * array it owns is freed before a new record is loaded. Moving a cursor hands its field array over
 * and resets the source with init().
 */
#include "rpc/codec/mysql/internal/mysql_result.h"

#include <cstdlib>
#include <utility>

#include "rpc/codec/mysql/internal/mysql_message.h"

namespace kel {
namespace rpc {
namespace mysql {

// Maps a column type code to its name; codes without a case, kMysqlTypeVarchar among them, give
// the default text.
const char* datatype2str(int type) {
    switch (type) {
        case kMysqlTypeDecimal: return "DECIMAL";
        case kMysqlTypeTiny: return "TINY";
        case kMysqlTypeShort: return "SHORT";
        case kMysqlTypeLong: return "LONG";
        case kMysqlTypeFloat: return "FLOAT";
        case kMysqlTypeDouble: return "DOUBLE";
        case kMysqlTypeNull: return "NULL";
        case kMysqlTypeTimestamp: return "TIMESTAMP";
        case kMysqlTypeLonglong: return "LONGLONG";
        case kMysqlTypeInt24: return "INT24";
        case kMysqlTypeDate: return "DATE";
        case kMysqlTypeTime: return "TIME";
        case kMysqlTypeDatetime: return "DATETIME";
        case kMysqlTypeYear: return "YEAR";
        case kMysqlTypeNewdate: return "NEWDATE";
        case kMysqlTypeBit: return "BIT";
        case kMysqlTypeJson: return "JSON";
        case kMysqlTypeNewdecimal: return "NEWDECIMAL";
        case kMysqlTypeEnum: return "ENUM";
        case kMysqlTypeSet: return "SET";
        case kMysqlTypeTinyBlob: return "TINY_BLOB";
        case kMysqlTypeMediumBlob: return "MEDIUM_BLOB";
        case kMysqlTypeLongBlob: return "LONG_BLOB";
        case kMysqlTypeBlob: return "BLOB";
        case kMysqlTypeVarString: return "VAR_STRING";
        case kMysqlTypeString: return "STRING";
        case kMysqlTypeGeometry: return "GEOMETRY";
        default: return "?-unknown-?";
    }
}

// ---- MysqlField ----------------------------------------------------------------

MysqlField::MysqlField(const void* buffer, const __mysql_field* field) {
    // Each text member points into the response buffer at its offset; the lengths copied below
    // bound them, as the text need not end in NUL.
    const char* base = static_cast<const char*>(buffer);
    name = base + field->name_offset;
    org_name = base + field->org_name_offset;
    table = base + field->table_offset;
    org_table = base + field->org_table_offset;
    db = base + field->db_offset;
    catalog = base + field->catalog_offset;
    // Only the pair kMysqlNoOffset with length 0 means no default value; any other pair is used as
    // an offset and length.
    if (field->def_offset == kMysqlNoOffset && field->def_length == 0) {
        def = nullptr;
        def_length = 0;
    } else {
        def = base + field->def_offset;
        def_length = field->def_length;
    }
    length = field->length;
    name_length = field->name_length;
    org_name_length = field->org_name_length;
    table_length = field->table_length;
    org_table_length = field->org_table_length;
    db_length = field->db_length;
    catalog_length = field->catalog_length;
    flags = field->flags;
    decimals = field->decimals;
    charsetnr = field->charsetnr;
    data_type = field->data_type;
}

// ---- MysqlCell -----------------------------------------------------------------

MysqlCell::MysqlCell(MysqlCell&& other) noexcept : data_type(other.data_type), data(other.data), len(other.len) {
    // The source's pointer and length are cleared but its type is kept, so a moved-from cell reads
    // as empty text.
    other.data = nullptr;
    other.len = 0;
}

MysqlCell& MysqlCell::operator=(MysqlCell&& other) noexcept {
    data_type = other.data_type;
    data = other.data;
    len = other.len;
    // The members are copied first; the self check keeps a self-move from clearing the cell's own
    // data.
    if (this != &other) {
        other.data = nullptr;
        other.len = 0;
    }
    return *this;
}

// Hands out the pointer into the response buffer as it is, with no NUL terminator.
void MysqlCell::get_cell_nocopy(const void** out_data, std::size_t* out_len, int* out_type) const {
    *out_data = data;
    *out_len = len;
    *out_type = data_type;
}

// LONGLONG is not counted as an int here; it is read through is_ulonglong and as_ulonglong.
bool MysqlCell::is_int() const {
    return data_type == kMysqlTypeTiny || data_type == kMysqlTypeShort || data_type == kMysqlTypeLong ||
           data_type == kMysqlTypeInt24;
}

bool MysqlCell::is_string() const {
    return data_type == kMysqlTypeDecimal || data_type == kMysqlTypeVarchar || data_type == kMysqlTypeJson ||
           data_type == kMysqlTypeVarString || data_type == kMysqlTypeString;
}

// The conversions read a NUL-terminated copy of the whole text, so that no
// text is cut short, however long.
int MysqlCell::as_int() const {
    // A cell of another type, a NULL cell included, gives 0; text is parsed up to its first
    // non-digit, e.g. "12ab" gives 12 and "ab" gives 0.
    return is_int() ? static_cast<int>(std::strtol(as_binary_string().c_str(), nullptr, 10)) : 0;
}

float MysqlCell::as_float() const { return is_float() ? std::strtof(as_binary_string().c_str(), nullptr) : 0.0f; }

double MysqlCell::as_double() const {
    return is_double() ? std::strtod(as_binary_string().c_str(), nullptr) : 0.0;
}

unsigned long long MysqlCell::as_ulonglong() const {
    return is_ulonglong() ? std::strtoull(as_binary_string().c_str(), nullptr, 10) : 0ULL;
}

// Besides the string types, the date and time types give their text as sent; every other type
// gives an empty string.
std::string MysqlCell::as_string() const {
    if (is_string() || data_type == kMysqlTypeTimestamp || data_type == kMysqlTypeDate ||
        data_type == kMysqlTypeTime || data_type == kMysqlTypeDatetime) {
        return as_binary_string();
    }
    return std::string();
}

std::string MysqlCell::as_binary_string() const {
    // A null pointer or zero length gives an empty string, so NULL cells and empty values read the
    // same.
    return data == nullptr || len == 0 ? std::string() : std::string(static_cast<const char*>(data), len);
}

// ---- MysqlResultCursor ---------------------------------------------------------

MysqlResultCursor::MysqlResultCursor() { init(); }

// Starts from the empty state, then attaches; a null response leaves the cursor in state none.
MysqlResultCursor::MysqlResultCursor(const MysqlResponse* response) {
    init();
    init(response);
}

// Members hold their default values here, so the assignment's free_fields has nothing to free.
MysqlResultCursor::MysqlResultCursor(MysqlResultCursor&& other) noexcept { *this = std::move(other); }

MysqlResultCursor& MysqlResultCursor::operator=(MysqlResultCursor&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    free_fields();
    m_status = other.m_status;
    m_server_status = other.m_server_status;
    m_start = other.m_start;
    m_end = other.m_end;
    m_pos = other.m_pos;
    m_info_len = other.m_info_len;
    m_fields = other.m_fields;
    m_row_count = other.m_row_count;
    m_field_count = other.m_field_count;
    m_current_row = other.m_current_row;
    m_current_field = other.m_current_field;
    m_affected_rows = other.m_affected_rows;
    m_insert_id = other.m_insert_id;
    m_warning_count = other.m_warning_count;
    m_list_head = other.m_list_head;
    m_current = other.m_current;
    m_parser = other.m_parser;
    // init() clears the source's pointers without freeing, so the field array taken over here is
    // deleted only once.
    other.init();
    return *this;
}

MysqlResultCursor::~MysqlResultCursor() { free_fields(); }

void MysqlResultCursor::init() {
    m_status = kMysqlCursorNone;
    m_server_status = 0;
    m_start = m_end = m_pos = nullptr;
    m_info_len = 0;
    m_fields = nullptr;
    m_row_count = 0;
    m_field_count = 0;
    m_current_row = 0;
    m_current_field = 0;
    m_affected_rows = 0;
    m_insert_id = 0;
    m_warning_count = 0;
    m_list_head = nullptr;
    m_current = nullptr;
    m_parser = nullptr;
}

void MysqlResultCursor::init(const MysqlResponse* response) {
    // The parser's result_sets list is circular: next_result_set ends when a record's next is the
    // head again.
    m_parser = response == nullptr ? nullptr : response->get_parser();
    m_list_head = m_parser == nullptr ? nullptr : m_parser->result_sets;
    m_current = m_list_head;
    // No record is loaded without a parser buffer, as every offset is read against it; the state
    // then stays none.
    if (m_current != nullptr && m_parser->buffer != nullptr) {
        fetch_result_set(m_current);
    }
}

void MysqlResultCursor::reset(MysqlResponse* response) {
    // Frees the fields first, since init() does not.
    free_fields();
    init();
    init(response);
}

void MysqlResultCursor::free_fields() {
    if (m_fields != nullptr) {
        // Deletes m_field_count entries, so m_field_count must describe the array m_fields holds;
        // null entries are skipped by delete.
        for (int i = 0; i < m_field_count; ++i) {
            delete m_fields[i];
        }
        delete[] m_fields;
        m_fields = nullptr;
    }
}

// Expects no field array held: next_result_set and first_result_set free it first. Row and field
// positions start over for each record.
void MysqlResultCursor::fetch_result_set(const __mysql_result_set* record) {
    const auto* base = static_cast<const unsigned char*>(m_parser->buffer);
    m_server_status = record->server_status;
    m_current_row = 0;
    m_current_field = 0;
    if (record->type == kMysqlResultSetOk) {
        m_status = kMysqlCursorOk;
        m_affected_rows = record->affected_rows;
        m_insert_id = record->insert_id;
        m_warning_count = record->warning_count;
        // For an OK record m_start holds the info text rather than rows; get_info reads it only in
        // state OK.
        m_start = record->info_offset == kMysqlNoOffset ? nullptr : base + record->info_offset;
        m_info_len = record->info_length;
        m_field_count = 0;
        m_row_count = 0;
        return;
    }
    if (record->type == kMysqlResultSetRows) {
        m_status = kMysqlCursorRows;
        m_field_count = record->field_count;
        // Rows span from rows_begin_offset to rows_end_offset; m_pos walks them and rewind returns
        // it to m_start.
        m_start = base + record->rows_begin_offset;
        m_pos = m_start;
        m_end = base + record->rows_end_offset;
        m_row_count = record->row_count;
        m_fields = new MysqlField*[static_cast<std::size_t>(m_field_count)];
        for (int i = 0; i < m_field_count; ++i) {
            // A column record with no definition gives a null entry, which fetch_into_map names
            // with an empty string.
            m_fields[i] = record->fields[i] == nullptr ? nullptr : new MysqlField(base, record->fields[i]);
        }
        return;
    }
    // Any other record type puts the cursor in state error, where next_result_set and
    // first_result_set do nothing.
    m_status = kMysqlCursorError;
}

bool MysqlResultCursor::next_result_set() {
    if (m_status == kMysqlCursorNone || m_status == kMysqlCursorError) {
        return false;
    }
    // Example: with records A then B linked back to A, from B the next is the head, so the walk
    // stops in state end and B stays loaded.
    if (m_current == nullptr || m_current->next == m_list_head) {
        m_status = kMysqlCursorEnd;
        return false;
    }
    free_fields();
    m_current = m_current->next;
    fetch_result_set(m_current);
    return true;
}

void MysqlResultCursor::first_result_set() {
    if (m_status == kMysqlCursorNone || m_status == kMysqlCursorError || m_list_head == nullptr) {
        return;
    }
    free_fields();
    m_current = m_list_head;
    fetch_result_set(m_current);
}

const MysqlField* MysqlResultCursor::fetch_field() {
    // Fields are handed out one per call in column order, also after all rows are read; loading a
    // record or rewind starts again at column 0.
    if ((m_status != kMysqlCursorRows && m_status != kMysqlCursorEnd) || m_fields == nullptr ||
        m_current_field >= m_field_count) {
        return nullptr;
    }
    return m_fields[m_current_field++];
}

const MysqlField** MysqlResultCursor::fetch_fields() {
    if (m_status != kMysqlCursorRows && m_status != kMysqlCursorEnd) {
        return nullptr;
    }
    // The array has get_field_count() entries, any of which may be null.
    return const_cast<const MysqlField**>(m_fields);
}

template <typename Take>
bool MysqlResultCursor::read_row(Take&& take) {
    const unsigned char* p = m_pos;
    for (int i = 0; i < m_field_count; ++i) {
        // A 0xFB byte marks a NULL value in a text row and takes one byte; every other value is a
        // length-encoded string.
        if (p < m_end && *p == 0xFB) {
            take(i, nullptr, 0, true);
            ++p;
            continue;
        }
        const unsigned char* data = nullptr;
        uint64_t n = 0;
        // On a bad value the earlier columns have already gone to take, but m_pos and the row
        // count stay put, and state error stops further reads.
        if (decode_string(&data, &n, &p, m_end) != 1) {
            m_status = kMysqlCursorError;
            return false;
        }
        take(i, data, static_cast<std::size_t>(n), false);
    }
    m_pos = p;
    ++m_current_row;
    // Reading the last row moves the state to end: with 2 rows, the second call leaves
    // m_current_row at 2 and the state end.
    if (m_current_row >= m_row_count) {
        m_status = kMysqlCursorEnd;
    }
    return true;
}

bool MysqlResultCursor::fetch_row(std::vector<MysqlCell>& row) {
    if (m_status != kMysqlCursorRows) {
        return false;
    }
    // A result set with 0 rows ends here on the first call.
    if (m_current_row >= m_row_count) {
        m_status = kMysqlCursorEnd;
        return false;
    }
    row.clear();
    row.reserve(static_cast<std::size_t>(m_field_count));
    return read_row([&](int i, const void* data, std::size_t n, bool null) {
        // A NULL value becomes a cell typed kMysqlTypeNull whatever the column's type; other
        // values take the column's type and point into the buffer.
        row.emplace_back(data, n, null ? static_cast<int>(kMysqlTypeNull) : m_fields[i]->data_type);
    });
}

namespace {

template <typename Map>
bool fetch_into_map(MysqlResultCursor& cursor, Map& row, std::vector<MysqlCell>& cells) {
    row.clear();
    if (!cursor.fetch_row(cells)) {
        return false;
    }
    const MysqlField** fields = cursor.fetch_fields();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const MysqlField* field = fields[i];
        const std::string name = field == nullptr ? std::string() : field->get_name();
        // emplace keeps the first cell for a name: with two columns named id, the later one is
        // dropped.
        row.emplace(name, std::move(cells[i]));
    }
    return true;
}

}  // namespace

bool MysqlResultCursor::fetch_row(std::map<std::string, MysqlCell>& row) {
    std::vector<MysqlCell> cells;
    return fetch_into_map(*this, row, cells);
}

bool MysqlResultCursor::fetch_row(std::unordered_map<std::string, MysqlCell>& row) {
    std::vector<MysqlCell> cells;
    return fetch_into_map(*this, row, cells);
}

// The three arrays must hold get_field_count() entries each. Unlike fetch_row, a NULL value gives
// a null pointer and length 0 but keeps the column's type.
bool MysqlResultCursor::fetch_row_nocopy(const void** data, std::size_t* lengths, int* types) {
    if (m_status != kMysqlCursorRows) {
        return false;
    }
    if (m_current_row >= m_row_count) {
        m_status = kMysqlCursorEnd;
        return false;
    }
    return read_row([&](int i, const void* d, std::size_t n, bool) {
        data[i] = d;
        lengths[i] = n;
        types[i] = m_fields[i]->data_type;
    });
}

bool MysqlResultCursor::fetch_all(std::vector<std::vector<MysqlCell>>& rows) {
    rows.clear();
    if (m_status != kMysqlCursorRows) {
        // With no rows left to read, success means the result set was already read to its end;
        // rows is then empty.
        return m_status == kMysqlCursorEnd;
    }
    while (m_current_row < m_row_count) {
        std::vector<MysqlCell> row;
        if (!fetch_row(row)) {
            // A failed row returns false with the rows read so far left in rows.
            return false;
        }
        rows.push_back(std::move(row));
    }
    m_current_row = m_row_count;
    m_status = kMysqlCursorEnd;
    return true;
}

void MysqlResultCursor::rewind() {
    if (m_status != kMysqlCursorRows && m_status != kMysqlCursorEnd) {
        return;
    }
    // Returns to the first row and first field description; the state is left as it is.
    m_current_row = 0;
    m_current_field = 0;
    m_pos = m_start;
}

uint32_t MysqlResultCursor::get_server_status() const {
    // Outside the OK, rows and end states this gives 0.
    return (m_status == kMysqlCursorOk || m_status == kMysqlCursorRows || m_status == kMysqlCursorEnd)
               ? m_server_status
               : 0;
}

int MysqlResultCursor::get_field_count() const {
    return (m_status == kMysqlCursorRows || m_status == kMysqlCursorEnd) ? m_field_count : 0;
}

int MysqlResultCursor::get_rows_count() const {
    return (m_status == kMysqlCursorRows || m_status == kMysqlCursorEnd) ? m_row_count : 0;
}

std::string MysqlResultCursor::get_info() const {
    // m_start holds the info text only for an OK record; a zero or negative length gives an empty
    // string.
    if (m_status != kMysqlCursorOk || m_start == nullptr || m_info_len <= 0) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(m_start), static_cast<std::size_t>(m_info_len));
}

}  // namespace mysql
}  // namespace rpc
}  // namespace kel
