#pragma once

// Reading a completed MysqlResponse: a cursor over its OK records and result
// sets, the column descriptions and typed cells. Fields and cells point into
// the response's buffer, so the response must outlive every cursor, field and
// cell taken from it. A cursor is used by one thread; several cursors may
// read one completed response at the same time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpc/codec/mysql/base/mysql_parser.h"

namespace kel {
namespace rpc {
namespace mysql {

class MysqlResponse;

// Column type codes of the client protocol.
enum mysql_field_type : int {
    kMysqlTypeDecimal = 0,
    kMysqlTypeTiny = 1,
    kMysqlTypeShort = 2,
    kMysqlTypeLong = 3,
    kMysqlTypeFloat = 4,
    kMysqlTypeDouble = 5,
    kMysqlTypeNull = 6,
    kMysqlTypeTimestamp = 7,
    kMysqlTypeLonglong = 8,
    kMysqlTypeInt24 = 9,
    kMysqlTypeDate = 10,
    kMysqlTypeTime = 11,
    kMysqlTypeDatetime = 12,
    kMysqlTypeYear = 13,
    kMysqlTypeNewdate = 14,
    kMysqlTypeVarchar = 15,
    kMysqlTypeBit = 16,
    kMysqlTypeJson = 245,
    kMysqlTypeNewdecimal = 246,
    kMysqlTypeEnum = 247,
    kMysqlTypeSet = 248,
    kMysqlTypeTinyBlob = 249,
    kMysqlTypeMediumBlob = 250,
    kMysqlTypeLongBlob = 251,
    kMysqlTypeBlob = 252,
    kMysqlTypeVarString = 253,
    kMysqlTypeString = 254,
    kMysqlTypeGeometry = 255,
};

// The name of a column type code; "?-unknown-?" for codes without one.
const char* datatype2str(int type);

// Cursor states.
enum mysql_cursor_status : int {
    kMysqlCursorNone = 0,
    kMysqlCursorOk = 1,
    kMysqlCursorRows = 2,
    kMysqlCursorError = 3,
    kMysqlCursorEnd = 4,
};

// One column definition.
class MysqlField {
public:
    MysqlField(const void* buffer, const __mysql_field* field);

    std::string get_name() const { return text(name, name_length); }
    std::string get_org_name() const { return text(org_name, org_name_length); }
    std::string get_table() const { return text(table, table_length); }
    std::string get_org_table() const { return text(org_table, org_table_length); }
    std::string get_db() const { return text(db, db_length); }
    std::string get_catalog() const { return text(catalog, catalog_length); }
    std::string get_def() const { return text(def, def_length); }
    int get_charsetnr() const { return data_type == kMysqlTypeNull ? 0 : charsetnr; }
    uint32_t get_length() const { return data_type == kMysqlTypeNull ? 0 : length; }
    int get_flags() const { return data_type == kMysqlTypeNull ? 0 : flags; }
    int get_decimals() const { return data_type == kMysqlTypeNull ? 0 : decimals; }
    int get_data_type() const { return data_type; }

    const char* name;
    const char* org_name;
    const char* table;
    const char* org_table;
    const char* db;
    const char* catalog;
    const char* def;
    uint32_t length;
    int name_length;
    int org_name_length;
    int table_length;
    int org_table_length;
    int db_length;
    int catalog_length;
    int def_length;
    int flags;
    int decimals;
    int charsetnr;
    int data_type;

private:
    std::string text(const char* p, int n) const {
        return (p == nullptr || n <= 0 || data_type == kMysqlTypeNull) ? std::string()
                                                                         : std::string(p, static_cast<std::size_t>(n));
    }
};

// One value of a row.
class MysqlCell {
public:
    MysqlCell() = default;
    MysqlCell(const void* data, std::size_t len, int type) : data_type(type), data(data), len(len) {}
    MysqlCell(MysqlCell&& other) noexcept;
    MysqlCell& operator=(MysqlCell&& other) noexcept;
    MysqlCell(const MysqlCell&) = default;
    MysqlCell& operator=(const MysqlCell&) = default;

    int get_data_type() const { return data_type; }
    void get_cell_nocopy(const void** out_data, std::size_t* out_len, int* out_type) const;

