/*
 * Rethrows a held exception to read its code and message.
 */
#include "core/common/get_exception_value.h"

#include <system_error>

namespace kel {

void get_exception_value(const std::exception_ptr& e, int& code, std::string& text) {
    if (!e) {
        return;
    }
    try {
        // system_error is caught first because it also derives from std::exception.
        std::rethrow_exception(e);
    } catch (const std::system_error& error) {
        code = error.code().value();
        text = error.what();
    } catch (const std::exception& error) {
        text = error.what();
    }
}

}  // namespace kel
