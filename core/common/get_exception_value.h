#pragma once

#include <exception>
#include <string>

namespace kel {

// Reads the code and text of a held exception. A std::system_error sets
// `code` to its error value and `text` to its what(); another std::exception
// sets only `text`; a null pointer changes nothing. An exception that is not
// a std::exception leaves this function. Callable from any thread.
void get_exception_value(const std::exception_ptr& e, int& code, std::string& text);

}  // namespace kel
