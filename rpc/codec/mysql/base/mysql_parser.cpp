/*
 * Parses a MySQL server's response to one command as a state machine: parser->parse points at the
 * handler for the packet expected next. mysql_parser_parse is called with `buffer` and a `length`
 * that ends the packet to parse; parser->offset marks where that packet starts. Each handler
 * either switches handlers or consumes the packet by setting offset to length. Result sets (OK
 * records and row sets, each with column definitions) go into a circular list and store offsets
 * into `buffer` rather than copies. Callers must keep that buffer alive and call
 * mysql_parser_deinit to free the records.
 */
#include "rpc/codec/mysql/base/mysql_parser.h"

#include <climits>
#include <cstdlib>

#include "rpc/codec/mysql/base/mysql_byteorder.h"

namespace kel {
namespace rpc {
namespace mysql {

namespace {

// The fallback returned by both getters when no state or message offset was recorded; it is always
// given as 5 bytes.
constexpr const char* kNoSqlState = "HY000";
// EOF packets are shorter than this; a packet of this length or more that
// starts with 0xFE carries data.
constexpr std::size_t kEofPacketLimit = 9;

const unsigned char* bytes_of(const void* buffer) { return static_cast<const unsigned char*>(buffer); }

// Appends a record to the list and makes it current.
void append_record(mysql_response_parser* parser, __mysql_result_set* record) {
    // The list is circular with result_sets as its head, so head->prev is the last record and
    // appending costs O(1).
    if (parser->result_sets == nullptr) {
        record->next = record;
        record->prev = record;
        parser->result_sets = record;
    } else {
        __mysql_result_set* last = parser->result_sets->prev;
        record->prev = last;
        record->next = parser->result_sets;
        last->next = record;
        parser->result_sets->prev = record;
    }
    parser->current_result_set = record;
    ++parser->result_set_count;
}

// calloc zeroes every count and pointer; info_offset is set separately because 0 is a valid
// offset.
__mysql_result_set* new_record(int type) {
    auto* record = static_cast<__mysql_result_set*>(std::calloc(1, sizeof(__mysql_result_set)));
    if (record != nullptr) {
        record->type = type;
        record->info_offset = kMysqlNoOffset;
    }
    return record;
}

// Reads a length-encoded string into an (offset, length) pair of a field.
bool read_field_string(const unsigned char* base, const unsigned char** cursor, const unsigned char* end,
                       std::size_t* offset, int* length) {
    const unsigned char* data = nullptr;
    uint64_t n = 0;
    // Fails on a truncated string or one longer than an int; a NULL or empty string records the
    // cursor position with length 0.
    if (decode_string(&data, &n, cursor, end) != 1 || n > INT_MAX) {
        return false;
    }
    *offset = data == nullptr ? static_cast<std::size_t>(*cursor - base) : static_cast<std::size_t>(data - base);
    *length = static_cast<int>(n);
    return true;
}

}  // namespace

// Resets the parser to expect a new response to a COM_QUERY, starting with parse_base_packet.
void mysql_parser_init(mysql_response_parser* parser) {
    parser->offset = 0;
    parser->cmd = kMysqlComQuery;
    parser->packet_type = kMysqlPacketNone;
    parser->parse = parse_base_packet;
    parser->sql_state_offset = kMysqlNoOffset;
    parser->error_message_offset = kMysqlNoOffset;
    parser->error_message_length = 0;
    parser->buffer = nullptr;
    parser->error_code = 0;
    parser->result_set_count = 0;
    parser->result_sets = nullptr;
    parser->current_result_set = nullptr;
    parser->current_field_index = 0;
    parser->local_infile = false;
}

void mysql_parser_deinit(mysql_response_parser* parser) {
    __mysql_result_set* record = parser->result_sets;
    if (record != nullptr) {
        // Breaks the cycle at the last record so the walk below stops at nullptr.
        record->prev->next = nullptr;
    }
    while (record != nullptr) {
        __mysql_result_set* next = record->next;
        if (record->fields != nullptr) {
            for (int i = 0; i < record->field_count; ++i) {
                std::free(record->fields[i]);
            }
            std::free(record->fields);
        }
        std::free(record);
        record = next;
    }
    // The command survives the reset because the next response needs it to decide whether column
    // definitions carry a default.
    const int cmd = parser->cmd;
    mysql_parser_init(parser);
    parser->cmd = cmd;
}

// Returns 0 when another packet is needed, a positive value when the response is complete, or a
// negative value on error (-1 out of memory, -2 malformed).
int mysql_parser_parse(const void* buffer, std::size_t length, mysql_response_parser* parser) {
    parser->buffer = buffer;
    for (;;) {
        const int result = parser->parse(buffer, length, parser);
        if (result < 0) {
            return result;
        }
        if (result > 0) {
            // A finished response must end exactly at the end of the buffer; leftover bytes turn
            // success into -2.
            return parser->offset == length ? result : -2;
        }
        // A 0 with offset still inside the packet means only the handler changed, so the loop runs
        // the new handler on the same bytes.
        if (parser->offset >= length) {
            return 0;
        }
    }
}

// The SQL state is always 5 bytes, in the error packet or in the fallback.
void mysql_parser_get_net_state(const char** text, std::size_t* length, const mysql_response_parser* parser) {
    if (parser->sql_state_offset == kMysqlNoOffset || parser->buffer == nullptr) {
        *text = kNoSqlState;
    } else {
        *text = static_cast<const char*>(parser->buffer) + parser->sql_state_offset;
    }
    *length = 5;
}

// Without a recorded message, the 5-byte fallback text stands in as the message.
void mysql_parser_get_err_msg(const char** text, std::size_t* length, const mysql_response_parser* parser) {
    if (parser->error_message_offset == kMysqlNoOffset || parser->buffer == nullptr) {
        *text = kNoSqlState;
        *length = 5;
        return;
    }
    *text = static_cast<const char*>(parser->buffer) + parser->error_message_offset;
    *length = static_cast<std::size_t>(parser->error_message_length);
}

// Returns 1 with the value and an advanced cursor, 0 when too few bytes remain, or -1 on the 0xFF
// marker.
int decode_length_safe(uint64_t* value, const unsigned char** cursor, const unsigned char* end) {
    const unsigned char* p = *cursor;
    if (p >= end) {
        return 0;
    }
    const std::size_t available = static_cast<std::size_t>(end - p);
    switch (*p) {
        // 0xFB marks NULL, reported as all bits set.
        case 0xFB:
            *value = ~0ULL;
            *cursor = p + 1;
            return 1;
        // Example: bytes FC 10 27 give 0x2710 = 10000 and move the cursor 3 bytes.
        case 0xFC:
            if (available < 3) {
                return 0;
            }
            *value = uint2korr(p + 1);
            *cursor = p + 3;
            return 1;
        case 0xFD:
            if (available < 4) {
                return 0;
            }
            *value = uint3korr(p + 1);
            *cursor = p + 4;
            return 1;
        // The 8-byte form needs all 9 bytes present.
        case 0xFE:
            if (available < 9) {
                return 0;
            }
            *value = uint8korr(p + 1);
            *cursor = p + 9;
            return 1;
        case 0xFF:
            return -1;
        default:
            *value = *p;
            *cursor = p + 1;
            return 1;
    }
}

int decode_string(const unsigned char** data, uint64_t* length, const unsigned char** cursor,
                  const unsigned char* end) {
    const unsigned char* p = *cursor;
    uint64_t n = 0;
    if (decode_length_safe(&n, &p, end) != 1) {
        return 0;
    }
    // NULL and empty strings both give data nullptr and length 0, and the cursor moves past the
    // length only.
    if (n == ~0ULL || n == 0) {
        *data = nullptr;
        *length = 0;
        *cursor = p;
        return 1;
    }
    // A string that claims more bytes than remain is treated as incomplete (0), not as an error.
    if (n > static_cast<uint64_t>(end - p)) {
        return 0;
    }
    *data = p;
    *length = n;
    *cursor = p + n;
    return 1;
}

// Only picks the handler from the packet's first byte, without consuming anything;
// mysql_parser_parse then runs that handler on the same offset.
int parse_base_packet(const void* buffer, std::size_t length, mysql_response_parser* parser) {
    if (parser->offset >= length) {
        return -2;
    }
    switch (bytes_of(buffer)[parser->offset]) {
        // 0xFB as the first byte is a request for a local file.
        case 0xFB:
            parser->parse = parse_local_inline;
            break;
        case 0xFE:
            parser->parse = parse_eof_packet;
            break;
        case 0xFF:
            parser->parse = parse_error_packet;
            break;
        case 0x00:
            parser->parse = parse_ok_packet;
            break;
        default:
            // Any other first byte begins a length-encoded column count.
            parser->parse = parse_field_count;
            break;
    }
    return 0;
}

int parse_ok_packet(const void* buffer, std::size_t length, mysql_response_parser* parser) {
    const unsigned char* base = bytes_of(buffer);
    const unsigned char* end = base + length;
    // Skips the packet's first byte, 0x00 or the zero column count that parse_field_count
    // redirected here.
    const unsigned char* p = base + parser->offset + 1;
    if (p > end) {
        return -2;
    }
    uint64_t affected = 0;
    uint64_t insert_id = 0;
    // The affected-rows and insert-id counts come first, each length-encoded.
    if (decode_length_safe(&affected, &p, end) != 1 || decode_length_safe(&insert_id, &p, end) != 1) {
        return -2;
    }
    if (end - p < 4) {
        return -2;
    }
    // The two little-endian 16-bit words after the counts: server status, then warning count.
    const uint16_t status = uint2korr(p);
    const uint16_t warnings = uint2korr(p + 2);
    p += 4;
    std::size_t info_offset = kMysqlNoOffset;
    int info_length = 0;
    if (p < end) {
        // The info text belongs to this packet only: what follows the
        // packet is the next packet, never an info length.
        const unsigned char* data = nullptr;
        uint64_t n = 0;
        if (decode_string(&data, &n, &p, end) != 1 || n > INT_MAX) {
            return -2;
        }
        // A NULL or empty info records the position right after its length byte, with length 0.
        info_offset = data == nullptr ? static_cast<std::size_t>(p - base) : static_cast<std::size_t>(data - base);
        info_length = static_cast<int>(n);
    }
    __mysql_result_set* record = new_record(kMysqlResultSetOk);
    if (record == nullptr) {
        return -1;
    }
    record->server_status = status;
    // A NULL-encoded count is stored as 0.
    record->affected_rows = affected == ~0ULL ? 0 : affected;
    record->insert_id = insert_id == ~0ULL ? 0 : insert_id;
    record->warning_count = warnings;
    record->info_offset = info_offset;
    record->info_length = info_length;
    append_record(parser, record);
    parser->packet_type = kMysqlPacketOk;
    // Anything after the info (session state changes) is not asked for.
    parser->offset = length;
    // With more results pending, the next packet starts over at parse_base_packet; returning 0
    // after consuming the packet asks the caller for it.
    if ((status & kMysqlServerMoreResultsExist) != 0) {
        parser->parse = parse_base_packet;
        return 0;
    }
    return 1;
}

// Layout: 0xFF, a 2-byte error code, then an optional '#' with a 5-byte SQL state, then the
// message up to the packet's end.
int parse_error_packet(const void* buffer, std::size_t length, mysql_response_parser* parser) {
    const std::size_t begin = parser->offset;
    if (length < begin || length - begin < 3) {
        return -2;
    }
    const unsigned char* p = bytes_of(buffer) + begin;
    parser->error_code = uint2korr(p + 1);
    // Example: a 20-byte packet with '#' puts the state at begin+4 and an 11-byte message at
    // begin+9.
    if (length - begin >= 9 && p[3] == '#') {
        parser->sql_state_offset = begin + 4;
        parser->error_message_offset = begin + 9;
        parser->error_message_length = static_cast<int>(length - begin - 9);
    } else {
        // No SQL state: the whole rest is the message.
        parser->sql_state_offset = kMysqlNoOffset;
        parser->error_message_offset = begin + 3;
        parser->error_message_length = static_cast<int>(length - begin - 3);
    }
    parser->offset = length;
    parser->packet_type = kMysqlPacketError;
    return 1;
}

// Needs 0xFE, 2 warning bytes and 2 status bytes, so at least 5 bytes.
int parse_eof_packet(const void* buffer, std::size_t length, mysql_response_parser* parser) {
    const std::size_t begin = parser->offset;
    if (length < begin || length - begin < 5) {
        return -2;
    }
    const unsigned char* p = bytes_of(buffer) + begin;
    const uint16_t status = uint2korr(p + 3);
    // Only a row set takes the final status; an OK record keeps the one from its own packet.
    if (parser->current_result_set != nullptr && parser->current_result_set->type == kMysqlResultSetRows) {
        parser->current_result_set->server_status = status;
    }
    parser->offset = length;
    parser->packet_type = kMysqlPacketEof;
    if ((status & kMysqlServerMoreResultsExist) != 0) {
        parser->parse = parse_base_packet;
        return 0;
    }
    return 1;
}

int parse_local_inline(const void*, std::size_t length, mysql_response_parser* parser) {
    // The request names a file of the client; its reader refuses it and the
    // server then ends the response with OK or ERR.
    parser->offset = length;
    parser->packet_type = kMysqlPacketLocalInfile;
    parser->local_infile = true;
    parser->parse = parse_base_packet;
    // The packet is consumed, so the OK or ERR that follows is parsed by the next call.
    return 0;
}

// A column-count packet holds only the length-encoded count and must end right after it.
int parse_field_count(const void* buffer, std::size_t length, mysql_response_parser* parser) {
    const unsigned char* base = bytes_of(buffer);
    const unsigned char* p = base + parser->offset;
    uint64_t count = 0;
    if (decode_length_safe(&count, &p, base + length) != 1) {
        return -2;
    }
    // A count of zero, or NULL, is read as an OK packet starting at the same offset.
    if (count == ~0ULL || count == 0) {
        parser->parse = parse_ok_packet;
        return 0;
    }
    if (count > kMysqlMaxFieldCount || p != base + length) {
        return -2;
    }
    __mysql_result_set* record = new_record(kMysqlResultSetRows);
    if (record == nullptr) {
        return -1;
    }
    // One slot per column; each is filled by a column-definition packet in order.
    record->fields = static_cast<__mysql_field**>(std::calloc(static_cast<std::size_t>(count), sizeof(__mysql_field*)));
    if (record->fields == nullptr) {
        std::free(record);
        return -1;
    }
    record->field_count = static_cast<int>(count);
    append_record(parser, record);
    parser->current_field_index = 0;
    parser->packet_type = kMysqlPacketResultSet;
    parser->offset = length;
    parser->parse = parse_column_def_packet;
    return 0;
}

// Reads one column definition into a newly allocated field and stores it in the current row set's
// next slot.
int parse_column_def_packet(const void* buffer, std::size_t length, mysql_response_parser* parser) {
    const unsigned char* base = bytes_of(buffer);
    const unsigned char* end = base + length;
    const unsigned char* p = base + parser->offset;
    auto* field = static_cast<__mysql_field*>(std::calloc(1, sizeof(__mysql_field)));
    if (field == nullptr) {
        return -1;
    }
    // Six length-encoded strings in fixed order: catalog, db, table, org_table, name, org_name.
    const bool strings = read_field_string(base, &p, end, &field->catalog_offset, &field->catalog_length) &&
                         read_field_string(base, &p, end, &field->db_offset, &field->db_length) &&
                         read_field_string(base, &p, end, &field->table_offset, &field->table_length) &&
                         read_field_string(base, &p, end, &field->org_table_offset, &field->org_table_length) &&
                         read_field_string(base, &p, end, &field->name_offset, &field->name_length) &&
                         read_field_string(base, &p, end, &field->org_name_offset, &field->org_name_length);
    if (!strings || end - p < 13) {
        std::free(field);
        return -2;
    }
    // The 13 fixed bytes are a length byte, charset (2), column length (4), type (1), flags (2),
    // decimals (1) and 2 filler bytes.
    field->charsetnr = uint2korr(p + 1);
    field->length = uint4korr(p + 3);
    field->data_type = p[7];
    field->flags = uint2korr(p + 8);
    field->decimals = p[10];
    p += 13;
    field->def_offset = kMysqlNoOffset;
    field->def_length = 0;
    // Only a COM_FIELD_LIST response carries a trailing default value.
    if (parser->cmd == kMysqlComFieldList &&
        !read_field_string(base, &p, end, &field->def_offset, &field->def_length)) {
        std::free(field);
        return -2;
    }
    __mysql_result_set* record = parser->current_result_set;
    record->fields[parser->current_field_index++] = field;
    parser->offset = length;
    // After the last column, a single EOF packet is expected before the rows.
    if (parser->current_field_index == record->field_count) {
        parser->parse = parse_field_eof_packet;
    }
    return 0;
}

// Accepts only an EOF packet: 0xFE and between 5 and 8 bytes long.
int parse_field_eof_packet(const void* buffer, std::size_t length, mysql_response_parser* parser) {
    const std::size_t begin = parser->offset;
    if (length < begin || length - begin < 5 || length - begin >= kEofPacketLimit ||
        bytes_of(buffer)[begin] != 0xFE) {
        return -2;
    }
    parser->offset = length;
    // The rows start where this packet ends; the range stays empty until a row is parsed.
    parser->current_result_set->rows_begin_offset = length;
    parser->current_result_set->rows_end_offset = length;
    parser->parse = parse_row_packet;
    return 0;
}

// Each call handles one row packet, or hands the end of the rows to the EOF or error handler.
int parse_row_packet(const void* buffer, std::size_t length, mysql_response_parser* parser) {
    const unsigned char* base = bytes_of(buffer);
    const unsigned char* end = base + length;
    const unsigned char* p = base + parser->offset;
    __mysql_result_set* record = parser->current_result_set;
    if (p >= end) {
        return -2;
    }
    // A row starting with 0xFE is data (a value of 16 MiB or more) unless
    // the packet is as short as an EOF packet.
    if (*p == 0xFE && static_cast<std::size_t>(end - p) < kEofPacketLimit) {
        // The rows end before this packet, and the same offset is passed to the EOF handler.
        record->rows_end_offset = parser->offset;
        parser->parse = parse_eof_packet;
        return 0;
    }
    if (*p == 0xFF) {
        record->rows_end_offset = parser->offset;
        parser->parse = parse_error_packet;
        return 0;
    }
    for (int i = 0; i < record->field_count; ++i) {
        // A lone 0xFB marks a NULL column value.
        if (p < end && *p == 0xFB) {
            ++p;
            continue;
        }
        const unsigned char* data = nullptr;
        uint64_t n = 0;
        if (decode_string(&data, &n, &p, end) != 1) {
            return -2;
        }
    }
    // A row fills its packet exactly, so that readers can walk the rows
    // without the packet boundaries.
    if (p != end || record->row_count == INT_MAX) {
        return -2;
    }
    // Example: after three rows the count is 3 and the rows span rows_begin_offset up to the end
    // of the third packet.
    ++record->row_count;
    parser->offset = length;
    record->rows_end_offset = length;
    return 0;
}

}  // namespace mysql
}  // namespace rpc
}  // namespace kel
