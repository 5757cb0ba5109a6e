#pragma once

// The response parser of the MySQL client protocol: one state function per
// packet kind, run packet by packet over the joined payload buffer of a
// packet stream (mysql_stream.h). It records OK, ERR and EOF packets and
// result sets (column definitions and where the rows lie) as offsets into
// that buffer; rows are never copied.
//
// Results of the functions: 1 complete, 0 more bytes needed, -1 out of
// memory, -2 malformed input. Plain records and functions; a parser belongs
// to one message, which one thread feeds at a time.

#include <cstddef>
#include <cstdint>

namespace kel {
namespace rpc {
namespace mysql {

// Kinds of the last packet parsed.
enum mysql_packet_type : int {
    kMysqlPacketNone = 0,
    kMysqlPacketOk = 1,
    kMysqlPacketEof = 3,
    kMysqlPacketError = 4,
    kMysqlPacketResultSet = 5,
    kMysqlPacketLocalInfile = 6,
};

// Kinds of result-set records.
enum mysql_result_set_type : int {
    kMysqlResultSetOk = 1,
    kMysqlResultSetRows = 5,
};

constexpr int kMysqlComQuery = 3;
constexpr int kMysqlComFieldList = 4;
// More results follow (status flag of OK and EOF packets).
constexpr uint16_t kMysqlServerMoreResultsExist = 0x0008;
// An offset that points nowhere.
constexpr std::size_t kMysqlNoOffset = static_cast<std::size_t>(-1);
// Column counts beyond this are malformed (no server has that many columns).
constexpr uint64_t kMysqlMaxFieldCount = 65535;

// One column definition; offsets point into the payload buffer.
struct __mysql_field {
    std::size_t name_offset;
    int name_length;
    std::size_t org_name_offset;
    int org_name_length;
    std::size_t table_offset;
    int table_length;
    std::size_t org_table_offset;
    int org_table_length;
    std::size_t db_offset;
    int db_length;
    std::size_t catalog_offset;
    int catalog_length;
    // kMysqlNoOffset and 0 when the definition carries no default.
    std::size_t def_offset;
    int def_length;
    uint32_t length;
    uint16_t flags;
    uint8_t decimals;
    uint16_t charsetnr;
    uint8_t data_type;
};

// One OK packet or one result set of a response; a node of the parser's
// circular doubly linked list.
struct __mysql_result_set {
    __mysql_result_set* next;
    __mysql_result_set* prev;
    int type;
    uint32_t server_status;
    int field_count;
    int row_count;
    std::size_t rows_begin_offset;
    std::size_t rows_end_offset;
    __mysql_field** fields;
    uint64_t affected_rows;
    uint64_t insert_id;
    uint32_t warning_count;
    std::size_t info_offset;
    int info_length;
};

struct mysql_response_parser;

// A state: parses the packet starting at the parser's offset and ending at
// `length` (the end of the logical packet in `buffer`).
using mysql_parse_state = int (*)(const void* buffer, std::size_t length, mysql_response_parser* parser);

struct mysql_response_parser {
    std::size_t offset;
    int cmd;
    int packet_type;
    mysql_parse_state parse;
    std::size_t sql_state_offset;
    std::size_t error_message_offset;
    int error_message_length;
    const void* buffer;
    uint32_t error_code;
    int result_set_count;
    // First record of the circular list, or null.
    __mysql_result_set* result_sets;
    __mysql_result_set* current_result_set;
    int current_field_index;
    // The server asked for a LOCAL INFILE; refused by the reader, which then
    // reads the server's final answer.
    bool local_infile;
};

void mysql_parser_init(mysql_response_parser* parser);
void mysql_parser_deinit(mysql_response_parser* parser);
// Parses the packets from the parser's offset up to `length`, which must end
// a logical packet.
int mysql_parser_parse(const void* buffer, std::size_t length, mysql_response_parser* parser);
// The 5-character SQL state of an ERR packet ("HY000" when it carries none).
void mysql_parser_get_net_state(const char** text, std::size_t* length, const mysql_response_parser* parser);
void mysql_parser_get_err_msg(const char** text, std::size_t* length, const mysql_response_parser* parser);

// Length-encoded integer at *cursor: 1 decoded (cursor advanced; NULL gives
// all ones), 0 cut off by `end`, -1 first byte 0xFF (cursor unchanged).
int decode_length_safe(uint64_t* value, const unsigned char** cursor, const unsigned char* end);
// Length-encoded string: 1 decoded (cursor past it; NULL or empty give a
// null pointer and length 0), 0 cut off or first byte 0xFF.
int decode_string(const unsigned char** data, uint64_t* length, const unsigned char** cursor,
                  const unsigned char* end);

int parse_base_packet(const void* buffer, std::size_t length, mysql_response_parser* parser);
int parse_ok_packet(const void* buffer, std::size_t length, mysql_response_parser* parser);
int parse_error_packet(const void* buffer, std::size_t length, mysql_response_parser* parser);
int parse_eof_packet(const void* buffer, std::size_t length, mysql_response_parser* parser);
int parse_local_inline(const void* buffer, std::size_t length, mysql_response_parser* parser);
int parse_field_count(const void* buffer, std::size_t length, mysql_response_parser* parser);
int parse_column_def_packet(const void* buffer, std::size_t length, mysql_response_parser* parser);
int parse_field_eof_packet(const void* buffer, std::size_t length, mysql_response_parser* parser);
int parse_row_packet(const void* buffer, std::size_t length, mysql_response_parser* parser);

}  // namespace mysql
}  // namespace rpc
}  // namespace kel
