// libFuzzer target of the MySQL packet layer: received bytes, cut into reads
// of varying size, go through the packet stream and the response parser of a
// command response, a server greeting or a handshake response; a complete
// response is then walked with the result cursor and rendered as text.
//
// Input: byte 0 picks the message kind (mod 3), byte 1 the read size
// (1..256), the rest is what the server sent.

#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rpc/codec/mysql/internal/mysql_message.h"
#include "rpc/codec/mysql/internal/mysql_result.h"

using kel::rpc::mysql::MysqlAuthRequest;
using kel::rpc::mysql::MysqlCell;
using kel::rpc::mysql::MysqlHandshakeResponse;
using kel::rpc::mysql::MysqlMessage;
using kel::rpc::mysql::MysqlResponse;
using kel::rpc::mysql::MysqlResultCursor;

namespace {

int feed(MysqlMessage& message, const uint8_t* data, size_t size, size_t step) {
    int result = 0;
    for (size_t at = 0; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        result = message.consume_partial_data(data + at, &n);
        if (result != 0) {
            break;
        }
    }
    return result;
}

void walk(const MysqlResponse& response) {
    MysqlResultCursor cursor(&response);
    do {
        const kel::rpc::mysql::MysqlField** fields = cursor.fetch_fields();
        for (int i = 0; fields != nullptr && i < cursor.get_field_count(); ++i) {
            (void)fields[i]->get_name();
            (void)fields[i]->get_def();
        }
        std::vector<MysqlCell> row;
        while (cursor.fetch_row(row)) {
            for (const MysqlCell& cell : row) {
                (void)cell.as_int();
                (void)cell.as_double();
                (void)cell.as_ulonglong();
                (void)cell.as_string();
            }
        }
    } while (cursor.next_result_set());
    cursor.first_result_set();
    std::map<std::string, MysqlCell> named;
    (void)cursor.fetch_row(named);
    (void)response.get_affected_rows();
    (void)response.get_info();
    (void)response.get_error_msg();
    (void)response.get_sql_state();
    std::ostringstream text;
    text << response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const int kind = data[0] % 3;
    const size_t step = static_cast<size_t>(data[1]) + 1;
    data += 2;
    size -= 2;
    if (kind == 0) {
        MysqlResponse response;
        response.set_size_limit(1u << 20);
        std::string reply;
        if (feed(response, data, size, step) == 1) {
            (void)response.take_local_infile_reply(reply);
            walk(response);
        }
    } else if (kind == 1) {
        MysqlHandshakeResponse greeting;
        if (feed(greeting, data, size, step) == 1) {
            std::ostringstream text;
            greeting.print(text);
            (void)greeting.get_error_msg();
        }
    } else {
        MysqlAuthRequest login;
        (void)feed(login, data, size, step);
    }
    return 0;
}