    bool is_null() const { return data_type == kMysqlTypeNull; }
    bool is_int() const;
    bool is_float() const { return data_type == kMysqlTypeFloat; }
    bool is_double() const { return data_type == kMysqlTypeDouble; }
    bool is_ulonglong() const { return data_type == kMysqlTypeLonglong; }
    bool is_date() const { return data_type == kMysqlTypeDate; }
    bool is_time() const { return data_type == kMysqlTypeTime; }
    bool is_datetime() const { return data_type == kMysqlTypeTimestamp || data_type == kMysqlTypeDatetime; }
    bool is_string() const;

    int as_int() const;
    float as_float() const;
    double as_double() const;
    unsigned long long as_ulonglong() const;
    std::string as_date() const { return is_date() ? as_binary_string() : std::string(); }
    std::string as_time() const { return is_time() ? as_binary_string() : std::string(); }
    std::string as_datetime() const { return is_datetime() ? as_binary_string() : std::string(); }
    std::string as_string() const;
    std::string as_binary_string() const;

private:
    int data_type = kMysqlTypeNull;
    const void* data = nullptr;
    std::size_t len = 0;
};

// Walks the records of one response: OK records (state 1) and result sets
// (state 2 while rows are left, 4 once read). Owns its MysqlField objects.
class MysqlResultCursor {
public:
    MysqlResultCursor();
    explicit MysqlResultCursor(const MysqlResponse* response);
    MysqlResultCursor(MysqlResultCursor&& other) noexcept;
    MysqlResultCursor& operator=(MysqlResultCursor&& other) noexcept;
    MysqlResultCursor(const MysqlResultCursor&) = delete;
    MysqlResultCursor& operator=(const MysqlResultCursor&) = delete;
    virtual ~MysqlResultCursor();

    // Attaches to the response and loads its first record, if any.
    void init(const MysqlResponse* response);
    void reset(MysqlResponse* response);
    // Back to the empty state (frees nothing).
    void init();

    bool next_result_set();
    void first_result_set();

    const MysqlField* fetch_field();
    const MysqlField** fetch_fields();

    bool fetch_row(std::vector<MysqlCell>& row);
    bool fetch_row(std::map<std::string, MysqlCell>& row);
    bool fetch_row(std::unordered_map<std::string, MysqlCell>& row);
    bool fetch_row_nocopy(const void** data, std::size_t* lengths, int* types);
    bool fetch_all(std::vector<std::vector<MysqlCell>>& rows);
    void rewind();

    int get_cursor_status() const { return m_status; }
    uint32_t get_server_status() const;
    int get_field_count() const;
    int get_rows_count() const;
    uint64_t get_affected_rows() const { return m_status == kMysqlCursorOk ? m_affected_rows : 0; }
    uint32_t get_warnings() const { return m_status == kMysqlCursorOk ? m_warning_count : 0; }
    uint64_t get_insert_id() const { return m_status == kMysqlCursorOk ? m_insert_id : 0; }
    std::string get_info() const;

    // Loads one record.
    void fetch_result_set(const __mysql_result_set* record);

private:
    void free_fields();
    // Reads one row's values at m_pos; each value goes to `take` with its
    // column index. False (state 3) on a value that does not decode.
    template <typename Take>
    bool read_row(Take&& take);

    int m_status = kMysqlCursorNone;
    uint32_t m_server_status = 0;
    const unsigned char* m_start = nullptr;
    const unsigned char* m_end = nullptr;
    const unsigned char* m_pos = nullptr;
    int m_info_len = 0;
    MysqlField** m_fields = nullptr;
    int m_row_count = 0;
    int m_field_count = 0;
    int m_current_row = 0;
    int m_current_field = 0;
    uint64_t m_affected_rows = 0;
    uint64_t m_insert_id = 0;
    uint32_t m_warning_count = 0;
    const __mysql_result_set* m_list_head = nullptr;
    const __mysql_result_set* m_current = nullptr;
    const mysql_response_parser* m_parser = nullptr;
};

}  // namespace mysql
}  // namespace rpc
}  // namespace kel
