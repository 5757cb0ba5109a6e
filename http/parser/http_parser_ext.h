#pragma once

#include <http_parser.h>

#include <ostream>

// Names of the HTTP parser's internal states, types and header states (in the
// numbering of http-parser 2.9.4), and two predicates on where a request
// failed; plain functions beside the parser's own.
const char* http_parser_state_name(int state);
const char* http_parser_header_state_name(int header_state);
const char* http_parser_type_name(int type);
bool is_failed_after_queries(const http_parser* parser);
bool is_failed_after_http_version(const http_parser* parser);

namespace kel {
namespace http {

// One-line description of the parser state for parse-failure logs.
std::ostream& operator<<(std::ostream& os, const http_parser& parser);

}  // namespace http
}  // namespace kel
